#include "upstream/socks_client.hpp"

#include "core/net_error.hpp"
#include "unit/upstream/scripted_socks.hpp"
#include "upstream/credentials.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tamsio::upstream {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::fill;
using testing::ScriptedServer;
using testing::Step;
using testing::wire;

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
constexpr auto testDeadline = 5s;

// Everything one dial left behind: its error text (empty on success), the bytes read through the
// returned connection, and what the scripted node saw.
struct Outcome {
  std::string error;
  std::string tail;
  unsigned short remotePort = 0;
  std::string received;
  std::string proxy;
  bool accepted = false;
  bool done = false;
  bool serverFinished = false;
};

Outcome dialScripted(Dialer d, const std::string& target, std::vector<Step> steps, std::size_t tailSize) {
  asio::io_context io;
  ScriptedServer server(io, std::move(steps));
  d.proxyAddress = server.address();
  Outcome out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [conn, err] = co_await d.Dial("tcp", target);
        if (err) {
          out.error = err->Error();
          EXPECT_FALSE(conn.has_value());
        } else {
          out.remotePort = conn->remote_endpoint().port();
          std::string tail(tailSize, '\0');
          auto [ec, n] = co_await asio::async_read(*conn, asio::buffer(tail), tuple);
          out.tail = tail.substr(0, n);
          conn->close(ec);
        }
        out.done = true;
      },
      asio::detached);
  io.run_for(testDeadline);
  out.received = server.received();
  out.proxy = server.address();
  out.accepted = server.accepted();
  out.serverFinished = server.finished();
  return out;
}

// A dialer as the system builds it for the version under test, or a bare one without an
// authenticator.
Dialer scriptDialer(std::uint8_t version, bool withAuth, const std::string& user, const std::string& pass) {
  if (!withAuth) {
    Dialer d = NewDialer("tcp", "");
    d.Version = version;
    return d;
  }
  const UserAuth auth{user, pass};
  return version == Version5 ? CustomizedSocks5("tcp", "", auth, DirectDialer{})
                             : StandardSocks5("tcp", "", auth, DirectDialer{});
}

// Wire snippets, in the notation of wire().
const std::string kAuth = "01 04 75 73 65 72 04 70 61 73 73";  // user / pass
const std::string kRequest = "V 01 00 01 c6 33 64 07 00 50";    // 198.51.100.7:80
const std::string kOk = "V 00 00 01 c0 00 02 01 1f 90 ";        // bound 192.0.2.1:8080
const std::string kTail = "74 61 69 6c";                        // "tail", the first target bytes
const std::string kTarget = "198.51.100.7:80";
const std::string kPrefix = "socks connect tcp {proxy}->198.51.100.7:80: ";

struct ExchangeCase {
  std::string name;
  std::vector<std::pair<std::size_t, std::string>> steps;  // read count, reply tokens; "" closes
  std::string sent;                                         // everything the client sends
  std::string error;                                        // "" for success
  std::string target = kTarget;
  std::string user = "user";
  std::string pass = "pass";
  bool withAuth = true;
  bool closeAfterLast = false;
};

