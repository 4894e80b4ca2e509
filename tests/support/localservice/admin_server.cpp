/*
 * Serves the admin requests of one connection, one after another, until the client closes, a read
 * or write fails or times out, or keep-alive ends. Each request is matched on method and target,
 * then reads or changes the shared ServiceState and gets a JSON answer. The GET routes only read,
 * the POST routes change how the service behaves from then on.
 */
#include "localservice/admin_server.hpp"

#include "core/await.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>

namespace tamsio::support {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using core::useTuple;

}  // namespace

asio::awaitable<void> ServeAdminClient(asio::ip::tcp::socket socket, ServiceState& state) {
  beast::tcp_stream stream(std::move(socket));
  // Lives outside the loop because a read may take in bytes of the next request, which the next
  // turn needs.
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    // Covers the idle wait for a request as well as reading it.
    stream.expires_after(std::chrono::seconds(120));
    if (auto [ec, n] = co_await http::async_read(stream, buffer, request, useTuple); ec) {
      co_return;
    }
    // A view into request, valid for this turn only. Targets are compared whole, so "/stats?x=1"
    // gets the 404.
    const std::string_view target = request.target();
    const bool get = request.method() == http::verb::get;
    http::response<http::string_body> response{http::status::ok, request.version()};
    response.set(http::field::content_type, "application/json");
    if (get && target == "/requests") {
      response.body() = boost::json::serialize(state.requests.snapshot());
    } else if (get && target == "/node-log") {
      response.body() = boost::json::serialize(state.nodeLog.snapshot());
    } else if (get && target == "/ipinfo-log") {
      response.body() = boost::json::serialize(state.ipInfoLog.snapshot());
    } else if (request.method() == http::verb::post && target == "/reset") {
      state.reset();
      response.body() = R"({"ok":true})";
    } else if (request.method() == http::verb::post && target.starts_with("/refuse-line?sn=")) {
      // The rest of the target is taken as it stands, with no percent-decoding.
      state.RefuseLine(std::string(target.substr(std::string_view("/refuse-line?sn=").size())));
      response.body() = R"({"ok":true})";
    } else if (request.method() == http::verb::post && target == "/endless-page") {
      state.endlessPage = true;
      response.body() = R"({"ok":true})";
    } else if (get && target == "/stats") {
      response.body() = boost::json::serialize(boost::json::object{{"endless_bytes", state.endlessBytes.load()}});
    } else {
      response.result(http::status::not_found);
      response.body() = R"({"error":"not found"})";
    }
    response.keep_alive(request.keep_alive());
    // Must follow the body, since it sets the content length from it.
    response.prepare_payload();
    stream.expires_after(std::chrono::seconds(30));
    if (auto [ec, n] = co_await http::async_write(stream, response, useTuple); ec || !response.keep_alive()) {
      co_return;
    }
  }
}

}  // namespace tamsio::support
