// What the control handlers work with, handed to them by start-up: the account settings, the port
// table, the service, how a port gets its listener and its deduction fetch, and the balance
// back-off. One instance lives as long as the process.
#pragma once

#include "core/settings.hpp"
#include "remote/service_api.hpp"
#include "table/port_budgets.hpp"
#include "table/session_map.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace tamsio::control {

// One line of a service answer, decoded and ready to bind.
struct LineToBind {
  std::string sn;
  std::string server;
  std::string country;
  std::string city;
  std::string continent;  // dynamic lines: picks the node domain
  std::string ip;
  std::int64_t useType = 0;      // 0 dynamic, 1 static, 2 data centre
  std::string staticServerPort;  // encoded; the node's port for use types other than 0
  table::BoundWith asked;        // what the call asked for, kept with the line for /ports
};

// The back-off after the service reported an empty balance: callers retrying in a loop must not
// hammer it. UserBalanceCache maps a user name to the wall-clock second before which the balance
// counts as exhausted; UserBalanceCacheMutex guards it and is never held across a service call.
class BalanceBackOff {
 public:
  // Whether the user's balance still counts as exhausted at `now` (whole seconds since the epoch).
  // An entry that `now` has reached is deleted in the same lock section, so the deletion can never
  // take an entry that a concurrent request has just written.
  bool Active(const std::string& user, std::int64_t now);
  // The balance counts as exhausted until the second `until`.
  void Start(const std::string& user, std::int64_t until);

 private:
  std::mutex UserBalanceCacheMutex;
  std::map<std::string, std::int64_t> UserBalanceCache;
};

// Fires the deduction fetch through the port for the line just stored there (in the background).
using DeductionStarter = std::function<void(std::int64_t port, const table::SessionPtr& session)>;

struct Services {
  const core::Settings& settings;  // read-only once the API serves
  table::SessionMap& SessionPortMap;
  remote::ServiceApi& service;
  table::ListenerOpener openListener;
  DeductionStarter DeductionTrigger;
  BalanceBackOff balance;
  // How long an exhausted balance is believed before the service is asked again.
  std::chrono::seconds balanceBackOff{5};
  // The ports' byte budgets (/set_budget; /port_free removes them); null: no budgets.
  table::PortBudgets* budgets = nullptr;
  // Told after every change of the table or of the budgets (the state folder's writer); may be
  // empty. Never blocks.
  std::function<void()> StateChanged;

  void stateChanged() const {
    if (StateChanged) StateChanged();
  }
};

}  // namespace tamsio::control
