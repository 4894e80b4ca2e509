#include "control/routes.hpp"

namespace tamsio::control {

void RegisterRoutes(Router& /*router*/) {}

}  // namespace tamsio::control
