#include "relay/relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/errc.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <new>

namespace tamsio::relay {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using CopyResult = std::pair<error_code, std::int64_t>;

// Awaiting a deferred operation needs no coroutine frame of its own, which an idle tunnel would
// otherwise hold for each of its waits.
constexpr auto tupled = asio::as_tuple(asio::deferred);

std::atomic<CopyPath> copyPathSetting{CopyPath::Splice};

error_code lastError() { return {errno, boost::system::system_category()}; }

// ---- copy buffers -------------------------------------------------------------------------------

// Large enough that a bulk transfer costs few system calls per byte; held only while bytes are in
// flight, so idle tunnels hold none.
constexpr std::size_t CopyBufferSize = 64 * 1024;
constexpr std::size_t SpareBuffersPerThread = 4;

// Trivially destructible on purpose: a lease given back during a thread's exit must not touch a
// destroyed object. Spares left at a thread's exit are simply not freed (a few per I/O thread).
thread_local std::array<std::uint8_t*, SpareBuffersPerThread> spareBuffers{};
thread_local std::size_t spareBufferCount = 0;

class CopyBuffer {
 public:
  CopyBuffer() : data_(spareBufferCount > 0 ? spareBuffers[--spareBufferCount] : new std::uint8_t[CopyBufferSize]) {}
  ~CopyBuffer() {
    if (spareBufferCount < SpareBuffersPerThread) {
      spareBuffers[spareBufferCount++] = data_;
    } else {
      delete[] data_;
    }
  }
  CopyBuffer(const CopyBuffer&) = delete;
  CopyBuffer& operator=(const CopyBuffer&) = delete;

  std::uint8_t* data() const noexcept { return data_; }

 private:
  std::uint8_t* data_;
};

// ---- pipes for splice ---------------------------------------------------------------------------

// A pipe's default capacity; a splice moves at most this much per call.
constexpr std::size_t PipeCapacity = 64 * 1024;
constexpr std::size_t SparePipesPerThread = 8;
// Pipes cost two descriptors each; beyond this many in flight on one thread, copies use buffers
// and leave the descriptors to new connections.
constexpr std::size_t MaxPipesInUsePerThread = 64;

struct PipeEnds {
  int readEnd = -1;
  int writeEnd = -1;
};

thread_local std::array<PipeEnds, SparePipesPerThread> sparePipes{};
thread_local std::size_t sparePipeCount = 0;
thread_local std::size_t pipesInUse = 0;

// A pipe taken for one burst. Given back to the thread's spares only when empty, so a pipe from
// the spares never carries another connection's bytes.
class PipeLease {
 public:
  PipeLease() {
    if (sparePipeCount > 0) {
      ends_ = sparePipes[--sparePipeCount];
    } else if (pipesInUse < MaxPipesInUsePerThread) {
      int fds[2];
      if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        return;
      }
      ends_ = {fds[0], fds[1]};
    } else {
      return;
    }
    ++pipesInUse;
  }
  ~PipeLease() {
    if (ends_.readEnd < 0) {
      return;
    }
    --pipesInUse;
    if (empty_ && sparePipeCount < SparePipesPerThread) {
      sparePipes[sparePipeCount++] = ends_;
    } else {
      ::close(ends_.readEnd);
      ::close(ends_.writeEnd);
    }
  }
  PipeLease(const PipeLease&) = delete;
  PipeLease& operator=(const PipeLease&) = delete;

  explicit operator bool() const noexcept { return ends_.readEnd >= 0; }
  int readEnd() const noexcept { return ends_.readEnd; }
  int writeEnd() const noexcept { return ends_.writeEnd; }
  void setEmpty(bool empty) noexcept { empty_ = empty; }

 private:
  PipeEnds ends_;
  bool empty_ = true;
};

// ---- one copy -----------------------------------------------------------------------------------

// What one direction needs to know while it runs. stop is set by the relay when the other
// direction failed and this one must end whatever it is doing.
struct CopyState {
  tcp::socket& dst;
  tcp::socket& src;
  std::atomic<std::int64_t>* flow = nullptr;
  const bool* stop = nullptr;
  // A peekable source whose buffered bytes go before anything read from src.
  BufferedConn* buffered = nullptr;
  std::int64_t count = 0;

  bool stopped() const noexcept { return stop != nullptr && *stop; }
  void add(std::size_t n) noexcept {
    count += static_cast<std::int64_t>(n);
    if (flow != nullptr) {
      flow->store(count, std::memory_order_relaxed);
    }
  }
};

