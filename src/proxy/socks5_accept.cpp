/*
 * Runs the SOCKS5 dialogue with a local client up to the point where a target can be dialled.
 * AcceptSocks5 drops the greeting, answers it, lets NewRequest gather and parse the request, and
 * then replies according to the command. Its result is an Opening on success and empty on the
 * paths that end in replyAndClose.
 */
#include "proxy/socks5_accept.hpp"

#include "core/net_error.hpp"
#include "proxy/proxy_error.hpp"

namespace tamsio::proxy {

namespace asio = boost::asio;

asio::awaitable<std::pair<Request, core::Failure>> NewRequest(relay::BufferedConn& conn) {
  // Peeked, not read, until the whole request is there: whatever the client sent behind it stays
  // in the buffer for the tunnel.
  std::size_t want = requestLength({});
  // Each pass learns more of the length from the bytes peeked so far: 4, then 5 for a domain name,
  // then 18 if that name has 11 letters.
  for (;;) {
    auto [bytes, ec] = co_await conn.Peek(want);
    if (bytes.size() < want) {
      co_return std::pair{Request{}, core::failure(ProxyErrc::socksRead, core::errorText(ec))};
    }
    const std::size_t need = requestLength(bytes);
    if (need <= bytes.size()) {
      auto parsed = parseRequest(bytes.first(need));
      // Runs after the parse, whose result holds its own copies of the bytes, and also when the
      // parse failed.
      conn.Discard(need);
      co_return parsed;
    }
    want = need;
  }
}

asio::awaitable<std::optional<Opening>> AcceptSocks5(relay::BufferedConn& cli) {
  cli.Discard(greetingLength(cli.PeekBuffered(2)));
  static constexpr char noAuthentication[] = {5, 0};
  co_await writeIgnoringResult(cli, {noAuthentication, 2});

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
  opening.asked = ClientAsked::Socks5Connect;
  opening.address = std::move(request.dstAddr);
  // Copied before the discard, which keeps these bytes from reaching the target a second time
  // through the relay.
  opening.firstBytes.assign(asText(cli.PeekBuffered(relay::BufferedConn::BufferSize)));
  cli.Discard(opening.firstBytes.size());
  co_return opening;
}

}  // namespace tamsio::proxy
