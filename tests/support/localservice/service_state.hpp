// What every server of the local service shares: the endpoint logic and the logs that tests read.
#pragma once

#include "localservice/api_service.hpp"
#include "localservice/event_log.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

namespace tamsio::support {

// The exit address of each tunnel a node has open to a target, by the local port of the node's
// connection: the origin looks its peer's port up here, so its IP page tells lines apart as the real
// service's page does (each line exits from an address of its own), although every node of the
// local service reaches the origin from 127.0.0.1.
class ExitAddresses {
 public:
  void Set(std::uint16_t port, std::string ip) {
    std::lock_guard lock(mutex_);
    byPort_[port] = std::move(ip);
  }
  void Erase(std::uint16_t port) {
    std::lock_guard lock(mutex_);
    byPort_.erase(port);
  }
  std::optional<std::string> Find(std::uint16_t port) const {
    std::lock_guard lock(mutex_);
    const auto found = byPort_.find(port);
    return found == byPort_.end() ? std::nullopt : std::optional<std::string>(found->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::uint16_t, std::string> byPort_;
};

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

  ExitAddresses exits;

  // Dynamic lines whose node refuses them (admin /refuse-line): the v6 node fails the
  // authentication of every user name that carries one of these sn, as the real node does for a
  // line that has gone.
  void RefuseLine(std::string sn) {
    std::lock_guard lock(refusedMutex_);
    refusedLines_.insert(std::move(sn));
  }
  bool LineRefused(std::string_view user) const {
    std::lock_guard lock(refusedMutex_);
    for (const std::string& sn : refusedLines_) {
      if (user.find("-" + sn + "-") != std::string_view::npos) {
        return true;
      }
    }
    return false;
  }

  void reset() {
    {
      std::lock_guard lock(refusedMutex_);
      refusedLines_.clear();
    }
    api.Reset();
    requests.clear();
    nodeLog.clear();
    ipInfoLog.clear();
    endlessPage = false;
    endlessBytes = 0;
  }

 private:
  mutable std::mutex refusedMutex_;
  std::set<std::string> refusedLines_;
};

}  // namespace tamsio::support
