/*
 * Drives the upstream dialer through complete exchanges with a scripted node on loopback and
 * compares the bytes sent, the error text and the state of the transport with fixed expectations.
 * Byte strings are written as tokens, turned into wire bytes for the version under test, and
 * handed to a ScriptedServer whose ephemeral address becomes the dialer's proxy address. Table
 * cases go through dialScripted, which gathers one dial into an Outcome; the tests that cut
 * answers, end contexts or pass in a connection build their own server and coroutine. The server
 * reads until its peer closes, so a success path has to close or drop its connection before the
 * server can finish. The closing tests check text and address handling without a network.
 */
#include "asio_path/socks_client.hpp"

#include "asio_path/credentials.hpp"
#include "core/net_error.hpp"
#include "unit/common/run.hpp"
#include "unit/upstream/scripted_socks.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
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

using core::useTuple;
// Upper bound on one run of an event loop, so that a dial that hangs becomes a failed expectation
// instead of a stuck test. Contexts that are meant to end during a test use 50ms, well below it;
// otherwise this limit could end the run before the context does.
constexpr auto testDeadline = 5s;

// Everything one dial left behind: its error text (empty on success), the bytes read through the
// returned connection, and what the scripted node saw.
struct Outcome {
  std::string error;
  std::string tail;
  // Stays 0 when the dial fails, since there is no connection to ask.
  unsigned short remotePort = 0;
  std::string received;
  std::string proxy;
  bool accepted = false;
  // Set by the last statement of the dialing coroutine. False means the coroutine never got to its
  // end, and the other fields then describe an unfinished dial.
  bool done = false;
  // True once the server's coroutine has ended: its script hung up, a read failed because the
  // client closed, or the accept failed. After a failed dial whose script does not hang up, it
  // shows that the dialer closed its own transport.
  bool serverFinished = false;
};

// Runs one dial against one scripted server. The dialer is taken by value because its proxy
// address is overwritten here. tailSize must not exceed what the script sends after the connect
// reply: the read waits for exactly that many bytes, so a larger size would sit there until the
// deadline, as the server itself waits for the client to close.
Outcome dialScripted(Dialer d, const std::string& target, std::vector<Step> steps, std::size_t tailSize,
                     const std::string& proxyHost = "127.0.0.1") {
  asio::io_context io;
  ScriptedServer server(io, std::move(steps));
  // The port exists only once the server's acceptor is bound, so the server has to be constructed
  // before this line. proxyHost replaces the host alone, which lets a test reach the same listener
  // through a name.
  d.proxyAddress = proxyHost + ":" + std::to_string(server.port());
  Outcome out;
  tamsio::testing::runCoroutine(
      io,
      [&]() -> asio::awaitable<void> {
        auto [conn, err] = co_await d.Dial("tcp", target);
        if (err) {
          out.error = err->Error();
          EXPECT_FALSE(conn.has_value());
        } else {
          out.remotePort = conn->remote_endpoint().port();
          std::string tail(tailSize, '\0');
          auto [ec, n] = co_await asio::async_read(*conn, asio::buffer(tail), useTuple);
          // The buffer starts as tailSize zero bytes. Cutting it to n keeps the padding of a short
          // read out of the comparison.
          out.tail = tail.substr(0, n);
          // Without this close the server would stay in its trailing read and never report itself
          // finished.
          conn->close(ec);
        }
        out.done = true;
      },
      testDeadline);
  // Copied while the server is still alive: received() returns a reference into it, and the server
  // is destroyed when this function returns.
  out.received = server.received();
  out.proxy = server.address();
  out.accepted = server.accepted();
  out.serverFinished = server.finished();
  return out;
}

