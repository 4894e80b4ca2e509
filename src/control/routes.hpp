// The control API's routes, registered in this order: /set_dynamic_ip, /port_free,
// /set_static_port, /set_data_center_port.
#pragma once

#include "control/control_server.hpp"

namespace tamsio::control {

void RegisterRoutes(Router& router);

}  // namespace tamsio::control
