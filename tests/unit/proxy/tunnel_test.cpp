// Every road of a proxy connection's opening, against a scripted line dialer: what the client is
// told, what is dialled through which line, and what goes into the tunnel first.
#include "proxy/tunnel.hpp"

#include "core/await.hpp"
#include "proxy/error_reply.hpp"
#include "relay/relay.hpp"
#include "unit/common/run.hpp"
#include "unit/relay/loopback.hpp"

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

enum class DialMode { Connect, Fail, Hang };

class FakeDial final : public LineDial {
 public:
  asio::awaitable<upstream::DialResult> Dial(const table::Session& line, std::string target) const override {
    dialled.push_back(line.Sn + " " + target);
    upstream::DialResult result;
    if (mode == DialMode::Fail) {
      result.Err = upstream::OpError{"dial", "tcp", {}, {}, upstream::Cause(asio::error::connection_refused, "connection refused")};
      co_return result;
    }
    if (mode == DialMode::Hang) {
      co_await sleepFor(120s);
    }
    auto [far, near] = co_await connectedPair();
    farEnd = std::move(far);
    result.Conn = std::move(near);
    co_return result;
  }

  DialMode mode = DialMode::Connect;
  mutable std::vector<std::string> dialled;  // "Sn target" per call
  mutable std::optional<tcp::socket> farEnd;  // the target's side of the tunnel
};

struct FakeListener final : table::PortListener {
  void CloseWhenIdle(table::SessionMap&) override {}
};

enum class Line { None, NoSn, NoNode, Good };

table::SessionPtr lineFor(Line kind) {
  if (kind == Line::None) return nullptr;
  auto line = std::make_shared<table::Session>();
  line->Sn = kind == Line::NoSn ? "" : "s9";
  line->ForwardIp = "node.example";
  line->ForwardPort = kind == Line::NoNode ? 0 : 42233;
  return line;
}

std::string refusal(std::string_view text) { return HttpTagErrorText(StatusForbidden, "", text); }

asio::awaitable<std::string> readToEnd(tcp::socket& socket) {
  std::string got;
  char chunk[4096];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), core::useTuple);
    got.append(chunk, n);
    if (ec) co_return got;
  }
}

