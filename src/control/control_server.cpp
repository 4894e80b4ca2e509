#include "control/control_server.hpp"

#include "control/local_caller.hpp"
#include "control/request_target.hpp"
#include "core/accept_loop.hpp"
#include "core/await.hpp"
#include "core/descriptor_reserve.hpp"
#include "core/io_pool.hpp"
#include "core/log.hpp"
#include "observe/request_counts.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <tuple>

namespace tamsio::control {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

using core::useTuple;

// The guard's report, on standard error only.
void reportFailure(std::string_view what) {
  core::logLine(core::LogLevel::error, "[recovery] control call failed: " + std::string(what));
}

// Whole heads up to this size are served; browsers and curl send a few hundred bytes, but a caller
// with long cookies or many headers must not be dropped.
constexpr std::size_t HeadLimit = 64 * 1024;
// Control calls carry no body; this only bounds what a stray one may cost.
constexpr std::uint64_t BodyLimit = 64 * 1024;
// After an error reply the rest of what the client sent is read and dropped for at most this long:
// closing with unread bytes would send a reset, and the client could lose the reply with it.
constexpr auto LingerLimit = std::chrono::seconds(2);
constexpr std::size_t LingerBytes = 1024 * 1024;

bool isDescriptorShortage(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system;
}

// The status for a request that could not be read, or nothing when the client merely went away or
// took too long (then the connection is closed without a word).
std::optional<http::status> statusForReadError(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit) {
    return http::status::request_header_fields_too_large;
  }
  if (ec == http::error::body_limit) {
    return http::status::payload_too_large;
  }
  if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message) {
    return http::status::bad_request;
  }
  return std::nullopt;
}

asio::awaitable<void> lingeringClose(boost::beast::tcp_stream& stream) {
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(LingerLimit);
  std::array<char, 16 * 1024> scratch;
  std::size_t dropped = 0;
  while (dropped < LingerBytes) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), useTuple);
    if (ec) {
      break;
    }
    dropped += n;
  }
  stream.socket().close(ignored);
}

