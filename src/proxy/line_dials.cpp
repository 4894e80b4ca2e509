/*
 * Finds a line's LineDial by its session's address, or builds and keeps one.
 */
#include "proxy/line_dials.hpp"

#include "proxy/line_dialer.hpp"

#include <algorithm>

namespace tamsio::proxy {

std::shared_ptr<const LineDial> LineDials::For(const table::SessionPtr& line, const LineAccess& lines) {
  const auto found = entries_.find(line.get());
  // A new session may reuse a freed one's address, so the weak pointer must still lead to this
  // line.
  if (found != entries_.end() && found->second.line.lock() == line) {
    return found->second.dial;
  }
  // If 100 entries survive a sweep, the next waits for 200.
  if (entries_.size() >= sweepAt_) {
    std::erase_if(entries_, [](const auto& entry) { return entry.second.line.expired(); });
    sweepAt_ = std::max<std::size_t>(64, entries_.size() * 2);
  }
  auto dial = std::make_shared<LineDial>();
  dial->nodeAddress = NodeAddress(*line);
  dial->settings = NodeSettingsFor(*line, lines.account);
  entries_[line.get()] = Entry{line, dial};
  return dial;
}

}  // namespace tamsio::proxy
