// A client connection whose reads go through a 4096-byte read-ahead buffer, so the first burst a
// client sends can be looked at before anything consumes it. Every later read of the client takes
// the buffered bytes first; writes, close and the socket's options go straight to the socket.
//
// The buffer exists only while it holds unread bytes: it is taken when a read needs it and given
// back the moment the read position reaches the fill position. An idle tunnel therefore costs no
// buffer. The last byte read is kept apart from the buffer so that UnreadByte works after the
// buffer has been given back.
//
// Thread: a BufferedConn belongs to the connection's task; one read at a time, one write at a
// time (a read and a write may be in flight together).
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

namespace tamsio::relay {

class BufferedConn {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  static constexpr std::size_t BufferSize = 4096;

  explicit BufferedConn(boost::asio::ip::tcp::socket s);
  BufferedConn(BufferedConn&&) noexcept = default;
  BufferedConn& operator=(BufferedConn&&) noexcept = default;

  boost::asio::ip::tcp::socket& socket() { return socket_; }
  executor_type get_executor() { return socket_.get_executor(); }

  // The next byte. With an empty buffer, first fills it with one read of up to 4096 bytes.
  // A read error is returned only once no buffered byte is left.
  boost::asio::awaitable<std::pair<boost::system::error_code, std::uint8_t>> ReadByte();

  // Puts the byte that the last ReadByte or Read took back in front of the unread bytes.
  // Fails (invalid_argument) when the operation before it was not a read that took a byte.
  boost::system::error_code UnreadByte();

  // Unread bytes held in the buffer.
  std::size_t Buffered() const noexcept { return static_cast<std::size_t>(w_ - r_); }

  // The next n bytes, left unread. Reads from the socket until n bytes are buffered, the socket
  // fails or the buffer is full, and then gives what it has with the error (no_buffer_space when
  // n exceeds the buffer). The span is valid until the next read, Discard or Close.
  boost::asio::awaitable<std::pair<std::span<const std::uint8_t>, boost::system::error_code>> Peek(
      std::size_t n);

  // The first min(n, Buffered()) unread bytes, without touching the socket. Same validity as Peek.
  std::span<const std::uint8_t> PeekBuffered(std::size_t n) const noexcept;

  // Drops up to n buffered bytes as if read; gives the count dropped.
  std::size_t Discard(std::size_t n) noexcept;

  // Buffered bytes first, without touching the socket; with an empty buffer one read from the
  // socket, straight into p when p can hold a whole buffer, else through the buffer. One call
  // never joins buffered bytes with new bytes from the socket.
  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> Read(
      boost::asio::mutable_buffer p);

  // AsyncReadStream: Read's rules over a buffer sequence, for any completion token.
  template <typename MutableBufferSequence, typename ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return boost::asio::async_compose<ReadToken, void(boost::system::error_code, std::size_t)>(
        ReadSomeOp<MutableBufferSequence>{this, buffers}, token, socket_);
  }

  // AsyncWriteStream: writes are not buffered.
  template <typename ConstBufferSequence, typename WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return socket_.async_write_some(buffers, std::forward<WriteToken>(token));
  }

  // Closes the socket; buffered bytes that nobody read are dropped. Errors are dropped.
  void Close() noexcept;

  // The read error held back behind buffered bytes, handed over once. For code that drains the
  // buffer itself (the relay) and then reads the socket directly.
  boost::system::error_code takeReadError() noexcept { return std::exchange(err_, {}); }

  // Whether a buffer is held right now (it is given back as soon as it is drained).
  bool holdsBuffer() const noexcept { return buf_ != nullptr; }

 private:
  enum class ReadState { Start, Direct, Waiting, Finish };

  template <typename MutableBufferSequence>
  struct ReadSomeOp {
    BufferedConn* conn;
    MutableBufferSequence buffers;
    ReadState state = ReadState::Start;
    boost::system::error_code result{};
    std::size_t count = 0;

    template <typename Self>
    void operator()(Self& self) {
      if (state == ReadState::Finish) {
        self.complete(result, count);
        return;
      }
      // Start: answers that need no socket are posted, never run inside the initiation.
      std::size_t want = boost::asio::buffer_size(buffers);
      if (want == 0) {
        if (conn->Buffered() == 0) {
          result = conn->takeReadError();
        }
        finishLater(self);
        return;
      }
      if (conn->Buffered() > 0) {
        count = conn->takeInto(buffers);
        finishLater(self);
        return;
      }
      if (conn->err_) {
        result = conn->takeReadError();
        finishLater(self);
        return;
      }
      if (want >= BufferSize) {
        state = ReadState::Direct;
        conn->socket_.async_read_some(buffers, std::move(self));
        return;
      }
      state = ReadState::Waiting;
      conn->waitReadable(std::move(self));
    }

    template <typename Self>
    void operator()(Self& self, boost::system::error_code ec, std::size_t n) {
      if (state == ReadState::Direct) {
        if (n > 0) {
          conn->rememberLastByte(buffers, n);
        }
        self.complete(ec, n);
        return;
      }
      // Waiting: data (or the end) is there; only now take a buffer and read into it.
      if (!ec) {
        ec = conn->fillOnce(n);
        if (ec == boost::asio::error::would_block) {
          conn->waitReadable(std::move(self));
          return;
        }
      }
      if (ec) {
        self.complete(ec, 0);
        return;
      }
      self.complete({}, conn->takeInto(buffers));
    }

    template <typename Self>
    void finishLater(Self& self) {
      state = ReadState::Finish;
      boost::asio::post(std::move(self));
    }
  };

  // Completes when the socket has data or has ended, without taking a buffer: a one-byte peek.
  template <typename Handler>
  void waitReadable(Handler&& handler) {
    socket_.async_receive(boost::asio::buffer(&probe_, 1), boost::asio::socket_base::message_peek,
                          std::forward<Handler>(handler));
  }

  // One non-blocking read of up to a whole buffer into an empty buffer; would_block when the
  // socket has nothing after all. Sets the fill position; n = bytes read.
  boost::system::error_code fillOnce(std::size_t& n);
  // Appends one non-blocking read behind the buffered bytes, sliding them to the front first.
  boost::system::error_code appendOnce(std::size_t& n);
  boost::asio::awaitable<void> fill();

  template <typename MutableBufferSequence>
  std::size_t takeInto(const MutableBufferSequence& buffers) {
    std::size_t n = boost::asio::buffer_copy(buffers, boost::asio::buffer(buf_.get() + r_, Buffered()));
    r_ += static_cast<std::uint32_t>(n);
    lastByte_ = buf_[r_ - 1];
    releaseIfDrained();
    return n;
  }

  template <typename MutableBufferSequence>
  void rememberLastByte(const MutableBufferSequence& buffers, std::size_t n) {
    std::size_t seen = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      boost::asio::mutable_buffer b(*it);
      if (n - seen <= b.size()) {
        lastByte_ = static_cast<const std::uint8_t*>(b.data())[n - seen - 1];
        return;
      }
      seen += b.size();
    }
  }

  void ensureBuffer();
  void releaseIfDrained() noexcept;

  boost::asio::ip::tcp::socket socket_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::uint32_t r_ = 0;
  std::uint32_t w_ = 0;
  // -1 when UnreadByte has nothing to put back.
  std::int16_t lastByte_ = -1;
  std::uint8_t probe_ = 0;
  boost::system::error_code err_;
};

}  // namespace tamsio::relay
