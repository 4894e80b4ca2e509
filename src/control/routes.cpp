#include "control/routes.hpp"

#include "control/handlers.hpp"

namespace tamsio::control {

void RegisterRoutes(Router& router) {
  router.addRoute("/set_dynamic_ip", GetIp);
  router.addRoute("/port_free", PortFree);
  router.addRoute("/set_static_port", Static);
  router.addRoute("/set_data_center_port", DataCenter);
}

}  // namespace tamsio::control
