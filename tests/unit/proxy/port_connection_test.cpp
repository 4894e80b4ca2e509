// Every road of a proxy connection's opening on an event loop, against a scripted node on
// 127.0.0.1: what the client is told, what reaches the node and goes into the tunnel first, and
// the outcome the opening reports.
#include "proxy/port_connection.hpp"

#include "proxy/error_reply.hpp"
#include "proxy/socks5_request.hpp"
#include "relay/copy_pools.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <thread>

namespace tamsio::proxy {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;

int listenOn(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd, 8), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  port = ntohs(address.sin_port);
  return fd;
}

// Two connected TCP sockets on 127.0.0.1: the accepted one non-blocking (the proxy's side).
std::pair<int, int> tcpPair() {
  std::uint16_t port = 0;
  const int listener = listenOn(port);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int outside = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::connect(outside, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const int inside = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  ::close(listener);
  return {inside, outside};
}

bool readExactly(int fd, std::string& into, std::size_t n) {
  std::string chunk(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, chunk.data() + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  into += chunk;
  return true;
}

// ended: whether the stream came to its end (not to an error or a receive time-out).
std::string readToEnd(int fd, bool* ended = nullptr) {
  std::string got;
  char chunk[4096];
  ssize_t n;
  while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) {
    got.append(chunk, static_cast<std::size_t>(n));
  }
  if (ended != nullptr) {
    *ended = n == 0;
  }
  return got;
}

// Banner: the target speaks first, its bytes in the same write as the node's success reply;
// BannerAndEnd: and closes right behind them.
enum class NodeMode { Serve, Banner, BannerAndEnd, Closed, Refuses, Hang };

const std::string banner = "SSH-2.0-target\r\n";

// A standard SOCKS5 node for one connection, with user name "u" and password "pw": it answers as
// its mode says, then keeps what reaches the tunnel until the end of the stream.
class ScriptedNode {
 public:
  explicit ScriptedNode(NodeMode mode) : mode_(mode) {
    listener_ = listenOn(port);
    if (mode == NodeMode::Closed) {
      ::close(listener_);  // nothing listens there any more
      listener_ = -1;
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedNode() {
    join();
    if (listener_ >= 0) ::close(listener_);
  }

  // Ends a wait for a connection that never came, and the node's thread.
  void join() {
    if (listener_ >= 0) {
      ::shutdown(listener_, SHUT_RDWR);
    }
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  std::uint16_t port = 0;
  std::atomic<bool> connected{false};
  std::string request;    // the request message, as the node read it
  std::string tunnelled;  // what came behind it

 private:
  void serve() {
    const int conn = ::accept(listener_, nullptr, nullptr);
    if (conn < 0) return;
    connected = true;
    std::string in;
    if (mode_ == NodeMode::Hang) {
      readToEnd(conn);
    } else if (readExactly(conn, in, 4) && ::send(conn, "\x05\x02", 2, MSG_NOSIGNAL) == 2 &&
               readExactly(conn, in, 1 + 1 + 1 + 1 + 2) && ::send(conn, "\x01\x00", 2, MSG_NOSIGNAL) == 2 &&
               readExactly(conn, request, 5)) {
      readExactly(conn, request, static_cast<unsigned char>(request[4]) + 2);
      std::string reply = mode_ == NodeMode::Refuses ? NewReply(5, "0.0.0.0:0") : NewReply(0, "0.0.0.0:0");
      if (mode_ == NodeMode::Banner || mode_ == NodeMode::BannerAndEnd) {
        reply += banner;
      }
      ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
      if (mode_ == NodeMode::Serve || mode_ == NodeMode::Banner) {
        tunnelled = readToEnd(conn);
      }
    }
    ::close(conn);
  }

  NodeMode mode_;
  int listener_ = -1;
  std::thread thread_;
};

struct FakeListener final : table::PortListener {
  void CloseWhenIdle(table::SessionMap&) override {}
};

struct Recorder final : ConnectionEvents {
  std::promise<std::pair<OpeningOutcome, std::int64_t>> opening;
  TunnelWatch OpeningEnded(std::int64_t, const tcp::endpoint&, const table::SessionPtr&, const OpeningOutcome& outcome,
                           std::int64_t forwarded) noexcept override {
    opening.set_value({outcome, forwarded});
    return {};
  }
};

enum class Line { None, NoSn, NoNode, Good };

const std::string greeting("\x05\x01\x00", 3);
const std::string connectExample("\x05\x01\x00\x03\x0b" "example.com" "\x01\xbb", 18);
const std::string socksOk("\x05\x00", 2);
std::string socksReply(std::uint8_t code) { return NewReply(code, "0.0.0.0:0"); }
const std::string socksSucceeded = socksReply(0);
const std::string connectHead = "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n";
const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
const std::string plainHead = "GET http://example.com/a?b HTTP/1.1\r\nHost: example.com\r\nProxy-Connection: keep-alive\r\n\r\n";
const std::string plainForwarded = "GET /a?b HTTP/1.1\r\nConnection: close\r\nHost: example.com\r\n\r\n";
std::string refusal(std::string_view text) { return HttpTagErrorText(StatusForbidden, "", text); }

using P = ClientProtocol;
using C = OpeningCause;

struct Road {
  const char* name;
  std::string client;  // what the client sends at once
  Line line;
  NodeMode node;
  std::string told;       // everything the client receives ("%" stands for the refusal of the outcome's text)
  std::string tunnelled;  // what the target receives before relaying starts
  P protocol;
  C cause;
  std::string text;       // the outcome's text; "NODE" stands for the node's address
  bool keepOpen = false;  // the client keeps its sending side open (else it shuts it down at once)
};

std::string withNode(std::string text, std::uint16_t port) {
  const std::string node = "127.0.0.1:" + std::to_string(port);
  for (std::size_t at; (at = text.find("NODE")) != std::string::npos;) {
    text.replace(at, 4, node);
  }
  return text;
}

// An event loop on a thread of its own, with what every connection on it is given.
struct LoopThread {
  LoopThread() {
    account.UserName = "u";
    account.Pwd = "pw";
    runner = std::thread([this] {
      loop.run();
      relay::releaseSpares();  // the copy buffers and pipes the thread kept for reuse
    });
  }
  ~LoopThread() {
    loop.stop();
    runner.join();
  }
  // Serves the proxy side of a client connection as port 40000 would.
  void serve(int proxySide, const LineAccess& lines) {
    loop.post([this, proxySide, &lines] { HandleHTTPProxy(loop, live, proxySide, {}, 40000, lines, nullptr); });
  }

  core::Settings account;
  upstream::NodeAddressCache nodeAddresses;
  core::NameLookup lookups;  // never asked: the nodes' addresses are IPs
  core::EventLoop loop;
  LiveConnections live;
  std::thread runner;
};

// Binds port 40000 to a static line through the node at 127.0.0.1:nodePort.
table::SessionPtr bindLine(table::SessionMap& table, int nodePort, std::string sn = "s9") {
  auto line = std::make_shared<table::Session>();
  line->UseType = 1;
  line->Sn = std::move(sn);
  line->ForwardIp = "127.0.0.1";
  line->ForwardPort = nodePort;
  table.Bind(40000, line, [](std::int64_t) { return std::make_shared<FakeListener>(); });
  return line;
}

TEST(PortConnection, EveryRoad) {
  const std::string hello = "\x16\x03\x01 hello";
  const std::string dialRefused = "NET:ERROR:socks connect tcp NODE->example.com:443: dial tcp NODE: Connection refused";
  const std::string nodeRefused = "NET:ERROR:socks connect tcp NODE->example.com:443: unknown error connection refused";
  const std::string dialLate = "NET:ERROR:socks connect tcp NODE->example.com:443: context deadline exceeded";
  const Road roads[] = {
      {"socks5 connect", greeting + connectExample + hello, Line::Good, NodeMode::Serve, socksOk + socksSucceeded, hello,
       P::socks5, C::none, ""},
      {"socks5 connect, no line", greeting + connectExample, Line::None, NodeMode::Serve, socksOk + socksReply(2), "",
       P::socks5, C::noLine, "No IP selected for this port"},
      {"socks5 connect, line without Sn", greeting + connectExample, Line::NoSn, NodeMode::Serve,
       socksOk + socksReply(2), "", P::socks5, C::unusableLine, "The IP specified by the port is not available"},
      {"socks5 connect, node port 0", greeting + connectExample, Line::NoNode, NodeMode::Serve, socksOk + socksReply(2),
       "", P::socks5, C::unusableLine, "Service acquisition failed"},
      {"socks5 connect, node not there", greeting + connectExample, Line::Good, NodeMode::Closed,
       socksOk + socksReply(1), "", P::socks5, C::dialFailed, dialRefused},
      {"socks5 connect, node refuses the target", greeting + connectExample, Line::Good, NodeMode::Refuses,
       socksOk + socksReply(5), "", P::socks5, C::dialFailed, nodeRefused},
      {"socks5 bind", greeting + "\x05\x02" + connectExample.substr(2), Line::Good, NodeMode::Serve,
       socksOk + socksReply(7), "", P::socks5, C::unsupportedProtocol, "CMD_BIND_ERROR:"},
      {"socks5 request cut short", greeting + connectExample.substr(0, 6), Line::Good, NodeMode::Serve,
       socksOk + socksReply(1), "", P::socks5, C::clientLeft, "NewRequest:read req data fail,ERR: EOF"},
      {"socks5 greeting without method 00", std::string("\x05\x01\x02", 3), Line::Good, NodeMode::Serve,
       std::string("\x05\xff", 2), "", P::socks5, C::unsupportedProtocol, "no acceptable authentication methods"},
      {"socks5 connect, the target speaks first", greeting + connectExample, Line::Good, NodeMode::Banner,
       socksOk + socksSucceeded + banner, "", P::socks5, C::none, ""},
      {"http connect, the target speaks first", connectHead, Line::Good, NodeMode::Banner, established + banner, "",
       P::httpConnect, C::none, ""},
      {"socks5 connect, the target speaks and ends at once", greeting + connectExample, Line::Good,
       NodeMode::BannerAndEnd, socksOk + socksSucceeded + banner, "", P::socks5, C::none, "", true},
      {"http connect, the target speaks and ends at once", connectHead, Line::Good, NodeMode::BannerAndEnd,
       established + banner, "", P::httpConnect, C::none, "", true},
      {"http connect", connectHead + hello, Line::Good, NodeMode::Serve, established, hello, P::httpConnect, C::none,
       ""},
      {"http connect, no line", connectHead, Line::None, NodeMode::Serve, "%", "", P::httpConnect, C::noLine,
       "No IP selected for this port"},
      {"http connect, node not there", connectHead, Line::Good, NodeMode::Closed, "%", "", P::httpConnect,
       C::dialFailed, dialRefused},
      {"plain request", plainHead + "body", Line::Good, NodeMode::Serve, "", plainForwarded + "body", P::httpPlain,
       C::none, ""},
      {"plain request without a host", "GET /a HTTP/1.1\r\n\r\n", Line::Good, NodeMode::Serve, "%", "", P::httpPlain,
       C::badRequest, "http.NewHTTPRequest:parse \"\": invalid URL (missing host)"},
      {"unsupported protocol", "\x16\x03\x01\x02\x00", Line::Good, NodeMode::Serve, "%", "", P::unknown,
       C::unsupportedProtocol, "Unsupported protocol"},
      {"a client that sends nothing", "", Line::Good, NodeMode::Serve, "", "", P::unknown, C::clientLeft, ""},
      // The opening deadline (short here) answers like a failed dial.
      {"http connect, node never answers", connectHead, Line::Good, NodeMode::Hang, "%", "", P::httpConnect,
       C::deadline, dialLate, true},
      {"socks5 connect, node never answers", greeting + connectExample, Line::Good, NodeMode::Hang,
       socksOk + socksReply(6), "", P::socks5, C::deadline, dialLate, true},
      {"head never ends", "GET http://example.com/ HTTP/1.1\r\n", Line::Good, NodeMode::Serve, "%", "", P::unknown,
       C::deadline, "http.NewHTTPRequest:http decoder read err:i/o timeout", true},
  };
  LoopThread t;
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    ScriptedNode node(road.node);
    table::SessionMap table;
    if (road.line != Line::None) {
      bindLine(table, road.line == Line::NoNode ? 0 : node.port, road.line == Line::NoSn ? "" : "s9");
    }
    Recorder events;
    core::Limits limits;
    limits.opening = 300ms;
    const LineAccess lines{table, t.account, t.nodeAddresses, t.lookups, limits, &events};
    const auto [proxySide, client] = tcpPair();
    const timeval patience{5, 0};  // a relay that missed an end fails the road instead of hanging it
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    t.serve(proxySide, lines);
    ASSERT_EQ(::send(client, road.client.data(), road.client.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(road.client.size()));
    if (!road.keepOpen) {
      ::shutdown(client, SHUT_WR);
    }
    auto reported = events.opening.get_future();
    ASSERT_EQ(reported.wait_for(5s), std::future_status::ready);
    const auto [outcome, forwarded] = reported.get();
    const std::string text = withNode(road.text, node.port);
    if (outcome.made()) {
      // Once the node's side has ended too; a client that keeps sending open waits for the
      // target's end alone.
      bool ended = false;
      const std::string told = readToEnd(client, &ended);
      EXPECT_EQ(told, road.told);
      EXPECT_TRUE(ended);
    } else {
      EXPECT_EQ(readToEnd(client), road.told == "%" ? refusal(text) : road.told);
    }
    ::close(client);
    node.join();
    EXPECT_EQ(node.tunnelled, road.tunnelled);
    EXPECT_EQ(outcome.protocol, road.protocol);
    EXPECT_EQ(outcome.cause, road.cause);
    EXPECT_EQ(outcome.text, text);
    EXPECT_EQ(outcome.nodeReply, road.node == NodeMode::Refuses ? std::optional<std::uint8_t>(5) : std::nullopt);
    EXPECT_EQ(forwarded, outcome.made() ? static_cast<std::int64_t>(road.tunnelled.size()) : 0);
    EXPECT_GE(outcome.duration, road.cause == C::deadline ? 250ms : 0ms);
  }
}

// A client that fails while its tunnel is dialled ends the opening at once: the dial is given up.
TEST(PortConnection, ClientResetDuringTheDialGivesItUp) {
  LoopThread t;
  for (const std::string& request : {greeting + connectExample, connectHead}) {
    SCOPED_TRACE(request.substr(0, 7));
    ScriptedNode node(NodeMode::Hang);
    table::SessionMap table;
    bindLine(table, node.port);
    Recorder events;
    const LineAccess lines{table, t.account, t.nodeAddresses, t.lookups, core::Limits{}, &events};
    const auto [proxySide, client] = tcpPair();
    t.serve(proxySide, lines);
    ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    for (int i = 0; i < 2000 && !node.connected; ++i) {
      std::this_thread::sleep_for(1ms);
    }
    const linger reset{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(client);
    auto reported = events.opening.get_future();
    ASSERT_EQ(reported.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(reported.get().first.cause, OpeningCause::clientLeft);
  }
}

// The program's connection to the node: in this process, the socket whose peer is the node's port.
int nodeConnection(std::uint16_t nodePort) {
  for (int fd = 3; fd < 1024; ++fd) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == nodePort) {
      return fd;
    }
  }
  return -1;
}

int socketOption(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &length), 0);
  return value;
}

// A relaying tunnel's node connection gets TCP keep-alive with the 30 s period once the tunnel has
// relayed for the limit's while; a dead node of an idle tunnel is found like a dead client.
TEST(PortConnection, RelayingTunnelsNodeConnectionGetsKeepAlive) {
  LoopThread t;
  ScriptedNode node(NodeMode::Serve);
  table::SessionMap table;
  bindLine(table, node.port);
  Recorder events;
  core::Limits limits;
  limits.nodeKeepAliveAfter = 100ms;
  const LineAccess lines{table, t.account, t.nodeAddresses, t.lookups, limits, &events};
  const auto [proxySide, client] = tcpPair();
  t.serve(proxySide, lines);
  ASSERT_EQ(::send(client, connectHead.data(), connectHead.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(connectHead.size()));
  std::string told;
  ASSERT_TRUE(readExactly(client, told, established.size()));
  EXPECT_EQ(told, established);
  auto reported = events.opening.get_future();
  ASSERT_EQ(reported.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(reported.get().first.made());
  const int fd = nodeConnection(node.port);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 5000 && socketOption(fd, SOL_SOCKET, SO_KEEPALIVE) == 0; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(socketOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(socketOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(socketOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 30);
  ::close(client);
  node.join();
}

}  // namespace
}  // namespace tamsio::proxy

namespace tamsio::proxy {
namespace {

// A line's dialer is built once and shared; a line that replaced it, even at the same address,
// gets its own.
TEST(LineDials, OncePerLineAndNeverAnotherLines) {
  core::Settings account;
  account.UserName = "u";
  account.Pwd = "pw";
  table::SessionMap table;
  upstream::NodeAddressCache nodeAddresses;
  core::NameLookup lookups;
  const LineAccess lines{table, account, nodeAddresses, lookups};
  auto lineTo = [](std::int64_t nodePort) {
    auto line = std::make_shared<table::Session>();
    line->UseType = 1;
    line->Sn = "s9";
    line->ForwardIp = "::1";
    line->ForwardPort = nodePort;
    return table::SessionPtr(std::move(line));
  };
  LineDials dials;
  table::SessionPtr first = lineTo(1080);
  const auto dial = dials.For(first, lines);
  EXPECT_EQ(dial->nodeAddress, "[::1]:1080");
  EXPECT_EQ(dials.For(first, lines), dial);
  for (int i = 0; i < 200; ++i) {  // lines come and go, maybe at the freed one's address
    first = lineTo(2000 + i);
    EXPECT_EQ(dials.For(first, lines)->nodeAddress, "[::1]:" + std::to_string(2000 + i));
  }
}

}  // namespace
}  // namespace tamsio::proxy