// oneRequest: the connection took the reserve's slot; it is served one request and closed, so
// that the reserve can be taken again soon.
asio::awaitable<void> serveConnection(tcp::socket socket, std::shared_ptr<const Router> router,
                                      std::uint16_t apiPort, bool oneRequest, std::chrono::milliseconds timeLimit,
                                      observe::ControlCounts* counts, core::OpenCount* calls) {
  boost::beast::tcp_stream stream(std::move(socket));
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(HeadLimit);
    parser.body_limit(BodyLimit);
    stream.expires_after(timeLimit);
    auto [readError, readCount] = co_await http::async_read(stream, buffer, parser, useTuple);
    if (readError) {
      if (const auto status = statusForReadError(readError)) {
        http::response<http::string_body> refusal{*status, 11};
        refusal.keep_alive(false);
        refusal.prepare_payload();
        co_await http::async_write(stream, refusal, useTuple);
        co_await lingeringClose(stream);
        co_return;
      }
      break;
    }
    const http::request<http::string_body>& request = parser.get();
    // From the whole request to its reply's last byte: a stop waits for this call.
    const core::OpenCount::Hold call = calls->hold();

    http::response<http::string_body> response{http::status::forbidden, request.version()};
    response.keep_alive(request.keep_alive() && !oneRequest);
    if (IsLocalCaller(request, apiPort)) {
      // A handler may wait on the service for a long time; the time limit is for the client only.
      stream.expires_never();
      const RouteReply reply = co_await router->route(request.method_string(), request.target());
      response.result(static_cast<http::status>(reply.status));
      response.set(http::field::content_type,
                   reply.contentType.empty() ? std::string("text/plain; charset=utf-8") : reply.contentType);
      if (!reply.location.empty()) {
        response.set(http::field::location, reply.location);
      }
      response.body() = reply.body;
    } else {
      // A page in a browser has no business here; nothing is routed and the connection ends.
      response.keep_alive(false);
    }
    response.prepare_payload();
    if (counts != nullptr) {
      counts->Count(request.target(), response.result_int());
    }

    stream.expires_after(timeLimit);
    boost::system::error_code writeError;
    if (request.method() == http::verb::head) {
      // The head tells the length the body would have had; the body itself is not sent.
      http::response_serializer<http::string_body> serializer{response};
      std::tie(writeError, std::ignore) = co_await http::async_write_header(stream, serializer, useTuple);
    } else {
      std::tie(writeError, std::ignore) = co_await http::async_write(stream, response, useTuple);
    }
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

void Router::addRoute(std::string path, Handler handler) {
  routes_.emplace(std::move(path), [handler = std::move(handler)](Query query) -> asio::awaitable<RouteReply> {
    // Two steps: g++ 12 mishandles a co_await inside a braced initializer.
    RouteReply reply;
    reply.body = co_await handler(std::move(query));
    co_return reply;
  });
}

void Router::addRoute(std::string path, ReplyHandler handler) {
  routes_.emplace(std::move(path), std::move(handler));
}

asio::awaitable<RouteReply> Router::route(std::string_view method, std::string_view target) const {
  auto parsed = ParseRequestTarget(target);
  if (!parsed) {
    co_return RouteReply{400, "400 Bad Request", {}};
  }
  const std::string& path = parsed->path;
  const auto found = routes_.find(path);
  if (method != "GET") {
    co_return RouteReply{404, "404 page not found", {}};
  }
  if (found == routes_.end()) {
    if (path.size() > 1 && path.back() == '/' && routes_.contains(std::string_view(path).substr(0, path.size() - 1))) {
      std::string location = path.substr(0, path.size() - 1);
      if (parsed->hasQuery) {
        location += "?" + parsed->rawQuery;
      }
      co_return RouteReply{301, "<a href=\"" + location + "\">Moved Permanently</a>.\n\n", location};
    }
    co_return RouteReply{404, "404 page not found", {}};
  }

  // The failure guard. A handler that throws has undone what it bound (the binding handlers unbind
  // their ports first); the caller learns only that the call failed.
  std::string failure;
  try {
    RouteReply reply = co_await found->second(Query(std::move(parsed->params)));
    co_return reply;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  reportFailure(failure);
  co_return RouteReply{500, {}, {}};
}

ControlServer::ControlServer(core::IoPool& pool, std::shared_ptr<const Router> router,
                             std::chrono::milliseconds requestTimeLimit, observe::ControlCounts* counts)
    : pool_(pool),
      requestTimeLimit_(requestTimeLimit),
      router_(std::move(router)),
      counts_(counts),
      reserve_(std::make_shared<core::DescriptorReserve>()),
      acceptor_(pool.at(0)) {}

ControlServer::~ControlServer() = default;

boost::system::error_code ControlServer::listen(std::int64_t port) {
  if (port < 0 || port > 65535) {
    return asio::error::invalid_argument;
  }
  return core::openLoopbackListener(acceptor_, static_cast<std::uint16_t>(port));
}

std::uint16_t ControlServer::port() const { return acceptor_.local_endpoint().port(); }

void ControlServer::start() { asio::co_spawn(acceptor_.get_executor(), acceptLoop(), asio::detached); }

void ControlServer::stop() {
  asio::post(acceptor_.get_executor(), [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  });
}

asio::awaitable<void> ControlServer::acceptLoop() {
  const std::uint16_t apiPort = port();
  // Set when the reserve was just given up: the connection accepted next sits in its slot.
  bool onReserve = false;
  core::AcceptHooks hooks;
  // Out of descriptors, the reserve's slot is given up and the caller waiting is accepted into it
  // at once; the shared policy applies only once there is no reserve left to give.
  hooks.takeError = [&](const boost::system::error_code& ec) {
    if (isDescriptorShortage(ec) && reserve_->release()) {
      onReserve = true;
      return true;
    }
    onReserve = false;
    return false;
  };
  // Once the policy has dealt with an error (and paused, when it does), the reserve is taken back if
  // a descriptor is free, ready for the next shortage.
  hooks.afterError = [this] { reserve_->restore(); };
  auto pick = [this]() -> asio::io_context& { return pool_.next(); };
  auto serve = [&](tcp::socket socket, asio::io_context& context) {
    if (onReserve) {
      onReserve = false;
      // The reserve is taken again once this connection has closed and freed its descriptor.
      asio::co_spawn(context, serveConnection(std::move(socket), router_, apiPort, true, requestTimeLimit_, counts_, &calls_),
                     [reserve = reserve_](std::exception_ptr) { reserve->restore(); });
    } else {
      // A reserve that could not be taken back (another thread got the free slot first) is
      // retaken here once descriptors are free again.
      reserve_->restore();
      asio::co_spawn(context, serveConnection(std::move(socket), router_, apiPort, false, requestTimeLimit_, counts_, &calls_),
                     asio::detached);
    }
  };
  co_await core::acceptLoop(acceptor_, pick, serve, std::move(hooks));
}

}  // namespace tamsio::control
