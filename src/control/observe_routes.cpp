/*
 * Renders the process's observation for two GET routes. RegisterObserveRoutes puts both coroutines
 * behind the router; each turns its query into a rendering choice and wraps the text in a
 * RouteReply. The registered lambdas hold the observation by reference, so it must outlive the
 * router.
 */
#include "control/observe_routes.hpp"

#include "control/session_table.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace tamsio::control {

namespace {

constexpr const char* JsonType = "application/json";

RouteReply jsonError(int status, std::string text) {
  boost::json::object error;
  error["error"] = std::move(text);
  return RouteReply{status, boost::json::serialize(error), {}, JsonType};
}

}  // namespace

// The query comes by value because it must live in the coroutine's frame, not in a caller's
// temporary.
boost::asio::awaitable<RouteReply> Ports(const observe::Observation& observation, Query query) {
  const std::optional<std::string> portText = query.get("port");
  if (!portText) {
    co_return RouteReply{200, *observe::RenderPorts(observation, std::nullopt), {}, JsonType};
  }
  // TextToInt gives 0 for text that is not a number, so port=abc, port= and port=0 all fail the
  // range check and get the 404.
  const std::int64_t port = TextToInt(*portText);
  if (port < 1 || port > 65535) {
    co_return jsonError(404, "no port " + *portText);
  }
  std::optional<std::string> one = observe::RenderPorts(observation, port);
  if (!one) {
    co_return jsonError(404, "port " + std::to_string(port) + " has no line");
  }
  co_return RouteReply{200, std::move(*one), {}, JsonType};
}

boost::asio::awaitable<RouteReply> Metrics(const observe::Observation& observation, Query query) {
  const bool perPort = query.value("scope", "") == "port";
  co_return RouteReply{200, observe::RenderMetrics(observation, perPort), {}, "text/plain; version=0.0.4; charset=utf-8"};
}

void RegisterObserveRoutes(Router& router, const observe::Observation& observation) {
  router.addRoute("/ports", ReplyHandler([&observation](Query query) { return Ports(observation, std::move(query)); }));
  router.addRoute("/metrics",
                  ReplyHandler([&observation](Query query) { return Metrics(observation, std::move(query)); }));
}

}  // namespace tamsio::control
