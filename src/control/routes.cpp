/*
 * Connects each control path to its handler; with() ties the shared Services to a handler function
 * so that the router can call it with the query alone.
 */
#include "control/routes.hpp"

#include "control/handlers.hpp"

namespace tamsio::control {

namespace {

using HandlerOf = boost::asio::awaitable<std::string> (*)(Services&, Query);

// Captures services by reference and the function pointer by value.
Handler with(Services& services, HandlerOf handler) {
  return [&services, handler](Query query) { return handler(services, std::move(query)); };
}

}  // namespace

void RegisterRoutes(Router& router, Services& services) {
  router.addRoute("/set_dynamic_ip", with(services, GetIp));
  router.addRoute("/port_free", with(services, PortFree));
  router.addRoute("/set_static_port", with(services, Static));
  router.addRoute("/set_data_center_port", with(services, DataCenter));
  router.addRoute("/set_budget", with(services, SetBudget));
}

}  // namespace tamsio::control