const std::string greeting("\x05\x01\x00", 3);
const std::string connectExample("\x05\x01\x00\x03\x0b" "example.com" "\x01\xbb", 18);
const std::string socksOk("\x05\x00", 2);
const std::string socksSucceeded("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
const std::string connectHead = "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n";
const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
const std::string plainHead = "GET http://example.com/a?b HTTP/1.1\r\nHost: example.com\r\nProxy-Connection: keep-alive\r\n\r\n";
const std::string plainForwarded = "GET /a?b HTTP/1.1\r\nConnection: close\r\nHost: example.com\r\n\r\n";

struct Road {
  const char* name;
  std::string client;  // what the client sends at once
  Line line;
  DialMode dial;
  std::string told;      // everything the client receives
  std::string dialled;   // "Sn target", or empty when nothing is dialled
  std::string tunnelled;  // what the target receives before relaying starts
};

TEST(OpenTunnel, EveryRoad) {
  const std::string hello = "\x16\x03\x01 hello";
  const Road roads[] = {
      {"socks5 connect", greeting + connectExample + hello, Line::Good, DialMode::Connect, socksOk + socksSucceeded,
       "s9 example.com:443", hello},
      {"socks5 connect, no line", greeting + connectExample, Line::None, DialMode::Connect,
       socksOk + socksSucceeded + refusal("No IP selected for this port"), "", ""},
      {"socks5 connect, line without Sn", greeting + connectExample, Line::NoSn, DialMode::Connect,
       socksOk + socksSucceeded + refusal("The IP specified by the port is not available"), "", ""},
      {"socks5 connect, node port 0", greeting + connectExample, Line::NoNode, DialMode::Connect,
       socksOk + socksSucceeded + refusal("Service acquisition failed"), "", ""},
      {"socks5 connect, dial fails", greeting + connectExample, Line::Good, DialMode::Fail,
       socksOk + socksSucceeded + refusal("NET:ERROR:dial tcp: connection refused"), "s9 example.com:443", ""},
      {"socks5 bind", greeting + "\x05\x02" + connectExample.substr(2), Line::Good, DialMode::Connect,
       socksOk + std::string("\x05\x09\x00\x01\x00\x00\x00\x00\x00\x00", 10) + refusal("CMD_BIND_ERROR:"), "", ""},
      {"socks5 udp associate", greeting + "\x05\x03" + connectExample.substr(2), Line::Good, DialMode::Connect,
       socksOk + socksSucceeded + refusal("CMD_ASSOCIATE_ERROR"), "", ""},
      {"socks5 unknown command is carried without a reply", greeting + "\x05\x07" + connectExample.substr(2),
       Line::Good, DialMode::Connect, socksOk, "s9 example.com:443", ""},
      {"socks5 request cut short", greeting + connectExample.substr(0, 6), Line::Good, DialMode::Connect,
       socksOk + refusal("NewRequest:read req data fail,ERR: EOF"), "", ""},
      {"http connect", connectHead + hello, Line::Good, DialMode::Connect, established, "s9 example.com:443", hello},
      {"http connect, no line", connectHead, Line::None, DialMode::Connect,
       established + refusal("No IP selected for this port"), "", ""},
      {"http connect, line without Sn", connectHead, Line::NoSn, DialMode::Connect,
       established + refusal("The IP specified by the port is not available"), "", ""},
      {"http connect, node port 0", connectHead, Line::NoNode, DialMode::Connect,
       established + refusal("Service acquisition failed"), "", ""},
      {"http connect, dial fails", connectHead, Line::Good, DialMode::Fail,
       established + refusal("NET:ERROR:dial tcp: connection refused"), "s9 example.com:443", ""},
      {"plain request", plainHead + "body", Line::Good, DialMode::Connect, "", "s9 example.com:80",
       plainForwarded + "body"},
      {"plain request, no line", plainHead, Line::None, DialMode::Connect, refusal("No IP selected for this port"),
       "", ""},
      {"plain request, line without Sn", plainHead, Line::NoSn, DialMode::Connect,
       refusal("The IP specified by the port is not available"), "", ""},
      {"plain request, node port 0", plainHead, Line::NoNode, DialMode::Connect, refusal("Service acquisition failed"),
       "", ""},
      {"plain request, dial fails", plainHead, Line::Good, DialMode::Fail,
       refusal("NET:ERROR:dial tcp: connection refused"), "s9 example.com:80", ""},
      {"plain request without a host", "GET /a HTTP/1.1\r\n\r\n", Line::Good, DialMode::Connect,
       refusal("http.NewHTTPRequest:parse \"\": invalid URL (missing host)"), "", ""},
      {"unsupported protocol", "\x16\x03\x01\x02\x00", Line::Good, DialMode::Connect, refusal("Unsupported protocol"),
       "", ""},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    table::SessionMap table;
    if (const table::SessionPtr line = lineFor(road.line)) {
      table.Bind(40000, line, [](std::int64_t) { return std::make_shared<FakeListener>(); });
    }
    FakeDial dial;
    dial.mode = road.dial;
    const LineAccess lines{table, dial};
    std::string told;
    std::string tunnelled;
    bool opened = false;
    runCoroutine([&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      auto [server, client] = co_await connectedPair();
      auto proxySide = [&]() -> asio::awaitable<void> {
        relay::BufferedConn conn(std::move(server));
        std::optional<tcp::socket> tunnel = co_await OpenTunnel(conn, 40000, lines);
        if (tunnel) {
          opened = true;
          tunnel->close();
        }
        relay::CloseConn(conn);
      };
      auto clientSide = [&]() -> asio::awaitable<void> {
        co_await asio::async_write(client, asio::buffer(road.client), core::useTuple);
        client.shutdown(tcp::socket::shutdown_send);
        told = co_await readToEnd(client);
      };
      co_await (proxySide() && clientSide());
      if (dial.farEnd) {
        tunnelled = co_await readToEnd(*dial.farEnd);
        dial.farEnd.reset();  // the socket belongs to this run's context
      }
    });
    EXPECT_EQ(told, road.told);
    EXPECT_EQ(dial.dialled, road.dialled.empty() ? std::vector<std::string>{} : std::vector<std::string>{road.dialled});
    EXPECT_EQ(opened, road.dial == DialMode::Connect && !road.dialled.empty());
    EXPECT_EQ(tunnelled, road.tunnelled);
  }
}

// A client that fails while its tunnel is dialled ends the opening at once: the dial is given up
// and nothing more is written to the client.
TEST(OpenTunnel, ClientResetDuringTheDialGivesItUp) {
  for (const std::string& request : {greeting + connectExample, connectHead}) {
    SCOPED_TRACE(request.substr(0, 7));
    table::SessionMap table;
    table.Bind(40000, lineFor(Line::Good), [](std::int64_t) { return std::make_shared<FakeListener>(); });
    FakeDial dial;
    dial.mode = DialMode::Hang;
    const LineAccess lines{table, dial};
    bool finished = false;
    runCoroutine([&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      auto [server, client] = co_await connectedPair();
      auto proxySide = [&]() -> asio::awaitable<void> {
        relay::BufferedConn conn(std::move(server));
        const std::optional<tcp::socket> tunnel = co_await OpenTunnel(conn, 40000, lines);
        EXPECT_FALSE(tunnel);
        finished = true;
      };
      auto clientSide = [&]() -> asio::awaitable<void> {
        co_await asio::async_write(client, asio::buffer(request), core::useTuple);
        for (int i = 0; i < 2000 && dial.dialled.empty(); ++i) co_await sleepFor(1ms);
        client.set_option(asio::socket_base::linger(true, 0));
        client.close();
      };
      co_await (proxySide() && clientSide());
    }, 10s);
    EXPECT_TRUE(finished);
    EXPECT_EQ(dial.dialled, std::vector<std::string>{"s9 example.com:443"});
    EXPECT_FALSE(dial.farEnd);
  }
}

}  // namespace
}  // namespace tamsio::proxy
