// Everything the process shares, built once by start-up and handed down: the I/O pool, the account
// settings, the service, the port table (SessionPortMap), the nodes' addresses, the proxy ports'
// listener opener, the deduction queue, and the control handlers' view of them all. Nothing else in the program holds
// process state; every part gets what it uses from here.
#pragma once

#include "control/control_server.hpp"
#include "control/deduction_queue.hpp"
#include "control/routes.hpp"
#include "control/services.hpp"
#include "core/io_pool.hpp"
#include "core/limits.hpp"
#include "core/open_count.hpp"
#include "core/settings.hpp"
#include "proxy/line_dialer.hpp"
#include "proxy/port_listener.hpp"
#include "remote/service_api.hpp"
#include "table/session_map.hpp"
#include "upstream/node_addresses.hpp"

#include <memory>

namespace tamsio::app {

struct Wiring {
  explicit Wiring(const core::Limits& limits = {}) : limits(limits) {}

  // The members refer to those above them, so their order is the order of construction.
  const core::Limits limits;
  // The proxy clients' connections still open; first, since the pool's pending work holds counts.
  core::OpenCount tunnels;
  core::IoPool pool;
  // Written by start-up before the control API listens, read-only afterwards.
  core::Settings settings;
  remote::CurlServiceApi service;
  table::SessionMap SessionPortMap;
  upstream::NodeAddressCache nodeAddresses;
  proxy::NodeDial dial{settings, nodeAddresses};
  proxy::PortProxies ports{pool, proxy::LineAccess{SessionPortMap, dial, limits}, tunnels};
  control::DeductionQueue deductions{SessionPortMap, control::FetchPageThroughPort(pool, service),
                                     control::DeductionConcurrency};
  // Every bound port gets its listener before its line is stored, then its deduction fetch.
  control::Services services{settings, SessionPortMap, service,
                             [this](std::int64_t port) { return ports.StartPortProxy(port); },
                             [this](std::int64_t port, const table::SessionPtr& line) { deductions.Push(port, line); },
                             {},
                             limits.balanceBackOff};
  std::shared_ptr<control::Router> router = routes(services);
  control::ControlServer server{pool, router, limits.controlRequest};

 private:
  static std::shared_ptr<control::Router> routes(control::Services& services) {
    auto router = std::make_shared<control::Router>();
    control::RegisterRoutes(*router, services);
    return router;
  }
};

}  // namespace tamsio::app
