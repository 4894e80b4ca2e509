// Test scaffolding for stream code: connected loopback socket pairs, bounded waits and
// reproducible byte streams. Tests run their coroutines with unit/common/run.hpp.
#pragma once

#include "core/await.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

namespace tamsio::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using core::useTuple;

// Two connected sockets over 127.0.0.1 on the calling coroutine's executor: first accepted,
// second connecting.
inline asio::awaitable<std::pair<tcp::socket, tcp::socket>> connectedPair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(ex);
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket accepted = co_await acceptor.async_accept(asio::use_awaitable);
  co_return std::pair{std::move(accepted), std::move(client)};
}

inline asio::awaitable<void> sleepFor(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(useTuple);
}

// Waits until s has no unread bytes in the kernel, checking every millisecond for at most 5 s.
inline asio::awaitable<bool> waitDrained(tcp::socket& s) {
  for (int i = 0; i < 5000; ++i) {
    boost::system::error_code ec;
    if (s.available(ec) == 0 || ec) {
      co_return true;
    }
    co_await sleepFor(std::chrono::milliseconds(1));
  }
  co_return false;
}

// Waits until s has at least n unread bytes in the kernel, for at most 5 s.
inline asio::awaitable<bool> waitAvailable(tcp::socket& s, std::size_t n) {
  for (int i = 0; i < 5000; ++i) {
    boost::system::error_code ec;
    if (s.available(ec) >= n) {
      co_return true;
    }
    co_await sleepFor(std::chrono::milliseconds(1));
  }
  co_return false;
}

// A reproducible byte stream: the same seed gives the same bytes at the same offsets.
inline std::uint64_t patternWord(std::uint32_t seed, std::uint64_t index) {
  std::uint64_t x = (index + 1) * 0x9E3779B97F4A7C15ull ^ (std::uint64_t{seed} << 32 | seed);
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  return x;
}

inline std::vector<std::uint8_t> pattern(std::uint32_t seed, std::uint64_t offset, std::size_t size) {
  std::vector<std::uint8_t> out(size);
  std::uint64_t word = patternWord(seed, offset / 8);
  for (std::size_t i = 0; i < size; ++i) {
    std::uint64_t at = offset + i;
    if (at % 8 == 0) {
      word = patternWord(seed, at / 8);
    }
    out[i] = static_cast<std::uint8_t>(word >> (8 * (at % 8)));
  }
  return out;
}

}  // namespace tamsio::testing
