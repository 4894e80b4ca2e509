// Every road of a proxy connection's opening, against a scripted line dialer: what the client is
// told, what is dialled through which line, what goes into the tunnel first, and the outcome the
// opening reports.
#include "proxy/tunnel.hpp"

#include "core/await.hpp"
#include "proxy/error_reply.hpp"
#include "proxy/socks5_request.hpp"
#include "relay/relay.hpp"
#include "unit/common/run.hpp"
#include "unit/relay/loopback.hpp"
#include "upstream/socks_error.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tamsio::proxy {
namespace {

using namespace tamsio::testing;
using namespace std::chrono_literals;

// What the scripted dialer does with a call: hand over a live loopback socket, fail on its own
// side, report a refusal that came from the node, or give no answer within the time a test allows.
enum class DialMode { Connect, Fail, NodeRefuses, Hang };

// Takes the place of a line dialer behind the LineDial interface. Dial is const there, so the
// fields that record calls are mutable.
class FakeDial final : public LineDial {
 public:
  asio::awaitable<upstream::DialResult> Dial(const table::Session& line, std::string target) const override {
    // The call is recorded before anything can fail or suspend, so refused and hanging dials show
    // up too. The reset test polls this list to learn that the dial is under way.
    dialled.push_back(line.Sn + " " + target);
    upstream::DialResult result;
    // This error leaves NodeReply unset, which is how a local dial failure differs from a node's
    // refusal. The SOCKS client is then told the general code 1.
    if (mode == DialMode::Fail) {
      result.Err = upstream::OpError{"dial", "tcp", {}, {}, upstream::Cause(asio::error::connection_refused, "connection refused")};
      co_return result;
    }
    if (mode == DialMode::NodeRefuses) {
      result.Err = upstream::OpError{"socks connect", "tcp", {}, {},
                                     upstream::failure(upstream::SocksErrc::replyFailure, "connection refused")};
      // The node's own code has to travel through: the client gets SOCKS reply 5, and the outcome
      // reports nodeReply 5.
      result.Err->NodeReply = 5;
      co_return result;
    }
    if (mode == DialMode::Hang) {
      // Far longer than the 300 ms opening limit of one test and the 10 s given to the other run,
      // so the opening has to give up the dial rather than wait for it.
      co_await sleepFor(120s);
    }
    auto [far, near] = co_await connectedPair();
    // The far end stays with the test, which reads from it what the opening sent into the tunnel;
    // the near end goes to the opening as its connection to the target.
    farEnd = std::move(far);
    result.Conn = std::move(near);
    co_return result;
  }

  DialMode mode = DialMode::Connect;
  mutable std::vector<std::string> dialled;  // "Sn target" per call
  mutable std::optional<tcp::socket> farEnd;  // the target's side of the tunnel
};

// Gives the session table a listener to hold without opening a port.
struct FakeListener final : table::PortListener {
  void CloseWhenIdle(table::SessionMap&) override {}
};

enum class Line { None, NoSn, NoNode, Good };

// Each unusable kind has one flaw: NoSn keeps a good node port, and NoNode keeps its Sn. A refusal
// can therefore be traced to the check it belongs to. None returns null, and the caller then binds
// nothing.
table::SessionPtr lineFor(Line kind) {
  if (kind == Line::None) return nullptr;
  auto line = std::make_shared<table::Session>();
  line->Sn = kind == Line::NoSn ? "" : "s9";
  line->ForwardIp = "node.example";
  line->ForwardPort = kind == Line::NoNode ? 0 : 42233;
  return line;
}

// Builds the expected page with the formatter itself, so the rows check which text is sent and
// leave the page's layout to other tests.
std::string refusal(std::string_view text) { return HttpTagErrorText(StatusForbidden, "", text); }

// Collects bytes until the other side ends the stream. Any error stops it, a reset as well as a
// normal end, so callers judge by the bytes alone. It does not return while the other side stays
// open.
asio::awaitable<std::string> readToEnd(tcp::socket& socket) {
  std::string got;
  char chunk[4096];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), core::useTuple);
    // Appended before the error is looked at, so bytes that come together with an error are not
    // dropped.
    got.append(chunk, n);
    if (ec) co_return got;
  }
}

