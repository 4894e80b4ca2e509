// The control API's routes, registered in this order: /set_dynamic_ip, /port_free,
// /set_static_port, /set_data_center_port.
#pragma once

#include "control/control_server.hpp"
#include "control/services.hpp"

namespace tamsio::control {

// The handlers work with `services`, which must outlive the router.
void RegisterRoutes(Router& router, Services& services);

}  // namespace tamsio::control
