#include "proxy/connection.hpp"

#include "core/await.hpp"
#include "core/failure.hpp"
#include "core/net_error.hpp"
#include "core/text.hpp"
#include "proxy/client_kind.hpp"
#include "proxy/error_reply.hpp"
#include "proxy/head_rewrite.hpp"
#include "proxy/http_request.hpp"
#include "proxy/line_dialer.hpp"
#include "proxy/proxy_error.hpp"
#include "proxy/socks5_request.hpp"
#include "relay/buffered_conn.hpp"
#include "relay/nonblocking_io.hpp"
#include "relay/relay.hpp"
#include "table/session_map.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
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

using core::useTuple;
constexpr auto KeepAlivePeriod = std::chrono::seconds(30);
constexpr auto HeadDeadline = std::chrono::seconds(20);
// From the accept to the start of relaying: a client or a node that never answers must not hold
// descriptors for longer. Relaying itself has no idle limit.
constexpr auto OpeningDeadline = std::chrono::seconds(30);
// Most bytes taken from the client while the tunnel is being dialled; beyond them the client waits.
constexpr std::size_t EarlyDataLimit = 64 * 1024;
// Reads of a head that outgrew the peek buffer.
constexpr std::size_t HeadChunk = 16 * 1024;

// Once a tunnel relays, idle and dead peers are found by TCP keep-alive alone, on both sides.
void enableKeepAlive(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  const int seconds = static_cast<int>(KeepAlivePeriod.count());
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

std::string_view asText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

asio::awaitable<void> writeIgnoringResult(relay::BufferedConn& cli, std::string_view bytes) {
  co_await asio::async_write(cli, asio::buffer(bytes), useTuple);
}

asio::awaitable<void> replyAndClose(relay::BufferedConn& cli, std::string_view text) {
  co_await HttpTagError(cli, StatusForbidden, "", text);
  relay::CloseConn(cli);
}

// Where the client's request head is once read whole.
struct HeadRead {
  std::size_t end = 0;  // length of the head
  // Empty while the head is the first `end` bytes of the client's peek buffer (the common case: no
  // copy). A head that outgrew the buffer is gathered here, with the bytes read behind it.
  std::string gathered;
  core::Failure err;    // a ProxyErrc code and the text shown; empty on success
  bool closed = false;  // the failure closed the connection
};

// The client's first bytes up to a verdict and, for an HTTP client, up to the end of its head.
struct Front {
  ClientKind kind = ClientKind::Unsupported;
  HeadRead head;
};

void failRead(relay::BufferedConn& cli, HeadRead& head, const boost::system::error_code& ec) {
  relay::CloseConn(cli);
  head.err = ec == asio::error::eof ? core::failure(ProxyErrc::headEof)
                                    : core::failure(ProxyErrc::headRead, core::errorText(ec));
  head.closed = true;
}

// Reads until the empty line that ends the head. A head that fits the peek buffer is searched
// there as it grows; a bigger one is moved out into a string of its own, up to HeadLimit.
asio::awaitable<void> readHead(relay::BufferedConn& cli, HeadRead& head) {
  std::size_t from = 0;
  std::string_view seen;
  for (;;) {
    seen = asText(cli.PeekBuffered(relay::BufferedConn::BufferSize));
    if (const std::size_t end = headEnd(seen, from); end != std::string_view::npos) {
      head.end = end;
      co_return;
    }
    from = headSearchResume(seen.size());
    if (seen.size() == relay::BufferedConn::BufferSize) {
      break;
    }
    auto [more, ec] = co_await cli.Peek(seen.size() + 1);
    if (more.size() <= seen.size()) {
      failRead(cli, head, ec);
      co_return;
    }
  }

  head.gathered.assign(seen);
  cli.Discard(seen.size());
  for (;;) {
    if (head.gathered.size() > HeadLimit) {
      head.err = core::failure(ProxyErrc::headTooLarge);
      co_return;
    }
    const std::size_t old = head.gathered.size();
    head.gathered.resize(old + HeadChunk);
    auto [ec, n] = co_await cli.Read(asio::buffer(head.gathered.data() + old, HeadChunk));
    head.gathered.resize(old + n);
    if (ec) {
      failRead(cli, head, ec);
      co_return;
    }
    if (const std::size_t end = headEnd(head.gathered, from); end != std::string_view::npos) {
      if (end > HeadLimit) {
        head.err = core::failure(ProxyErrc::headTooLarge);
      }
      head.end = end;
      co_return;
    }
    from = headSearchResume(head.gathered.size());
  }
}

// Waits until the first bytes decide the protocol, then reads an HTTP client's head.
asio::awaitable<Front> readFront(relay::BufferedConn& cli) {
  Front front;
  for (;;) {
    const auto seen = cli.PeekBuffered(relay::BufferedConn::BufferSize);
    front.kind = sniffClient(seen);
    if (front.kind != ClientKind::NeedMore) {
      break;
    }
    auto [more, ec] = co_await cli.Peek(seen.size() + 1);
    if (more.size() <= seen.size()) {
      front.kind = ClientKind::Unsupported;  // the client left or failed before it could be told
      co_return front;
    }
  }
  if (front.kind == ClientKind::Http) {
    co_await readHead(cli, front.head);
  }
  co_return front;
}

// readFront within the head deadline.
asio::awaitable<Front> readFrontWithDeadline(relay::BufferedConn& cli) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(cli.get_executor(), HeadDeadline);
  auto outcome = co_await (readFront(cli) || deadline.async_wait(useTuple));
  if (outcome.index() == 0) {
    co_return std::get<0>(std::move(outcome));
  }
  Front timedOut;
  const bool sawHttp = IsHTTP(cli.PeekBuffered(relay::BufferedConn::BufferSize));
  relay::CloseConn(cli);
  timedOut.kind = sawHttp ? ClientKind::Http : ClientKind::Unsupported;
  timedOut.head.err = core::failure(ProxyErrc::headTimeout);
  timedOut.head.closed = true;
  co_return timedOut;
}

