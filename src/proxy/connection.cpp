#include "proxy/connection.hpp"

#include "control/session_table.hpp"
#include "core/net_error.hpp"
#include "proxy/error_reply.hpp"
#include "proxy/head_rewrite.hpp"
#include "proxy/http_request.hpp"
#include "proxy/socks5_request.hpp"
#include "relay/buffered_conn.hpp"
#include "relay/relay.hpp"
#include "upstream/credentials.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tamsio::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t PeekLimit = 2048;        // most bytes looked at before deciding
constexpr std::size_t GreetingBuffer = 300;    // a leading 5 and up to 299 greeting bytes
constexpr auto KeepAlivePeriod = std::chrono::seconds(30);
constexpr auto HeadDeadline = std::chrono::seconds(20);

// Idle and dead clients are found by TCP keep-alive alone: no other time-out applies to a tunnel.
void enableKeepAlive(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  const int seconds = static_cast<int>(KeepAlivePeriod.count());
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

asio::awaitable<void> writeIgnoringResult(relay::BufferedConn& cli, std::string_view bytes) {
  co_await asio::async_write(cli, asio::buffer(bytes), useTuple);
}

asio::awaitable<void> replyAndClose(relay::BufferedConn& cli, std::string_view text) {
  co_await HttpTagError(cli, StatusForbidden, "", text);
  relay::CloseConn(cli);
}

// The one read of the HTTP head: the burst is already buffered, so it gives exactly the peeked bytes.
asio::awaitable<HttpParseResult> NewHTTPRequest(relay::BufferedConn& cli, std::size_t bufSize) {
  std::string data(bufSize, '\0');
  auto [ec, n] = co_await cli.Read(asio::buffer(data));
  if (ec) {
    relay::CloseConn(cli);
    HttpParseResult failed;
    failed.err = ec == asio::error::eof ? "EOF" : "http decoder read err:" + core::errorText(ec);
    failed.closeConnection = true;
    co_return failed;
  }
  data.resize(n);
  HttpParseResult parsed = ParseHTTPRequest(data);
  if (!parsed.err.empty() && parsed.closeConnection) {
    relay::CloseConn(cli);
  }
  co_return parsed;
}

asio::awaitable<HttpParseResult> readHeadWithDeadline(relay::BufferedConn& cli) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(cli.get_executor(), HeadDeadline);
  auto outcome = co_await (NewHTTPRequest(cli, PeekLimit) || deadline.async_wait(useTuple));
  if (outcome.index() == 0) {
    co_return std::get<0>(std::move(outcome));
  }
  relay::CloseConn(cli);
  HttpParseResult timedOut;
  timedOut.err = "http decoder read err:i/o timeout";
  timedOut.closeConnection = true;
  co_return timedOut;
}

