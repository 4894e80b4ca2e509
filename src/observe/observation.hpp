// Everything the process observes about itself, in one place that start-up builds: the traffic and
// tunnel counters (the proxy ports' connection events), the service and control call counters and
// the access log; and the two renderings the control API serves, /ports (JSON) and /metrics
// (Prometheus text exposition 0.0.4).
#pragma once

#include "observe/access_log.hpp"
#include "observe/failovers.hpp"
#include "observe/request_counts.hpp"
#include "observe/stats.hpp"
#include "table/session_map.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tamsio::observe {

struct Observation {
  // `log` may be null (no access log), and `budgets` (no byte budgets); `table` and `budgets`
  // outlive this.
  Observation(const table::SessionMap& table, std::unique_ptr<AccessLog> log,
              const table::PortBudgets* budgets = nullptr, HealthSettings health = {})
      : table(table), accessLog(std::move(log)), stats(table, accessLog.get(), budgets, std::move(health)) {}

  const table::SessionMap& table;
  std::unique_ptr<AccessLog> accessLog;
  Stats stats;
  ServiceCounts service;
  ControlCounts control;
  Failovers failovers;
};

// /ports: {"ports":[...]} in ascending port order; one port's object alone when `only` is given,
// or nothing when that port has no line.
std::optional<std::string> RenderPorts(const Observation& observation, std::optional<std::int64_t> only);

// /metrics; perPort adds the series labelled by port (bound ports only).
std::string RenderMetrics(const Observation& observation, bool perPort);

}  // namespace tamsio::observe
