// The control API's two read-only routes over the process's observation: GET /ports (JSON) and
// GET /metrics (Prometheus text exposition 0.0.4). They bind nothing and call no service.
#pragma once

#include "control/control_server.hpp"
#include "observe/observation.hpp"

namespace tamsio::control {

// GET /ports: every bound port; ?port=N one port, 404 with {"error": ...} when N has no line.
boost::asio::awaitable<RouteReply> Ports(const observe::Observation& observation, Query query);
// GET /metrics; ?scope=port adds the series of each bound port.
boost::asio::awaitable<RouteReply> Metrics(const observe::Observation& observation, Query query);

void RegisterObserveRoutes(Router& router, const observe::Observation& observation);

}  // namespace tamsio::control
