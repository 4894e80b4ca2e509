#include "relay/relay.hpp"

#include "unit/relay/loopback.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tamsio::relay {
namespace {

using namespace tamsio::testing;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

// The relay's two connections and the peers at their far ends.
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

struct Outcome {
  int calls = 0;
  error_code err;
  std::int64_t rFlow = -1;
  std::int64_t wFlow = -1;

  RelayCallback callback() {
    return [this](const error_code& e, std::int64_t r, std::int64_t w) {
      ++calls;
      err = e;
      rFlow = r;
      wFlow = w;
    };
  }
};

asio::awaitable<void> sendPattern(tcp::socket& s, std::uint32_t seed, std::size_t total, std::size_t from = 0) {
  const std::size_t chunk = 100 * 1024;
  for (std::size_t at = 0; at < total; at += chunk) {
    auto bytes = pattern(seed, from + at, std::min(chunk, total - at));
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes), tupled);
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
    auto [ec, n] = co_await s.async_read_some(asio::buffer(space), tupled);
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

asio::awaitable<std::string> receiveText(tcp::socket& s) {
  std::string text;
  char space[256];
  for (int i = 0; i < 1000; ++i) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(space), tupled);
    text.append(space, n);
    if (ec) {
      break;
    }
  }
  co_return text;
}

class RelayPaths : public ::testing::TestWithParam<CopyPath> {
 protected:
  void SetUp() override {
    saved_ = defaultCopyPath();
    setDefaultCopyPath(GetParam());
  }
  void TearDown() override { setDefaultCopyPath(saved_); }

 private:
  CopyPath saved_ = CopyPath::Buffer;
};

TEST_P(RelayPaths, MovesLargeStreamsBothWaysAtOnceByteExact) {
  runBounded([]() -> asio::awaitable<void> {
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

    Outcome out;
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
    co_await (IoBindV2(t.client, t.upstream, out.callback()) &&
              peer(t.upstreamPeer, 20, 0, total, 10, toUpstream) &&
              peer(t.clientPeer, 10, burst, total - burst, 20, toClient));

    EXPECT_EQ(toUpstream, total);
    EXPECT_EQ(toClient, total);
    EXPECT_EQ(out.calls, 1);
    EXPECT_EQ(out.err, asio::error::eof);
    EXPECT_EQ(out.rFlow, static_cast<std::int64_t>(total));
    EXPECT_EQ(out.wFlow, static_cast<std::int64_t>(total));
    EXPECT_FALSE(t.client.socket().is_open());
    EXPECT_FALSE(t.upstream.is_open());
    EXPECT_FALSE(t.client.holdsBuffer());
  });
}

TEST_P(RelayPaths, ClientThatOnlyStopsSendingStillGetsTheWholeAnswer) {
  runBounded([]() -> asio::awaitable<void> {
    Tunnel t = co_await makeTunnel();
    const std::size_t answer = 1u << 20;
    Outcome out;
    std::string request;
    std::size_t received = 0;
    co_await (IoBindV2(t.client, t.upstream, out.callback()) &&
              [&]() -> asio::awaitable<void> {
                co_await asio::async_write(t.clientPeer, asio::buffer(std::string("ping")), asio::use_awaitable);
                t.clientPeer.shutdown(tcp::socket::shutdown_send);
                received = co_await receivePattern(t.clientPeer, 30);
                t.clientPeer.close();
              }() &&
              [&]() -> asio::awaitable<void> {
                // The upstream answers only once the request has ended, as a request/response
                // server reading to the end of its input does.
                request = co_await receiveText(t.upstreamPeer);
                co_await sendPattern(t.upstreamPeer, 30, answer);
                t.upstreamPeer.close();
              }());

    EXPECT_EQ(request, "ping");
    EXPECT_EQ(received, answer);
    EXPECT_EQ(out.calls, 1);
    EXPECT_EQ(out.err, asio::error::eof);
    EXPECT_EQ(out.rFlow, static_cast<std::int64_t>(answer));
    EXPECT_EQ(out.wFlow, 4);
    EXPECT_FALSE(t.client.socket().is_open());
    EXPECT_FALSE(t.upstream.is_open());
  });
}