// The length is given because the bytes include a zero, at which a plain literal would end.
const std::string greeting("\x05\x01\x00", 3);
// The literal is split after \x0b because the 'e' of "example.com" is a hex digit and would join
// the escape. The length is 5 + 11 + 2 = 18, and 0x01bb is port 443.
const std::string connectExample("\x05\x01\x00\x03\x0b" "example.com" "\x01\xbb", 18);
const std::string socksOk("\x05\x00", 2);
std::string socksReply(std::uint8_t code) { return NewReply(code, "0.0.0.0:0"); }
const std::string socksSucceeded = socksReply(0);
const std::string connectHead = "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n";
const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
const std::string plainHead = "GET http://example.com/a?b HTTP/1.1\r\nHost: example.com\r\nProxy-Connection: keep-alive\r\n\r\n";
// What plainHead must turn into: the absolute URL shrinks to its path and query, Proxy-Connection
// goes away and Connection: close is added. The comparison is exact, so header order counts too.
const std::string plainForwarded = "GET /a?b HTTP/1.1\r\nConnection: close\r\nHost: example.com\r\n\r\n";
const std::string dialRefused = "NET:ERROR:dial tcp: connection refused";
const std::string nodeRefused = "NET:ERROR:socks connect tcp: unknown error connection refused";
// Names the node and port that lineFor sets, so the two have to change together.
const std::string dialLate = "NET:ERROR:socks connect tcp node.example:42233->example.com:443: context deadline exceeded";

using P = ClientProtocol;
using C = OpeningCause;

// One way an opening can go: what the client sends and the line and dial it meets, then the
// expected traffic on both sides and the expected outcome.
struct Road {
  const char* name;
  std::string client;  // what the client sends at once
  Line line;
  DialMode dial;
  std::string told;      // everything the client receives
  std::string dialled;   // "Sn target", or empty when nothing is dialled
  std::string tunnelled;  // what the target receives before relaying starts
  P protocol;
  // none means the tunnel was made; the checks on target, forwarded and made() are derived from
  // it.
  C cause;
  std::string text;  // the outcome's text
  bool keepOpen = false;  // the client keeps its sending side open (else it shuts it down at once)
};

