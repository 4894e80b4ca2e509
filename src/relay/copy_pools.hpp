// What a relay's copy borrows while bytes are in flight, from small per-thread pools: copy buffers
// for the buffer path and non-blocking pipes for splice. A copy takes one at the start of a burst
// and gives it back when the burst is through, so an idle tunnel holds neither.
//
// Thread: each thread has pools of its own, and a buffer or pipe goes back to the thread it came
// from (a relay's copies run on their connections' thread). No locks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tamsio::relay {

// Large enough that a bulk transfer costs few system calls per byte.
inline constexpr std::size_t CopyBufferSize = 64 * 1024;
// A pipe's default capacity; a splice moves at most this much per call.
inline constexpr std::size_t PipeCapacity = 64 * 1024;
// Pipes cost two descriptors each; beyond this many in use on one thread, copies use buffers and
// leave the descriptors to new connections.
inline constexpr std::size_t MaxPipesInUsePerThread = 64;

struct PipeEnds {
  int readEnd = -1;
  int writeEnd = -1;
};

// A buffer of CopyBufferSize bytes. Throws std::bad_alloc.
std::uint8_t* takeCopyBuffer();
void giveCopyBuffer(std::uint8_t* data) noexcept;

// A pipe for one burst, or none (both ends -1) when the thread has none to give: too many in use,
// or no descriptor left.
PipeEnds takePipe() noexcept;
// empty: the pipe holds no bytes. Only an empty pipe is kept for reuse, so a pipe from the pool
// never carries another connection's bytes; any other is closed.
void givePipe(PipeEnds ends, bool empty) noexcept;

// Frees the calling thread's spare buffers and closes its spare pipes.
void releaseSpares() noexcept;

}  // namespace tamsio::relay
