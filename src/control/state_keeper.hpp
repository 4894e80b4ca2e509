// The state folder (-state_dir): restores the bound ports, their counters and budgets at start,
// and keeps state.json up to date while the process runs, on a thread of its own.
//
// The file is written (core/safe_file.hpp: a crash leaves the last whole file) after every change
// of the table or of the budgets, every interval while the counters move, and at a clean stop.
// Changes are only flagged by the threads that make them (never a wait for the disk on an I/O
// thread); the writer coalesces them. A failed write is logged once per kind of failure until a
// write succeeds again, and retried at the next change or interval.
#pragma once

#include "control/state_file.hpp"
#include "core/safe_file.hpp"
#include "core/settings.hpp"
#include "observe/stats.hpp"
#include "table/port_budgets.hpp"
#include "table/session_map.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace tamsio::control {

class StateKeeper {
 public:
  // Everything outlives the keeper. `account` is read when restoring and writing.
  StateKeeper(std::string folder, std::chrono::milliseconds interval, const core::Settings& account,
              table::SessionMap& table, observe::Stats& stats, table::PortBudgets& budgets);
  ~StateKeeper();  // Stop()
  StateKeeper(const StateKeeper&) = delete;
  StateKeeper& operator=(const StateKeeper&) = delete;

  // Start-up, once the account is confirmed and before anything serves: listens on every saved port
  // of this account again (through `open`, with no deduction fetch and no service call), with its
  // line, counters and budget, and adds the process's counters. A port that cannot be listened on
  // is logged and left out. A file that cannot be read or parsed, or is another account's, is moved
  // aside as state.json.bad-<UTC time> and logged. Gives the number of ports restored.
  std::size_t Restore(const table::ListenerOpener& open);

  // Starts the writer; its first write is at once.
  void Start();
  // The table or the budgets changed. Any thread; never waits for the disk.
  void Changed() noexcept;
  // Stops the writer after one last write. Idempotent.
  void Stop();

  // Collects and writes the state now, on the calling thread; logs a failure as the writer does.
  core::SafeWriteResult WriteNow();

 private:
  void run();
  void moveAside(const std::string& why);
  // The counters' sum, to tell whether they moved since the last write.
  std::int64_t movement() const;

  const std::string folder_;
  const std::chrono::milliseconds interval_;
  const core::Settings& account_;
  table::SessionMap& table_;
  observe::Stats& stats_;
  table::PortBudgets& budgets_;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool changed_ = false;
  bool stop_ = false;
  std::thread writer_;

  std::mutex writeMutex_;  // one write at a time (the writer's, or WriteNow's)
  std::set<std::string> failures_;  // kinds of failure logged since the last good write
  std::int64_t writtenMovement_ = -1;
};

}  // namespace tamsio::control