TEST(OpenTunnel, EveryRoad) {
  // Sent in the same write as the request, so the opening may already have read it along with the
  // head. It must still reach the target first.
  const std::string hello = "\x16\x03\x01 hello";
  // In the SOCKS rows told is the answer to the greeting followed by the reply, so most refusals
  // still begin with socksOk. Reply 2 stands for a missing or unusable line, 1 for a failed dial
  // or a broken request, 7 for a command other than connect, and 6 for the deadline.
  // connectExample.substr(2) drops version and command so that a row can put its own in front. A
  // plain request that succeeds tells the client nothing, since the response is the target's to
  // give.
  const Road roads[] = {
      {"socks5 connect", greeting + connectExample + hello, Line::Good, DialMode::Connect, socksOk + socksSucceeded,
       "s9 example.com:443", hello, P::socks5, C::none, ""},
      {"socks5 connect, no line", greeting + connectExample, Line::None, DialMode::Connect, socksOk + socksReply(2),
       "", "", P::socks5, C::noLine, "No IP selected for this port"},
      {"socks5 connect, line without Sn", greeting + connectExample, Line::NoSn, DialMode::Connect,
       socksOk + socksReply(2), "", "", P::socks5, C::unusableLine, "The IP specified by the port is not available"},
      {"socks5 connect, node port 0", greeting + connectExample, Line::NoNode, DialMode::Connect,
       socksOk + socksReply(2), "", "", P::socks5, C::unusableLine, "Service acquisition failed"},
      {"socks5 connect, dial fails", greeting + connectExample, Line::Good, DialMode::Fail, socksOk + socksReply(1),
       "s9 example.com:443", "", P::socks5, C::dialFailed, dialRefused},
      {"socks5 connect, node refuses the target", greeting + connectExample, Line::Good, DialMode::NodeRefuses,
       socksOk + socksReply(5), "s9 example.com:443", "", P::socks5, C::dialFailed, nodeRefused},
      {"socks5 bind", greeting + "\x05\x02" + connectExample.substr(2), Line::Good, DialMode::Connect,
       socksOk + socksReply(7), "", "", P::socks5, C::unsupportedProtocol, "CMD_BIND_ERROR:"},
      {"socks5 udp associate", greeting + "\x05\x03" + connectExample.substr(2), Line::Good, DialMode::Connect,
       socksOk + socksReply(7), "", "", P::socks5, C::unsupportedProtocol, "CMD_ASSOCIATE_ERROR"},
      {"socks5 unknown command", greeting + "\x05\x07" + connectExample.substr(2), Line::Good, DialMode::Connect,
       socksOk + socksReply(7), "", "", P::socks5, C::unsupportedProtocol, "CMD_UNSUPPORTED:7"},
      {"socks5 request cut short", greeting + connectExample.substr(0, 6), Line::Good, DialMode::Connect,
       socksOk + socksReply(1), "", "", P::socks5, C::clientLeft, "NewRequest:read req data fail,ERR: EOF"},
      {"socks5 greeting without method 00", std::string("\x05\x01\x02", 3), Line::Good, DialMode::Connect,
       std::string("\x05\xff", 2), "", "", P::socks5, C::unsupportedProtocol, "no acceptable authentication methods"},
      {"http connect", connectHead + hello, Line::Good, DialMode::Connect, established, "s9 example.com:443", hello,
       P::httpConnect, C::none, ""},
      {"http connect, no line", connectHead, Line::None, DialMode::Connect, refusal("No IP selected for this port"),
       "", "", P::httpConnect, C::noLine, "No IP selected for this port"},
      {"http connect, line without Sn", connectHead, Line::NoSn, DialMode::Connect,
       refusal("The IP specified by the port is not available"), "", "", P::httpConnect, C::unusableLine,
       "The IP specified by the port is not available"},
      {"http connect, node port 0", connectHead, Line::NoNode, DialMode::Connect,
       refusal("Service acquisition failed"), "", "", P::httpConnect, C::unusableLine, "Service acquisition failed"},
      {"http connect, dial fails", connectHead, Line::Good, DialMode::Fail, refusal(dialRefused),
       "s9 example.com:443", "", P::httpConnect, C::dialFailed, dialRefused},
      {"plain request", plainHead + "body", Line::Good, DialMode::Connect, "", "s9 example.com:80",
       plainForwarded + "body", P::httpPlain, C::none, ""},
      {"plain request, no line", plainHead, Line::None, DialMode::Connect, refusal("No IP selected for this port"),
       "", "", P::httpPlain, C::noLine, "No IP selected for this port"},
      {"plain request, dial fails", plainHead, Line::Good, DialMode::Fail, refusal(dialRefused), "s9 example.com:80",
       "", P::httpPlain, C::dialFailed, dialRefused},
      {"plain request without a host", "GET /a HTTP/1.1\r\n\r\n", Line::Good, DialMode::Connect,
       refusal("http.NewHTTPRequest:parse \"\": invalid URL (missing host)"), "", "", P::httpPlain, C::badRequest,
       "http.NewHTTPRequest:parse \"\": invalid URL (missing host)"},
      {"unsupported protocol", "\x16\x03\x01\x02\x00", Line::Good, DialMode::Connect, refusal("Unsupported protocol"),
       "", "", P::unknown, C::unsupportedProtocol, "Unsupported protocol"},
      {"a client that sends nothing", "", Line::Good, DialMode::Connect, "", "", "", P::unknown, C::clientLeft, ""},
      // The opening deadline (short here) answers like a failed dial.
      {"http connect, node never answers", connectHead, Line::Good, DialMode::Hang, refusal(dialLate),
       "s9 example.com:443", "", P::httpConnect, C::deadline, dialLate, true},
      {"socks5 connect, node never answers", greeting + connectExample, Line::Good, DialMode::Hang,
       socksOk + socksReply(6), "s9 example.com:443", "", P::socks5, C::deadline, dialLate, true},
      {"head never ends", "GET http://example.com/ HTTP/1.1\r\n", Line::Good, DialMode::Connect,
       refusal("http.NewHTTPRequest:http decoder read err:i/o timeout"), "", "", P::unknown, C::deadline,
       "http.NewHTTPRequest:http decoder read err:i/o timeout", true},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    table::SessionMap table;
    // Without a line port 40000 stays unbound, and this is what the "no line" rows rely on.
    if (const table::SessionPtr line = lineFor(road.line)) {
      table.Bind(40000, line, [](std::int64_t) { return std::make_shared<FakeListener>(); });
    }
    FakeDial dial;
    dial.mode = road.dial;
    core::Limits limits;
    // Keeps the deadline rows short. The limit holds for the other rows too, so they must finish
    // their opening within it.
    limits.opening = 300ms;
    const LineAccess lines{table, dial, limits};
    std::string told;
    std::string tunnelled;
    Opened opened;
    runCoroutine([&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      auto [server, client] = co_await connectedPair();
      auto proxySide = [&]() -> asio::awaitable<void> {
        opened = co_await OpenTunnel(server, 40000, lines);
        // With the tunnel made, the sockets are the caller's to close. The test does so at once
        // instead of relaying; otherwise both readToEnd calls would wait for an end that does not
        // come.
        if (opened.target) {
          opened.target->close();
          relay::CloseConn(server);
        }
        EXPECT_EQ(server.is_open(), false);  // the client is closed on every way out but the tunnel
      };
      auto clientSide = [&]() -> asio::awaitable<void> {
        // The tuple form returns a write error as a value, so a proxy that closes early does not
        // throw here and the row still gets to its checks.
        co_await asio::async_write(client, asio::buffer(road.client), core::useTuple);
        // Ending the sending side at once shows that a client which has finished sending still
        // gets its tunnel. The deadline rows keep it open: for the head that never ends, an end of
        // stream would settle the read before the limit does.
        if (!road.keepOpen) {
          client.shutdown(tcp::socket::shutdown_send);
        }
        told = co_await readToEnd(client);
      };
      // Both sides run together, because the opening reads what the client sends and the client
      // reads until the proxy closes.
      co_await (proxySide() && clientSide());
      // Set only when a dial connected. Both sides are done by now and the near end is closed, so
      // the read gets what was sent and then the end.
      if (dial.farEnd) {
        tunnelled = co_await readToEnd(*dial.farEnd);
        dial.farEnd.reset();  // the socket belongs to this run's context
      }
    });
    EXPECT_EQ(told, road.told);
    // Compares the whole list, so a second dial to the same target fails the row as well.
    EXPECT_EQ(dial.dialled, road.dialled.empty() ? std::vector<std::string>{} : std::vector<std::string>{road.dialled});
    EXPECT_EQ(opened.outcome.made(), road.cause == C::none);
    EXPECT_EQ(opened.target.has_value(), road.cause == C::none);
    EXPECT_EQ(tunnelled, road.tunnelled);
    // Counts the bytes sent ahead of relaying: 9 for hello, and for a plain request the rewritten
    // head plus "body". A refused opening reports 0.
    EXPECT_EQ(opened.forwarded, road.cause == C::none ? static_cast<std::int64_t>(road.tunnelled.size()) : 0);
    EXPECT_EQ(opened.outcome.protocol, road.protocol);
    EXPECT_EQ(opened.outcome.cause, road.cause);
    EXPECT_EQ(opened.outcome.text, road.text);
    EXPECT_EQ(opened.outcome.nodeReply, road.dial == DialMode::NodeRefuses ? std::optional<std::uint8_t>(5) : std::nullopt);
    // The target is checked on the roads that got as far as looking for a line. A plain URL
    // without a port means port 80.
    if (!road.dialled.empty() || road.cause == C::noLine || road.cause == C::unusableLine) {
      EXPECT_EQ(opened.outcome.target, road.protocol == P::httpPlain ? "example.com:80" : "example.com:443");
    }
    // For the deadline rows this shows that the limit was not cut short; for the others it merely
    // rules out a negative duration.
    EXPECT_GE(opened.outcome.duration, road.cause == C::deadline ? 300ms : 0ms);
  }
}

