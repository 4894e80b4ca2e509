#include "control/session_table.hpp"

#include "control/handlers.hpp"
#include "core/build_config.hpp"
#include "core/settings.hpp"
#include "remote/codec.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace tamsio::control {
namespace {

// A listener that only records: the table's request to close is kept until the test runs it, as
// the real listener runs it on its own thread a moment later.
struct FakeListener final : table::PortListener {
  FakeListener(std::int64_t port, std::vector<FakeListener*>& closeRequests)
      : port(port), closeRequests(closeRequests) {}
  void CloseWhenIdle(SessionMap& table) override {
    EXPECT_EQ(&table, &SessionPortMap());
    closeRequests.push_back(this);
  }

  const std::int64_t port;
  std::vector<FakeListener*>& closeRequests;
  bool closed = false;
};

// Binds against a clean table with listeners and deduction fetches stubbed out, and remembers which
// ports were asked for.
class SessionTableTest : public testing::Test {
 public:
  void SetUp() override {
    auto& s = core::settings();
    s.UserName = "u1";
    s.AsProxyDomain = "as.node";
    s.EuProxyDomain = "eu.node";
    s.NaProxyDomain = "na.node";
    s.ServerPort = 42233;
    SessionPortMap().Clear();
    runCloses();
    SetListenerOpener([this](std::int64_t port) -> ListenerPtr {
      if (refusedPorts.contains(port)) return nullptr;
      auto listener = std::make_shared<FakeListener>(port, closeRequests);
      opened.push_back(listener);
      return listener;
    });
    SetDeductionStarter([this](std::int64_t port, const SessionPtr&) { deductions.push_back(port); });
  }
  void TearDown() override {
    SessionPortMap().Clear();
    runCloses();
    SetListenerOpener([](std::int64_t) { return ListenerPtr(); });
    SetDeductionStarter([](std::int64_t, const SessionPtr&) {});
  }

  // Runs the closes that the table asked for so far, as the listeners' threads would.
  void runCloses() {
    for (FakeListener* listener : std::exchange(closeRequests, {})) {
      SessionPortMap().RetireIdle(listener->port, *listener, [listener] { listener->closed = true; });
    }
  }

  std::set<std::int64_t> openPorts() const {
    std::set<std::int64_t> ports;
    for (const auto& listener : opened) {
      if (!listener->closed) ports.insert(listener->port);
    }
    return ports;
  }

  static std::string enc(std::string_view text) { return remote::MdEncode(text, core::build::LineKey); }

  BindResult bindDynamic(std::int64_t port, const std::string& sn, const std::string& continent) {
    return PortAutoIp(port, sn, "srv", "DE", "Berlin", continent, "u1", "203.0.113.5", 0, "");
  }

  std::set<std::int64_t> refusedPorts;
  std::vector<std::int64_t> deductions;
  std::vector<std::shared_ptr<FakeListener>> opened;
  std::vector<FakeListener*> closeRequests;
};

TEST_F(SessionTableTest, DynamicLineChoosesTheContinentNode) {
  const struct {
    const char* continent;
    const char* node;
  } cases[] = {{"Asia", "as.node"}, {"Europe", "eu.node"}, {"asia", "na.node"},
               {"North America", "na.node"}, {"", "na.node"}, {"Europe ", "na.node"}};
  std::int64_t port = 40000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.continent);
    const BindResult r = bindDynamic(port, std::string("sn-") + c.continent, c.continent);
    ASSERT_TRUE(r.ok());
    const SessionPtr s = SessionPortMap().Load(port);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->ForwardIp, c.node);
    EXPECT_EQ(s->ForwardPort, 42233);
    EXPECT_EQ(s->UseType, 0);
    ++port;
  }
}

TEST_F(SessionTableTest, StoresTheWholeLineWithItsFixedValues) {
  const BindResult r = bindDynamic(40000, "s9", "Europe");
  // md5("u1203.0.113.5"), computed with python3's hashlib
  EXPECT_EQ(r.SessionId, "885ab6aefabde5a2ca85dc898e3dfb5d");
  const SessionPtr s = SessionPortMap().Load(40000);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Sn, "s9");
  EXPECT_EQ(s->Server, "srv");
  EXPECT_EQ(s->Country, "DE");
  EXPECT_EQ(s->City, "Berlin");
  EXPECT_EQ(s->SessionId, r.SessionId);
  EXPECT_EQ(s->IpTime, "7200");
  EXPECT_EQ(s->Deduction, "1");
  EXPECT_EQ(s->Ip, "203.0.113.5");
  EXPECT_EQ(s->MacAdd, "");
  EXPECT_EQ(s->MacTime, 0);
  EXPECT_EQ(s->Extend, "linux_");
  EXPECT_EQ(s->ClientType, 2);
  EXPECT_EQ(deductions, std::vector<std::int64_t>{40000});
}

