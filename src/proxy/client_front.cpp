#include "proxy/client_front.hpp"

#include "core/await.hpp"
#include "core/net_error.hpp"
#include "proxy/http_request.hpp"
#include "proxy/opening.hpp"
#include "proxy/proxy_error.hpp"
#include "relay/relay.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <string_view>
#include <variant>

namespace tamsio::proxy {

namespace asio = boost::asio;

namespace {

// Reads of a head that outgrew the peek buffer.
constexpr std::size_t HeadChunk = 16 * 1024;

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
  auto outcome = co_await (readFront(cli) || deadline.async_wait(core::useTuple));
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

}  // namespace

asio::awaitable<Front> ReadClientFront(relay::BufferedConn& cli) {
  // Wait for the first burst and leave it unread: the decision is taken on peeked bytes only.
  co_await cli.ReadByte();
  cli.UnreadByte();
  Front front;
  front.kind = sniffClient(cli.PeekBuffered(relay::BufferedConn::BufferSize));
  if (front.kind == ClientKind::Http) {
    // The common case, a whole head in the first burst, needs no timer.
    front.head.end = headEnd(asText(cli.PeekBuffered(relay::BufferedConn::BufferSize)));
    if (front.head.end == std::string_view::npos) {
      front = co_await readFrontWithDeadline(cli);
    }
  } else if (front.kind == ClientKind::NeedMore) {
    front = co_await readFrontWithDeadline(cli);
  }
  co_return front;
}

}  // namespace tamsio::proxy
