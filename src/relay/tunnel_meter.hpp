// Where a relay counts the bytes it moves, as it moves them: the tunnel's own counts and, when set,
// its port's and the process's. Each write adds with relaxed atomics: no lock and no system call on
// the relay's per-burst path; readers sum whenever they like and see each count grow monotonically.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace tamsio::relay {

struct ByteCounts {
  std::atomic<std::int64_t> up{0};    // client to target
  std::atomic<std::int64_t> down{0};  // target to client
};

// One tunnel's meter. The relay holds it (shared) until the tunnel has ended; the port's counts are
// kept alive through it, so a port unbound while its tunnels run loses nothing.
struct TunnelMeter {
  ByteCounts tunnel;
  std::shared_ptr<ByteCounts> port;  // the port's line's counts, or null
  ByteCounts* process = nullptr;     // the process's counts, which outlive every tunnel, or null

  // Bytes written to the target (up) or to the client (down). Thread: the relay's.
  void addUp(std::int64_t n) noexcept { add(&ByteCounts::up, n); }
  void addDown(std::int64_t n) noexcept { add(&ByteCounts::down, n); }

 private:
  void add(std::atomic<std::int64_t> ByteCounts::*which, std::int64_t n) noexcept {
    // The tunnel's own count has one writer, so it needs no read-modify-write.
    auto& own = tunnel.*which;
    own.store(own.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    if (port) {
      ((*port).*which).fetch_add(n, std::memory_order_relaxed);
    }
    if (process != nullptr) {
      (process->*which).fetch_add(n, std::memory_order_relaxed);
    }
  }
};

}  // namespace tamsio::relay
