// One listener per bound port, on 127.0.0.1. It accepts for as long as its port has a line in the
// port table; when the port loses its line the table asks it to close, and the port is free for
// other programs again. Connections already accepted run on.
#pragma once

#include "core/event_loop.hpp"
#include "core/open_count.hpp"
#include "proxy/port_connection.hpp"
#include "table/session_map.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace tamsio::proxy {

// Opens the proxy ports' listeners, each on one of the loops (round-robin), which serves the
// port's connections; they reach their lines through `lines`, and each holds one of `tunnels`
// until its tunnel has ended. Must outlive every listener it opened; `tunnels` must outlive every
// connection.
class PortProxies {
 public:
  PortProxies(core::LoopPool& loops, LineAccess lines, core::OpenCount& tunnels);
  ~PortProxies();
  PortProxies(const PortProxies&) = delete;
  PortProxies& operator=(const PortProxies&) = delete;

  // Opens the port's listener and starts accepting on an I/O thread. nullptr when the port cannot
  // be opened (held by another program, outside 1..65535) or when opening it would leave fewer
  // than the limits' portDescriptorReserve descriptors free. Safe from any thread; the port table calls it for a
  // port that has no listener of ours.
  table::ListenerPtr StartPortProxy(std::int64_t port);

  // For a stop: closes every listener opened here, on its own thread, and refuses to open more
  // (StartPortProxy gives nullptr from now on). Returns once the closes are queued; connections
  // already accepted run on. Safe from any thread.
  void StopAccepting();

  // For a stop, once the tunnels have had their time: cuts every tunnel (as a reset would) and
  // ends every opening on each loop, and frees the loops' spare buffers and pipes. Call from
  // outside the loops, while they run.
  void CutConnections();
  // Once the loops have stopped for good: closes and frees every connection left.
  void CloseConnections() noexcept;

 private:
  struct Budget;
  struct OpenListeners;
  core::LoopPool& loops_;
  const LineAccess lines_;
  std::vector<std::unique_ptr<LiveConnections>> live_;  // one per loop
  core::OpenCount& tunnels_;
  std::unique_ptr<Budget> budget_;
  std::unique_ptr<OpenListeners> opened_;
};

}  // namespace tamsio::proxy
