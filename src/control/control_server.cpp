#include "control/control_server.hpp"

#include "core/io_pool.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>

namespace tamsio::control {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// The guard's report: a time stamp and the failure's text, on standard error only.
void reportFailure(std::string_view what) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::fprintf(stderr, "%s [recovery] control call failed: %.*s\n", stamp, static_cast<int>(what.size()),
               what.data());
  std::fflush(stderr);
}

// Errors that say the process is short of descriptors or memory for a moment; the listener keeps
// trying after a pause instead of giving up.
bool isTransientAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == boost::system::errc::too_many_files_open_in_system ||
         ec == asio::error::interrupted || ec == asio::error::try_again;
}

asio::awaitable<void> serveConnection(tcp::socket socket, std::shared_ptr<const Router> router) {
  boost::beast::tcp_stream stream(std::move(socket));
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    auto [readError, readCount] = co_await http::async_read(stream, buffer, request, useTuple);
    if (readError) {
      break;
    }
    const RouteReply reply = co_await router->route(request.method_string(), request.target());
    http::response<http::string_body> response{static_cast<http::status>(reply.status), request.version()};
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    if (!reply.location.empty()) {
      response.set(http::field::location, reply.location);
    }
    response.body() = reply.body;
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    auto [writeError, writeCount] = co_await http::async_write(stream, response, useTuple);
    if (writeError || !response.keep_alive()) {
      break;
    }
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

}  // namespace

std::optional<std::string> Query::get(const std::string& key) const {
  for (const auto& [name, value] : params_) {
    if (name == key) {
      return value;
    }
  }
  return std::nullopt;
}

void Router::addRoute(std::string path, Handler handler) { routes_.emplace(std::move(path), std::move(handler)); }

asio::awaitable<RouteReply> Router::route(std::string_view method, std::string_view target) const {
  const auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) {
    co_return RouteReply{400, "400 Bad Request", {}};
  }
  const std::string path = parsed->path();
  const auto found = routes_.find(path);
  if (method != "GET") {
    co_return RouteReply{404, "404 page not found", {}};
  }
  if (found == routes_.end()) {
    if (path.size() > 1 && path.back() == '/' && routes_.contains(std::string_view(path).substr(0, path.size() - 1))) {
      std::string location = path.substr(0, path.size() - 1);
      if (parsed->has_query()) {
        location += "?" + std::string(parsed->encoded_query());
      }
      co_return RouteReply{301, "<a href=\"" + location + "\">Moved Permanently</a>.\n\n", location};
    }
    co_return RouteReply{404, "404 page not found", {}};
  }

  std::vector<std::pair<std::string, std::string>> params;
  for (const auto& param : parsed->params(boost::urls::encoding_opts(true))) {
    params.emplace_back(param.key, param.value);
  }
  // The failure guard. A handler that throws has undone what it bound (the binding handlers unbind
  // their ports first); the caller learns only that the call failed.
  std::string failure;
  try {
    std::string body = co_await found->second(Query(std::move(params)));
    co_return RouteReply{200, std::move(body), {}};
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  reportFailure(failure);
  co_return RouteReply{500, {}, {}};
}

ControlServer::ControlServer(core::IoPool& pool, std::shared_ptr<const Router> router)
    : pool_(pool), router_(std::move(router)), acceptor_(pool.at(0)) {}

boost::system::error_code ControlServer::listen(std::int64_t port) {
  if (port < 0 || port > 65535) {
    return asio::error::invalid_argument;
  }
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(port));
  boost::system::error_code ec;
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  return ec;
}

std::uint16_t ControlServer::port() const { return acceptor_.local_endpoint().port(); }

void ControlServer::start(std::function<void()> onFailure) {
  asio::co_spawn(acceptor_.get_executor(), acceptLoop(std::move(onFailure)), asio::detached);
}

asio::awaitable<void> ControlServer::acceptLoop(std::function<void()> onFailure) {
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    auto& context = pool_.next();
    auto [ec, socket] = co_await acceptor_.async_accept(context, useTuple);
    if (ec) {
      if (!isTransientAcceptError(ec)) {
        break;
      }
      asio::steady_timer timer(acceptor_.get_executor(), pause);
      co_await timer.async_wait(useTuple);
      pause = std::min(pause * 2, std::chrono::milliseconds(1000));
      continue;
    }
    pause = std::chrono::milliseconds(5);
    asio::co_spawn(context, serveConnection(std::move(socket), router_), asio::detached);
  }
  if (onFailure) {
    onFailure();
  }
}

}  // namespace tamsio::control
