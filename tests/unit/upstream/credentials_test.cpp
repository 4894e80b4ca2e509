/*
 * Checks how a table session and the account settings become the credentials and dialer for an
 * upstream node. The first tests compare user names, node addresses and dialer fields directly;
 * the next dials a scripted node and compares the bytes it received. The last one dials through a
 * real microsocks process to a local echo server, and is skipped when that program is not
 * installed. The session and settings builders at the top supply the shared starting values, which
 * the cases then alter.
 */
#include "asio_path/credentials.hpp"

#include "asio_path/line_dialer.hpp"
#include "proxy/line_dialer.hpp"

#include "core/settings.hpp"
#include "unit/common/run.hpp"
#include "unit/upstream/scripted_socks.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program; it is handed to posix_spawn so that the child
// inherits the environment.
extern char** environ;

namespace tamsio::upstream {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using proxy::BuildUserAuth;
using proxy::DialerFor;
using proxy::UpstreamUserName;
using tamsio::testing::runCoroutine;
using testing::ScriptedServer;
using testing::wire;

using core::useTuple;

core::Settings account() {
  core::Settings settings;
  settings.UserName = "u1";
  settings.Pwd = "secret";
  return settings;
}

// The base line that cases alter. ClientType is left at its default, which the expected user names
// show as a final 2.
table::Session dynamicLine() {
  table::Session s;
  s.Sn = "s9";
  s.Server = "e4";
  s.Country = "DE";
  s.City = "Berlin";
  s.SessionId = "0123456789abcdef0123456789abcdef";
  s.ForwardIp = "eu.node.example";
  s.ForwardPort = 42233;
  s.Ip = "203.0.113.5";
  s.UseType = 0;
  return s;
}

// Runs the io until body has finished or the test deadline passes; true if it finished. Other
// work on the io (an echo server's accept loop) does not hold it up.
TEST(UpstreamUserName, PiecesByLineKind) {
  const std::string sid = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string name;
    std::function<void(table::Session&)> change;
    std::string userName;
    std::string expected;
  };
  // Pieces are joined with dashes and nothing is escaped: an empty city leaves two dashes in a
  // row, as in u1-DE--s9, and a ClientType of -12 ends the name in --12. Only UseType 0 gets the
  // long form; 1, 2 and 7 keep the plain account name.
  const Case cases[] = {
      {"Dynamic", [](auto&) {}, "u1", "u1-DE-Berlin-s9-e4-" + sid + "-7200-1-203.0.113.5-2"},
      {"EmptyCityKeepsItsPlace", [](auto& s) { s.City = ""; }, "u1", "u1-DE--s9-e4-" + sid + "-7200-1-203.0.113.5-2"},
      {"PiecesCopiedAsTheyAre", [](auto& s) { s.Sn = "a-B c"; }, "U-x", "U-x-DE-Berlin-a-B c-e4-" + sid + "-7200-1-203.0.113.5-2"},
      {"ClientTypeInDecimal", [](auto& s) { s.ClientType = -12; }, "u1", "u1-DE-Berlin-s9-e4-" + sid + "-7200-1-203.0.113.5--12"},
      {"Static", [](auto& s) { s.UseType = 1; }, "u1", "u1"},
      {"DataCentre", [](auto& s) { s.UseType = 2; }, "u1", "u1"},
      {"OtherKind", [](auto& s) { s.UseType = 7; }, "u1", "u1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = dynamicLine();
    c.change(s);
    EXPECT_EQ(UpstreamUserName(s, c.userName), c.expected);
  }
}

// The brackets keep the colons of an IPv6 address apart from the one before the port, so
// 2001:db8::1 with port 42233 becomes [2001:db8::1]:42233.
TEST(NodeAddress, IPv6NodeInBrackets) {
  const std::pair<std::string, std::string> cases[] = {
      {"node.example", "node.example:42233"}, {"10.0.0.1", "10.0.0.1:42233"}, {"2001:db8::1", "[2001:db8::1]:42233"}};
  for (const auto& [ip, want] : cases) {
    table::Session s;
    s.ForwardIp = ip;
    s.ForwardPort = 42233;
    EXPECT_EQ(proxy::NodeAddress(s), want);
  }
}

TEST(UpstreamDialer, ChoiceFollowsUseType) {
  const core::Settings settings = account();
  struct Case {
    std::int64_t useType;
    std::uint8_t version;
    std::string user;
  };
  const Case cases[] = {
      {0, 6, "u1-DE-Berlin-s9-e4-0123456789abcdef0123456789abcdef-7200-1-203.0.113.5-2"},
      {1, 5, "u1"},
      {2, 5, "u1"},
      {7, 5, "u1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.useType);
    auto s = dynamicLine();
    s.UseType = c.useType;
    const auto auth = BuildUserAuth(s, settings);
    EXPECT_EQ(auth.User, c.user);
    EXPECT_EQ(auth.Password, "secret");

    const Dialer d = DialerFor(s, "eu.node.example:42233", settings);
    EXPECT_EQ(d.Version, c.version);
    EXPECT_EQ(d.cmd, CmdConnect);
    EXPECT_EQ(d.proxyNetwork, "tcp");
    EXPECT_EQ(d.proxyAddress, "eu.node.example:42233");
    EXPECT_EQ(d.AuthMethods, (std::vector<AuthMethod>{AuthMethodNotRequired, AuthMethodUsernamePassword}));
    EXPECT_TRUE(d.ProxyDial);
    EXPECT_TRUE(d.Authenticate);

    // The proxy ports' exchange for the line sends what the dialer's sends; with the credentials
    // set, the dialer's Authenticate is never asked.
    const NodeSettings expected{c.version, CmdConnect, {AuthMethodNotRequired, AuthMethodUsernamePassword},
                                NodeCredentials{c.user, "secret"}, false};
    EXPECT_EQ(proxy::NodeSettingsFor(s, settings), expected);
    NodeSettings dialerSends = ExchangeSettings(d);
    EXPECT_TRUE(dialerSends.customAuth);
    // The dialer carries an Authenticate function, so its settings report customAuth. That is the
    // one permitted difference; with it cleared, all that is compared must match.
    dialerSends.customAuth = false;
    EXPECT_EQ(dialerSends, expected);
  }
}

// What a node sees from DialerFor: the flavour's version byte and the line's credentials, copied
// when the dialer was built.
TEST(UpstreamDialer, NodeSeesLineCredentials) {
  struct Case {
    std::int64_t useType;
    std::string sent;
  };
  const std::string user = "u1-DE-Berlin-s9-e4-0123456789abcdef0123456789abcdef-7200-1-203.0.113.5-2";
  std::string userHex;
  // The unsigned type matters: a negative char would be widened and print more than two digits.
  // Two digits, a space and the terminator fill the four bytes of hex.
  for (unsigned char ch : user) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02x ", ch);
    userHex += hex;
  }
  // These are the 17 bytes that follow the version byte of the request for example.com:80, which
  // makes the 18 bytes the node expects last.
  const std::string request = "01 00 03 0b 65 78 61 6d 70 6c 65 2e 63 6f 6d 00 50";
  const Case cases[] = {
      {0, "06 02 00 02 01 48 " + userHex + "06 73 65 63 72 65 74 06 " + request},
      {1, "05 02 00 02 01 02 75 31 06 73 65 63 72 65 74 05 " + request},
  };
  // The expected bytes spell the length as a literal 48, so a user name of any size but 72 would
  // make the comparison below meaningless.
  ASSERT_EQ(user.size(), 0x48u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.useType);
    core::Settings settings = account();
    const std::uint8_t version = c.useType == 0 ? 6 : 5;
    asio::io_context io;
    // Each step pairs a byte count with the answer to it. The second count is three single bytes
    // plus user name and password: 3 + 72 + 6 = 81 for the dynamic line, 3 + 2 + 6 = 11 for u1. A
    // change in the message sizes must be carried over here.
    ScriptedServer node(io, {{4, wire("V 02", version)},
                             {c.useType == 0 ? 3 + user.size() + 6 : 3 + 2 + 6, wire("01 00")},
                             {18, wire("V 00 00 01 00 00 00 00 00 00", version)}});
    auto s = dynamicLine();
    s.UseType = c.useType;
    const Dialer d = DialerFor(s, node.address(), settings);
    // Later changes to the settings do not reach a dialer already built.
    settings.Pwd = "changed";
    // Stays in place if the coroutine never gets past Dial, so an unfinished run cannot pass for
    // an empty error.
    std::string error = "not finished";
    // Runs until the node has read to the end, too.
    runCoroutine(io, [&]() -> asio::awaitable<void> {
      auto [conn, err] = co_await d.Dial("tcp", "example.com:80");
      error = err ? err->Error() : "";
      if (conn) {
        conn->close();
      }
    });
    EXPECT_EQ(error, "");
    EXPECT_EQ(node.received(), wire(c.sent));
  }
}

