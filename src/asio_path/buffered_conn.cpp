/*
 * Unread bytes lie between r_ and w_, and both go back to 0 when they meet. ReadByte and Peek get
 * more through fill, which stores a failure in err_ instead of returning it; they hand it over
 * once the buffered bytes fall short. Read takes the separate route of async_read_some. lastByte_
 * links a read to UnreadByte, so Peek, Discard and Close clear it.
 */
#include "asio_path/buffered_conn.hpp"

#include "relay/nonblocking_io.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/errc.hpp>

#include <algorithm>
#include <cstring>

namespace tamsio::relay {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Reads a socket at most this many times in a row when it keeps giving nothing.
constexpr int MaxEmptyReads = 100;

}  // namespace

BufferedConn::BufferedConn(asio::ip::tcp::socket s) : socket_(std::move(s)) {}

asio::awaitable<std::pair<error_code, std::uint8_t>> BufferedConn::ReadByte() {
  while (r_ == w_) {
    if (err_) {
      co_return std::pair{takeReadError(), std::uint8_t{0}};
    }
    co_await fill();
  }
  std::uint8_t c = buf_[r_++];
  lastByte_ = c;
  releaseIfDrained();
  co_return std::pair{error_code{}, c};
}

error_code BufferedConn::UnreadByte() {
  // With r_ at 0 and bytes waiting there is no slot in front of them for the byte. Both at 0 is
  // the drained case, which is allowed.
  if (lastByte_ < 0 || (r_ == 0 && w_ > 0)) {
    return boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
  }
  if (r_ > 0) {
    --r_;
  } else {
    // The buffer was given back when it drained; the kept byte becomes its only content.
    ensureBuffer();
    w_ = 1;
  }
  buf_[r_] = static_cast<std::uint8_t>(lastByte_);
  // One read allows one UnreadByte; a second in a row fails.
  lastByte_ = -1;
  return {};
}

asio::awaitable<std::pair<std::span<const std::uint8_t>, error_code>> BufferedConn::Peek(std::size_t n) {
  lastByte_ = -1;
  while (Buffered() < n && Buffered() < BufferSize && !err_) {
    co_await fill();
  }
  // Peek(5000) fills the buffer and gives 4096 bytes with no_buffer_space; a read error met on the
  // way stays in err_ for a later read.
  if (n > BufferSize) {
    co_return std::pair{PeekBuffered(BufferSize), error_code{asio::error::no_buffer_space}};
  }
  error_code ec;
  if (Buffered() < n) {
    n = Buffered();
    ec = takeReadError();
    if (!ec) {
      ec = asio::error::no_buffer_space;
    }
  }
  co_return std::pair{PeekBuffered(n), ec};
}

std::span<const std::uint8_t> BufferedConn::PeekBuffered(std::size_t n) const noexcept {
  if (Buffered() == 0) {
    return {};
  }
  return {buf_.get() + r_, std::min(n, Buffered())};
}

std::size_t BufferedConn::Discard(std::size_t n) noexcept {
  lastByte_ = -1;
  n = std::min(n, Buffered());
  r_ += static_cast<std::uint32_t>(n);
  releaseIfDrained();
  return n;
}

asio::awaitable<std::pair<error_code, std::size_t>> BufferedConn::Read(asio::mutable_buffer p) {
  // as_tuple makes the error part of the result, so a failed read does not throw here.
  auto [ec, n] = co_await async_read_some(p, asio::as_tuple(asio::deferred));
  co_return std::pair{ec, n};
}

void BufferedConn::Close() noexcept {
  error_code ignored;
  socket_.close(ignored);
  buf_.reset();
  r_ = w_ = 0;
  lastByte_ = -1;
}

error_code BufferedConn::fillOnce(std::size_t& n) {
  ensureBuffer();
  r_ = w_ = 0;
  error_code ec = receiveNow(socket_, buf_.get(), BufferSize, n);
  w_ = static_cast<std::uint32_t>(n);
  releaseIfDrained();
  return ec;
}

error_code BufferedConn::appendOnce(std::size_t& n) {
  ensureBuffer();
  // Sliding turns consumed space into room at the back: with r_ 1000 and w_ 4096, 3096 bytes move
  // to the front and 1000 more can be read. Spans given out by Peek no longer match afterwards.
  if (r_ > 0) {
    std::memmove(buf_.get(), buf_.get() + r_, Buffered());
    w_ -= r_;
    r_ = 0;
  }
  error_code ec = receiveNow(socket_, buf_.get() + w_, BufferSize - w_, n);
  w_ += static_cast<std::uint32_t>(n);
  releaseIfDrained();
  return ec;
}

asio::awaitable<void> BufferedConn::fill() {
  // A socket reported readable may still give would_block, and then the wait starts again; after
  // 100 such rounds the read fails with io_error instead of looping forever.
  for (int i = 0; i < MaxEmptyReads; ++i) {
    // Wait for data before taking a buffer: a client that keeps silent costs none.
    auto [ec, ignored] = co_await socket_.async_receive(asio::buffer(&probe_, 1), asio::socket_base::message_peek,
                                                         asio::as_tuple(asio::deferred));
    if (!ec) {
      std::size_t n = 0;
      ec = appendOnce(n);
      if (ec == asio::error::would_block) {
        continue;
      }
    }
    if (ec) {
      err_ = ec;
    }
    co_return;
  }
  err_ = boost::system::errc::make_error_code(boost::system::errc::io_error);
}

void BufferedConn::ensureBuffer() {
  if (!buf_) {
    // The array is left uninitialised, which works because reads stay below w_.
    buf_.reset(new std::uint8_t[BufferSize]);
    r_ = w_ = 0;
  }
}

void BufferedConn::releaseIfDrained() noexcept {
  if (r_ == w_) {
    buf_.reset();
    r_ = w_ = 0;
  }
}

}  // namespace tamsio::relay
