#include "asio_path/relay.hpp"

#include "asio_path/pump.hpp"
#include "relay/copy_pools.hpp"
#include "unit/common/run.hpp"
#include "unit/relay/loopback.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace tamsio::relay {
namespace {

using namespace tamsio::testing;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

// The relay's two connections (client and upstream, which the relay takes over) and the peers at
// their far ends.
struct Tunnel {
  tcp::socket clientPeer;
  BufferedConn client;
  tcp::socket upstream;
  tcp::socket upstreamPeer;
};

asio::awaitable<Tunnel> makeTunnel() {
  auto [client, clientPeer] = co_await connectedPair();
  auto [upstreamPeer, upstream] = co_await connectedPair();
  co_return Tunnel{std::move(clientPeer), BufferedConn(std::move(client)), std::move(upstream),
                   std::move(upstreamPeer)};
}

// What the relay reported when it ended.
struct Outcome {
  explicit Outcome(const asio::any_io_executor& ex) : called(ex, asio::steady_timer::time_point::max()) {}

  int calls = 0;
  error_code err;
  std::int64_t rFlow = -1;
  std::int64_t wFlow = -1;
  asio::steady_timer called;

  RelayCallback callback() {
    return [this](const error_code& e, std::int64_t r, std::int64_t w) {
      ++calls;
      err = e;
      rFlow = r;
      wFlow = w;
      called.cancel();
    };
  }

  // Waits for the callback, which comes once both directions are over and both connections closed;
  // at most 5 s.
  asio::awaitable<void> ended() {
    if (calls == 0) {
      called.expires_after(std::chrono::seconds(5));
      co_await called.async_wait(useTuple);
    }
    EXPECT_EQ(calls, 1);
  }
};

// Starts the relay as the proxy does: it takes both connections over.
void start(Tunnel& t, Outcome& out, std::shared_ptr<TunnelMeter> meter = {}) {
  StartIoBindV2(std::move(t.client), std::move(t.upstream), out.callback(), std::move(meter));
}

// A tunnel's meter counting into a port's and a process's counts too, as the proxy ports set it up.
struct Meters {
  std::shared_ptr<ByteCounts> port = std::make_shared<ByteCounts>();
  ByteCounts process;
  std::shared_ptr<TunnelMeter> tunnel = std::make_shared<TunnelMeter>();
  Meters() {
    tunnel->port = port;
    tunnel->process = &process;
  }
  // Every count the same: the tunnel's, the port's and the process's.
  void expectCounts(std::int64_t up, std::int64_t down) const {
    for (const ByteCounts* counts : std::initializer_list<const ByteCounts*>{&tunnel->tunnel, port.get(), &process}) {
      EXPECT_EQ(counts->up.load(), up);
      EXPECT_EQ(counts->down.load(), down);
    }
  }
};

asio::awaitable<void> sendPattern(tcp::socket& s, std::uint32_t seed, std::size_t total, std::size_t from = 0) {
  const std::size_t chunk = 100 * 1024;
  for (std::size_t at = 0; at < total; at += chunk) {
    auto bytes = pattern(seed, from + at, std::min(chunk, total - at));
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes), useTuple);
    EXPECT_FALSE(ec) << ec.message();
    if (ec) {
      co_return;
    }
  }
}

// Reads to the end of the stream; gives the byte count, checking every byte against the pattern.
asio::awaitable<std::size_t> receivePattern(tcp::socket& s, std::uint32_t seed, std::size_t from = 0) {
  std::vector<std::uint8_t> space(64 * 1024);
  std::size_t at = from;
  bool intact = true;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(space), useTuple);
    if (n > 0) {
      intact = intact && std::equal(space.begin(), space.begin() + static_cast<std::ptrdiff_t>(n),
                                    pattern(seed, at, n).begin());
      at += n;
    }
    if (ec) {
      EXPECT_EQ(ec, asio::error::eof) << ec.message();
      break;
    }
  }
  EXPECT_TRUE(intact) << "stream with seed " << seed << " arrived altered";
  co_return at - from;
}

// Reads to the end; gives the bytes and the error that ended the stream.
asio::awaitable<std::pair<std::string, error_code>> receiveUntilEnd(tcp::socket& s) {
  std::string text;
  char space[256];
  for (int i = 0; i < 1000; ++i) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(space), useTuple);
    text.append(space, n);
    if (ec) {
      co_return std::pair{text, ec};
    }
  }
  co_return std::pair{text, error_code{}};
}