// Returns the first executable match along PATH, or an empty string, which makes the caller skip
// its test. An empty PATH entry yields the bare name, relative to the current directory.
std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  // The last entry sets end to the size, so start becomes size + 1 and the loop stops. For /a:/b,
  // start goes 0, 3, 6 against a size of 5.
  for (std::size_t start = 0; start <= dirs.size();) {
    auto end = dirs.find(':', start);
    if (end == std::string::npos) {
      end = dirs.size();
    }
    const auto candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate.string();
    }
    start = end + 1;
  }
  return {};
}

// Binding to port 0 lets the system pick a number; the acceptor closes on return, so that
// microsocks can bind it.
unsigned short freePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// A microsocks process on 127.0.0.1 requiring user name and password; stopped by its own pid.
class Microsocks {
 public:
  Microsocks(const std::string& program, unsigned short port) : port_(port) {
    const std::string portText = std::to_string(port);
    std::vector<std::string> args = {program, "-i", "127.0.0.1", "-p", portText, "-u", "user", "-P", "pass"};
    // These pointers refer into the strings of args, which must stay unchanged until posix_spawn
    // returns. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }

  ~Microsocks() {
    // The check matters because kill with pid -1 would signal every process the user may signal.
    // Waiting afterwards reaps the child, so no zombie remains.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Polls until the port takes connections: at most 100 tries, 30 ms apart.
  bool waitReady() const {
    if (pid_ <= 0) {
      return false;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
      asio::io_context io;
      asio::ip::tcp::socket probe(io);
      boost::system::error_code ec;
      // Refusals are expected while the process starts, so the error code overload is used instead
      // of the throwing one. Each try gets a new socket.
      probe.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
      if (!ec) {
        return true;
      }
      std::this_thread::sleep_for(30ms);
    }
    return false;
  }

 private:
  unsigned short port_;
  pid_t pid_ = -1;
};

// Echoes every connection until the client closes it.
asio::awaitable<void> echoServer(asio::ip::tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(useTuple);
    // Closing the acceptor or cancelling the accept arrives here as an error and ends the loop.
    if (ec) {
      co_return;
    }
    // The socket is passed as a parameter, not captured: the coroutine frame keeps parameters
    // alive, while the temporary lambda is gone before the session ends.
    asio::co_spawn(
        acceptor.get_executor(),
        [](asio::ip::tcp::socket s) -> asio::awaitable<void> {
          char buf[256];
          for (;;) {
            auto [readEc, n] = co_await s.async_read_some(asio::buffer(buf), useTuple);
            if (readEc) {
              co_return;
            }
            co_await asio::async_write(s, asio::buffer(buf, n), useTuple);
          }
        }(std::move(socket)),
        asio::detached);
  }
}

TEST(StandardSocks5, ThroughMicrosocks) {
  const auto program = findProgram("microsocks");
  if (program.empty()) {
    GTEST_SKIP() << "microsocks is not installed";
  }
  const auto port = freePort();
  Microsocks proxy(program, port);
  ASSERT_TRUE(proxy.waitReady());

  asio::io_context io;
  // The acceptor listens from construction, so its port is known and open before the proxy is
  // asked to connect to it.
  asio::ip::tcp::acceptor echo(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string echoAddress = "127.0.0.1:" + std::to_string(echo.local_endpoint().port());
  const std::string proxyAddress = "127.0.0.1:" + std::to_string(port);

  struct Case {
    std::string name;
    std::string password;
    std::string error;
  };
  const Case cases[] = {
      {"RightPassword", "pass", ""},
      {"WrongPassword", "wrong",
       "socks connect tcp " + proxyAddress + "->" + echoAddress + ": username/password authentication failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Dialer d = StandardSocks5("tcp", proxyAddress, UserAuth{"user", c.password}, DirectDialer{});
    std::string error = "not finished";
    std::string echoed;
    // Captures by reference, so it is a named local that outlives the run below. On a failed dial
    // echoed stays empty, as the wrong password case expects.
    auto dialAndPing = [&]() -> asio::awaitable<void> {
      auto [conn, err] = co_await d.Dial("tcp", echoAddress);
      error = err ? err->Error() : "";
      if (!conn) {
        co_return;
      }
      const std::string ping = "ping through socks";
      co_await asio::async_write(*conn, asio::buffer(ping), useTuple);
      // The read fills exactly the size of the buffer, so the string is first stretched to the 18
      // characters of the ping. Trimming to n afterwards makes a short read visible in the
      // comparison.
      echoed.assign(ping.size(), '\0');
      auto [ec, n] = co_await asio::async_read(*conn, asio::buffer(echoed), useTuple);
      echoed.resize(n);
      conn->close();
    };
    // The echo server accepts until the exchange is over; the echo of the closed connection ends too.
    runCoroutine(io, [&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      // Whichever side ends first cancels the other. The cancelled accept leaves the acceptor
      // open, so the next case can use the same echo address.
      co_await (echoServer(echo) || dialAndPing());
    });
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(echoed, c.error.empty() ? "ping through socks" : "");
  }
  echo.close();
}

}  // namespace
}  // namespace tamsio::upstream