std::vector<ExchangeCase> exchangeCases() {
  const std::string name255(255, 'a');
  const std::string name256(256, 'a');
  return {
      {.name = "MethodTwoAuthenticates",
       .steps = {{4, "V 02"}, {11, "01 00"}, {10, kOk + kTail}},
       .sent = "V 02 00 02 " + kAuth + " " + kRequest,
       .error = ""},
      {.name = "MethodZeroSkipsCredentials",
       .steps = {{4, "V 00"}, {10, kOk + kTail}},
       .sent = "V 02 00 02 " + kRequest,
       .error = ""},
      {.name = "WithoutAuthenticatorOffersOnlyZero",
       .steps = {{3, "V 00"}, {10, kOk + kTail}},
       .sent = "V 01 00 " + kRequest,
       .error = "",
       .withAuth = false},
      {.name = "SelectionVersion",
       .steps = {{4, "W 00"}},
       .sent = "V 02 00 02",
       .error = kPrefix + "unexpected protocol version {W}"},
      {.name = "NoAcceptableMethods",
       .steps = {{4, "V ff"}},
       .sent = "V 02 00 02",
       .error = kPrefix + "no acceptable authentication methods"},
      {.name = "MethodOneUnsupported",
       .steps = {{4, "V 01"}},
       .sent = "V 02 00 02",
       .error = kPrefix + "unsupported authentication method 1"},
      {.name = "CredentialsRejected",
       .steps = {{4, "V 02"}, {11, "01 01"}},
       .sent = "V 02 00 02 " + kAuth,
       .error = kPrefix + "username/password authentication failed"},
      {.name = "SubNegotiationVersion",
       .steps = {{4, "V 02"}, {11, "05 00"}},
       .sent = "V 02 00 02 " + kAuth,
       .error = kPrefix + "invalid username/password version"},
      {.name = "EmptyPasswordSendsNothing",
       .steps = {{4, "V 02"}},
       .sent = "V 02 00 02",
       .error = kPrefix + "invalid username/password",
       .pass = ""},
      {.name = "EmptyUserSendsNothing",
       .steps = {{4, "V 02"}},
       .sent = "V 02 00 02",
       .error = kPrefix + "invalid username/password",
       .user = ""},
      {.name = "User256SendsNothing",
       .steps = {{4, "V 02"}},
       .sent = "V 02 00 02",
       .error = kPrefix + "invalid username/password",
       .user = std::string(256, 'u')},
      {.name = "Password256SendsNothing",
       .steps = {{4, "V 02"}},
       .sent = "V 02 00 02",
       .error = kPrefix + "invalid username/password",
       .pass = std::string(256, 'p')},
      {.name = "User256PassesWhenNodeWantsNoAuth",
       .steps = {{4, "V 00"}, {10, kOk + kTail}},
       .sent = "V 02 00 02 " + kRequest,
       .error = "",
       .user = std::string(256, 'u')},
      {.name = "User255Passes",
       .steps = {{4, "V 02"}, {262, "01 00"}, {10, kOk + kTail}},
       .sent = "V 02 00 02 01 ff 75*255 04 70 61 73 73 " + kRequest,
       .error = "",
       .user = std::string(255, 'u')},
      {.name = "ReplyConnectionRefused",
       .steps = {{4, "V 00"}, {10, "V 05 00 01 00 00 00 00 00 00"}},
       .sent = "V 02 00 02 " + kRequest,
       .error = kPrefix + "unknown error connection refused"},
      {.name = "ReplyCodeNine",
       .steps = {{4, "V 00"}, {10, "V 09 00 01 00 00 00 00 00 00"}},
       .sent = "V 02 00 02 " + kRequest,
       .error = kPrefix + "unknown error unknown code: 9"},
      {.name = "ReplyVersion",
       .steps = {{4, "V 00"}, {10, "W 00 00 01 00 00 00 00 00 00"}},
       .sent = "V 02 00 02 " + kRequest,
       .error = kPrefix + "unexpected protocol version {W}"},
      {.name = "ReplyReservedByte",
       .steps = {{4, "V 00"}, {10, "V 00 01 01 00 00 00 00 00 00"}},
       .sent = "V 02 00 02 " + kRequest,
       .error = kPrefix + "non-zero reserved field"},
      {.name = "ReplyAddressTypeTwo",
       .steps = {{4, "V 00"}, {10, "V 00 00 02 00 00 00 00 00 00"}},
       .sent = "V 02 00 02 " + kRequest,
       .error = kPrefix + "unknown address type 2"},
      {.name = "ClosedInsideReplyHead",
       .steps = {{4, "V 00"}, {10, "V 00"}},
       .sent = "V 02 00 02 " + kRequest,
       .error = kPrefix + "unexpected EOF",
       .closeAfterLast = true},
      {.name = "ClosedInsideBoundAddress",
       .steps = {{4, "V 00"}, {10, "V 00 00 01 c0 00"}},
       .sent = "V 02 00 02 " + kRequest,
       .error = kPrefix + "unexpected EOF",
       .closeAfterLast = true},
      {.name = "ClosedBeforeSelection",
       .steps = {{4, ""}},
       .sent = "V 02 00 02",
       .error = kPrefix + "EOF",
       .closeAfterLast = true},
      {.name = "BoundNameOfLengthZero",
       .steps = {{4, "V 00"}, {10, "V 00 00 03 00 00 00 " + kTail}},
       .sent = "V 02 00 02 " + kRequest,
       .error = ""},
      {.name = "BoundName",
       .steps = {{4, "V 00"}, {10, "V 00 00 03 04 6e 6f 64 65 00 50 " + kTail}},
       .sent = "V 02 00 02 " + kRequest,
       .error = ""},
      {.name = "BoundIPv6",
       .steps = {{4, "V 00"}, {10, "V 00 00 04 20 01 0d b8 00*11 02 01 bb " + kTail}},
       .sent = "V 02 00 02 " + kRequest,
       .error = ""},
      {.name = "TargetIPv6",
       .steps = {{4, "V 00"}, {22, kOk + kTail}},
       .sent = "V 02 00 02 V 01 00 04 20 01 0d b8 00*11 01 01 bb",
       .error = "",
       .target = "[2001:db8::1]:443"},
      {.name = "TargetIPv4MappedGoesAsIPv4",
       .steps = {{4, "V 00"}, {10, kOk + kTail}},
       .sent = "V 02 00 02 " + kRequest,
       .error = "",
       .target = "[::ffff:198.51.100.7]:80"},
      {.name = "TargetName",
       .steps = {{4, "V 00"}, {18, kOk + kTail}},
       .sent = "V 02 00 02 V 01 00 03 0b 45 78 61 6d 70 6c 65 2e 63 6f 6d 1f 90",
       .error = "",
       .target = "Example.com:8080"},
      {.name = "TargetName255",
       .steps = {{4, "V 00"}, {262, kOk + kTail}},
       .sent = "V 02 00 02 V 01 00 03 ff 61*255 00 50",
       .error = "",
       .target = name255 + ":80"},
      {.name = "TargetName256",
       .steps = {{4, "V 00"}},
       .sent = "V 02 00 02",
       .error = "socks connect tcp {proxy}->" + name256 + ":80: FQDN too long",
       .target = name256 + ":80"},
      {.name = "PortZeroSendsNothing",
       .steps = {},
       .sent = "",
       .error = "socks connect tcp: port number out of range 0",
       .target = "198.51.100.7:0"},
      {.name = "Port65536SendsNothing",
       .steps = {},
       .sent = "",
       .error = "socks connect tcp: port number out of range 65536",
       .target = "198.51.100.7:65536"},
      {.name = "TargetWithoutPort",
       .steps = {},
       .sent = "",
       .error = "socks connect tcp: address 198.51.100.7: missing port in address",
       .target = "198.51.100.7"},
      {.name = "TargetPortNotANumber",
       .steps = {},
       .sent = "",
       .error = "socks connect tcp: address 198.51.100.7:http: invalid port \"http\"",
       .target = "198.51.100.7:http"},
  };
}