// The descriptor is read afresh each time: once the relay closes a socket it reads -1 and every
// call fails with EBADF instead of reaching a descriptor number that something else reuses.
error_code receiveNow(tcp::socket& s, std::uint8_t* to, std::size_t size, std::size_t& n) {
  n = 0;
  for (;;) {
    ssize_t got = ::recv(s.native_handle(), to, size, MSG_DONTWAIT);
    if (got > 0) {
      n = static_cast<std::size_t>(got);
      return {};
    }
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

// Sends what the socket takes now, then lets Asio finish the rest when it has room.
asio::awaitable<error_code> writeAll(tcp::socket& dst, const std::uint8_t* data, std::size_t size) {
  std::size_t sent = 0;
  while (sent < size) {
    ssize_t put = ::send(dst.native_handle(), data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (put > 0) {
      sent += static_cast<std::size_t>(put);
      continue;
    }
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      co_return lastError();
    }
    auto [ec, ignored] = co_await asio::async_write(dst, asio::buffer(data + sent, size - sent), tupled);
    co_return ec;
  }
  co_return error_code{};
}

// Moves what src has now to dst through a leased buffer. {} means src is drained for now.
asio::awaitable<error_code> bufferPass(CopyState& st) {
  CopyBuffer buffer;
  for (;;) {
    std::size_t n = 0;
    error_code ec = receiveNow(st.src, buffer.data(), CopyBufferSize, n);
    if (ec == asio::error::would_block) {
      co_return error_code{};
    }
    if (ec) {
      co_return ec;
    }
    st.add(n);
    ec = co_await writeAll(st.dst, buffer.data(), n);
    if (ec) {
      co_return ec;
    }
    if (st.stopped()) {
      co_return asio::error::operation_aborted;
    }
    if (n < CopyBufferSize) {
      // Most likely drained; the next peek tells for sure without a buffer held.
      co_return error_code{};
    }
  }
}

// Same as bufferPass, through a pipe: the bytes never enter user memory. Every burst moved into
// the pipe is moved out before the next one, so the pipe is empty whenever this returns {}.
asio::awaitable<error_code> splicePass(CopyState& st, PipeLease& pipe) {
  for (;;) {
    ssize_t got = ::splice(st.src.native_handle(), nullptr, pipe.writeEnd(), nullptr, PipeCapacity,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (got == 0) {
      co_return asio::error::eof;
    }
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        co_return error_code{};
      }
      co_return lastError();
    }
    st.add(static_cast<std::size_t>(got));
    pipe.setEmpty(false);
    std::size_t left = static_cast<std::size_t>(got);
    while (left > 0) {
      ssize_t put = ::splice(pipe.readEnd(), nullptr, st.dst.native_handle(), nullptr, left,
                             SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (put > 0) {
        left -= static_cast<std::size_t>(put);
        continue;
      }
      if (put < 0 && errno == EINTR) {
        continue;
      }
      if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Safe from lost wake-ups because the context has one thread: nothing polls between the
        // failed splice and this wait being queued.
        auto [ec] = co_await st.dst.async_wait(tcp::socket::wait_write, tupled);
        if (ec) {
          co_return ec;
        }
        if (st.stopped()) {
          co_return asio::error::operation_aborted;
        }
        continue;
      }
      co_return put == 0 ? error_code{asio::error::broken_pipe} : lastError();
    }
    pipe.setEmpty(true);
    if (st.stopped()) {
      co_return asio::error::operation_aborted;
    }
    if (static_cast<std::size_t>(got) < PipeCapacity) {
      co_return error_code{};
    }
  }
}

asio::awaitable<error_code> splicePassOrBuffer(CopyState& st) {
  PipeLease pipe;
  if (!pipe) {
    co_return co_await bufferPass(st);
  }
  co_return co_await splicePass(st, pipe);
}

// Splice needs both descriptors in non-blocking mode (the kernel takes it from the descriptor,
// not from the call); Asio sets it only once a socket has had an asynchronous operation.
bool prepareForSplice(tcp::socket& dst, tcp::socket& src) {
  error_code ec;
  dst.native_non_blocking(true, ec);
  if (!ec) {
    src.native_non_blocking(true, ec);
  }
  return !ec;
}

// The buffered bytes of a peekable source, then its held read error.
asio::awaitable<error_code> drainBuffered(CopyState& st, BufferedConn& src) {
  while (src.Buffered() > 0) {
    auto chunk = src.PeekBuffered(src.Buffered());
    st.add(chunk.size());
    error_code ec = co_await writeAll(st.dst, chunk.data(), chunk.size());
    src.Discard(chunk.size());
    if (!ec && st.stopped()) {
      ec = asio::error::operation_aborted;
    }
    if (ec) {
      co_return ec;
    }
  }
  co_return src.takeReadError();
}

// One flat frame per direction for the life of a tunnel: the idle wait is a one-byte peek held
// in this frame, and everything that needs a buffer or a pipe lives in frames that exist only
// while bytes are in flight.
asio::awaitable<CopyResult> copyStream(CopyState& st) {
  if (st.buffered != nullptr) {
    if (error_code ec = co_await drainBuffered(st, *st.buffered)) {
      co_return CopyResult{ec, st.count};
    }
  }
  bool splice = copyPathSetting.load(std::memory_order_relaxed) == CopyPath::Splice && prepareForSplice(st.dst, st.src);
  std::uint8_t probe = 0;
  while (!st.stopped()) {
    auto [ec, ignored] =
        co_await st.src.async_receive(asio::buffer(&probe, 1), asio::socket_base::message_peek, tupled);
    if (!ec && st.stopped()) {
      ec = asio::error::operation_aborted;
    }
    if (!ec) {
      // Not a conditional expression: GCC 12 mishandles awaitable temporaries inside one.
      if (splice) {
        ec = co_await splicePassOrBuffer(st);
      } else {
        ec = co_await bufferPass(st);
      }
    }
    if (ec) {
      co_return CopyResult{ec, st.count};
    }
  }
  co_return CopyResult{asio::error::operation_aborted, st.count};
}

// ---- the relay ----------------------------------------------------------------------------------

struct Relay {
  tcp::socket& dst;
  tcp::socket& src;
  bool close;
  bool stopping = false;
  bool ended = false;
  error_code first;
  std::atomic<std::int64_t> rFlow{0};
  std::atomic<std::int64_t> wFlow{0};

  // The end of a stream travels on as a half-close; anything else ends both directions.
  void directionEnded(const error_code& ec, tcp::socket& writer) {
    if (!ended) {
      ended = true;
      first = ec;
    }
    if (stopping) {
      return;
    }
    error_code ignored;
    if (ec == asio::error::eof) {
      writer.shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    stopping = true;
    if (close) {
      src.close(ignored);
      dst.close(ignored);
    } else {
      src.cancel(ignored);
      dst.cancel(ignored);
    }
  }
};

error_code errorOfException(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    return boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
  } catch (...) {
    return boost::system::errc::make_error_code(boost::system::errc::io_error);
  }
}

// Both directions of one relay. The client-to-upstream direction runs as a task of its own; the
// other runs in the relay's own frame, which then waits for the first to finish.
asio::awaitable<void> relayBoth(tcp::socket& dst, BufferedConn* client, tcp::socket& src, RelayCallback fn,
                                bool close) {
  auto ex = co_await asio::this_coro::executor;
  Relay relay{dst, src, close};
  // Upstream to client counts in rFlow; client to upstream in wFlow, buffered bytes first.
  CopyState down{dst, src, &relay.rFlow, &relay.stopping};
  CopyState up{src, dst, &relay.wFlow, &relay.stopping, client};
  asio::steady_timer upDone(ex, asio::steady_timer::time_point::max());
  bool upFinished = false;

  try {
    asio::co_spawn(ex, copyStream(up), [&](std::exception_ptr failure, CopyResult result) {
      relay.directionEnded(failure ? errorOfException(failure) : result.first, src);
      upFinished = true;
      upDone.cancel();
    });
  } catch (...) {
    relay.directionEnded(errorOfException(std::current_exception()), src);
    upFinished = true;
  }

  error_code ec;
  try {
    ec = (co_await copyStream(down)).first;
  } catch (...) {
    ec = errorOfException(std::current_exception());
  }
  relay.directionEnded(ec, dst);
  while (!upFinished) {
    co_await upDone.async_wait(tupled);
  }

  if (close) {
    CloseConn(src);
    if (client != nullptr) {
      CloseConn(*client);
    }
    CloseConn(dst);
  }
  if (fn) {
    try {
      fn(relay.first, relay.rFlow.load(), relay.wFlow.load());
    } catch (...) {
      // The callback's own failure has nowhere to go.
    }
  }
}

}  // namespace

