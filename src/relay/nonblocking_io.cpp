/*
 * Wraps recv, send and splice so that each outcome becomes a byte count in n plus an error code.
 * The socket overloads only pass their native handle to the descriptor versions, which retry calls
 * interrupted by a signal. Apart from receiveNow, these functions write n only when bytes moved,
 * so callers set it to 0 beforehand.
 */
#include "relay/nonblocking_io.hpp"

#include <boost/asio/error.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>

namespace tamsio::relay {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// Must run before any other call that could overwrite errno.
error_code lastError() { return {errno, boost::system::system_category()}; }

// A splice into a socket whose peer is gone raises SIGPIPE (there is no MSG_NOSIGNAL for it),
// which would end the process. The signal is blocked on the threads that splice, and one that a
// failed splice left pending is taken off again.
thread_local bool sigpipeBlocked = false;

// The mask belongs to the calling thread and stays in place; the thread-local flag spares later
// splices the system call.
void blockSigpipe() noexcept {
  if (!sigpipeBlocked) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    sigpipeBlocked = true;
  }
}

void discardPendingSigpipe() noexcept {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  timespec now{0, 0};
  // With a zero timeout this returns at once, and the loop ends when no SIGPIPE is pending.
  while (sigtimedwait(&set, nullptr, &now) == SIGPIPE) {
  }
}

error_code readResult(ssize_t got, std::size_t& n) {
  if (got > 0) {
    n = static_cast<std::size_t>(got);
    return {};
  }
  if (got == 0) {
    return asio::error::eof;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    return asio::error::would_block;
  }
  return lastError();
}

error_code writeResult(ssize_t put, std::size_t& n) {
  if (put > 0) {
    n = static_cast<std::size_t>(put);
    return {};
  }
  // Zero bytes written counts as a lost peer, so callers should not ask for a size of 0.
  if (put == 0) {
    return asio::error::broken_pipe;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    return asio::error::would_block;
  }
  if (errno == EPIPE) {
    // This may change errno, which no longer matters because the result is already decided.
    discardPendingSigpipe();
    return asio::error::broken_pipe;
  }
  return lastError();
}

}  // namespace

error_code receiveNow(tcp::socket& s, std::uint8_t* to, std::size_t size, std::size_t& n) {
  return receiveNow(s.native_handle(), to, size, n);
}

error_code sendNow(tcp::socket& dst, const std::uint8_t* data, std::size_t size, std::size_t& n) {
  return sendNow(dst.native_handle(), data, size, n);
}

error_code spliceIn(tcp::socket& src, int pipeWriteEnd, std::size_t size, std::size_t& n) {
  return spliceIn(src.native_handle(), pipeWriteEnd, size, n);
}

error_code spliceOut(int pipeReadEnd, tcp::socket& dst, std::size_t size, std::size_t& n) {
  return spliceOut(pipeReadEnd, dst.native_handle(), size, n);
}

error_code receiveNow(int fd, std::uint8_t* to, std::size_t size, std::size_t& n) {
  n = 0;
  for (;;) {
    ssize_t got = ::recv(fd, to, size, MSG_DONTWAIT);
    if (got > 0) {
      n = static_cast<std::size_t>(got);
      return {};
    }
    // A size of 0 would also give 0 here and read as end of stream, so callers must offer some
    // room.
    if (got == 0) {
      return asio::error::eof;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return asio::error::would_block;
    }
    return lastError();
  }
}

error_code sendNow(int dst, const std::uint8_t* data, std::size_t size, std::size_t& n) {
  ssize_t put;
  do {
    put = ::send(dst, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (put < 0 && errno == EINTR);
  return writeResult(put, n);
}

error_code spliceIn(int src, int pipeWriteEnd, std::size_t size, std::size_t& n) {
  blockSigpipe();
  ssize_t got;
  do {
    // Both offsets are null because neither a socket nor a pipe has a file position.
    got = ::splice(src, nullptr, pipeWriteEnd, nullptr, size, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  } while (got < 0 && errno == EINTR);
  return readResult(got, n);
}

error_code spliceOut(int pipeReadEnd, int dst, std::size_t size, std::size_t& n) {
  // Has to come before the splice: the signal is raised during the call and would otherwise be
  // delivered at once.
  blockSigpipe();
  ssize_t put;
  do {
    // Bytes that dst does not take stay in the pipe: if it accepts 3000 of 5000, n is 3000 and the
    // next call continues with the remaining 2000.
    put = ::splice(pipeReadEnd, nullptr, dst, nullptr, size, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  } while (put < 0 && errno == EINTR);
  return writeResult(put, n);
}

bool prepareForSplice(tcp::socket& dst, tcp::socket& src) {
  error_code ec;
  dst.native_non_blocking(true, ec);
  // src is left alone when dst cannot be switched. If only src fails, dst stays non-blocking,
  // which does not affect receiveNow and sendNow, as they ask for MSG_DONTWAIT on each call.
  if (!ec) {
    src.native_non_blocking(true, ec);
  }
  return !ec;
}

}  // namespace tamsio::relay
