/*
 * Pins how a buffered reader over a TCP socket hands out bytes and when it owns its buffer.
 * ReadByte and Peek pull waiting bytes into the buffer, Read serves what is buffered before it
 * turns to the socket again, and UnreadByte steps back over the last byte read. The buffer is
 * given back once it is drained, so idle connections hold none. The tests write from a loopback
 * peer and wait or sleep between steps, so that the split of the stream, on which many results
 * depend, stays under control.
 */
#include "asio_path/buffered_conn.hpp"

#include "unit/common/run.hpp"
#include "unit/relay/loopback.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <vector>

namespace tamsio::relay {
namespace {

using namespace tamsio::testing;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

// Copies a view into a vector, because std::span has no operator== for the checks to use.
std::vector<std::uint8_t> bytesOf(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

// Follows a first burst through detection and relaying: one byte is read and put back, the burst
// is peeked, and then it is read out in the caller's sizes.
TEST(BufferedConn, FirstBurstIsPeekedThenReadWholeWithoutJoiningNewBytes) {
  runCoroutine([]() -> asio::awaitable<void> {
    auto [server, peer] = co_await connectedPair();
    BufferedConn conn(std::move(server));
    auto burst = pattern(1, 0, 3000);
    co_await asio::async_write(peer, asio::buffer(burst), asio::use_awaitable);
    // The whole burst must be waiting before the first read, so that a single fill can take all
    // 3000 bytes.
    EXPECT_TRUE(co_await waitAvailable(conn.socket(), burst.size()));

    auto [ec, first] = co_await conn.ReadByte();
    EXPECT_FALSE(ec);
    EXPECT_EQ(first, burst[0]);
    // UnreadByte returns true when it fails, like an error code, so false here means that the byte
    // went back and the count is 3000 again.
    EXPECT_FALSE(conn.UnreadByte());
    EXPECT_EQ(conn.Buffered(), 3000u);
    EXPECT_EQ(bytesOf(conn.PeekBuffered(2048)), pattern(1, 0, 2048));
    // Peek gives the view first and the error second, the reverse of ReadByte and Read.
    auto [peeked, peekEc] = co_await conn.Peek(3000);
    EXPECT_FALSE(peekEc);
    EXPECT_EQ(bytesOf(peeked), burst);

    // More bytes wait in the socket; reads of the buffered burst must not join them.
    auto more = pattern(1, 3000, 100);
    co_await asio::async_write(peer, asio::buffer(more), asio::use_awaitable);
    EXPECT_TRUE(co_await waitAvailable(conn.socket(), more.size()));

    std::vector<std::uint8_t> space(2048);
    auto [ec1, n1] = co_await conn.Read(asio::buffer(space));
    EXPECT_FALSE(ec1);
    EXPECT_EQ(n1, 2048u);
    EXPECT_EQ(space, pattern(1, 0, 2048));
    // 3000 - 2048 = 952 bytes are left. The space has room for the 100 new ones too, but they must
    // stay in the socket, as the check of available() below shows.
    auto [ec2, n2] = co_await conn.Read(asio::buffer(space));
    EXPECT_FALSE(ec2);
    EXPECT_EQ(n2, 952u);
    EXPECT_EQ(std::vector<std::uint8_t>(space.begin(), space.begin() + 952), pattern(1, 2048, 952));
    EXPECT_EQ(conn.socket().available(), more.size());

    // The buffer is empty now, so this read turns to the socket and gets the 100 bytes.
    auto [ec3, n3] = co_await conn.Read(asio::buffer(space));
    EXPECT_FALSE(ec3);
    EXPECT_EQ(n3, 100u);
    EXPECT_EQ(std::vector<std::uint8_t>(space.begin(), space.begin() + 100), more);
  });
}

TEST(BufferedConn, AsioReadAlgorithmsSeeEveryByteOnce) {
  runCoroutine([]() -> asio::awaitable<void> {
    auto [server, peer] = co_await connectedPair();
    BufferedConn conn(std::move(server));
    const std::size_t total = 300000;
    auto sent = pattern(2, 0, total);
    std::vector<std::uint8_t> got(total);
    std::size_t at = 0;
    co_await ([&]() -> asio::awaitable<void> {
      // The first 10 bytes travel alone, so the byte read and the peek below can work on a short
      // first arrival before the bulk comes.
      co_await asio::async_write(peer, asio::buffer(sent.data(), 10), asio::use_awaitable);
      co_await sleepFor(std::chrono::milliseconds(5));
      co_await asio::async_write(peer, asio::buffer(sent.data() + 10, sent.size() - 10), asio::use_awaitable);
    }() && [&]() -> asio::awaitable<void> {
      auto [byteEc, b] = co_await conn.ReadByte();
      EXPECT_FALSE(byteEc);
      // The byte goes back before the main loop, which therefore starts at offset 0 and must see
      // it again.
      EXPECT_FALSE(conn.UnreadByte());
      auto [head, headEc] = co_await conn.Peek(6);
      EXPECT_FALSE(headEc);
      EXPECT_EQ(bytesOf(head), pattern(2, 0, 6));

      // Mixed read sizes: small ones go through the buffer, big ones straight into the space.
      const std::size_t sizes[] = {3, 5000, 1, 4096, 700, 65536};
      // One round of sizes takes 75336 bytes, so 300000 are done in 24 reads, the last one clipped
      // from 65536 to 64192. The bound on i stops the loop if reads make no progress.
      for (std::size_t i = 0; at < total && i < 10000; ++i) {
        // The peer stays open, so asking for more than is left would wait without end.
        std::size_t want = std::min(sizes[i % std::size(sizes)], total - at);
        auto [ec, n] = co_await asio::async_read(conn, asio::buffer(got.data() + at, want), core::useTuple);
        EXPECT_FALSE(ec);
        EXPECT_EQ(n, want);
        if (ec) {
          break;
        }
        at += n;
      }
    }());
    EXPECT_EQ(at, total);
    EXPECT_TRUE(got == sent);
  });
}

// One byte can be put back, and only if the last operation was a read that delivered it.
TEST(BufferedConn, UnreadByteGivesTheLastByteBack) {
  runCoroutine([]() -> asio::awaitable<void> {
    auto [server, peer] = co_await connectedPair();
    BufferedConn conn(std::move(server));
    const std::uint8_t data[] = {'a', 'b', 'c'};
    co_await asio::async_write(peer, asio::buffer(data), asio::use_awaitable);
    EXPECT_TRUE(co_await waitAvailable(conn.socket(), 3));

    EXPECT_TRUE(conn.UnreadByte()) << "nothing was read yet";
    auto [ec, a] = co_await conn.ReadByte();
    EXPECT_EQ(a, 'a');
    EXPECT_EQ(conn.Buffered(), 2u);
    EXPECT_FALSE(conn.UnreadByte());
    EXPECT_EQ(conn.Buffered(), 3u);
    EXPECT_TRUE(conn.UnreadByte()) << "a second unread has nothing to give back";

    // After a read that drains the buffer (and gives it back) the last byte can still return.
    std::uint8_t space[8];
    // The space is larger than the 3 buffered bytes, so this read empties the buffer and the
    // connection lets go of it.
    auto [readEc, n] = co_await conn.Read(asio::buffer(space));
    EXPECT_EQ(n, 3u);
    EXPECT_FALSE(conn.holdsBuffer());
    // The connection remembers the last byte apart from the buffer, so 'c' can come back as the
    // one buffered byte.
    EXPECT_FALSE(conn.UnreadByte());
    EXPECT_EQ(conn.Buffered(), 1u);
    auto [again, c] = co_await conn.ReadByte();
    EXPECT_FALSE(again);
    EXPECT_EQ(c, 'c');

    // A peek is not a read: nothing to put back after it.
    co_await asio::async_write(peer, asio::buffer(data), asio::use_awaitable);
    auto [peeked, peekEc] = co_await conn.Peek(1);
    EXPECT_FALSE(peekEc);
    EXPECT_EQ(peeked.size(), 1u);
    // 'c' was read just before, but the peek in between ends the chance to return it.
    EXPECT_TRUE(conn.UnreadByte());
  });
}

// A peer that closes without sending gives a plain end of stream, and no buffer stays behind.
TEST(BufferedConn, ClientClosingWithoutSendingEndsReads) {
  runCoroutine([]() -> asio::awaitable<void> {
    auto [server, peer] = co_await connectedPair();
    BufferedConn conn(std::move(server));
    peer.close();

    auto [ec, b] = co_await conn.ReadByte();
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(conn.Buffered(), 0u);
    // Asking for zero bytes succeeds with an empty view even though the stream has ended.
    auto [peeked, peekEc] = co_await conn.Peek(0);
    EXPECT_TRUE(peeked.empty());
    EXPECT_FALSE(peekEc);
    EXPECT_FALSE(conn.holdsBuffer());
  });
}

// The peer sends 4, 3 and 3 bytes with pauses between them, so a peek for 7 has to span two
// arrivals and one for 20 has to meet the end.
TEST(BufferedConn, PeekGathersUntilCountEndOrFullBuffer) {
  runCoroutine([]() -> asio::awaitable<void> {
    auto [server, peer] = co_await connectedPair();
    BufferedConn conn(std::move(server));
    auto sent = pattern(3, 0, 10);
    co_await ([&]() -> asio::awaitable<void> {
      co_await asio::async_write(peer, asio::buffer(sent.data(), 4), asio::use_awaitable);
      co_await sleepFor(std::chrono::milliseconds(20));
      co_await asio::async_write(peer, asio::buffer(sent.data() + 4, 3), asio::use_awaitable);
      co_await sleepFor(std::chrono::milliseconds(20));
      co_await asio::async_write(peer, asio::buffer(sent.data() + 7, 3), asio::use_awaitable);
      peer.shutdown(tcp::socket::shutdown_send);
    }() && [&]() -> asio::awaitable<void> {
      auto [seven, ec7] = co_await conn.Peek(7);
      EXPECT_FALSE(ec7);
      EXPECT_EQ(bytesOf(seven), pattern(3, 0, 7));

      // Asking past the end gives what there is with the end of the stream.
      auto [all, ecAll] = co_await conn.Peek(20);
      EXPECT_EQ(ecAll, asio::error::eof);
      EXPECT_EQ(bytesOf(all), sent);
    }());

    // More than the buffer can hold is refused with an error of its own, yet the 10 bytes already
    // there are still shown.
    auto [tooMany, ecBig] = co_await conn.Peek(BufferedConn::BufferSize + 1);
    EXPECT_EQ(ecBig, asio::error::no_buffer_space);
    EXPECT_EQ(tooMany.size(), 10u);

    std::uint8_t space[32];
    // The peek has already met the end of the stream, but the buffered bytes come first and
    // without an error. The end is reported by the next read, with zero bytes.
    auto [readEc, n] = co_await conn.Read(asio::buffer(space));
    EXPECT_FALSE(readEc);
    EXPECT_EQ(std::vector<std::uint8_t>(space, space + n), sent);
    auto [endEc, zero] = co_await conn.Read(asio::buffer(space));
    EXPECT_EQ(endEc, asio::error::eof);
    EXPECT_EQ(zero, 0u);
  });
}

TEST(BufferedConn, HoldsBufferOnlyWhileBytesAreUnread) {
  runCoroutine([]() -> asio::awaitable<void> {
    auto [server, peer] = co_await connectedPair();
    BufferedConn conn(std::move(server));
    // Starts as true, so the check below passes only if the writer really looked and found no
    // buffer.
    bool waitingHeldBuffer = true;
    co_await ([&]() -> asio::awaitable<void> {
      co_await sleepFor(std::chrono::milliseconds(20));
      // Looked at while the other side is waiting in ReadByte, before a byte has been sent.
      waitingHeldBuffer = conn.holdsBuffer();
      const std::uint8_t data[] = {1, 2, 3, 4, 5};
      co_await asio::async_write(peer, asio::buffer(data), asio::use_awaitable);
    }() && [&]() -> asio::awaitable<void> {
      auto [ec, b] = co_await conn.ReadByte();
      EXPECT_FALSE(ec);
    }());
    EXPECT_FALSE(waitingHeldBuffer) << "a connection waiting for its first bytes holds no buffer";
    EXPECT_TRUE(conn.holdsBuffer());
    // Of 5 bytes one was read, so 4 are left. Dropping 3 leaves one, and the buffer stays.
    EXPECT_EQ(conn.Discard(3), 3u);
    EXPECT_TRUE(conn.holdsBuffer());
    // Asking for more than there is drops the one byte left and returns that count; the empty
    // buffer is then given back.
    EXPECT_EQ(conn.Discard(10), 1u);
    EXPECT_FALSE(conn.holdsBuffer());

    // A read into a space of a whole buffer or more bypasses the buffer entirely.
    const std::uint8_t more[] = {9, 8, 7};
    co_await asio::async_write(peer, asio::buffer(more), asio::use_awaitable);
    std::vector<std::uint8_t> big(BufferedConn::BufferSize);
    auto [bigEc, n] = co_await conn.Read(asio::buffer(big));
    EXPECT_FALSE(bigEc);
    EXPECT_EQ(n, 3u);
    EXPECT_FALSE(conn.holdsBuffer());
    // Putting back works after a read that bypassed the buffer too: the last byte, 7, comes out
    // again on the next read.
    EXPECT_FALSE(conn.UnreadByte());
    auto [lastEc, last] = co_await conn.ReadByte();
    EXPECT_EQ(last, 7);
    EXPECT_FALSE(conn.holdsBuffer());

    conn.Close();
    EXPECT_FALSE(conn.socket().is_open());
  });
}

}  // namespace
}  // namespace tamsio::relay