// What the local exchange leaves for the tunnel: the target, what the client is, and the bytes to
// write into the tunnel before relaying (a plain request's rewritten head, and whatever the client
// sent behind its head or SOCKS5 request before the tunnel was there).
struct Opening {
  std::string address;
  bool isSocks5 = false;
  bool isHTTPS = false;
  std::string firstBytes;
};

// The SOCKS5 exchange, from the greeting (whole in the buffer) to the reply.
asio::awaitable<std::optional<Opening>> acceptSocks5(relay::BufferedConn& cli) {
  cli.Discard(greetingLength(cli.PeekBuffered(2)));
  static constexpr std::uint8_t noAuthentication[] = {5, 0};
  co_await writeIgnoringResult(cli, {reinterpret_cast<const char*>(noAuthentication), 2});

  auto [request, err] = co_await NewRequest(cli);
  if (err) {
    co_await replyAndClose(cli, "NewRequest:" + err.Text);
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
  Opening opening;
  opening.isSocks5 = true;
  opening.address = std::move(request.dstAddr);
  opening.firstBytes.assign(asText(cli.PeekBuffered(relay::BufferedConn::BufferSize)));
  cli.Discard(opening.firstBytes.size());
  co_return opening;
}

// The HTTP exchange, from the head (read whole) to the CONNECT reply, or to the rewritten head of
// a plain request.
asio::awaitable<std::optional<Opening>> acceptHttp(relay::BufferedConn& cli, HeadRead& head) {
  if (head.err) {
    co_await replyAndClose(cli, "http.NewHTTPRequest:" + head.err.Text);
    co_return std::nullopt;
  }
  const bool inBuffer = head.gathered.empty();
  const std::string_view headText =
      inBuffer ? asText(cli.PeekBuffered(head.end)) : std::string_view(head.gathered).substr(0, head.end);
  HttpParseResult parsed = ParseHTTPRequest(headText);
  if (parsed.err) {
    if (parsed.closeConnection) {
      relay::CloseConn(cli);
    }
    co_await replyAndClose(cli, "http.NewHTTPRequest:" + parsed.err.Text);
    co_return std::nullopt;
  }

  Opening opening;
  opening.isHTTPS = core::startsWithIgnoreCase(headText, "connect");
  // A proxy client names its target in absolute form. A request in origin form that carries
  // Origin or Sec-Fetch-Site is a browser talking to the port as if it were a web server: a page
  // that rebound its own name to 127.0.0.1 would have the line fetch whatever that name is at the
  // exit node, and read the answer.
  if (!opening.isHTTPS && parsed.req.hostOrURL.starts_with('/') &&
      (parsed.req.hasHeader("origin") || parsed.req.hasHeader("sec-fetch-site"))) {
    co_await replyAndClose(cli, "Requests from web pages are refused: a proxy client sends an absolute URL");
    co_return std::nullopt;
  }
  if (!opening.isHTTPS) {
    opening.firstBytes = ForwardHead(parsed.req);
  }
  opening.address = std::move(parsed.req.Host);
  // From here on nothing looks at the head: what the client sent behind it goes into the tunnel
  // as it came.
  if (inBuffer) {
    cli.Discard(head.end);
    opening.firstBytes.append(asText(cli.PeekBuffered(relay::BufferedConn::BufferSize)));
    cli.Discard(relay::BufferedConn::BufferSize);
  } else {
    opening.firstBytes.append(std::string_view(head.gathered).substr(head.end));
    std::string().swap(head.gathered);
  }
  if (opening.isHTTPS) {
    co_await writeIgnoringResult(cli, HTTPSReplyText);
  }
  co_return opening;
}

// Completes when the client fails (a reset or another error) while the tunnel is being dialled:
// the dial is then given up at once. What it sends meanwhile (a TLS hello behind a CONNECT, say) is
// taken into `early`, which goes into the tunnel first; past EarlyDataLimit it is left in the socket.
// An end of stream is not taken for leaving: a client that shuts down its sending side right after
// its request (nc -N, scripts) still waits for the answer, which the relay delivers after passing
// the end on. A client that closed for good is let go by the opening deadline at the latest.
asio::awaitable<void> watchClient(relay::BufferedConn& cli, std::string& early) {
  tcp::socket& socket = cli.socket();
  std::uint8_t chunk[4096];
  while (early.size() < EarlyDataLimit) {
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, useTuple);
    if (ec) {
      co_return;
    }
    std::size_t n = 0;
    ec = relay::receiveNow(socket, chunk, std::min(sizeof chunk, EarlyDataLimit - early.size()), n);
    if (ec == asio::error::would_block) {
      continue;
    }
    if (ec == asio::error::eof) {
      break;  // the end stays in the socket for the relay to find
    }
    if (ec) {
      co_return;
    }
    early.append(reinterpret_cast<const char*>(chunk), n);
  }
  asio::steady_timer never(cli.get_executor(), asio::steady_timer::time_point::max());
  co_await never.async_wait(useTuple);
}

