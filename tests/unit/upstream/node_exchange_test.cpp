// The node exchange's steps driven by scripted node answers, without sockets: what is sent for
// each flavour, what each answer leads to, and that a node cut short at any byte, or a write that
// fails at any step, ends the exchange with that failure.
#include "upstream/node_exchange.hpp"

#include "core/net_error.hpp"
#include "unit/upstream/scripted_socks.hpp"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace tamsio::upstream {
namespace {

namespace asio = boost::asio;
using testing::wire;
using Kind = NodeStep::Kind;

struct Trace {
  std::string sent;      // every write, in order
  std::string error;     // empty on success
  std::optional<std::uint8_t> reply;
  std::string bound;     // on success
  int authenticated = -1;  // the method handed to the caller's own authentication, if any
  int writes = 0;
  std::vector<std::size_t> boundedReads;  // sizes of the reads flagged as answers behind a pipelined greeting
  bool turnOnly = false;
};

// The node answers with `answers` as read steps ask; past them a read meets the end of stream
// ("EOF" before a message's first byte, "unexpected EOF" inside it). The write numbered
// failWrite (from 0) fails.
Trace drive(NodeSettings settings, std::optional<NodeExchange::Credentials> credentials, const std::string& answers,
          int failWrite = -1, const std::string& host = "example.com", int port = 443, bool pipelined = false) {
  settings.credentials = std::move(credentials);
  NodeExchange exchange(settings, host, port, pipelined);
  Trace run;
  std::size_t at = 0;
  int writes = 0;
  NodeStep step = exchange.start();
  while (step.kind != Kind::done) {
    if (step.kind == Kind::write) {
      run.sent.append(reinterpret_cast<const char*>(step.bytes.data()), step.bytes.size());
      step = exchange.resume(writes++ == failWrite ? Cause(asio::error::broken_pipe) : Cause{});
    } else if (step.kind == Kind::read) {
      if (step.afterPipelinedGreeting) {
        run.boundedReads.push_back(step.count);
      }
      const std::size_t left = answers.size() - at;
      if (left < step.count) {
        step = exchange.resume(left == 0 ? Cause(asio::error::eof) : Cause(core::unexpectedEof()));
        continue;
      }
      const std::string got = answers.substr(at, step.count);
      at += step.count;
      step = exchange.resume({}, {reinterpret_cast<const std::uint8_t*>(got.data()), got.size()});
    } else {
      run.authenticated = step.method;
      step = exchange.resume({});
    }
  }
  run.writes = writes;
  run.turnOnly = exchange.turnOnly();
  run.error = exchange.failed().Text;
  run.reply = exchange.reply();
  if (!exchange.failed()) {
    run.bound = exchange.bound()->String();
  }
  return run;
}

NodeSettings flavour(std::uint8_t version, bool offerAuth) {
  NodeSettings s;
  s.version = version;
  if (offerAuth) {
    s.methods = {AuthMethodNotRequired, AuthMethodUsernamePassword};
  }
  return s;
}

const NodeExchange::Credentials user{"u", "pw"};

TEST(NodeExchange, AnswersToOutcomes) {
  struct Case {
    const char* name;
    std::uint8_t version;
    std::string answers;  // wire tokens
    std::string sent;     // wire tokens
    std::string error;
    std::optional<std::uint8_t> reply;
    std::string bound;
  };
  const std::string greeting = "V 02 00 02";
  const std::string auth = "01 01 75 02 70 77";
  const std::string request = "V 01 00 03 0b 65 78 61 6d 70 6c 65 2e 63 6f 6d 01 bb";
  const Case cases[] = {
      {"version 6, user name and password", 6, "V 02 01 00 V 00 00 01 01 02 03 04 00 50",
       greeting + " " + auth + " " + request, "", std::nullopt, "1.2.3.4:80"},
      {"standard SOCKS5, no authentication asked", 5, "V 00 V 00 00 03 04 6e 6f 64 65 1f 90", greeting + " " + request,
       "", std::nullopt, "node:8080"},
      {"node refuses the target", 5, "V 00 V 05 00 01 00 00 00 00 00 00", greeting + " " + request,
       "unknown error connection refused", 5, ""},
      {"node refuses with a code beyond the standard's", 6, "V 00 V 2a 00 01", greeting + " " + request,
       "unknown error unknown code: 42", 42, ""},
      {"no acceptable method", 6, "V ff", greeting, "no acceptable authentication methods", std::nullopt, ""},
      {"selection of another version", 6, "W 00", greeting, "unexpected protocol version 5", std::nullopt, ""},
      {"authentication refused", 6, "V 02 01 01", greeting + " " + auth, "username/password authentication failed",
       std::nullopt, ""},
      {"authentication answer of another version", 6, "V 02 05 00", greeting + " " + auth,
       "invalid username/password version", std::nullopt, ""},
      {"unsupported method chosen", 6, "V 03", greeting, "unsupported authentication method 3", std::nullopt, ""},
      {"reserved byte set", 6, "V 00 V 00 01 01", greeting + " " + request, "non-zero reserved field", std::nullopt,
       ""},
      {"unknown bound address type", 6, "V 00 V 00 00 09", greeting + " " + request, "unknown address type 9",
       std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Trace run = drive(flavour(c.version, true), user, wire(c.answers, c.version));
    EXPECT_EQ(run.sent, wire(c.sent, c.version));
    EXPECT_EQ(run.error, c.error);
    EXPECT_EQ(run.reply, c.reply);
    EXPECT_EQ(run.bound, c.bound);
  }
}

TEST(NodeExchange, RequestForEachAddressKind) {
  const NodeSettings d = flavour(5, false);
  const std::string ok = wire("V 00 V 00 00 01 00 00 00 00 00 00", 5);
  EXPECT_EQ(drive(d, std::nullopt, ok, -1, "10.0.0.1", 8080).sent, wire("V 01 00 V 01 00 01 0a 00 00 01 1f 90", 5));
  EXPECT_EQ(drive(d, std::nullopt, ok, -1, "::ffff:10.0.0.1", 80).sent,
            wire("V 01 00 V 01 00 01 0a 00 00 01 00 50", 5));
  EXPECT_EQ(drive(d, std::nullopt, ok, -1, "::1", 80).sent, wire("V 01 00 V 01 00 04 00*15 01 00 50", 5));
  EXPECT_EQ(drive(d, std::nullopt, ok, -1, std::string(256, 'x'), 80).error, "FQDN too long");
}

// Without credentials of its own, the exchange hands the chosen method to the caller's own
// authentication and goes on once that succeeded.
TEST(NodeExchange, CallerAuthenticationRunsInItsPlace) {
  NodeSettings s = flavour(6, true);
  s.customAuth = true;
  const Trace run = drive(s, std::nullopt, wire("V 02 V 00 00 01 01 02 03 04 00 50"));
  EXPECT_EQ(run.authenticated, 2);
  EXPECT_EQ(run.error, "");
}

// Every answer cut after each of its bytes, and every write failing in turn: the exchange ends with
// that failure and never with a tunnel.
TEST(NodeExchange, EveryCutAndFailedWriteEndsIt) {
  const std::string answers = wire("V 02 01 00 V 00 00 03 04 6e 6f 64 65 1f 90");
  const NodeSettings d = flavour(6, true);
  ASSERT_EQ(drive(d, user, answers).error, "");
  const std::size_t messageStarts[] = {0, 2, 4, 8, 9};  // selection, auth, reply head, name length, name+port
  for (std::size_t cut = 0; cut < answers.size(); ++cut) {
    SCOPED_TRACE(cut);
    const Trace run = drive(d, user, answers.substr(0, cut));
    const bool atStart = std::find(std::begin(messageStarts), std::end(messageStarts), cut) != std::end(messageStarts);
    EXPECT_EQ(run.error, atStart ? "EOF" : "unexpected EOF");
  }
  for (int write = 0; write < 3; ++write) {
    SCOPED_TRACE(write);
    EXPECT_EQ(drive(d, user, answers, write).error, core::errorText(asio::error::broken_pipe));
  }
}

// A pipelined opening: greeting, user name/password and request in one write, the answers read as
// in turn; only the answer behind the greeting's is a bounded read. Where the node's choice makes
// the bytes already sent wrong, the exchange says that the node wants it in turn.
TEST(NodeExchange, PipelinedOpening) {
  struct Case {
    const char* name;
    std::optional<NodeExchange::Credentials> credentials;
    std::string answers;  // wire tokens
    int writes;
    std::string error;
    bool turnOnly;
    std::vector<std::size_t> boundedReads;
  };
  const std::string ok = "V 02 01 00 V 00 00 01 01 02 03 04 00 50";
  const Case cases[] = {
      {"all three in one write", user, ok, 1, "", false, {2}},
      {"node wants no authentication", user, "V 00", 1, "unsupported authentication method 0", true, {}},
      {"no acceptable method", user, "V ff", 1, "no acceptable authentication methods", false, {}},
      {"credentials refused", user, "V 02 01 01", 1, "username/password authentication failed", false, {2}},
      {"node refuses the target", user, "V 02 01 00 V 05 00 01", 1, "unknown error connection refused", false, {2}},
      {"empty password: in turn, as without pipelining", NodeExchange::Credentials{"u", ""}, "V 02", 1,
       "invalid username/password", false, {}},
      {"no credentials: in turn", std::nullopt, "V 00 V 00 00 01 01 02 03 04 00 50", 2, "", false, {}},
  };
  const std::string pipelined = wire("V 02 00 02 01 01 75 02 70 77 V 01 00 03 0b 65 78 61 6d 70 6c 65 2e 63 6f 6d 01 bb");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Trace run = drive(flavour(6, true), c.credentials, wire(c.answers), -1, "example.com", 443, true);
    EXPECT_EQ(run.writes, c.writes);
    if (c.writes == 1 && c.credentials && !c.credentials->Password.empty()) {
      EXPECT_EQ(run.sent, pipelined);
    }
    EXPECT_EQ(run.error, c.error);
    EXPECT_EQ(run.turnOnly, c.turnOnly);
    EXPECT_EQ(run.boundedReads, c.boundedReads);
  }
  // The same bytes as in turn, whatever the segments.
  EXPECT_EQ(drive(flavour(6, true), user, wire(ok)).sent, pipelined);
}

}  // namespace
}  // namespace tamsio::upstream