// A client that vanishes mid-transfer must end the relay with an error value, never with a signal
// that takes the process down.
TEST_P(RelayPaths, ClientVanishingMidTransferEndsTheRelay) {
  runBounded([]() -> asio::awaitable<void> {
    for (int round = 0; round < 20; ++round) {
      Tunnel t = co_await makeTunnel();
      Outcome out;
      bool upstreamStopped = false;
      co_await (IoBindV2(t.client, t.upstream, out.callback()) &&
                [&]() -> asio::awaitable<void> {
                  auto chunk = pattern(40, 0, 64 * 1024);
                  for (int i = 0; i < 512; ++i) {
                    auto [ec, n] = co_await asio::async_write(t.upstreamPeer, asio::buffer(chunk), tupled);
                    if (ec) {
                      upstreamStopped = true;
                      break;
                    }
                  }
                }() &&
                [&]() -> asio::awaitable<void> {
                  std::vector<std::uint8_t> space(64 * 1024);
                  co_await asio::async_read(t.clientPeer, asio::buffer(space), tupled);
                  t.clientPeer.set_option(tcp::socket::linger(true, 0));
                  t.clientPeer.close();
                }());

      EXPECT_TRUE(upstreamStopped);
      EXPECT_EQ(out.calls, 1);
      EXPECT_TRUE(out.err == asio::error::connection_reset || out.err == asio::error::broken_pipe) << out.err.message();
      EXPECT_FALSE(t.client.socket().is_open());
      EXPECT_FALSE(t.upstream.is_open());
    }
  });
}

// Writing to a connection whose peer is gone fails with broken_pipe; the kernel would also raise
// SIGPIPE for a splice, which must not end the process.
TEST_P(RelayPaths, WritingToAGoneConnectionIsAnErrorNotASignal) {
  runBounded([]() -> asio::awaitable<void> {
    auto [gone, gonePeer] = co_await connectedPair();
    auto [src, srcPeer] = co_await connectedPair();
    gonePeer.close();
    // The first write draws a reset; reading takes the reset's error, so the next write sees EPIPE.
    co_await asio::async_write(gone, asio::buffer(std::string("x")), tupled);
    co_await sleepFor(std::chrono::milliseconds(20));
    std::uint8_t space[8];
    co_await gone.async_read_some(asio::buffer(space), tupled);

    co_await asio::async_write(srcPeer, asio::buffer(std::string("hello")), asio::use_awaitable);
    srcPeer.shutdown(tcp::socket::shutdown_send);
    auto [ec, count] = co_await ioCopyV2(gone, src);
    EXPECT_EQ(ec, asio::error::broken_pipe) << ec.message();
    EXPECT_EQ(count, 5);
  });
}

