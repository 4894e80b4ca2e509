#include "proxy/http_accept.hpp"

#include "core/text.hpp"
#include "proxy/head_rewrite.hpp"
#include "proxy/http_request.hpp"
#include "relay/relay.hpp"

#include <string>
#include <string_view>

namespace tamsio::proxy {

namespace asio = boost::asio;

asio::awaitable<std::optional<Opening>> AcceptHttp(relay::BufferedConn& cli, HeadRead& head) {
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

  const bool isConnect = core::startsWithIgnoreCase(headText, "connect");
  Opening opening;
  opening.asked = isConnect ? ClientAsked::HttpConnect : ClientAsked::HttpRequest;
  // A proxy client names its target in absolute form. A request in origin form that carries
  // Origin or Sec-Fetch-Site is a browser talking to the port as if it were a web server: a page
  // that rebound its own name to 127.0.0.1 would have the line fetch whatever that name is at the
  // exit node, and read the answer.
  if (!isConnect && parsed.req.hostOrURL.starts_with('/') &&
      (parsed.req.hasHeader("origin") || parsed.req.hasHeader("sec-fetch-site"))) {
    co_await replyAndClose(cli, "Requests from web pages are refused: a proxy client sends an absolute URL");
    co_return std::nullopt;
  }
  if (!isConnect) {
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
  if (isConnect) {
    co_await writeIgnoringResult(cli, HTTPSReplyText);
  }
  co_return opening;
}

}  // namespace tamsio::proxy
