/*
 * Remembers per port the line its latest failover bound, and answers only for that same line. The
 * line is held weakly, so an entry does not keep a session alive.
 */
#include "observe/failovers.hpp"

namespace tamsio::observe {

namespace {

// Compares owners, not contents; the expired test keeps an empty entry from matching a null line.
bool same(const std::weak_ptr<const table::Session>& held, const table::SessionPtr& line) {
  return !held.expired() && !held.owner_before(line) && !line.owner_before(held);
}

}  // namespace

void Failovers::Record(std::int64_t port, const table::SessionPtr& previous, const table::SessionPtr& line) {
  std::lock_guard lock(mutex_);
  Entry& entry = byPort_[port];
  // A to B counts 1 and B to C counts 2; if a control call then binds D, D to E counts 1 again.
  const std::int64_t before = same(entry.line, previous) ? entry.lineage.failovers : 0;
  entry.line = line;
  entry.lineage = Lineage{before + 1, previous != nullptr ? previous->Sn : std::string()};
}

Failovers::Lineage Failovers::Of(std::int64_t port, const table::SessionPtr& line) const {
  std::lock_guard lock(mutex_);
  const auto found = byPort_.find(port);
  if (found == byPort_.end() || !same(found->second.line, line)) {
    return {};
  }
  return found->second.lineage;
}

}  // namespace tamsio::observe