class SocksExchange : public ::testing::TestWithParam<std::uint8_t> {};

// Every case runs for both version bytes: the service's 6 and standard SOCKS5's 5.
TEST_P(SocksExchange, PlaysScriptedNode) {
  const std::uint8_t version = GetParam();
  const std::string other = version == 6 ? "5" : "6";
  for (const auto& c : exchangeCases()) {
    SCOPED_TRACE(c.name);
    std::vector<Step> steps;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const bool last = i + 1 == c.steps.size();
      steps.push_back({c.steps[i].first, wire(c.steps[i].second, version), last && c.closeAfterLast});
    }
    const std::size_t tailSize = c.error.empty() ? 4 : 0;
    auto out = dialScripted(scriptDialer(version, c.withAuth, c.user, c.pass), c.target, steps, tailSize);

    ASSERT_TRUE(out.done);
    EXPECT_TRUE(out.accepted);
    EXPECT_TRUE(out.serverFinished) << "the client left the transport open";
    EXPECT_EQ(out.received, wire(c.sent, version));
    if (c.error.empty()) {
      EXPECT_EQ(out.error, "");
      // The reply was consumed to its last byte and no further: the target's bytes follow.
      EXPECT_EQ(out.tail, "tail");
      // The connection handed back is the one to the node, not to the target.
      EXPECT_EQ(out.remotePort, std::stoi(out.proxy.substr(out.proxy.rfind(':') + 1)));
    } else {
      // {proxy} is the scripted node, whose port is only known once it listens.
      EXPECT_EQ(out.error, fill(fill(c.error, "W", other), "proxy", out.proxy));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, SocksExchange, ::testing::Values(Version5, StandardVersion5),
                         [](const auto& info) { return "Version" + std::to_string(info.param); });

}  // namespace
}  // namespace tamsio::upstream
