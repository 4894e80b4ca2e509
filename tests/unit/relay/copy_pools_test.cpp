#include "relay/copy_pools.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <thread>
#include <vector>

namespace tamsio::relay {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The pools are per thread: a fresh thread starts with empty ones, whatever earlier tests left.
void onFreshThread(const std::function<void()>& body) { std::thread(body).join(); }

// A pipe that came back holding bytes would hand them to the next connection that took it.
TEST(CopyPools, OnlyAnEmptyPipeIsReused) {
  onFreshThread([] {
    const PipeEnds first = takePipe();
    ASSERT_GE(first.readEnd, 0);
    givePipe(first, true);
    const PipeEnds again = takePipe();
    EXPECT_EQ(again.readEnd, first.readEnd);
    EXPECT_EQ(again.writeEnd, first.writeEnd);

    ASSERT_EQ(::write(again.writeEnd, "x", 1), 1);
    givePipe(again, false);
    EXPECT_FALSE(isOpen(again.readEnd));
    EXPECT_FALSE(isOpen(again.writeEnd));
    const PipeEnds fresh = takePipe();
    ASSERT_GE(fresh.readEnd, 0);
    char byte = 0;
    EXPECT_EQ(::read(fresh.readEnd, &byte, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    givePipe(fresh, true);
  });
}

// Past the cap a thread gives no pipe (its copies then go through buffers); one given back makes
// room again.
TEST(CopyPools, PipesInUseAreCappedPerThread) {
  onFreshThread([] {
    std::vector<PipeEnds> held;
    for (PipeEnds pipe = takePipe(); pipe.readEnd >= 0; pipe = takePipe()) {
      held.push_back(pipe);
    }
    EXPECT_EQ(held.size(), MaxPipesInUsePerThread);
    givePipe(held.back(), true);
    held.pop_back();
    held.push_back(takePipe());
    EXPECT_GE(held.back().readEnd, 0);
    EXPECT_LT(takePipe().readEnd, 0);
    for (const PipeEnds& pipe : held) {
      givePipe(pipe, true);
    }
  });
}

}  // namespace
}  // namespace tamsio::relay
