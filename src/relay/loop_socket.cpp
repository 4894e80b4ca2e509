/*
 * Puts a readiness check in front of the descriptor calls of nonblocking_io. onReady turns epoll
 * events into flags and then tells the owner, which may receive, send or splice. These calls
 * answer would_block from the flags alone while the socket is known not to be ready, and clear a
 * flag when the kernel shows it is used up. write and flush are built on send, so queued output
 * follows the same flags.
 */
#include "relay/loop_socket.hpp"

#include "relay/nonblocking_io.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/system/errc.hpp>

#include <new>

namespace tamsio::relay {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

}  // namespace

// Closes any earlier descriptor first, so one object can be attached again. fd_ is set before
// loop.add, which is why close() on the failure path also closes the new descriptor.
error_code LoopSocket::attach(core::EventLoop& loop, int fd, bool ready) noexcept {
  close();
  fd_ = fd;
  readable_ = writable_ = ready;
  if (const error_code ec = loop.add(fd, *this)) {
    close();
    return ec;
  }
  return {};
}

error_code LoopSocket::receive(std::uint8_t* to, std::size_t size, std::size_t& n) noexcept {
  n = 0;
  if (!readable_) {
    return asio::error::would_block;
  }
  const error_code ec = receiveNow(fd_, to, size, n);
  if (ec == asio::error::would_block || (!ec && n < size && !ending_)) {
    // Drained: the loop reports the next arrival. Not so when the peer's end is pending: the next
    // receive gives it (with whatever came before it).
    readable_ = false;
  }
  return ec;
}

error_code LoopSocket::send(const std::uint8_t* data, std::size_t size, std::size_t& n) noexcept {
  n = 0;
  // Sending nothing must succeed here, because sendNow would report a result of zero as
  // broken_pipe.
  if (size == 0) {
    return {};
  }
  if (!writable_) {
    return asio::error::would_block;
  }
  const error_code ec = sendNow(fd_, data, size, n);
  if (ec == asio::error::would_block || (!ec && n < size)) {
    // Full: the kernel reports room again once the peer has taken some.
    writable_ = false;
  }
  return ec;
}

error_code LoopSocket::spliceIn(int pipeWriteEnd, std::size_t size, std::size_t& n) noexcept {
  n = 0;
  if (!readable_) {
    return asio::error::would_block;
  }
  // The qualifier is needed: inside the class the plain name finds this member, not the free
  // function.
  const error_code ec = relay::spliceIn(fd_, pipeWriteEnd, size, n);
  if (ec == asio::error::would_block) {
    readable_ = false;
  }
  return ec;
}

error_code LoopSocket::spliceOut(int pipeReadEnd, std::size_t size, std::size_t& n) noexcept {
  n = 0;
  if (!writable_) {
    return asio::error::would_block;
  }
  const error_code ec = relay::spliceOut(pipeReadEnd, fd_, size, n);
  if (ec == asio::error::would_block) {
    writable_ = false;
  }
  return ec;
}

error_code LoopSocket::write(std::string_view bytes) noexcept {
  if (bytes.empty()) {
    return {};
  }
  // Sending directly while older bytes wait would put them out of order, so new bytes then only
  // join the queue.
  if (flushed()) {
    std::size_t n = 0;
    const error_code ec = send(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), n);
    if (ec && ec != asio::error::would_block) {
      return ec;
    }
    // After would_block n is 0 and everything is queued; if 6 of 10 bytes were taken, the last 4
    // are.
    bytes.remove_prefix(n);
    if (bytes.empty()) {
      return {};
    }
  }
  try {
    if (!out_) {
      out_ = std::make_unique<Pending>();
    }
    out_->bytes.append(bytes);
  } catch (const std::bad_alloc&) {
    return boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
  }
  return {};
}

error_code LoopSocket::flush() noexcept {
  while (!flushed()) {
    std::size_t n = 0;
    const error_code ec =
        send(reinterpret_cast<const std::uint8_t*>(out_->bytes.data()) + out_->sent, out_->bytes.size() - out_->sent, n);
    if (ec) {
      return ec;
    }
    // A partial send also clears writable_, so the next pass gets would_block without a system
    // call and the loop ends. sent keeps the place for the next flush.
    out_->sent += n;
  }
  out_.reset();
  return {};
}

void LoopSocket::resetOnClose() noexcept {
  if (fd_ >= 0) {
    const linger reset{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
}

void LoopSocket::shutdownSend() noexcept {
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_WR);
  }
}

void LoopSocket::close() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // Only close() clears ending_ and failed_; until then they stay set across reports.
  readable_ = writable_ = ending_ = failed_ = false;
  out_.reset();
}

void LoopSocket::onReady(std::uint32_t events) noexcept {
  if (fd_ < 0) {
    return;  // closed in this batch: the report was for the descriptor that is gone
  }
  if ((events & (EPOLLERR | EPOLLHUP)) != 0) {
    failed_ = true;
  }
  if ((events & (EPOLLRDHUP | EPOLLERR | EPOLLHUP)) != 0) {
    ending_ = true;
  }
  // An error or hang-up makes both directions look ready, so that the next call reaches the kernel
  // and collects the actual error.
  if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) != 0) {
    readable_ = true;
  }
  if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) {
    writable_ = true;
  }
  owner_->socketReady(*this);
}

}  // namespace tamsio::relay
