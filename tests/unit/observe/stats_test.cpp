#include "observe/stats.hpp"

#include "observe/observation.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace tamsio::observe {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using proxy::ClientProtocol;
using proxy::OpeningCause;
using proxy::OpeningOutcome;

struct QuietListener final : table::PortListener {
  void CloseWhenIdle(table::SessionMap&) override {}
};

table::SessionPtr lineNamed(const std::string& sn) {
  auto line = std::make_shared<table::Session>();
  line->Sn = sn;
  line->ForwardIp = "127.0.0.1";
  line->ForwardPort = 42233;
  return line;
}

void bindLine(table::SessionMap& table, std::int64_t port, const table::SessionPtr& line) {
  ASSERT_TRUE(table.Bind(port, line, [](std::int64_t) { return std::make_shared<QuietListener>(); }));
}

OpeningOutcome outcomeOf(OpeningCause cause, ClientProtocol protocol, std::string target = "example.com:443") {
  OpeningOutcome outcome;
  outcome.cause = cause;
  outcome.protocol = protocol;
  outcome.target = std::move(target);
  outcome.duration = std::chrono::milliseconds(12);
  return outcome;
}

const tcp::endpoint client{make_address("127.0.0.1"), 50123};

CountsSnapshot countsOf(const Stats& stats, std::int64_t port) {
  const auto ports = stats.Ports(port);
  EXPECT_EQ(ports.size(), 1u);
  return ports.empty() ? CountsSnapshot{} : ports.front().counts;
}

// Every opening is counted under its protocol and cause, for the port's line and the process; a made
// tunnel is open until the relay reports its end, and its bytes (the opening's own first bytes
// included) go to the tunnel, the port and the process.
TEST(Stats, CountsOpeningsByOutcomeAndTunnelsUntilTheyEnd) {
  table::SessionMap table;
  bindLine(table, 40000, lineNamed("a"));
  Stats stats(table, nullptr);

  const struct {
    OpeningCause cause;
    ClientProtocol protocol;
  } failures[] = {
      {OpeningCause::unsupportedProtocol, ClientProtocol::unknown}, {OpeningCause::badRequest, ClientProtocol::socks5},
      {OpeningCause::dialFailed, ClientProtocol::httpConnect},      {OpeningCause::dialFailed, ClientProtocol::socks5},
      {OpeningCause::webPage, ClientProtocol::httpPlain},           {OpeningCause::clientLeft, ClientProtocol::socks5},
      {OpeningCause::deadline, ClientProtocol::unknown},
  };
  for (const auto& failure : failures) {
    const proxy::TunnelWatch watch =
        stats.OpeningEnded(40000, client, nullptr, outcomeOf(failure.cause, failure.protocol), 0);
    EXPECT_FALSE(watch.meter);
    EXPECT_FALSE(watch.ended);
  }
  proxy::TunnelWatch plain =
      stats.OpeningEnded(40000, client, table.Load(40000), outcomeOf(OpeningCause::none, ClientProtocol::httpPlain), 120);
  proxy::TunnelWatch socks =
      stats.OpeningEnded(40000, client, nullptr, outcomeOf(OpeningCause::none, ClientProtocol::socks5), 0);
  ASSERT_TRUE(plain.meter && plain.ended && socks.meter && socks.ended);
  plain.meter->addUp(1000);
  plain.meter->addDown(5000);
  socks.meter->addDown(7);

  CountsSnapshot port = countsOf(stats, 40000);
  EXPECT_EQ(port.up, 1120);
  EXPECT_EQ(port.down, 5007);
  EXPECT_EQ(port.open, 2);
  EXPECT_EQ(port.opened(ClientProtocol::httpPlain), 1);
  EXPECT_EQ(port.opened(ClientProtocol::socks5), 1);
  EXPECT_EQ(port.opened(ClientProtocol::httpConnect), 0);
  EXPECT_EQ(port.failed(OpeningCause::dialFailed), 2);
  EXPECT_EQ(port.failed(OpeningCause::webPage), 1);
  EXPECT_EQ(port.openings[static_cast<int>(ClientProtocol::socks5)][static_cast<int>(OpeningCause::dialFailed)], 1);
  EXPECT_EQ(port.openingNanos, 2 * 12'000'000);
  EXPECT_EQ(plain.meter->tunnel.up.load(), 1120);

  plain.ended(boost::asio::error::eof, 0, 0);
  socks.ended(boost::asio::error::connection_reset, 0, 0);
  const CountsSnapshot process = stats.Process();
  EXPECT_EQ(countsOf(stats, 40000).open, 0);
  EXPECT_EQ(process.open, 0);
  EXPECT_EQ(process.up, 1120);
  EXPECT_EQ(process.down, 5007);
  EXPECT_EQ(process.openedTotal(), 2);
  EXPECT_EQ(stats.OpeningTimes().count, 2);
  EXPECT_EQ(stats.OpeningTimes().buckets.front(), 0);  // 12 ms is above the first bucket
}