// Open sockets of this process.
std::size_t openSockets() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    n += std::filesystem::read_symlink(entry.path(), ec).string().starts_with("socket:") ? 1 : 0;
  }
  return n;
}

// The ways a copy can move bytes: splice, and the buffer path, which the program takes when a
// thread has no pipe to give (reached here both by the setting and for real, with every pipe of
// the test's thread held).
struct PathCase {
  const char* name;
  CopyPath path;
  bool pipesHeld;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

const PathCase pathCases[] = {
    {"Buffer", CopyPath::Buffer, false},
    {"Splice", CopyPath::Splice, false},
    {"SpliceWithoutPipes", CopyPath::Splice, true},
};

class RelayPaths : public ::testing::TestWithParam<PathCase> {
 protected:
  // The relays of a test run on the test's own thread, so they draw on the pipes held here.
  void SetUp() override {
    setDefaultCopyPath(GetParam().path);
    if (GetParam().pipesHeld) {
      for (PipeEnds pipe = takePipe(); pipe.readEnd >= 0; pipe = takePipe()) {
        held_.push_back(pipe);
      }
    }
  }
  void TearDown() override {
    for (const PipeEnds& pipe : held_) {
      givePipe(pipe, true);
    }
    setDefaultCopyPath(CopyPath::Splice);
  }