TEST_F(SessionTableTest, StaticLineUsesItsServerAndDecodedPort) {
  const struct {
    const char* name;
    std::string serverPort;
    BindOutcome outcome;
    std::int64_t forwardPort;
  } cases[] = {
      {"digits", enc("1080"), BindOutcome::Bound, 1080},
      {"letters bind with port 0", enc("abc"), BindOutcome::Bound, 0},
      {"empty decoded text is not bound", enc(""), BindOutcome::LineUnusable, 0},
      {"invalid base64 counts as missing", "%%%", BindOutcome::LineUnusable, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionPortMap().Clear();
    const BindResult r = PortAutoIp(41000, "st-1", "10.1.2.3", "US", "NY", "", "u1", "198.51.100.1", 1, c.serverPort);
    EXPECT_EQ(r.outcome, c.outcome);
    const SessionPtr s = SessionPortMap().Load(41000);
    if (c.outcome == BindOutcome::Bound) {
      ASSERT_TRUE(s);
      EXPECT_EQ(s->ForwardIp, "10.1.2.3");
      EXPECT_EQ(s->ForwardPort, c.forwardPort);
      EXPECT_EQ(s->UseType, 1);
    } else {
      EXPECT_FALSE(s);
    }
  }
}

TEST_F(SessionTableTest, UndecodableServerPortRaisesTheCodecFailure) {
  EXPECT_THROW(PortAutoIp(41000, "st-1", "h", "US", "NY", "", "u1", "ip", 2, ""), remote::CodecFailure);
  EXPECT_FALSE(SessionPortMap().Load(41000));
}

TEST_F(SessionTableTest, OneLineIsBoundToOnePortAtMost) {
  bindDynamic(40000, "A", "");
  bindDynamic(40001, "A", "");
  EXPECT_FALSE(SessionPortMap().Load(40000));
  EXPECT_EQ(SessionPortMap().Load(40001)->Sn, "A");

  bindDynamic(40001, "B", "");
  EXPECT_EQ(SessionPortMap().Load(40001)->Sn, "B");
  EXPECT_EQ(SessionPortMap().Size(), 1u);
}

TEST_F(SessionTableTest, PortThatCannotBeServedIsNotBound) {
  refusedPorts.insert(40000);
  const BindResult r = bindDynamic(40000, "A", "");
  EXPECT_EQ(r.outcome, BindOutcome::PortUnavailable);
  EXPECT_FALSE(SessionPortMap().Load(40000));
  EXPECT_TRUE(deductions.empty());
  EXPECT_EQ(SessionPortMap().ListenerCount(), 0u);
}

std::string callPortFree(const std::string& target);

// After any sequence of bindings, unbindings and closes, the ports with a running listener are
// exactly the ports with a line; a port re-bound while its close was in flight keeps its listener.
TEST_F(SessionTableTest, ListenerLivesExactlyAsLongAsItsPortHasALine) {
  struct Step {
    char op;  // 'b' bind sn to port, 'f' /port_free of port, 'c' run the closes asked for so far
    std::int64_t port;
    const char* sn;
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::map<std::int64_t, std::string> lines;
    std::size_t opens;
  } cases[] = {
      {"freed port closes", {{'b', 40000, "A"}, {'b', 40001, "B"}, {'f', 40000, ""}}, {{40001, "B"}}, 2},
      {"moved line closes its old port", {{'b', 40000, "A"}, {'b', 40001, "A"}}, {{40001, "A"}}, 2},
      {"another line on the same port keeps the listener", {{'b', 40000, "A"}, {'b', 40000, "B"}},
       {{40000, "B"}}, 1},
      {"re-bound before the close ran keeps the listener",
       {{'b', 40000, "A"}, {'f', 40000, ""}, {'b', 40000, "B"}}, {{40000, "B"}}, 1},
      {"line moved back before the close ran", {{'b', 40000, "A"}, {'b', 40001, "A"}, {'b', 40000, "A"}},
       {{40000, "A"}}, 2},
      {"re-bound after the close ran opens anew",
       {{'b', 40000, "A"}, {'f', 40000, ""}, {'c', 0, ""}, {'b', 40000, "A"}}, {{40000, "A"}}, 2},
      {"free all", {{'b', 40000, "A"}, {'b', 40001, "B"}, {'f', 0, ""}}, {}, 2},
      {"freeing a port without a line", {{'b', 40000, "A"}, {'f', 40005, ""}}, {{40000, "A"}}, 1},
      {"a port freed twice closes once", {{'b', 40000, "A"}, {'f', 40000, ""}, {'f', 40000, ""}}, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionPortMap().Clear();
    runCloses();
    opened.clear();
    for (const Step& step : c.steps) {
      if (step.op == 'b') {
        ASSERT_TRUE(bindDynamic(step.port, step.sn, "").ok());
      } else if (step.op == 'f') {
        callPortFree(std::to_string(step.port));
      } else {
        runCloses();
      }
    }
    runCloses();
    std::map<std::int64_t, std::string> lines;
    for (std::int64_t port = 40000; port <= 40005; ++port) {
      if (const SessionPtr s = SessionPortMap().Load(port)) lines[port] = s->Sn;
    }
    EXPECT_EQ(lines, c.lines);
    std::set<std::int64_t> linePorts;
    for (const auto& [port, sn] : c.lines) linePorts.insert(port);
    EXPECT_EQ(openPorts(), linePorts);
    EXPECT_EQ(SessionPortMap().ListenerCount(), linePorts.size());
    EXPECT_EQ(opened.size(), c.opens);
  }
}

// A failed call unbinds what it bound, but not a line that a later binding has put on the port.
TEST_F(SessionTableTest, DeleteIfSameSparesWhatReplacedTheLine) {
  const BindResult a = bindDynamic(40000, "A", "");
  const BindResult b = bindDynamic(40001, "B", "");
  bindDynamic(40001, "C", "");
  SessionPortMap().DeleteIfSame({{40000, a.session}, {40001, b.session}});
  runCloses();
  EXPECT_FALSE(SessionPortMap().Load(40000));
  EXPECT_EQ(SessionPortMap().Load(40001)->Sn, "C");
  EXPECT_EQ(openPorts(), std::set<std::int64_t>{40001});
}

// A queued deduction fetch goes through the line it was started for, or not at all.
TEST_F(SessionTableTest, QueuedDeductionIsDroppedWhenItsLineLeftThePort) {
  const struct {
    const char* name;
    void (*change)(SessionTableTest&);
    bool fetched;
  } cases[] = {
      {"line still there", [](SessionTableTest&) {}, true},
      {"port freed", [](SessionTableTest&) { callPortFree("40001"); }, false},
      {"port re-bound to another line", [](SessionTableTest& t) { t.bindDynamic(40001, "C", ""); }, false},
      {"line moved to another port", [](SessionTableTest& t) { t.bindDynamic(40002, "B", ""); }, false},
      {"freed and the same line bound again", [](SessionTableTest& t) {
         callPortFree("40001");
         t.bindDynamic(40001, "B", "");
       }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionPortMap().Clear();
    std::vector<std::int64_t> fetched;
    std::vector<std::function<void()>> running;
    DeductionQueue queue(
        SessionPortMap(),
        [&](std::int64_t port, std::function<void()> done) {
          fetched.push_back(port);
          running.push_back(std::move(done));
        },
        1);
    const BindResult a = bindDynamic(40000, "A", "");
    const BindResult b = bindDynamic(40001, "B", "");
    queue.Push(40000, a.session);
    queue.Push(40001, b.session);
    EXPECT_EQ(fetched, std::vector<std::int64_t>{40000});
    c.change(*this);
    running.front()();
    EXPECT_EQ(fetched.size(), c.fetched ? 2u : 1u);
    if (c.fetched) {
      running.back()();
    }
  }
}

std::string callPortFree(const std::string& target) {
  boost::asio::io_context io;
  std::vector<std::pair<std::string, std::string>> params;
  if (target != "<none>") params.emplace_back("port", target);
  auto future = boost::asio::co_spawn(io, PortFree(Query(params)), boost::asio::use_future);
  io.run();
  return future.get();
}

TEST_F(SessionTableTest, PortFreeVariants) {
  const struct {
    const char* port;
    std::size_t left;
  } cases[] = {{"<none>", 0}, {"0", 0}, {"", 0}, {"abc", 0}, {"40000", 2}, {"99999", 3}, {"-1", 3}, {"+40001", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    SessionPortMap().Clear();
    bindDynamic(40000, "A", "");
    bindDynamic(40001, "B", "");
    bindDynamic(40002, "C", "");
    EXPECT_EQ(callPortFree(c.port), "Success");
    EXPECT_EQ(SessionPortMap().Size(), c.left);
  }
}

TEST(TextToInt, Rule) {
  const struct {
    const char* text;
    std::int64_t value;
  } cases[] = {
      {"40000", 40000}, {"+7", 7}, {"-1", -1}, {"007", 7}, {"", 0}, {"abc", 0}, {"12a", 0}, {" 1", 0},
      {"0x10", 0}, {"+", 0}, {"1.5", 0},
      {"99999999999999999999", std::numeric_limits<std::int64_t>::max()},
      {"-99999999999999999999", std::numeric_limits<std::int64_t>::min()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TextToInt(c.text), c.value);
  }
}

}  // namespace
}  // namespace tamsio::control
