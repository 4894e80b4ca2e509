#include "relay/copy_pools.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>

namespace tamsio::relay {

namespace {

constexpr std::size_t SpareBuffersPerThread = 4;
constexpr std::size_t SparePipesPerThread = 8;

// Trivially destructible on purpose: a buffer given back during a thread's exit must not touch a
// destroyed object. Spares left at a thread's exit are simply not freed (a few per I/O thread).
thread_local std::array<std::uint8_t*, SpareBuffersPerThread> spareBuffers{};
thread_local std::size_t spareBufferCount = 0;

thread_local std::array<PipeEnds, SparePipesPerThread> sparePipes{};
thread_local std::size_t sparePipeCount = 0;
thread_local std::size_t pipesInUse = 0;

}  // namespace

std::uint8_t* takeCopyBuffer() {
  return spareBufferCount > 0 ? spareBuffers[--spareBufferCount] : new std::uint8_t[CopyBufferSize];
}

void giveCopyBuffer(std::uint8_t* data) noexcept {
  if (spareBufferCount < SpareBuffersPerThread) {
    spareBuffers[spareBufferCount++] = data;
  } else {
    delete[] data;
  }
}

PipeEnds takePipe() noexcept {
  PipeEnds ends;
  if (sparePipeCount > 0) {
    ends = sparePipes[--sparePipeCount];
  } else if (pipesInUse < MaxPipesInUsePerThread) {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
      return ends;
    }
    ends = {fds[0], fds[1]};
  } else {
    return ends;
  }
  ++pipesInUse;
  return ends;
}

void givePipe(PipeEnds ends, bool empty) noexcept {
  --pipesInUse;
  if (empty && sparePipeCount < SparePipesPerThread) {
    sparePipes[sparePipeCount++] = ends;
  } else {
    ::close(ends.readEnd);
    ::close(ends.writeEnd);
  }
}

void releaseSpares() noexcept {
  while (spareBufferCount > 0) {
    delete[] spareBuffers[--spareBufferCount];
  }
  while (sparePipeCount > 0) {
    const PipeEnds ends = sparePipes[--sparePipeCount];
    ::close(ends.readEnd);
    ::close(ends.writeEnd);
  }
}

}  // namespace tamsio::relay