// Everything between the accept and the relay. Gives the tunnel to the target, or nothing when the
// connection is finished (answered and closed). Kept apart from the relay so that none of its
// buffers and texts stay allocated while a tunnel idles.
asio::awaitable<std::optional<tcp::socket>> openTunnel(relay::BufferedConn& cli, std::int64_t index) {
  // Wait for the first burst and leave it unread: the decision is taken on peeked bytes only.
  co_await cli.ReadByte();
  cli.UnreadByte();
  Front front;
  front.kind = sniffClient(cli.PeekBuffered(relay::BufferedConn::BufferSize));
  if (front.kind == ClientKind::Http) {
    // The common case, a whole head in the first burst, needs no timer.
    const auto seen = asText(cli.PeekBuffered(relay::BufferedConn::BufferSize));
    front.head.end = headEnd(seen);
    if (front.head.end == std::string_view::npos) {
      front = co_await readFrontWithDeadline(cli);
    }
  } else if (front.kind == ClientKind::NeedMore) {
    front = co_await readFrontWithDeadline(cli);
  }

  std::optional<Opening> opening;
  switch (front.kind) {
    case ClientKind::Socks5:
      opening = co_await acceptSocks5(cli);
      break;
    case ClientKind::Http:
      opening = co_await acceptHttp(cli, front.head);
      break;
    default:
      co_await replyAndClose(cli, "Unsupported protocol");
      break;
  }
  if (!opening) {
    co_return std::nullopt;
  }

  const table::SessionPtr sessionInfo = table::SessionPortMap().Load(index);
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
  const upstream::Dialer dialer = DialerFor(*sessionInfo, proxyip);
  using namespace asio::experimental::awaitable_operators;
  auto dialOrLeave = co_await (dialer.Dial("tcp", opening->address) || watchClient(cli, opening->firstBytes));
  if (dialOrLeave.index() == 1) {
    relay::CloseConn(cli);  // the client failed: the dial was given up
    co_return std::nullopt;
  }
  upstream::DialResult dialed = std::get<0>(std::move(dialOrLeave));
  if (dialed.Err) {
    co_await replyAndClose(cli, "NET:ERROR:" + dialed.Err->Error());
    co_return std::nullopt;
  }
  tcp::socket target = std::move(*dialed.Conn);
  enableKeepAlive(target);

  if (!opening->firstBytes.empty()) {
    auto [ec, written] = co_await asio::async_write(target, asio::buffer(opening->firstBytes), useTuple);
    if (ec) {
      // The client already spoke its protocol to the target, so an error reply in its stream
      // would be taken for the target's bytes.
      relay::CloseConn(target);
      relay::CloseConn(cli);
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
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer deadline(conn.get_executor(), OpeningDeadline);
    auto opened = co_await (openTunnel(conn, index) || deadline.async_wait(useTuple));
    if (opened.index() == 0) {
      target = std::get<0>(std::move(opened));
    }
  } catch (const std::exception&) {
    // A bug on one connection must not end the process: that connection is dropped.
  }
  if (!target) {
    // Past the deadline the opening was cancelled, and whatever it had dialled went with it.
    relay::CloseConn(conn);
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
