// What every server of the local service shares: the endpoint logic and the logs that tests read.
#pragma once

#include "localservice/api_service.hpp"
#include "localservice/event_log.hpp"

#include <atomic>
#include <cstdint>

namespace tamsio::support {

struct ServiceState {
  explicit ServiceState(ApiSettings settings) : api(std::move(settings)) {}

  ApiService api;
  EventLog requests;   // every API request
  EventLog nodeLog;    // every node handshake, with its outcome
  EventLog ipInfoLog;  // every request to the origin server

  // While set, the origin answers GET / with a body that never ends: the page a deduction fetch
  // reads can then stream without end. endlessBytes counts what such bodies have sent.
  std::atomic<bool> endlessPage{false};
  std::atomic<std::uint64_t> endlessBytes{0};

  void reset() {
    api.Reset();
    requests.clear();
    nodeLog.clear();
    ipInfoLog.clear();
    endlessPage = false;
    endlessBytes = 0;
  }
};

}  // namespace tamsio::support