// The relay that owns its connections, as the proxy starts it: bytes already waiting on both sides
// when it starts (the client's in the peek buffer, the upstream's in the kernel as many small
// segments, announced to the reactor before anyone waited) go through first and whole.
TEST_P(RelayPaths, OwningRelayDeliversBytesThatWaitedBeforeItStarted) {
  runBounded([]() -> asio::awaitable<void> {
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

    Outcome out;
    StartIoBindV2(std::move(t.client), std::move(t.upstream), out.callback());
    // Nothing new arrives until the waiting bytes are through, so no fresh readiness event can
    // wake a relay that missed them.
    std::vector<std::uint8_t> waited(segments * segment);
    asio::steady_timer deadline(co_await asio::this_coro::executor, std::chrono::seconds(5));
    auto got = co_await (asio::async_read(t.clientPeer, asio::buffer(waited), tupled) || deadline.async_wait(tupled));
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

    EXPECT_EQ(toUpstream, clientTotal);
    EXPECT_EQ(toClient, upstreamTotal);
    // The callback runs once both directions are over, after the relay has closed both sockets.
    for (int i = 0; i < 5000 && out.calls == 0; ++i) {
      co_await sleepFor(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(out.calls, 1);
    EXPECT_EQ(out.err, asio::error::eof);
    EXPECT_EQ(out.rFlow, static_cast<std::int64_t>(upstreamTotal));
    EXPECT_EQ(out.wFlow, static_cast<std::int64_t>(clientTotal));
  });
}

INSTANTIATE_TEST_SUITE_P(CopyPaths, RelayPaths, ::testing::Values(CopyPath::Buffer, CopyPath::Splice),
                         [](const auto& info) { return info.param == CopyPath::Buffer ? "Buffer" : "Splice"; });

TEST(Relay, EitherSideClosingFirstEndsTheRelayCleanly) {
  struct Case {
    const char* name;
    bool clientFirst;
  };
  const Case cases[] = {{"client closes first", true}, {"upstream closes first", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runBounded([&]() -> asio::awaitable<void> {
      Tunnel t = co_await makeTunnel();
      tcp::socket& first = c.clientFirst ? t.clientPeer : t.upstreamPeer;
      tcp::socket& second = c.clientFirst ? t.upstreamPeer : t.clientPeer;
      Outcome out;
      std::string heard;
      co_await (IoBindV2(t.client, t.upstream, out.callback()) &&
                [&]() -> asio::awaitable<void> {
                  co_await asio::async_write(first, asio::buffer(std::string("hello")), asio::use_awaitable);
                  first.close();
                }() &&
                [&]() -> asio::awaitable<void> {
                  heard = co_await receiveText(second);
                  second.close();
                }());

      EXPECT_EQ(heard, "hello");
      EXPECT_EQ(out.calls, 1);
      EXPECT_EQ(out.err, asio::error::eof);
      EXPECT_EQ(out.rFlow, c.clientFirst ? 0 : 5);
      EXPECT_EQ(out.wFlow, c.clientFirst ? 5 : 0);
      EXPECT_FALSE(t.client.socket().is_open());
      EXPECT_FALSE(t.upstream.is_open());
    });
  }
}

// An upstream that resets ends both directions at once, although the client never closes.
TEST(Relay, ResetClosesBothConnectionsAtOnce) {
  runBounded([]() -> asio::awaitable<void> {
    Tunnel t = co_await makeTunnel();
    Outcome out;
    std::string heard;
    co_await (IoBindV2(t.client, t.upstream, out.callback()) &&
              [&]() -> asio::awaitable<void> {
                co_await asio::async_write(t.upstreamPeer, asio::buffer(std::string("partial")), asio::use_awaitable);
                co_await sleepFor(std::chrono::milliseconds(20));
                t.upstreamPeer.set_option(tcp::socket::linger(true, 0));
                t.upstreamPeer.close();
              }() &&
              [&]() -> asio::awaitable<void> { heard = co_await receiveText(t.clientPeer); }());

    EXPECT_EQ(heard, "partial");
    EXPECT_EQ(out.calls, 1);
    EXPECT_EQ(out.err, asio::error::connection_reset) << out.err.message();
    EXPECT_EQ(out.rFlow, 7);
    EXPECT_EQ(out.wFlow, 0);
    EXPECT_FALSE(t.client.socket().is_open());
    EXPECT_FALSE(t.upstream.is_open());
  });
}

// Without close, a failure stops the other direction but leaves both connections usable.
TEST(Relay, WithoutCloseStopsButLeavesConnectionsOpen) {
  runBounded([]() -> asio::awaitable<void> {
    Tunnel t = co_await makeTunnel();
    Outcome out;
    co_await (ioBindV2(t.client, t.upstream, out.callback(), false) && [&]() -> asio::awaitable<void> {
      t.upstreamPeer.set_option(tcp::socket::linger(true, 0));
      t.upstreamPeer.close();
      co_return;
    }());

    EXPECT_EQ(out.calls, 1);
    EXPECT_EQ(out.err, asio::error::connection_reset) << out.err.message();
    EXPECT_TRUE(t.client.socket().is_open());
    EXPECT_TRUE(t.upstream.is_open());
    co_await asio::async_write(t.client, asio::buffer(std::string("still here")), asio::use_awaitable);
    t.client.socket().shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(co_await receiveText(t.clientPeer), "still here");
  });
}

// Nobody holds the owning relay's connections, so it alone must close them: an upstream reset ends
// the client's connection too, while the client keeps its own sending side open.
// Reads to the end; gives the bytes and the error that ended the stream.
asio::awaitable<std::pair<std::string, error_code>> receiveUntilEnd(tcp::socket& s) {
  std::string text;
  char space[256];
  for (int i = 0; i < 1000; ++i) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(space), tupled);
    text.append(space, n);
    if (ec) {
      co_return std::pair{text, ec};
    }
  }
  co_return std::pair{text, error_code{}};
}

// A reset on either side reaches the other as a reset after the bytes so far: a cut transfer must
// not look like a complete one.
TEST(Relay, OwningRelayPassesAResetOnToTheOtherSide) {
  for (const bool upstreamResets : {true, false}) {
    for (const CopyPath path : {CopyPath::Buffer, CopyPath::Splice}) {
      SCOPED_TRACE(::testing::Message() << (upstreamResets ? "upstream" : "client") << " resets, path "
                                        << static_cast<int>(path));
      setDefaultCopyPath(path);
      runBounded([upstreamResets]() -> asio::awaitable<void> {
        Tunnel t = co_await makeTunnel();
        Outcome out;
        StartIoBindV2(std::move(t.client), std::move(t.upstream), out.callback());
        tcp::socket& resetting = upstreamResets ? t.upstreamPeer : t.clientPeer;
        tcp::socket& other = upstreamResets ? t.clientPeer : t.upstreamPeer;
        co_await asio::async_write(resetting, asio::buffer(std::string("partial")), asio::use_awaitable);
        co_await sleepFor(std::chrono::milliseconds(20));
        resetting.set_option(tcp::socket::linger(true, 0));
        resetting.close();

        auto [text, ec] = co_await receiveUntilEnd(other);
        EXPECT_EQ(text, "partial");
        EXPECT_EQ(ec, asio::error::connection_reset) << ec.message();
        EXPECT_EQ(out.calls, 1);
        EXPECT_EQ(out.err, asio::error::connection_reset) << out.err.message();
        EXPECT_EQ(upstreamResets ? out.rFlow : out.wFlow, 7);
      });
    }
  }
  setDefaultCopyPath(CopyPath::Splice);
}

TEST(Relay, CallbackIsOptionalAndItsFailureIsDropped) {
  runBounded([]() -> asio::awaitable<void> {
    for (bool withCallback : {false, true}) {
      Tunnel t = co_await makeTunnel();
      RelayCallback fn;
      if (withCallback) {
        fn = [](const error_code&, std::int64_t, std::int64_t) { throw std::runtime_error("callback failed"); };
      }
      t.clientPeer.close();
      t.upstreamPeer.close();
      co_await IoBindV2(t.client, t.upstream, fn);
      EXPECT_FALSE(t.client.socket().is_open());
      EXPECT_FALSE(t.upstream.is_open());
    }
  });
}

TEST(Relay, CloseConnLeavesClosedConnectionsAlone) {
  runBounded([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket never(ex);
    CloseConn(never);
    EXPECT_FALSE(never.is_open());
    auto [a, b] = co_await connectedPair();
    BufferedConn conn(std::move(a));
    CloseConn(conn);
    CloseConn(conn);
    EXPECT_FALSE(conn.socket().is_open());
    EXPECT_EQ(co_await receiveText(b), "");
  });
}

}  // namespace
}  // namespace tamsio::relay