// Everything between the accept and the relay. Gives the tunnel to the target, or nothing when the
// connection is finished (answered and closed). Kept apart from the relay so that none of its
// buffers and texts stay allocated while a tunnel idles.
asio::awaitable<std::optional<tcp::socket>> openTunnel(relay::BufferedConn& cli, std::int64_t index) {
  // Wait for the first burst and leave it unread: the decision is taken on peeked bytes only.
  co_await cli.ReadByte();
  cli.UnreadByte();
  const std::size_t n = std::min(cli.Buffered(), PeekLimit);
  const auto peeked = cli.PeekBuffered(n);
  std::vector<std::uint8_t> h(peeked.begin(), peeked.end());

  bool isSocks5 = false;
  bool isHTTPS = false;
  std::string address;
  if (IsSocks5(h)) {
    std::uint8_t greeting[GreetingBuffer] = {5};
    co_await cli.Read(asio::buffer(greeting + 1, GreetingBuffer - 1));
    static constexpr std::uint8_t noAuthentication[] = {5, 0};
    co_await writeIgnoringResult(cli, {reinterpret_cast<const char*>(noAuthentication), 2});

    auto [request, err] = co_await NewRequest(cli);
    if (!err.empty()) {
      co_await replyAndClose(cli, "NewRequest:" + err);
      co_return std::nullopt;
    }
    switch (request.cmd) {
      case 1:
        co_await writeIgnoringResult(cli, NewReply(0, "0.0.0.0:0"));
        break;
      case 2:
        co_await writeIgnoringResult(cli, NewReply(9, "0.0.0.0:0"));
        co_await replyAndClose(cli, "CMD_BIND_ERROR:");
        co_return std::nullopt;
      case 3:
        co_await writeIgnoringResult(cli, NewReply(0, "0.0.0.0:0"));
        co_await replyAndClose(cli, "CMD_ASSOCIATE_ERROR");
        co_return std::nullopt;
      default:
        break;  // other commands are carried like CONNECT, without a reply
    }
    isSocks5 = true;
    address = std::move(request.dstAddr);
  } else if (IsHTTP(h)) {
    HttpParseResult parsed = co_await readHeadWithDeadline(cli);
    if (!parsed.err.empty()) {
      co_await replyAndClose(cli, "http.NewHTTPRequest:" + parsed.err);
      co_return std::nullopt;
    }
    static constexpr std::string_view connectLower = "connect";
    isHTTPS = n >= connectLower.size() &&
              std::equal(connectLower.begin(), connectLower.end(), h.begin(),
                         [](char want, std::uint8_t got) { return want == (got | 0x20); });
    if (isHTTPS) {
      co_await writeIgnoringResult(cli, HTTPSReplyText);
    }
    address = std::move(parsed.req.Host);
  } else {
    co_await replyAndClose(cli, "Unsupported protocol");
    co_return std::nullopt;
  }

  const control::SessionPtr sessionInfo = control::SessionPortMap().Load(index);
  if (!sessionInfo) {
    co_await replyAndClose(cli, "No IP selected for this port");
    co_return std::nullopt;
  }
  if (sessionInfo->Sn.empty()) {
    co_await replyAndClose(cli, "The IP specified by the port is not available");
    co_return std::nullopt;
  }
  if (sessionInfo->ForwardIp.empty() || sessionInfo->ForwardPort == 0) {
    co_await replyAndClose(cli, "Service acquisition failed");
    co_return std::nullopt;
  }
  const std::string proxyip = sessionInfo->ForwardIp + ":" + std::to_string(sessionInfo->ForwardPort);
  const upstream::Dialer dialer = upstream::DialerFor(*sessionInfo, proxyip);
  upstream::DialResult dialed = co_await dialer.Dial("tcp", address);
  if (dialed.Err) {
    co_await replyAndClose(cli, "NET:ERROR:" + dialed.Err->Error());
    co_return std::nullopt;
  }
  tcp::socket target = std::move(*dialed.Conn);

  if (!isSocks5 && !isHTTPS) {
    const ForwardedHead head = ForwardHead(h);
    auto [ec, written] = co_await asio::async_write(target, asio::buffer(head.bytes), useTuple);
    if (ec) {
      relay::CloseConn(target);
      if (head.rewritten) {
        relay::CloseConn(cli);
      } else {
        co_await replyAndClose(cli, "TARGET:ERROR:" + core::errorText(ec));
      }
      co_return std::nullopt;
    }
  }
  co_return std::optional<tcp::socket>(std::move(target));
}

}  // namespace

asio::awaitable<void> HandleHTTPProxy(tcp::socket cli, std::int64_t index) {
  enableKeepAlive(cli);
  relay::BufferedConn conn(std::move(cli));
  std::optional<tcp::socket> target;
  try {
    target = co_await openTunnel(conn, index);
  } catch (const std::exception&) {
    // A bug on one connection must not end the process: that connection is dropped.
    relay::CloseConn(conn);
    co_return;
  }
  if (!target) {
    co_return;
  }
  // The relay takes both connections over, so this frame (and everything the handshake left in
  // it) is gone while the tunnel lasts.
  try {
    relay::StartIoBindV2(std::move(conn), std::move(*target));
  } catch (const std::exception&) {
    // No memory for the relay: the connections went with the call and are closed.
  }
}

}  // namespace tamsio::proxy