// A client that fails while its tunnel is dialled ends the opening at once: the dial is given up
// and nothing more is written to the client.
TEST(OpenTunnel, ClientResetDuringTheDialGivesItUp) {
  // Both requests name example.com:443, so one expected dial serves the two protocols.
  for (const std::string& request : {greeting + connectExample, connectHead}) {
    SCOPED_TRACE(request.substr(0, 7));
    table::SessionMap table;
    table.Bind(40000, lineFor(Line::Good), [](std::int64_t) { return std::make_shared<FakeListener>(); });
    FakeDial dial;
    dial.mode = DialMode::Hang;
    // Leaves the limits at their defaults, not the 300 ms of the table above, so that the client's
    // failure and not a short deadline ends the opening.
    const LineAccess lines{table, dial};
    Opened opened;
    bool finished = false;
    runCoroutine([&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      auto [server, client] = co_await connectedPair();
      auto proxySide = [&]() -> asio::awaitable<void> {
        opened = co_await OpenTunnel(server, 40000, lines);
        finished = true;
      };
      auto clientSide = [&]() -> asio::awaitable<void> {
        co_await asio::async_write(client, asio::buffer(request), core::useTuple);
        // Waits until the dial has begun, for at most 2000 sleeps of 1 ms. A reset before that
        // would hit the reading of the request, which is another road.
        for (int i = 0; i < 2000 && dial.dialled.empty(); ++i) co_await sleepFor(1ms);
        // With a linger time of zero, close sends a reset instead of an orderly end. An orderly
        // end would not do, since a client that has finished sending may still want its tunnel.
        client.set_option(asio::socket_base::linger(true, 0));
        client.close();
      };
      co_await (proxySide() && clientSide());
    }, 10s);
    // Set only after OpenTunnel has returned, so it tells a dial that was given up from one still
    // waiting.
    EXPECT_TRUE(finished);
    EXPECT_FALSE(opened.target);
    EXPECT_EQ(opened.outcome.cause, OpeningCause::clientLeft);
    EXPECT_EQ(dial.dialled, std::vector<std::string>{"s9 example.com:443"});
    EXPECT_FALSE(dial.farEnd);
  }
}

}  // namespace
}  // namespace tamsio::proxy
