// One listener per bound port, on 127.0.0.1. It accepts for as long as its port has a line in the
// port table; when the port loses its line the table asks it to close, and the port is free for
// other programs again. Connections already accepted run on.
#pragma once

#include "core/io_pool.hpp"
#include "proxy/tunnel.hpp"
#include "table/session_map.hpp"

#include <cstdint>
#include <memory>

namespace tamsio::proxy {

// Opens the proxy ports' listeners on the pool's threads; their connections reach their lines
// through `lines`. Must outlive every listener it opened.
class PortProxies {
 public:
  PortProxies(core::IoPool& pool, LineAccess lines);
  ~PortProxies();
  PortProxies(const PortProxies&) = delete;
  PortProxies& operator=(const PortProxies&) = delete;

  // Opens the port's listener and starts accepting on an I/O thread. nullptr when the port cannot
  // be opened (held by another program, outside 1..65535) or when opening it would leave fewer
  // than the limits' portDescriptorReserve descriptors free. Safe from any thread; the port table calls it for a
  // port that has no listener of ours.
  table::ListenerPtr StartPortProxy(std::int64_t port);

 private:
  struct Budget;
  core::IoPool& pool_;
  const LineAccess lines_;
  std::unique_ptr<Budget> budget_;
};

}  // namespace tamsio::proxy