 private:
  std::vector<PipeEnds> held_;
};

TEST_P(RelayPaths, MovesLargeStreamsBothWaysAtOnceByteExact) {
  runCoroutine([]() -> asio::awaitable<void> {
    Tunnel t = co_await makeTunnel();
    const std::size_t total = 32u << 20;
    const std::size_t burst = 1000;

    // The client's first burst sits in the peek buffer when the relay starts; it must go first.
    auto head = pattern(10, 0, burst);
    co_await asio::async_write(t.clientPeer, asio::buffer(head), asio::use_awaitable);
    auto [readEc, first] = co_await t.client.ReadByte();
    EXPECT_FALSE(readEc);
    EXPECT_FALSE(t.client.UnreadByte());
    EXPECT_GT(t.client.Buffered(), 0u);

    Outcome out(co_await asio::this_coro::executor);
    Meters meters;
    start(t, out, meters.tunnel);
    std::size_t toUpstream = 0;
    std::size_t toClient = 0;
    // Each peer sends its stream and ends it while it reads the other one.
    auto peer = [](tcp::socket& s, std::uint32_t sendSeed, std::size_t sendFrom, std::size_t sendSize,
                   std::uint32_t receiveSeed, std::size_t& received) -> asio::awaitable<void> {
      co_await ([&]() -> asio::awaitable<void> {
        co_await sendPattern(s, sendSeed, sendSize, sendFrom);
        s.shutdown(tcp::socket::shutdown_send);
      }() && [&]() -> asio::awaitable<void> { received = co_await receivePattern(s, receiveSeed); }());
    };
    co_await (peer(t.upstreamPeer, 20, 0, total, 10, toUpstream) &&
              peer(t.clientPeer, 10, burst, total - burst, 20, toClient));
    co_await out.ended();

    EXPECT_EQ(toUpstream, total);
    EXPECT_EQ(toClient, total);
    EXPECT_EQ(out.err, asio::error::eof);
    EXPECT_EQ(out.rFlow, static_cast<std::int64_t>(total));
    EXPECT_EQ(out.wFlow, static_cast<std::int64_t>(total));
    // The meter counts what crossed the sockets, the peek buffer's burst included.
    meters.expectCounts(static_cast<std::int64_t>(total), static_cast<std::int64_t>(total));
  });
}

TEST_P(RelayPaths, ClientThatOnlyStopsSendingStillGetsTheWholeAnswer) {
  runCoroutine([]() -> asio::awaitable<void> {
    Tunnel t = co_await makeTunnel();
    const std::size_t answer = 1u << 20;
    Outcome out(co_await asio::this_coro::executor);
    start(t, out);
    std::string request;
    std::size_t received = 0;
    co_await ([&]() -> asio::awaitable<void> {
      co_await asio::async_write(t.clientPeer, asio::buffer(std::string("ping")), asio::use_awaitable);
      t.clientPeer.shutdown(tcp::socket::shutdown_send);
      received = co_await receivePattern(t.clientPeer, 30);
      t.clientPeer.close();
    }() && [&]() -> asio::awaitable<void> {
      // The upstream answers only once the request has ended, as a request/response server reading
      // to the end of its input does.
      request = (co_await receiveUntilEnd(t.upstreamPeer)).first;
      co_await sendPattern(t.upstreamPeer, 30, answer);
      t.upstreamPeer.close();
    }());
    co_await out.ended();

    EXPECT_EQ(request, "ping");
    EXPECT_EQ(received, answer);
    EXPECT_EQ(out.err, asio::error::eof);
    EXPECT_EQ(out.rFlow, static_cast<std::int64_t>(answer));
    EXPECT_EQ(out.wFlow, 4);
  });
}

// A client that vanishes mid-transfer must end the relay with an error value, never with a signal
// that takes the process down.
TEST_P(RelayPaths, ClientVanishingMidTransferEndsTheRelay) {
  runCoroutine([]() -> asio::awaitable<void> {
    for (int round = 0; round < 20; ++round) {
      Tunnel t = co_await makeTunnel();
      Outcome out(co_await asio::this_coro::executor);
      start(t, out);
      bool upstreamStopped = false;
      co_await ([&]() -> asio::awaitable<void> {
        auto chunk = pattern(40, 0, 64 * 1024);
        for (int i = 0; i < 512; ++i) {
          auto [ec, n] = co_await asio::async_write(t.upstreamPeer, asio::buffer(chunk), useTuple);
          if (ec) {
            upstreamStopped = true;
            break;
          }
        }
      }() && [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> space(64 * 1024);
        co_await asio::async_read(t.clientPeer, asio::buffer(space), useTuple);
        t.clientPeer.set_option(tcp::socket::linger(true, 0));
        t.clientPeer.close();
      }());
      co_await out.ended();

      EXPECT_TRUE(upstreamStopped);
      EXPECT_TRUE(out.err == asio::error::connection_reset || out.err == asio::error::broken_pipe) << out.err.message();
    }
  });
}

// A write that fails ends the relay with the write's error, its bytes counted. Here the client is
// gone, so the write fails with broken_pipe; a splice into it also raises SIGPIPE, which must not end
// the process.
TEST_P(RelayPaths, FailedWriteEndsTheRelayWithItsErrorAndItsBytesCounted) {
  runCoroutine([]() -> asio::awaitable<void> {
    Tunnel t = co_await makeTunnel();
    tcp::socket& gone = t.client.socket();
    t.clientPeer.close();
    // The first write draws a reset; reading takes the reset's error, so the next write sees EPIPE.
    co_await asio::async_write(gone, asio::buffer(std::string("x")), useTuple);
    co_await sleepFor(std::chrono::milliseconds(20));
    std::uint8_t space[8];
    co_await gone.async_read_some(asio::buffer(space), useTuple);
    // The answer waits when the relay starts, so the write to the client is the first thing to fail.
    co_await asio::async_write(t.upstreamPeer, asio::buffer(std::string("hello")), asio::use_awaitable);
    EXPECT_TRUE(co_await waitAvailable(t.upstream, 5));

    Outcome out(co_await asio::this_coro::executor);
    Meters meters;
    start(t, out, meters.tunnel);
    co_await out.ended();
    EXPECT_EQ(out.err, asio::error::broken_pipe) << out.err.message();
    EXPECT_EQ(out.rFlow, 5);
    EXPECT_EQ(out.wFlow, 0);
    // Unlike the callback's counts, the meter has only what was written: nothing reached the client.
    meters.expectCounts(0, 0);
  });
}

// Bytes already waiting on both sides when the relay starts (the client's in the peek buffer, the
// upstream's in the kernel as many small segments, announced to the reactor before anyone waited)
// go through first and whole.
TEST_P(RelayPaths, DeliversBytesThatWaitedBeforeItStarted) {
  runCoroutine([]() -> asio::awaitable<void> {
    Tunnel t = co_await makeTunnel();
    const std::size_t head = 700;
    const std::size_t segment = 37;
    const std::size_t segments = 300;
    const std::size_t clientTotal = 256 * 1024;
    const std::size_t upstreamTotal = 1u << 20;

    co_await asio::async_write(t.clientPeer, asio::buffer(pattern(50, 0, head)), asio::use_awaitable);
    co_await t.client.ReadByte();
    EXPECT_FALSE(t.client.UnreadByte());
    t.upstreamPeer.set_option(tcp::no_delay(true));
    for (std::size_t i = 0; i < segments; ++i) {
      co_await asio::async_write(t.upstreamPeer, asio::buffer(pattern(60, i * segment, segment)),
                                 asio::use_awaitable);
    }
    EXPECT_TRUE(co_await waitAvailable(t.upstream, segments * segment));
    // Lets the reactor see (and use up) every readiness event of the waiting bytes first.
    co_await sleepFor(std::chrono::milliseconds(10));

    Outcome out(co_await asio::this_coro::executor);
    start(t, out);
    // Nothing new arrives until the waiting bytes are through, so no fresh readiness event can
    // wake a relay that missed them.
    std::vector<std::uint8_t> waited(segments * segment);
    asio::steady_timer deadline(co_await asio::this_coro::executor, std::chrono::seconds(5));
    auto got = co_await (asio::async_read(t.clientPeer, asio::buffer(waited), useTuple) || deadline.async_wait(useTuple));
    if (got.index() != 0) {
      ADD_FAILURE() << "the bytes that waited did not come through";
      co_return;
    }
    EXPECT_TRUE(waited == pattern(60, 0, waited.size()));
    std::size_t toUpstream = 0;
    std::size_t toClient = waited.size();
    co_await ([&]() -> asio::awaitable<void> {
      co_await sendPattern(t.clientPeer, 50, clientTotal - head, head);
      t.clientPeer.shutdown(tcp::socket::shutdown_send);
      toClient += co_await receivePattern(t.clientPeer, 60, waited.size());
    }() && [&]() -> asio::awaitable<void> {
      co_await sendPattern(t.upstreamPeer, 60, upstreamTotal - segments * segment, segments * segment);
      t.upstreamPeer.shutdown(tcp::socket::shutdown_send);
      toUpstream = co_await receivePattern(t.upstreamPeer, 50);
    }());
    co_await out.ended();

    EXPECT_EQ(toUpstream, clientTotal);
    EXPECT_EQ(toClient, upstreamTotal);
    EXPECT_EQ(out.err, asio::error::eof);
    EXPECT_EQ(out.rFlow, static_cast<std::int64_t>(upstreamTotal));
    EXPECT_EQ(out.wFlow, static_cast<std::int64_t>(clientTotal));
  });
}

// A reset on either side ends both directions at once, although the other peer never closes, and
// reaches that peer as a reset after the bytes so far: a cut transfer must not look complete.
TEST_P(RelayPaths, ResetOnEitherSideReachesTheOtherAsAReset) {
  for (const bool upstreamResets : {true, false}) {
    SCOPED_TRACE(upstreamResets ? "upstream resets" : "client resets");
    runCoroutine([upstreamResets]() -> asio::awaitable<void> {
      Tunnel t = co_await makeTunnel();
      Outcome out(co_await asio::this_coro::executor);
      start(t, out);
      tcp::socket& resetting = upstreamResets ? t.upstreamPeer : t.clientPeer;
      tcp::socket& other = upstreamResets ? t.clientPeer : t.upstreamPeer;
      co_await asio::async_write(resetting, asio::buffer(std::string("partial")), asio::use_awaitable);
      co_await sleepFor(std::chrono::milliseconds(20));
      resetting.set_option(tcp::socket::linger(true, 0));
      resetting.close();

      auto [text, ec] = co_await receiveUntilEnd(other);
      co_await out.ended();
      EXPECT_EQ(text, "partial");
      EXPECT_EQ(ec, asio::error::connection_reset) << ec.message();
      EXPECT_EQ(out.err, asio::error::connection_reset) << out.err.message();
      EXPECT_EQ(out.rFlow, upstreamResets ? 7 : 0);
      EXPECT_EQ(out.wFlow, upstreamResets ? 0 : 7);
    });
  }
}

INSTANTIATE_TEST_SUITE_P(CopyPaths, RelayPaths, ::testing::ValuesIn(pathCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Relay, EitherSideClosingFirstEndsTheRelayCleanly) {
  struct Case {
    const char* name;
    bool clientFirst;
  };
  const Case cases[] = {{"client closes first", true}, {"upstream closes first", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runCoroutine([&]() -> asio::awaitable<void> {
      Tunnel t = co_await makeTunnel();
      tcp::socket& first = c.clientFirst ? t.clientPeer : t.upstreamPeer;
      tcp::socket& second = c.clientFirst ? t.upstreamPeer : t.clientPeer;
      Outcome out(co_await asio::this_coro::executor);
      start(t, out);
      std::string heard;
      co_await ([&]() -> asio::awaitable<void> {
        co_await asio::async_write(first, asio::buffer(std::string("hello")), asio::use_awaitable);
        first.close();
      }() && [&]() -> asio::awaitable<void> {
        heard = (co_await receiveUntilEnd(second)).first;
        second.close();
      }());
      co_await out.ended();

      EXPECT_EQ(heard, "hello");
      EXPECT_EQ(out.err, asio::error::eof);
      EXPECT_EQ(out.rFlow, c.clientFirst ? 0 : 5);
      EXPECT_EQ(out.wFlow, c.clientFirst ? 5 : 0);
    });
  }
}

// The proxy passes no callback. With none, or with one that throws, the relay still ends once both
// directions are over and gives back both connections' descriptors; a throw that escaped would end
// the I/O thread.
TEST(Relay, CallbackIsOptionalAndItsFailureIsDropped) {
  struct Case {
    const char* name;
    bool withCallback;
  };
  const Case cases[] = {{"no callback", false}, {"callback throws", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runCoroutine([&]() -> asio::awaitable<void> {
      Tunnel t = co_await makeTunnel();
      const std::size_t before = openSockets();
      int calls = 0;
      RelayCallback fn;
      if (c.withCallback) {
        fn = [&calls](const error_code&, std::int64_t, std::int64_t) {
          ++calls;
          throw std::runtime_error("callback failed");
        };
      }
      StartIoBindV2(std::move(t.client), std::move(t.upstream), fn);
      t.clientPeer.shutdown(tcp::socket::shutdown_send);
      t.upstreamPeer.shutdown(tcp::socket::shutdown_send);
      bool closed = false;
      for (int i = 0; i < 5000 && !closed; ++i) {
        co_await sleepFor(std::chrono::milliseconds(1));
        closed = openSockets() == before - 2;
      }
      EXPECT_TRUE(closed) << "the relay's connections are still open";
      EXPECT_EQ(calls, c.withCallback ? 1 : 0);
    });
  }
}

// A stop's cut: every relay running on the thread, and every relay that begins there afterwards,
// ends as a reset would, so that the peers see the tunnel cut, and its callback still comes.
TEST(Relay, CutTunnelsResetsTheThreadsRelaysAndThoseThatBeginLater) {
  // The cut holds for the rest of its thread's life, so it runs on a thread of its own.
  std::thread cutThread([] {
    runCoroutine([]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      Tunnel running = co_await makeTunnel();
      Tunnel later = co_await makeTunnel();
      Outcome runningOut(ex);
      Outcome laterOut(ex);
      start(running, runningOut);
      co_await asio::async_write(running.clientPeer, asio::buffer(std::string("before")), asio::use_awaitable);
      EXPECT_TRUE(co_await waitAvailable(running.upstreamPeer, 6));

      CutTunnels();
      start(later, laterOut);
      for (Tunnel* t : {&running, &later}) {
        for (tcp::socket* peer : {&t->clientPeer, &t->upstreamPeer}) {
          auto [text, ec] = co_await receiveUntilEnd(*peer);
          EXPECT_EQ(ec, asio::error::connection_reset) << ec.message();
        }
      }
      co_await runningOut.ended();
      co_await laterOut.ended();
      EXPECT_EQ(runningOut.wFlow, 6);
    });
  });
  cutThread.join();
}

// Spares that a thread's pools keep are freed on request, so that a stop leaves nothing behind.
TEST(Relay, ReleaseThreadSparesEmptiesThePools) {
  const auto openDescriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
  };
  std::thread worker([&] {
    const auto before = openDescriptors();
    givePipe(takePipe(), true);
    giveCopyBuffer(takeCopyBuffer());
    EXPECT_EQ(openDescriptors(), before + 2);  // the spare pipe's two ends
    ReleaseThreadSpares();
    EXPECT_EQ(openDescriptors(), before);
  });
  worker.join();
}

TEST(Relay, CloseConnLeavesClosedConnectionsAlone) {
  runCoroutine([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket never(ex);
    CloseConn(never);
    EXPECT_FALSE(never.is_open());
    auto [a, b] = co_await connectedPair();
    BufferedConn conn(std::move(a));
    CloseConn(conn);
    CloseConn(conn);
    EXPECT_FALSE(conn.socket().is_open());
    EXPECT_EQ((co_await receiveUntilEnd(b)).first, "");
  });
}

}  // namespace
}  // namespace tamsio::relay
