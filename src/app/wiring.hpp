// Everything the process shares, built once by start-up and handed down: the I/O pool, the account
// settings, the service, the port table (SessionPortMap), the observation (counters, access log), the
// nodes' addresses, the proxy ports' listener opener, the deduction queue, and the control handlers'
// view of them all. Nothing else in the program holds process state; every part gets what it uses
// from here.
#pragma once

#include "control/control_server.hpp"
#include "control/observe_routes.hpp"
#include "control/deduction_queue.hpp"
#include "control/exit_check.hpp"
#include "control/failover.hpp"
#include "control/routes.hpp"
#include "control/services.hpp"
#include "control/state_keeper.hpp"
#include "core/build_config.hpp"
#include "core/event_loop.hpp"
#include "core/io_pool.hpp"
#include "core/limits.hpp"
#include "core/name_lookup.hpp"
#include "core/open_count.hpp"
#include "core/settings.hpp"
#include "observe/observation.hpp"
#include "proxy/line_dialer.hpp"
#include "proxy/port_listener.hpp"
#include "remote/service_api.hpp"
#include "table/port_budgets.hpp"
#include "table/session_map.hpp"
#include "upstream/in_turn_nodes.hpp"
#include "upstream/node_addresses.hpp"

#include <memory>
#include <string>

namespace tamsio::app {

// Health from the ports' own openings, and what is done about a failing line.
struct HealthPolicy {
  int failuresToFail = observe::DefaultHealthFailures;  // -health_failures
  control::FailoverSettings failover;                    // -failover, -failover_cooldown
};

struct Wiring {
  // accessLog: the opened access log, or null for none.
  // nameServers: the servers the node names are asked of instead of the system's (core::NameLookup).
  explicit Wiring(const core::Limits& limits = {}, std::unique_ptr<observe::AccessLog> accessLog = nullptr,
                  bool nodePipelining = false, const HealthPolicy& health = {}, std::string nameServers = {})
      : limits(limits),
        nodePipelining(nodePipelining),
        healthPolicy(health),
        observation(SessionPortMap, std::move(accessLog), &budgets,
                    observe::HealthSettings{health.failuresToFail,
                                            [this](std::int64_t port, const table::SessionPtr& line) {
                                              failover.LineFailing(port, line);
                                            }}),
        lookups(std::move(nameServers)) {}

  // The members refer to those above them, so their order is the order of construction.
  const core::Limits limits;
  const bool nodePipelining;  // greeting, user name/password and request to the node in one write
  const HealthPolicy healthPolicy;
  // The proxy clients' connections still open; first, since the pool's pending work holds counts.
  core::OpenCount tunnels;
  core::IoPool pool;
  // The proxy ports' connections, from accept to the end of their tunnels.
  core::LoopPool loops;
  // Written by start-up before the control API listens, read-only afterwards.
  core::Settings settings;
  remote::CurlServiceApi curlService;
  table::SessionMap SessionPortMap;
  table::PortBudgets budgets;  // the ports' byte budgets
  // Counters, access log and what /ports and /metrics show; every service call is counted on its way.
  observe::Observation observation;
  observe::CountingServiceApi service{curlService, observation.service};
  upstream::NodeAddressCache nodeAddresses;
  upstream::InTurnNodes inTurnNodes;  // with -node_pipelining: the nodes found to read in turn
  // The node names' lookups; their answers go to the node address cache above and to the loops.
  core::NameLookup lookups;
  proxy::PortProxies ports{loops,
                           proxy::LineAccess{SessionPortMap, settings, nodeAddresses, lookups, limits, &observation.stats,
                                             nodePipelining ? &inTurnNodes : nullptr},
                           tunnels};
  control::DeductionQueue deductions{SessionPortMap, control::FetchPageThroughPort(pool, service),
                                     control::DeductionConcurrency};
  // Every bound port gets its listener before its line is stored, then its deduction fetch.
  control::Services services{settings, SessionPortMap, service,
                             [this](std::int64_t port) { return ports.StartPortProxy(port); },
                             [this](std::int64_t port, const table::SessionPtr& line) { deductions.Push(port, line); },
                             {},
                             limits.balanceBackOff,
                             &budgets,
                             [this] {
                               if (state) state->Changed();
                             }};
  // Reached from the observation's health through the lambda above, once lines are bound.
  control::Failover failover{services, pool, observation, healthPolicy.failover};
  // The exit check: bounded by the opening deadline and a second, so the port's own refusal is heard.
  const control::CheckSettings checks{limits.opening + std::chrono::seconds(1), std::string(core::build::IpInfoUrl)};
  std::shared_ptr<control::Router> router = routes(services, observation, checks);
  control::ControlServer server{pool, router, limits.controlRequest, &observation.control};
  // With -state_dir: set by start-up before the control API serves, never changed afterwards.
  std::unique_ptr<control::StateKeeper> state;

 private:
  static std::shared_ptr<control::Router> routes(control::Services& services, observe::Observation& observation,
                                                 const control::CheckSettings& checks) {
    auto router = std::make_shared<control::Router>();
    control::RegisterRoutes(*router, services);
    control::RegisterObserveRoutes(*router, observation);
    control::RegisterCheckRoute(*router, services.SessionPortMap, observation.stats, checks);
    return router;
  }
};

}  // namespace tamsio::app
