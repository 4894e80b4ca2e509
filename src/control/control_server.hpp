// The control API: plain HTTP/1.1 on 127.0.0.1, GET routes with URL query parameters.
// Any other path or method gets 404 "404 page not found"; a route's path with a trailing slash gets a
// 301 to the route. Every handler runs behind the failure guard: an exception escaping it (the codec's
// failure on malformed service data) is reported on standard error (core/log.hpp) and answered with
// status 500 and an empty body, and the server goes on.
//
// Only programs on this machine are served (see local_caller.hpp); others get 403 with an empty
// body. A request head may be up to 64 KiB (431 beyond), a head that cannot be parsed gets 400, a
// reply to HEAD carries no body. A request must arrive within 30 s of the connection or of the
// previous reply, else the connection is closed.
#pragma once

#include "core/open_count.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tamsio::core {
class DescriptorReserve;
class IoPool;
}

namespace tamsio::observe {
class ControlCounts;
}

namespace tamsio::control {

// The query parameters of one call. A key given with an empty value yields the empty text; an
// absent key yields the handler's default.
class Query {
 public:
  Query() = default;
  explicit Query(std::vector<std::pair<std::string, std::string>> params) : params_(std::move(params)) {}

  // The first value given for key, if any.
  std::optional<std::string> get(const std::string& key) const;
  std::string value(const std::string& key, const std::string& fallback) const {
    return get(key).value_or(fallback);
  }

 private:
  std::vector<std::pair<std::string, std::string>> params_;
};

// A handler gives the reply body; it is sent with status 200.
using Handler = std::function<boost::asio::awaitable<std::string>(Query)>;

struct RouteReply {
  int status = 200;
  std::string body;
  std::string location;     // for redirects
  std::string contentType;  // empty: plain text
};

// A handler that sets the reply's status and type itself (/ports, /metrics).
using ReplyHandler = std::function<boost::asio::awaitable<RouteReply>(Query)>;

class Router {
 public:
  void addRoute(std::string path, Handler handler);
  void addRoute(std::string path, ReplyHandler handler);
  // Routes one request. Never throws: handler failures become the guard's 500.
  boost::asio::awaitable<RouteReply> route(std::string_view method, std::string_view target) const;

 private:
  std::map<std::string, ReplyHandler, std::less<>> routes_;
};

// How long a request may take to arrive, counted from the connection or from the end of the
// previous reply. It also bounds an idle keep-alive connection and the writing of a reply.
inline constexpr std::chrono::seconds RequestTimeLimit{30};

class ControlServer {
 public:
  // Takes a reserve descriptor at once, so the API stays reachable when the proxy ports have used
  // up every other one.
  // counts, when given, counts every reply by route and status, and outlives the server.
  ControlServer(core::IoPool& pool, std::shared_ptr<const Router> router,
                std::chrono::milliseconds requestTimeLimit = RequestTimeLimit, observe::ControlCounts* counts = nullptr);
  ~ControlServer();

  // Opens the listener on 127.0.0.1:port. Fails for ports outside 0..65535 and ports in use.
  boost::system::error_code listen(std::int64_t port);
  // Serves for the life of the object, on the pool's threads. No accept error ends it: it follows
  // the proxy ports' listeners' policy (core/accept_loop.hpp), accepting again at once when the
  // error concerned one connection and after a pause that grows while other errors go on. Out of
  // descriptors, it first gives up its reserve and serves the caller one request in that slot.
  void start();
  // For a stop: closes the listener on its own thread and returns once that is queued. Connections
  // already accepted are served on.
  void stop();
  // Calls read whose reply is not yet written: a stop gives them its grace.
  std::size_t callsInProgress() const { return calls_.open(); }
  std::uint16_t port() const;

 private:
  boost::asio::awaitable<void> acceptLoop();

  core::IoPool& pool_;
  const std::chrono::milliseconds requestTimeLimit_;
  std::shared_ptr<const Router> router_;
  observe::ControlCounts* counts_;
  std::shared_ptr<core::DescriptorReserve> reserve_;
  core::OpenCount calls_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace tamsio::control
