/*
 * Runs one TLS connection of an API host: handshake, then a loop that reads a request, records it,
 * lets ApiService decide the answer and writes it. Deadlines are set on the TCP layer under the
 * TLS stream, anew for each phase. ApiService never waits itself; a slow answer comes back with a
 * delay that is sat out here.
 */
#include "localservice/api_server.hpp"

#include "core/await.hpp"

#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <string>

namespace tamsio::support {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using core::useTuple;

constexpr std::chrono::seconds HandshakeLimit{30};
// A keep-alive connection idle for this long is closed, as a real service would.
constexpr std::chrono::seconds IdleLimit{120};
constexpr std::chrono::seconds WriteLimit{30};
// A larger body makes the read fail, which ends the connection without an answer.
constexpr std::uint64_t BodyLimit = 1024 * 1024;

}  // namespace

asio::awaitable<void> ServeApiClient(asio::ip::tcp::socket socket, asio::ssl::context& tls, ApiHost host,
                                     ServiceState& state) {
  asio::ssl::stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), tls);
  stream.next_layer().expires_after(HandshakeLimit);
  if (auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, useTuple); ec) {
    // There is no TLS session to shut down yet, so the socket is just dropped.
    co_return;
  }
  beast::flat_buffer buffer;
  for (;;) {
    // A parser handles a single message, so each turn needs a new one; buffer stays, as it may
    // hold the start of the next request.
    http::request_parser<http::string_body> parser;
    parser.body_limit(BodyLimit);
    stream.next_layer().expires_after(IdleLimit);
    auto [readEc, n] = co_await http::async_read(stream, buffer, parser, useTuple);
    if (readEc) {
      break;
    }
    const auto& request = parser.get();
    std::string target(request.target());
    // Without a '?' find gives npos and the whole target is the path.
    std::string path = target.substr(0, target.find('?'));
    std::string contentType(request[http::field::content_type]);
    // Recorded before the request is handled, so a test can see it while a delayed answer is still
    // pending.
    state.requests.add({{"api", host == ApiHost::Client ? "client" : "resource"},
                        {"method", request.method_string()},
                        {"path", path},
                        {"target", target},
                        {"body", request.body()},
                        {"content_type", contentType}});
    ApiReply reply = state.api.Handle({host, request.method_string(), path, request.body(), contentType});
    if (reply.delay.count() > 0) {
      // No deadline runs during the delay; the write below sets its own.
      stream.next_layer().expires_never();
      asio::steady_timer wait(co_await asio::this_coro::executor, reply.delay);
      co_await wait.async_wait(useTuple);
    }
    http::response<http::string_body> response{static_cast<http::status>(reply.status), request.version()};
    response.set(http::field::content_type, reply.contentType);
    response.keep_alive(request.keep_alive());
    response.body() = std::move(reply.body);
    response.prepare_payload();
    stream.next_layer().expires_after(WriteLimit);
    if (auto [writeEc, written] = co_await http::async_write(stream, response, useTuple); writeEc) {
      co_return;
    }
    if (!response.keep_alive()) {
      break;
    }
  }
  // Bounds the wait for the client's side of the TLS shutdown, whose result is ignored.
  stream.next_layer().expires_after(std::chrono::seconds(5));
  co_await stream.async_shutdown(useTuple);
}

}  // namespace tamsio::support
