// What every server of the local service shares: the endpoint logic and the logs that tests read.
#pragma once

#include "localservice/api_service.hpp"
#include "localservice/event_log.hpp"

namespace tamsio::support {

struct ServiceState {
  explicit ServiceState(ApiSettings settings) : api(std::move(settings)) {}

  ApiService api;
  EventLog requests;   // every API request
  EventLog nodeLog;    // every node handshake, with its outcome
  EventLog ipInfoLog;  // every request to the origin server

  void reset() {
    api.Reset();
    requests.clear();
    nodeLog.clear();
    ipInfoLog.clear();
  }
};

}  // namespace tamsio::support