CopyPath defaultCopyPath() noexcept { return copyPathSetting.load(std::memory_order_relaxed); }

void setDefaultCopyPath(CopyPath path) noexcept { copyPathSetting.store(path, std::memory_order_relaxed); }

asio::awaitable<CopyResult> ioCopyV2(tcp::socket& dst, tcp::socket& src, std::atomic<std::int64_t>* flow) {
  CopyState st{dst, src, flow};
  co_return co_await copyStream(st);
}

asio::awaitable<CopyResult> ioCopyV2(tcp::socket& dst, BufferedConn& src, std::atomic<std::int64_t>* flow) {
  CopyState st{dst, src.socket(), flow, nullptr, &src};
  co_return co_await copyStream(st);
}

asio::awaitable<CopyResult> ioCopyV2(BufferedConn& dst, tcp::socket& src, std::atomic<std::int64_t>* flow) {
  CopyState st{dst.socket(), src, flow};
  co_return co_await copyStream(st);
}

asio::awaitable<void> ioBindV2(BufferedConn& dst, tcp::socket& src, RelayCallback fn, bool close) {
  return relayBoth(dst.socket(), &dst, src, std::move(fn), close);
}

asio::awaitable<void> ioBindV2(tcp::socket& dst, tcp::socket& src, RelayCallback fn, bool close) {
  return relayBoth(dst, nullptr, src, std::move(fn), close);
}

asio::awaitable<void> IoBindV2(BufferedConn& dst, tcp::socket& src, RelayCallback fn) {
  return ioBindV2(dst, src, std::move(fn), true);
}

asio::awaitable<void> IoBindV2(tcp::socket& dst, tcp::socket& src, RelayCallback fn) {
  return ioBindV2(dst, src, std::move(fn), true);
}

void CloseConn(tcp::socket& conn) noexcept {
  if (conn.is_open()) {
    error_code ignored;
    conn.close(ignored);
  }
}

void CloseConn(BufferedConn& conn) noexcept { conn.Close(); }

}  // namespace tamsio::relay
