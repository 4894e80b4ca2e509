#include "relay/nonblocking_io.hpp"

#include "unit/common/run.hpp"
#include "unit/relay/loopback.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>

namespace tamsio::relay {
namespace {

using namespace tamsio::testing;
using boost::system::error_code;

// Writing to a socket whose peer is gone is broken_pipe, never a signal. The kernel raises SIGPIPE
// for a splice; it must neither end the process nor stay pending, to strike when unblocked.
TEST(NonblockingIo, WritingToAGonePeerIsBrokenPipeNotASignal) {
  struct Case {
    const char* name;
    bool splice;
  };
  const Case cases[] = {{"send", false}, {"splice", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runCoroutine([&]() -> asio::awaitable<void> {
      auto [gone, gonePeer] = co_await connectedPair();
      gonePeer.close();
      // The first write draws a reset; reading takes the reset's error, so the next write sees EPIPE.
      co_await asio::async_write(gone, asio::buffer(std::string("x")), useTuple);
      co_await sleepFor(std::chrono::milliseconds(20));
      std::uint8_t space[8];
      co_await gone.async_read_some(asio::buffer(space), useTuple);

      const std::uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
      std::size_t n = 0;
      error_code ec;
      if (c.splice) {
        int pipe[2];
        EXPECT_EQ(::pipe2(pipe, O_NONBLOCK | O_CLOEXEC), 0);
        EXPECT_EQ(::write(pipe[1], hello, sizeof hello), static_cast<ssize_t>(sizeof hello));
        ec = spliceOut(pipe[0], gone, sizeof hello, n);
        ::close(pipe[0]);
        ::close(pipe[1]);
      } else {
        ec = sendNow(gone, hello, sizeof hello, n);
      }
      EXPECT_EQ(ec, asio::error::broken_pipe) << ec.message();
      sigset_t pending;
      sigpending(&pending);
      EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    });
  }
}

}  // namespace
}  // namespace tamsio::relay
