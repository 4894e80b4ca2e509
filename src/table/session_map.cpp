/*
 * Binds lines to ports through two maps that change together under mutex_: entries_ from port to
 * line and listener, portOfSn_ from a line's Sn back to its port. Operations that take a line away
 * only collect the port's listener while locked, and ask it to close once the lock is released.
 * The listener answers later through RetireIdle, the only place where an entry is erased; until
 * then the entry stays without a line and can be bound again.
 */
#include "table/session_map.hpp"

#include <algorithm>

namespace tamsio::table {

namespace {

void closeAll(SessionMap& table, const std::vector<ListenerPtr>& idle) {
  for (const ListenerPtr& listener : idle) {
    listener->CloseWhenIdle(table);
  }
}

}  // namespace

SessionPtr SessionMap::Load(std::int64_t port) const {
  std::shared_lock lock(mutex_);
  const auto found = entries_.find(port);
  return found == entries_.end() ? nullptr : found->second.session;
}

void SessionMap::unbindLocked(Entry& entry, std::vector<ListenerPtr>& idle) {
  if (!entry.session) {
    return;
  }
  if (const auto owner = portOfSn_.find(entry.session->Sn); owner != portOfSn_.end()) {
    portOfSn_.erase(owner);
  }
  // The entry itself stays, so a new binding can still find and keep the running listener.
  entry.session = nullptr;
  idle.push_back(entry.listener);
}

void SessionMap::storeLocked(std::int64_t port, SessionPtr session, std::vector<ListenerPtr>& idle) {
  Entry& entry = entries_[port];
  // Dropping the port's own Sn first means that rebinding the same line to the same port counts as
  // fresh below, and its listener is not queued for closing.
  if (entry.session) {
    portOfSn_.erase(entry.session->Sn);
  }
  // One line is bound to at most one port: binding it here takes it away from its old port.
  const auto [owner, fresh] = portOfSn_.try_emplace(session->Sn, port);
  // Sn X moving from port 1 to port 2: portOfSn_ still says 1, so port 1 loses its line, its
  // listener goes to idle, and X then points to 2.
  if (!fresh) {
    if (const auto old = entries_.find(owner->second); old != entries_.end() && old->first != port) {
      old->second.session = nullptr;
      idle.push_back(old->second.listener);
    }
    owner->second = port;
  }
  entry.session = std::move(session);
}

bool SessionMap::Bind(std::int64_t port, SessionPtr session, const ListenerOpener& open) {
  std::vector<ListenerPtr> idle;
  {
    std::lock_guard opening(openMutex_);
    bool stored = false;
    {
      std::unique_lock lock(mutex_);
      // Every entry has a listener, running or with a close in flight that will now keep it.
      if (entries_.contains(port)) {
        storeLocked(port, session, idle);
        stored = true;
      }
    }
    // open runs without mutex_, so look-ups go on while a port is being opened, and a failure
    // returns before the table has been touched.
    if (!stored) {
      // No entry can appear meanwhile: only a binding makes one, and bindings take openMutex_.
      ListenerPtr listener = open(port);
      if (!listener) {
        return false;
      }
      std::unique_lock lock(mutex_);
      entries_[port].listener = std::move(listener);
      storeLocked(port, std::move(session), idle);
    }
  }
  // Called with both locks released: a listener that ran RetireIdle at once would otherwise wait
  // for a mutex this thread holds.
  closeAll(*this, idle);
  return true;
}

void SessionMap::Delete(std::int64_t port) {
  std::vector<ListenerPtr> idle;
  {
    std::unique_lock lock(mutex_);
    if (const auto found = entries_.find(port); found != entries_.end()) {
      unbindLocked(found->second, idle);
    }
  }
  closeAll(*this, idle);
}

void SessionMap::DeleteIfSame(const std::vector<std::pair<std::int64_t, SessionPtr>>& bindings) {
  std::vector<ListenerPtr> idle;
  // One short lock section per port, so readers slip in between on a long list.
  for (const auto& [port, expected] : bindings) {
    std::unique_lock lock(mutex_);
    // Compares pointers, not contents: a port bound again since the list was taken holds another
    // Session object and keeps it, even if the fields are equal.
    if (const auto found = entries_.find(port); found != entries_.end() && found->second.session == expected) {
      unbindLocked(found->second, idle);
    }
  }
  closeAll(*this, idle);
}

void SessionMap::Clear() {
  std::vector<ListenerPtr> idle;
  std::vector<SessionPtr> dropped;  // freed after the lock is released
  {
    std::unique_lock lock(mutex_);
    for (auto& [port, entry] : entries_) {
      if (entry.session) {
        // The move leaves entry.session null, which marks the port as unbound.
        dropped.push_back(std::move(entry.session));
        idle.push_back(entry.listener);
      }
    }
    portOfSn_.clear();
  }
  closeAll(*this, idle);
}

bool SessionMap::RetireIdle(std::int64_t port, const PortListener& listener, const std::function<void()>& close) {
  std::unique_lock lock(mutex_);
  const auto found = entries_.find(port);
  // The listener check matters as well as the empty line: a late call from a listener that the
  // port no longer uses must not erase its successor's entry.
  if (found == entries_.end() || found->second.session || found->second.listener.get() != &listener) {
    return false;
  }
  close();
  entries_.erase(found);
  return true;
}

std::vector<std::pair<std::int64_t, SessionPtr>> SessionMap::Lines() const {
  std::vector<std::pair<std::int64_t, SessionPtr>> lines;
  {
    std::shared_lock lock(mutex_);
    lines.reserve(entries_.size());
    for (const auto& [port, entry] : entries_) {
      if (entry.session) {
        lines.emplace_back(port, entry.session);
      }
    }
  }
  std::sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return lines;
}

std::size_t SessionMap::Size() const {
  std::shared_lock lock(mutex_);
  // Each bound line has exactly one Sn entry, so this counts ports with a line and leaves out
  // those waiting to close.
  return portOfSn_.size();
}

std::size_t SessionMap::ListenerCount() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

}  // namespace tamsio::table