// Health is fed by the openings that reached the port's line: the change to failing is reported
// once, with the port and the line; a line bound in its place starts ok; a passing exit check makes
// a failing line ok again.
TEST(Stats, HealthFollowsTheLineOwnOpeningsAndReportsFailingOnce) {
  table::SessionMap table;
  bindLine(table, 40000, lineNamed("a"));
  std::vector<std::pair<std::int64_t, std::string>> reported;
  Stats stats(table, nullptr, nullptr,
              HealthSettings{3, [&](std::int64_t port, const table::SessionPtr& line) {
                               reported.emplace_back(port, line->Sn);
                             }});
  const table::SessionPtr a = table.Load(40000);
  OpeningOutcome refused = outcomeOf(OpeningCause::dialFailed, ClientProtocol::socks5);
  refused.text = "NET:ERROR:refused";
  // Openings that never looked the line up (null line) do not count, whatever their cause.
  for (int i = 0; i < 5; ++i) {
    stats.OpeningEnded(40000, client, nullptr, refused, 0);
  }
  EXPECT_FALSE(stats.HealthOf(40000, a)->failing);
  EXPECT_EQ(stats.HealthOf(40000, a)->consecutiveFailures, 0);
  for (int i = 0; i < 5; ++i) {
    stats.OpeningEnded(40000, client, a, refused, 0);
  }
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported.front(), (std::pair<std::int64_t, std::string>(40000, "a")));
  const auto ports = stats.Ports();
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_TRUE(ports.front().health.failing);
  EXPECT_EQ(ports.front().health.consecutiveFailures, 5);
  ASSERT_TRUE(ports.front().health.lastFailure);
  EXPECT_EQ(ports.front().health.lastFailure->cause, "dial_failed");
  EXPECT_EQ(ports.front().health.lastFailure->text, "NET:ERROR:refused");

  stats.CheckPassed(40000, a);
  EXPECT_FALSE(stats.HealthOf(40000, a)->failing);

  for (int i = 0; i < 3; ++i) {
    stats.OpeningEnded(40000, client, a, refused, 0);
  }
  EXPECT_EQ(reported.size(), 2u);
  bindLine(table, 40000, lineNamed("b"));
  const table::SessionPtr b = table.Load(40000);
  EXPECT_FALSE(stats.HealthOf(40000, a));  // no longer the port's
  EXPECT_FALSE(stats.HealthOf(40000, b)->failing);
  EXPECT_EQ(stats.HealthOf(40000, b)->consecutiveFailures, 0);
}

// An exit check hears the outcome of its own connection, found by its local port, and of no other.
TEST(Stats, DeliversAWatchedConnectionsOutcome) {
  table::SessionMap table;
  bindLine(table, 40000, lineNamed("a"));
  Stats stats(table, nullptr);
  auto watch = std::make_shared<OpeningWatch>();
  int arrived = 0;
  watch->arrived = [&arrived] { ++arrived; };
  stats.Watch(50123, watch);
  OpeningOutcome refused = outcomeOf(OpeningCause::deadline, ClientProtocol::httpPlain);
  refused.text = "too slow";
  stats.OpeningEnded(40000, tcp::endpoint{make_address("127.0.0.1"), 50124}, nullptr, refused, 0);
  EXPECT_EQ(arrived, 0);
  stats.OpeningEnded(40000, client, nullptr, refused, 0);
  stats.OpeningEnded(40000, client, nullptr, outcomeOf(OpeningCause::none, ClientProtocol::httpPlain), 0);
  EXPECT_EQ(arrived, 1);  // the first outcome is kept
  ASSERT_TRUE(watch->outcome);
  EXPECT_EQ(watch->outcome->text, "too slow");
  stats.Unwatch(50123);
  watch->outcome.reset();
  stats.OpeningEnded(40000, client, nullptr, refused, 0);
  EXPECT_FALSE(watch->outcome);
}