// A dialer as the system builds it for the version under test, or a bare one without an
// authenticator.
Dialer scriptDialer(std::uint8_t version, bool withAuth, const std::string& user, const std::string& pass) {
  // The bare dialer has no authenticator and so offers method 0 alone, a 3-byte greeting \"V 01
  // 00\"; the dialers built below offer 0 and 2, the 4 bytes \"V 02 00 02\". Read counts in the
  // scripts depend on this difference. The proxy address is left empty in both branches and has to
  // be filled in by the caller before dialing.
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
// Also 10 bytes; the port 1f 90 is 31 * 256 + 144 = 8080. The trailing space matters: it keeps the
// last byte apart from kTail when the two are concatenated, since wire() splits on whitespace.
const std::string kOk = "V 00 00 01 c0 00 02 01 1f 90 ";        // bound 192.0.2.1:8080
// Sent in the same write as the reply, so a client that reads past the end of the reply would
// swallow part of it and the later read of four bytes would come up short.
const std::string kTail = "74 61 69 6c";                        // "tail", the first target bytes
const std::string kTarget = "198.51.100.7:80";
// Start of the errors that carry both addresses. Targets whose port is missing or invalid fail
// with the shorter \"socks connect tcp: \", without addresses, and those cases spell it out.
const std::string kPrefix = "socks connect tcp {proxy}->198.51.100.7:80: ";

// One row of the exchange table. Byte strings keep the V and W tokens and errors keep {W} and
// {proxy}, because the version and the server's port are known only when the row is played.
struct ExchangeCase {
  std::string name;
  // The read count must be the exact length of the client's next message, as the server answers
  // only after reading that many bytes. An empty reply makes the server write nothing for that
  // step; the hang-up itself is governed by closeAfterLast.
  std::vector<std::pair<std::size_t, std::string>> steps;  // read count, reply tokens; "" closes
  std::string sent;                                         // everything the client sends
  std::string error;                                        // "" for success
  std::string target = kTarget;
  std::string user = "user";
  std::string pass = "pass";
  bool withAuth = true;
  // Applies to the last step alone. When false, the server keeps reading after its script, and the
  // client has to be the one that closes.
  bool closeAfterLast = false;
};

// Builds the rows. Read counts follow from the message layout: a 255-byte user with \"pass\" takes
// 1 + 1 + 255 + 1 + 4 = 262 bytes, an IPv6 request 4 + 16 + 2 = 22, and a request for the 11-byte
// \"Example.com\" 4 + 1 + 11 + 2 = 18. Credentials are checked only once the node picks method 2,
// so a 256-byte user fails there yet passes when the node picks 0. Omitted fields take the
// defaults of ExchangeCase.
std::vector<ExchangeCase> exchangeCases() {
  // 255 is the longest name a one-byte length can describe (ff). At 256 the dial must fail, and it
  // does so after the greeting, which is why that row still expects four bytes sent.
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
      {.name = "ClosedAfterOneByteOfSelection",
       .steps = {{4, "V"}},
       .sent = "V 02 00 02",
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
      // An HTTP CONNECT to the mapped literal fails with the text a SOCKS5 client naming the same
      // address gets: the target is shown as the IPv4 address the node was asked for.
      {.name = "TargetIPv4MappedNamedAsIPv4",
       .steps = {{4, "V 00"}, {10, "V 05 00 01 00 00 00 00 00 00"}},
       .sent = "V 02 00 02 " + kRequest,
       .error = kPrefix + "unknown error connection refused",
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
  // The decimal form of what the W token produces, for the {W} placeholder in error texts. It has
  // to stay in step with the rule in wire(): 5 for version 6, otherwise 6.
  const std::string other = version == 6 ? "5" : "6";
  for (const auto& c : exchangeCases()) {
    SCOPED_TRACE(c.name);
    std::vector<Step> steps;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const bool last = i + 1 == c.steps.size();
      steps.push_back({c.steps[i].first, wire(c.steps[i].second, version), last && c.closeAfterLast});
    }
    // Four is the length of \"tail\". Rows that expect an error get no connection, so there is
    // nothing to read.
    const std::size_t tailSize = c.error.empty() ? 4 : 0;
    auto out = dialScripted(scriptDialer(version, c.withAuth, c.user, c.pass), c.target, steps, tailSize);

    // A fatal assertion leaves the whole test body, so the rows after a hung dial are not played.
    ASSERT_TRUE(out.done);
    // Holds for the rows with a bad port too: they send nothing, but the transport to the node has
    // already been opened when the target is turned down.
    EXPECT_TRUE(out.accepted);
    EXPECT_TRUE(out.serverFinished) << "the client left the transport open";
    // An exact match, which also catches surplus bytes: unless its script hangs up, the server
    // goes on recording after the last step until the client closes.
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

// The suffix is the numeric value of the version byte; to_string receives it promoted to int, so
// it prints as a number and not as a character. The two values must differ, because test names
// have to be unique.
INSTANTIATE_TEST_SUITE_P(Versions, SocksExchange, ::testing::Values(Version5, StandardVersion5),
                         [](const auto& info) { return "Version" + std::to_string(info.param); });

// Entries of /proc/self/fd: every descriptor this process holds (the listing's own included, the
// same each time).
std::size_t openDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// What a node answers to a dial with user and password, message by message: how many bytes the
// client sends before each answer, and the answer.
struct AnswerScript {
  std::string name;
  // The counts are 4 for the greeting, 11 for the credentials of user / pass (1 + 1 + 4 + 1 + 4)
  // and 10 for the request to kTarget. NodeWantsNoAuth goes from the greeting straight to the
  // request.
  std::vector<std::pair<std::size_t, std::string>> answers;
};

// Replies here carry no tail, so each byte is part of an answer and a valid place to cut. In
// BoundIPv6, 20 01 0d b8, eleven zeros and 02 make up the 16 address octets. The table uses kOk
// during static initialization, so it has to stay below kOk in the same source file.
const AnswerScript kAnswerScripts[] = {
    {"BoundIPv4", {{4, "V 02"}, {11, "01 00"}, {10, kOk}}},
    {"BoundIPv6", {{4, "V 02"}, {11, "01 00"}, {10, "V 00 00 04 20 01 0d b8 00*11 02 01 bb"}}},
    {"BoundName", {{4, "V 02"}, {11, "01 00"}, {10, "V 00 00 03 04 6e 6f 64 65 00 50"}}},
    {"NodeWantsNoAuth", {{4, "V 00"}, {10, kOk}}},
};

// The two ways in: Dial, as the proxy dials its lines, and DialContext, whose exchange races the
// context's end.
enum class Entry { Dial, DialContext };

class SocksCut : public ::testing::TestWithParam<std::uint8_t> {};

// The node answers correctly up to a point, then sends only the first bytes of its next answer
// (possibly none) and hangs up. Each cut must fail the dial with the end of the stream, in bounded
// time, and leave no descriptor open; the same script uncut must succeed, so that every failure is
// the cut's doing.
TEST_P(SocksCut, EveryCutAnswerFailsAndClosesTheTransport) {
  const std::uint8_t version = GetParam();
  asio::io_context io;
  // The reactor's own descriptors open with the first socket; open them before any count.
  { asio::ip::tcp::socket warmUp(io); }

  // Counts across both entries, so that the last expectation notices a loop that skips cuts. One
  // version gives 14 + 26 + 15 + 12 = 67 cut points, and two entries make 134.
  std::size_t cuts = 0;
  for (const auto& script : kAnswerScripts) {
    std::vector<std::string> answers;
    for (const auto& [read, tokens] : script.answers) {
      answers.push_back(wire(tokens, version));
    }
    // Cut point (i, k): answers before i whole, then k bytes of answer i; i == size is uncut.
    for (std::size_t i = 0; i <= answers.size(); ++i) {
      // k stops one short of the full length, so a cut answer is never complete: for the 2-byte
      // selection, k = 0 sends nothing and k = 1 sends the version byte alone. The uncut script
      // needs a single pass, hence 1.
      const std::size_t cutLengths = i < answers.size() ? answers[i].size() : 1;
      for (std::size_t k = 0; k < cutLengths; ++k) {
        for (const Entry entry : {Entry::Dial, Entry::DialContext}) {
          const bool uncut = i == answers.size();
          SCOPED_TRACE(script.name + " answer " + std::to_string(i) + " cut after " + std::to_string(k) +
                       (entry == Entry::Dial ? " via Dial" : " via DialContext"));
          std::vector<Step> steps;
          for (std::size_t j = 0; j < i; ++j) {
            steps.push_back({script.answers[j].first, answers[j], false});
          }
          if (!uncut) {
            // The read count stays whole even though the answer is cut. The server takes in the
            // client's full message before closing, because closing a TCP socket with unread input
            // can reach the peer as a reset instead of an end of stream.
            steps.push_back({script.answers[i].first, answers[i].substr(0, k), true});
            ++cuts;
          }

          // Taken before the server exists. The inner block then destroys the server and the
          // dialer before the second count, so a difference comes from something that outlived the
          // dial.
          const std::size_t before = openDescriptors();
          {
            ScriptedServer server(io, steps);
            Dialer dialer = scriptDialer(version, true, "user", "pass");
            dialer.proxyAddress = server.address();
            // Empty until the coroutine finishes. That tells a hung dial (no value) from a
            // successful one (an empty string).
            std::optional<std::string> error;
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                  std::optional<OpError> err;
                  if (entry == Entry::Dial) {
                    // Keeps the error alone. The rest of the result is a temporary that dies at
                    // the end of this statement, and with it the connection of a successful dial,
                    // which is what lets the server's trailing read end in the uncut case.
                    err = (co_await dialer.Dial("tcp", kTarget)).Err;
                  } else {
                    err = (co_await dialer.DialContext(Context::WithTimeout(testDeadline), "tcp", kTarget)).Err;
                  }
                  error = err ? err->Error() : "";
                },
                asio::detached);
            // The io_context is shared by all rounds and is left stopped when it runs out of work;
            // without restart() the next run_for would return at once.
            io.restart();
            io.run_for(testDeadline);
            ASSERT_TRUE(error.has_value()) << "the dial hung";
            // run_for returns either when no work is left, which marks the context stopped, or
            // when the time is up. A timer or a read still pending after the dial would show here.
            ASSERT_TRUE(io.stopped()) << "work was left after the dial";
            EXPECT_TRUE(server.finished());
            if (uncut) {
              EXPECT_EQ(*error, "");
            } else {
              const std::string prefix = "socks connect tcp " + server.address() + "->" + kTarget + ": ";
              // Both texts are accepted because the cut may fall between two reads or inside one.
              // The exchange table pins the difference for the selection: closing before any byte
              // gives \"EOF\", closing after one of its two bytes gives \"unexpected EOF\".
              EXPECT_TRUE(*error == prefix + "EOF" || *error == prefix + "unexpected EOF") << *error;
            }
          }
          EXPECT_EQ(openDescriptors(), before) << "a descriptor was left open";
        }
      }
    }
  }
  // Every byte of every answer was a cut point, through both entries: the selection (2 bytes), the
  // credentials reply (2) and each connect reply (10, 22, 11 for the node's bound address types).
  EXPECT_EQ(cuts, 2 * ((2 + 2 + 10) + (2 + 2 + 22) + (2 + 2 + 11) + (2 + 10)));
}

INSTANTIATE_TEST_SUITE_P(Versions, SocksCut, ::testing::Values(Version5, StandardVersion5),
                         [](const auto& info) { return "Version" + std::to_string(info.param); });

// The answers are encoded with the default version of wire(), which has to be the byte that
// Version5 stands for.
TEST(SocksDial, ResolvesNodeNameAsynchronously) {
  // localhost may come first as ::1, where nothing listens: the dial goes on to 127.0.0.1.
  auto out = dialScripted(scriptDialer(Version5, true, "user", "pass"), kTarget,
                          {{4, wire("V 00")}, {10, wire(kOk + kTail)}}, 4, "localhost");
  ASSERT_TRUE(out.done);
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(out.tail, "tail");
}

// Binds port 0 to get a free port from the system and reads its number before the acceptor is
// destroyed on return. Nothing started by this test listens there afterwards, so a connection
// attempt is refused.
unsigned short closedPort() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// The failure to reach the node is wrapped rather than replaced: the outer text names node and
// target, the inner \"dial tcp\" part names the node and the system error. The code survives as
// well, so callers can compare it without parsing text.
TEST(SocksDial, RefusedNodeGivesDialError) {
  const auto port = std::to_string(closedPort());
  asio::io_context io;
  Dialer d = StandardSocks5("tcp", "127.0.0.1:" + port, UserAuth{"user", "pass"}, DirectDialer{});
  std::optional<OpError> err;
  tamsio::testing::runCoroutine(io, [&]() -> asio::awaitable<void> {
    auto result = co_await d.Dial("tcp", kTarget);
    err = std::move(result.Err);
  }, testDeadline);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Error(), "socks connect tcp 127.0.0.1:" + port + "->198.51.100.7:80: dial tcp 127.0.0.1:" + port +
                              ": " + core::errorText(asio::error::connection_refused));
  EXPECT_EQ(err->Err.Code, asio::error::connection_refused);
}

// An unsupported network or command must be refused before the transport is opened. ProxyDial is
// replaced by a counter that opens nothing, so port 1080 is never contacted, and a count of 0
// after both entry points shows that the check comes first.
TEST(SocksDial, RejectedTargetsOpenNothing) {
  struct Case {
    std::string name;
    std::string network;
    Command cmd;
    std::string error;
  };
  // The second row pairs command 3 with tcp6 and expects the command to be blamed, so tcp6 itself
  // passes the network check. Command 3 has no name and is printed as its number.
  const Case cases[] = {
      {"Udp", "udp", CmdConnect, "socks connect udp 127.0.0.1:1080->198.51.100.7:80: network not implemented"},
      {"Tcp6", "tcp6", Command{3}, "socks 3 tcp6 127.0.0.1:1080->198.51.100.7:80: command not implemented"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int opened = 0;
    Dialer d = NewDialer("tcp", "127.0.0.1:1080");
    d.cmd = c.cmd;
    d.ProxyDial = [&opened](ContextPtr, std::string, std::string) -> asio::awaitable<TransportResult> {
      ++opened;
      co_return TransportResult{};
    };
    asio::io_context io;
    std::string dialError;
    std::string contextError;
    tamsio::testing::runCoroutine(io, [&]() -> asio::awaitable<void> {
      auto [conn, err] = co_await d.Dial(c.network, kTarget);
      dialError = err ? err->Error() : "";
      auto [conn2, err2] = co_await d.DialContext(Context::WithCancel(), c.network, kTarget);
      contextError = err2 ? err2->Error() : "";
    }, testDeadline);
    EXPECT_EQ(dialError, c.error);
    EXPECT_EQ(contextError, c.error);
    EXPECT_EQ(opened, 0);
  }
}

// A null context must come back as an ordinary error from both entry points that take one. The
// socket given to DialWithConn was never opened, so an attempt to use it would end in a different
// error; the expected text shows that the context is checked first.
TEST(SocksContext, AbsentContextIsRefused) {
  int opened = 0;
  Dialer d = NewDialer("tcp", "127.0.0.1:1080");
  d.ProxyDial = [&opened](ContextPtr, std::string, std::string) -> asio::awaitable<TransportResult> {
    ++opened;
    co_return TransportResult{};
  };
  asio::io_context io;
  asio::ip::tcp::socket unused(io);
  std::string viaDialContext;
  std::string viaDialWithConn;
  tamsio::testing::runCoroutine(io, [&]() -> asio::awaitable<void> {
    auto r1 = co_await d.DialContext(nullptr, "tcp", kTarget);
    viaDialContext = r1.Err ? r1.Err->Error() : "";
    auto r2 = co_await d.DialWithConn(nullptr, unused, "tcp", kTarget);
    viaDialWithConn = r2.Err ? r2.Err->Error() : "";
  }, testDeadline);
  EXPECT_EQ(viaDialContext, "socks connect tcp 127.0.0.1:1080->198.51.100.7:80: nil context");
  EXPECT_EQ(viaDialWithConn, "socks connect tcp 127.0.0.1:1080->198.51.100.7:80: nil context");
  EXPECT_EQ(opened, 0);
}

TEST(SocksContext, DialContextKeepsBoundAddress) {
  asio::io_context io;
  ScriptedServer server(io, {{4, wire("V 00")}, {10, wire(kOk + kTail)}});
  Dialer d = CustomizedSocks5("tcp", server.address(), UserAuth{"user", "pass"}, DirectDialer{});
  std::optional<Conn> conn;
  std::string tail(4, '\0');
  tamsio::testing::runCoroutine(io, [&]() -> asio::awaitable<void> {
    auto result = co_await d.DialContext(Context::WithTimeout(testDeadline), "tcp", kTarget);
    // The streamed text is evaluated only when the expectation fails, so the absent error is not
    // dereferenced on success.
    EXPECT_FALSE(result.Err) << result.Err->Error();
    if (!result.Conn) {
      co_return;
    }
    conn = std::move(result.Conn);
    co_await asio::async_read(conn->Transport, asio::buffer(tail), useTuple);
    conn->Transport.close();
  }, testDeadline);
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(conn->BoundAddr().has_value());
  EXPECT_EQ(conn->BoundAddr()->String(), "192.0.2.1:8080");
  EXPECT_EQ(tail, "tail");
}

// A node that takes the greeting and then says nothing: only the context can end the dial, and
// the transport it opened is closed again.
TEST(SocksContext, EndedContextAbortsSilentExchange) {
  struct Case {
    std::string name;
    bool cancel;  // else the deadline ends it
    std::string cause;
  };
  const Case cases[] = {
      {"Deadline", false, "context deadline exceeded"},
      {"Cancel", true, "context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    // An empty reply without a hang-up: the server writes nothing and returns to reading, while
    // the client waits for a selection that never comes. It can finish only when the client
    // closes.
    ScriptedServer server(io, {{4, ""}});
    Dialer d = CustomizedSocks5("tcp", server.address(), UserAuth{"user", "pass"}, DirectDialer{});
    auto ctx = c.cancel ? Context::WithCancel() : Context::WithTimeout(50ms);
    // Fires after the same 50ms the deadline row uses. In that row no wait is started on it, so it
    // gives the loop no work.
    asio::steady_timer canceller(io, 50ms);
    if (c.cancel) {
      canceller.async_wait([ctx](auto) { ctx->Cancel(); });
    }
    std::string error;
    tamsio::testing::runCoroutine(io, [&]() -> asio::awaitable<void> {
      auto result = co_await d.DialContext(ctx, "tcp", kTarget);
      error = result.Err ? result.Err->Error() : "";
    }, testDeadline);
    EXPECT_EQ(error, "socks connect tcp " + server.address() + "->198.51.100.7:80: " + c.cause);
    EXPECT_TRUE(server.finished()) << "the transport was left open";
    EXPECT_EQ(server.received(), wire("V 02 00 02"));
  }
}

// DialContext closes a transport it opened when the exchange fails; DialWithConn is given one and
// must leave it open on failure. Offering method 1 alone makes the greeting 3 bytes. In the first
// row the node picks it, and the callback cancels the context while reporting success, so the
// expected error can come only from the context. In the second row the node answers ff and the
// callback is not reached.
TEST(SocksContext, DialWithConnLeavesConnectionToCaller) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::string error;
  };
  const Case cases[] = {
      // The exchange itself went through, but the context ended on the way.
      {"SucceededWhileCancelled", {{3, wire("V 01")}, {10, wire(kOk)}}, "context canceled"},
      {"NodeRefusesMethods", {{3, wire("V ff")}}, "no acceptable authentication methods"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    ScriptedServer server(io, c.steps);
    auto ctx = Context::WithCancel();
    Dialer d = NewDialer("tcp", server.address());
    d.AuthMethods = {AuthMethod{1}};
    d.Authenticate = [ctx](ContextPtr, asio::ip::tcp::socket&, AuthMethod) -> asio::awaitable<Cause> {
      ctx->Cancel();
      co_return Cause{};
    };
    std::string error;
    bool stillOpen = false;
    tamsio::testing::runCoroutine(io, [&]() -> asio::awaitable<void> {
      auto transport = co_await DirectDialer{}.Dial("tcp", server.address());
      if (!transport.Conn) {
        ADD_FAILURE() << transport.Err.Text;
        co_return;
      }
      auto result = co_await d.DialWithConn(ctx, *transport.Conn, "tcp", kTarget);
      error = result.Err ? result.Err->Error() : "";
      // Sampled before the close below, which belongs to the caller here and lets the server's
      // pending read end.
      stillOpen = transport.Conn->is_open();
      transport.Conn->close();
    }, testDeadline);
    EXPECT_EQ(error, "socks connect tcp " + server.address() + "->198.51.100.7:80: " + c.error);
    EXPECT_TRUE(stillOpen);
  }
}

// The first reason to end a context wins. A background context ignores Cancel altogether.
TEST(SocksContext, ReasonIsFixedOnceEnded) {
  auto background = Context::Background();
  background->Cancel();
  EXPECT_FALSE(background->Err());
  EXPECT_TRUE(background->IsBackground());

  auto cancelled = Context::WithCancel();
  EXPECT_FALSE(cancelled->Err());
  cancelled->Cancel();
  EXPECT_EQ(cancelled->Err().Text, "context canceled");
  EXPECT_EQ(cancelled->Err().Code, make_error_code(SocksErrc::contextCanceled));

  // Already past when it is created. Cancel comes before the first look at Err(), and the deadline
  // must still be the reported reason.
  auto expired = Context::WithDeadline(Context::Clock::now() - 1ms);
  expired->Cancel();
  EXPECT_EQ(expired->Err().Text, "context deadline exceeded");
}

TEST(SocksText, SplitHostPort) {
  struct Case {
    std::string address;
    std::string host;
    int port;
    std::string error;
  };
  // Host and port are compared only in rows without an error, so the \"\" and 0 elsewhere are
  // fillers. A number with eleven digits parses and is then out of range, while one with twenty
  // nines does not fit in 64 bits and counts as invalid text. An empty host and a leading plus
  // sign are accepted; an address with several colons needs brackets.
  const Case cases[] = {
      {"198.51.100.7:80", "198.51.100.7", 80, ""},
      {"[2001:db8::1]:443", "2001:db8::1", 443, ""},
      {"example.com:+8080", "example.com", 8080, ""},
      {":1", "", 1, ""},
      {"h:65535", "h", 65535, ""},
      {"h:0", "", 0, "port number out of range 0"},
      {"h:-1", "", 0, "port number out of range -1"},
      {"h:65536", "", 0, "port number out of range 65536"},
      {"h:99999999999", "", 0, "port number out of range 99999999999"},
      {"h:99999999999999999999", "", 0, "address h:99999999999999999999: invalid port \"99999999999999999999\""},
      {"h:", "", 0, "address h:: invalid port \"\""},
      {"h:8x", "", 0, "address h:8x: invalid port \"8x\""},
      {"198.51.100.7", "", 0, "address 198.51.100.7: missing port in address"},
      {"", "", 0, "missing port in address"},
      {"[::1]", "", 0, "address [::1]: missing port in address"},
      {"::1:80", "", 0, "address ::1:80: too many colons in address"},
      {"[::1:80", "", 0, "address [::1:80: missing ']' in address"},
      {"[::1]x:80", "", 0, "address [::1]x:80: missing port in address"},
      {"[::1]::80", "", 0, "address [::1]::80: too many colons in address"},
      {"a[b:80", "", 0, "address a[b:80: unexpected '[' in address"},
      {"ab]:80", "", 0, "address ab]:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto split = splitHostPort(c.address);
    EXPECT_EQ(split.Err.Text, c.error);
    // The result's truth value has to agree with its text, as callers test the former and print
    // the latter.
    EXPECT_EQ(static_cast<bool>(split.Err), !c.error.empty());
    if (c.error.empty()) {
      EXPECT_EQ(split.Host, c.host);
      EXPECT_EQ(split.Port, c.port);
    }
  }
}

// Values without a name must still give readable text, because the reply code comes from the node:
// commands fall back to \"socks N\", negative numbers included, and replies to \"unknown code:
// N\". Only reply codes 0 to 8 have names.
TEST(SocksText, CommandsAndReplies) {
  const std::pair<int, std::string> commands[] = {
      {1, "socks connect"}, {2, "socks bind"}, {3, "socks 3"}, {-1, "socks -1"}};
  for (const auto& [value, text] : commands) {
    EXPECT_EQ(Command{value}.String(), text);
  }
  const std::pair<int, std::string> replies[] = {
      {0, "succeeded"},
      {1, "general SOCKS server failure"},
      {2, "connection not allowed by ruleset"},
      {3, "network unreachable"},
      {4, "host unreachable"},
      {5, "connection refused"},
      {6, "TTL expired"},
      {7, "command not supported"},
      {8, "address type not supported"},
      {9, "unknown code: 9"},
      {255, "unknown code: 255"},
  };
  for (const auto& [value, text] : replies) {
    EXPECT_EQ(Reply{value}.String(), text);
  }
}

TEST(SocksText, AddressesAndComposedErrors) {
  // An address holds either a name or an IP next to its port. IPv6 is printed in brackets to keep
  // its colons apart from the port, and a mapped IPv4 address is printed as plain IPv4, which the
  // mapped-target rows of the exchange table rely on.
  const Addr v4{"", asio::ip::make_address("192.0.2.1"), 42233};
  const Addr v6{"", asio::ip::make_address("2001:db8::1"), 443};
  const Addr name{"node.example", std::nullopt, 80};
  EXPECT_EQ(v4.String(), "192.0.2.1:42233");
  EXPECT_EQ(v6.String(), "[2001:db8::1]:443");
  EXPECT_EQ((Addr{"", asio::ip::make_address("::ffff:198.51.100.7"), 80}.String()), "198.51.100.7:80");
  EXPECT_EQ(name.String(), "node.example:80");
  EXPECT_EQ(String(std::nullopt), "<nil>");
  EXPECT_EQ(name.Network(), "socks");

  const Cause cause = failure(SocksErrc::replyFailure, Reply{5}.String());
  struct Case {
    OpError err;
    std::string text;
  };
  // The parts are operation, network, source, address and cause, and an absent part leaves no gap:
  // an empty network drops its word, and the arrow appears only when both addresses are present. A
  // lone source is printed in the same place as a lone target.
  const Case cases[] = {
      {{"socks connect", "tcp", v4, Addr{"", asio::ip::make_address("198.51.100.7"), 80}, cause},
       "socks connect tcp 192.0.2.1:42233->198.51.100.7:80: unknown error connection refused"},
      {{"socks connect", "tcp", std::nullopt, std::nullopt, cause}, "socks connect tcp: unknown error connection refused"},
      {{"socks connect", "", std::nullopt, v6, cause}, "socks connect [2001:db8::1]:443: unknown error connection refused"},
      {{"socks connect", "tcp", name, std::nullopt, cause}, "socks connect tcp node.example:80: unknown error connection refused"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Error(), c.text);
  }
}

}  // namespace
}  // namespace tamsio::upstream
