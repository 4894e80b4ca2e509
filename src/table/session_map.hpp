// The table of bound ports: port number -> the Session of the line bound to it and the listener
// that serves the port, and the one operation that binds a line to a port. The process has one,
// SessionPortMap, owned by the wiring that start-up builds.
//
// Every single operation on the table is atomic; a stored Session is immutable and handed out as a
// shared pointer to const, so a reader holds a consistent line for as long as it needs it.
//
// A port has a listener exactly as long as it has a line, give or take a close in flight: when a
// port loses its line (unbound, or its line bound elsewhere) its listener is asked to close, and it
// closes unless the port has a line again by the time the close runs. Binding a port whose close is
// still in flight keeps the running listener.
#pragma once

#include "table/session.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tamsio::table {


using SessionPtr = std::shared_ptr<const Session>;

class SessionMap;

// A port's listener as the table sees it.
class PortListener {
 public:
  virtual ~PortListener() = default;
  // The port has lost its line in `table`. Any thread; never blocks. The listener then calls
  // table.RetireIdle from the thread that owns its socket, which closes it unless the port has a
  // line again by then.
  virtual void CloseWhenIdle(SessionMap& table) = 0;
};

using ListenerPtr = std::shared_ptr<PortListener>;

// Opens the port's listener and starts it accepting; nullptr when the port cannot be served.
using ListenerOpener = std::function<ListenerPtr(std::int64_t port)>;

class SessionMap {
 public:
  SessionPtr Load(std::int64_t port) const;

  // Stores `session` under `port`, replacing the port's line, and takes the line (its Sn) away from
  // any other port. A port without a listener gets one from `open` first, outside the table's
  // lock; false, with nothing changed, when `open` gives none.
  bool Bind(std::int64_t port, SessionPtr session, const ListenerOpener& open);

  void Delete(std::int64_t port);
  // Unbinds each port only if it still holds the Session given with it.
  void DeleteIfSame(const std::vector<std::pair<std::int64_t, SessionPtr>>& bindings);
  void Clear();

  // Called by `listener` on its own thread after CloseWhenIdle: if the port has no line and this is
  // still its listener, forgets the port and runs `close` with the table's lock held, so that no
  // binding picks the listener up meanwhile and none finds the port still held by it. `close` must
  // be quick and must not block. True when it ran.
  bool RetireIdle(std::int64_t port, const PortListener& listener, const std::function<void()>& close);

  // Every port with a line and its line, in ascending port order.
  std::vector<std::pair<std::int64_t, SessionPtr>> Lines() const;

  // Ports with a line.
  std::size_t Size() const;
  // Ports with a listener, lines or not.
  std::size_t ListenerCount() const;

 private:
  struct Entry {
    SessionPtr session;  // null while a close is in flight
    ListenerPtr listener;
  };

  // Both with mutex_ held. Ports that lose their line go to `idle` with their listener.
  void storeLocked(std::int64_t port, SessionPtr session, std::vector<ListenerPtr>& idle);
  void unbindLocked(Entry& entry, std::vector<ListenerPtr>& idle);

  mutable std::shared_mutex mutex_;
  std::unordered_map<std::int64_t, Entry> entries_;
  std::unordered_map<std::string, std::int64_t> portOfSn_;  // the uniqueness pass in one look-up
  // Held by a binding from its look-up until its line is stored, across opening a listener, so that
  // two bindings never both try to open one port. Readers never take it.
  std::mutex openMutex_;
};

}  // namespace tamsio::table