// A port's counters belong to its line: they start at zero when a line is bound, go when it is
// replaced or freed, and a tunnel still running on the old line counts on for the process only.
TEST(Stats, PortCountersFollowTheLineWhileTheProcessKeepsEverything) {
  table::SessionMap table;
  bindLine(table, 40000, lineNamed("a"));
  bindLine(table, 40001, lineNamed("b"));
  Stats stats(table, nullptr);
  proxy::TunnelWatch old =
      stats.OpeningEnded(40000, client, nullptr, outcomeOf(OpeningCause::none, ClientProtocol::socks5), 0);
  old.meter->addDown(100);
  EXPECT_EQ(countsOf(stats, 40000).down, 100);

  bindLine(table, 40000, lineNamed("c"));  // replaced
  EXPECT_EQ(countsOf(stats, 40000).down, 0);
  EXPECT_EQ(countsOf(stats, 40000).open, 0);
  old.meter->addDown(50);  // the old line's tunnel runs on
  proxy::TunnelWatch fresh =
      stats.OpeningEnded(40000, client, nullptr, outcomeOf(OpeningCause::none, ClientProtocol::socks5), 0);
  fresh.meter->addDown(1);
  EXPECT_EQ(countsOf(stats, 40000).down, 1);

  // An opening that looked its line up before the line was replaced does not take the new line's
  // place in the counters.
  const table::SessionPtr stale = lineNamed("d");
  stats.OpeningEnded(40000, client, stale, outcomeOf(OpeningCause::dialFailed, ClientProtocol::socks5), 0);
  EXPECT_EQ(countsOf(stats, 40000).down, 1);
  EXPECT_EQ(countsOf(stats, 40000).failed(OpeningCause::dialFailed), 0);

  table.Delete(40001);
  const auto ports = stats.Ports();
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports.front().port, 40000);
  EXPECT_TRUE(stats.Ports(40001).empty());
  EXPECT_EQ(stats.Process().down, 151);
  EXPECT_EQ(stats.Process().open, 2);
  EXPECT_EQ(stats.Process().failed(OpeningCause::dialFailed), 1);
}

// Access-log lines: one per failed opening and one per tunnel at its end, each a JSON object whose
// byte counts are the tunnel's own; nothing of the account's secrets.
TEST(Stats, WritesAnAccessLogLinePerFailedOpeningAndPerEndedTunnel) {
  char path[] = "/tmp/tamsio-stats-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::string error;
  std::unique_ptr<AccessLog> log = AccessLog::Open(path, error);
  ASSERT_TRUE(log) << error;
  table::SessionMap table;
  auto line = std::make_shared<table::Session>(*lineNamed("dyn-US-1"));
  line->SessionId = "0123456789abcdef0123456789abcdef";
  bindLine(table, 40000, line);
  Stats stats(table, log.get());

  stats.OpeningEnded(40000, client, nullptr, outcomeOf(OpeningCause::dialFailed, ClientProtocol::httpConnect), 0);
  proxy::TunnelWatch watch =
      stats.OpeningEnded(40000, client, nullptr, outcomeOf(OpeningCause::none, ClientProtocol::httpPlain, "h:80"), 40);
  watch.meter->addUp(2);
  watch.meter->addDown(300);
  watch.ended(boost::asio::error::eof, 0, 0);
  log->Flush();

  std::ifstream in(path);
  std::vector<boost::json::object> lines;
  for (std::string text; std::getline(in, text);) {
    EXPECT_EQ(text.find(line->SessionId), std::string::npos);
    lines.push_back(boost::json::parse(text).as_object());
  }
  std::remove(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].at("outcome").as_string(), "dial_failed");
  EXPECT_EQ(lines[0].at("protocol").as_string(), "connect");
  EXPECT_EQ(lines[0].at("bytes_up").as_int64(), 0);
  EXPECT_EQ(lines[1].at("outcome").as_string(), "made");
  EXPECT_EQ(lines[1].at("end").as_string(), "closed");
  EXPECT_EQ(lines[1].at("port").as_int64(), 40000);
  EXPECT_EQ(lines[1].at("client").as_string(), "127.0.0.1:50123");
  EXPECT_EQ(lines[1].at("target").as_string(), "h:80");
  EXPECT_EQ(lines[1].at("sn").as_string(), "dyn-US-1");
  EXPECT_EQ(lines[1].at("bytes_up").as_int64(), 42);
  EXPECT_EQ(lines[1].at("bytes_down").as_int64(), 300);
  EXPECT_EQ(lines[1].at("opening_ms").as_int64(), 12);
  const std::string time(lines[1].at("time").as_string());
  EXPECT_EQ(time.size(), 24u) << time;  // 2026-12-17T14:03:19.123Z
  EXPECT_EQ(time.back(), 'Z');
}

}  // namespace
}  // namespace tamsio::observe
