#include "relay/relay.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/errc.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <exception>
#include <memory>
#include <new>

namespace tamsio::relay {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using CopyResult = std::pair<error_code, std::int64_t>;

std::atomic<CopyPath> copyPathSetting{CopyPath::Splice};

error_code lastError() { return {errno, boost::system::system_category()}; }

// ---- copy buffers -------------------------------------------------------------------------------

// Large enough that a bulk transfer costs few system calls per byte; held only while bytes are in
// flight, so idle tunnels hold none.
constexpr std::size_t CopyBufferSize = 64 * 1024;
constexpr std::size_t SpareBuffersPerThread = 4;

// Trivially destructible on purpose: a buffer given back during a thread's exit must not touch a
// destroyed object. Spares left at a thread's exit are simply not freed (a few per I/O thread).
thread_local std::array<std::uint8_t*, SpareBuffersPerThread> spareBuffers{};
thread_local std::size_t spareBufferCount = 0;

std::uint8_t* takeCopyBuffer() {
  return spareBufferCount > 0 ? spareBuffers[--spareBufferCount] : new std::uint8_t[CopyBufferSize];
}

void giveCopyBuffer(std::uint8_t* data) noexcept {
  if (spareBufferCount < SpareBuffersPerThread) {
    spareBuffers[spareBufferCount++] = data;
  } else {
    delete[] data;
  }
}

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

// A pipe for one burst, or none when the thread has none to give.
PipeEnds takePipe() noexcept {
  PipeEnds ends;
  if (sparePipeCount > 0) {
    ends = sparePipes[--sparePipeCount];
  } else if (pipesInUse < MaxPipesInUsePerThread) {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
      return ends;
    }
    ends = {fds[0], fds[1]};
  } else {
    return ends;
  }
  ++pipesInUse;
  return ends;
}

// Only an empty pipe goes back to the spares, so a pipe from the spares never carries another
// connection's bytes.
void givePipe(PipeEnds ends, bool empty) noexcept {
  --pipesInUse;
  if (empty && sparePipeCount < SparePipesPerThread) {
    sparePipes[sparePipeCount++] = ends;
  } else {
    ::close(ends.readEnd);
    ::close(ends.writeEnd);
  }
}

// ---- system calls that never wait ---------------------------------------------------------------

// A splice into a socket whose peer is gone raises SIGPIPE (there is no MSG_NOSIGNAL for it),
// which would end the process. The signal is blocked on the threads that splice, and one that a
// failed splice left pending is taken off again.
thread_local bool sigpipeBlocked = false;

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
  while (sigtimedwait(&set, nullptr, &now) == SIGPIPE) {
  }
}

// The outcome of one call: bytes moved, or would_block, or the error. The descriptor is read
// afresh each time: once the relay closes a socket it reads -1 and every call fails with EBADF
// instead of reaching a descriptor number that something else reuses.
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
  if (put == 0) {
    return asio::error::broken_pipe;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    return asio::error::would_block;
  }
  if (errno == EPIPE) {
    discardPendingSigpipe();
    return asio::error::broken_pipe;
  }
  return lastError();
}

error_code sendNow(tcp::socket& dst, const std::uint8_t* data, std::size_t size, std::size_t& n) {
  ssize_t put;
  do {
    put = ::send(dst.native_handle(), data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (put < 0 && errno == EINTR);
  return writeResult(put, n);
}

error_code spliceIn(tcp::socket& src, const PipeEnds& pipe, std::size_t& n) {
  blockSigpipe();
  ssize_t got;
  do {
    got = ::splice(src.native_handle(), nullptr, pipe.writeEnd, nullptr, PipeCapacity,
                   SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  } while (got < 0 && errno == EINTR);
  return readResult(got, n);
}

error_code spliceOut(const PipeEnds& pipe, tcp::socket& dst, std::size_t size, std::size_t& n) {
  blockSigpipe();
  ssize_t put;
  do {
    put = ::splice(pipe.readEnd, nullptr, dst.native_handle(), nullptr, size, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  } while (put < 0 && errno == EINTR);
  return writeResult(put, n);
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

error_code errorOfException(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    return boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
  } catch (...) {
    return boost::system::errc::make_error_code(boost::system::errc::io_error);
  }
}

// ---- one direction ------------------------------------------------------------------------------

class Pump;

class PumpOwner {
 public:
  // The pump's copy is over. Called once, from a completion handler, as the pump's last act: the
  // owner may destroy the pump in it.
  virtual void pumpEnded(Pump& pump, const error_code& ec) noexcept = 0;

 protected:
  ~PumpOwner() = default;
};

// Copies src to dst driven by plain completion handlers, so an idle direction costs one pending
// readiness wait and no coroutine frame. Bytes move with non-blocking calls; the pump waits for
// src after a read that found it dry or gave less than it asked for (most likely dry: a readiness
// wait completes at once when bytes are already there, so guessing wrong costs one wake-up, never
// a stall), and for dst only after a write gave EAGAIN.
//
// At most one operation of a pump is pending at any time, so the owner may destroy the pump once
// pumpEnded has been called.
class Pump {
 public:
  Pump(tcp::socket& dst, tcp::socket& src, BufferedConn* buffered, const bool* stop, PumpOwner& owner,
       std::atomic<std::int64_t>* flow = nullptr) noexcept
      : dst_(dst), src_(src), buffered_(buffered), flow_(flow), stop_(stop), owner_(owner) {}
  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;

  // Before the first pass: picks the copy path and counts the peekable source's buffered bytes.
  void prepare() {
    splice_ = copyPathSetting.load(std::memory_order_relaxed) == CopyPath::Splice && prepareForSplice(dst_, src_);
    if (buffered_ != nullptr) {
      add(buffered_->Buffered());
    }
  }

  // The first pass, run from a completion handler. It reads before it waits: bytes are often
  // there already (the answer to a request sent during the handshake).
  void begin() noexcept { resume({}); }

  tcp::socket& dst() const noexcept { return dst_; }
  std::int64_t count() const noexcept { return count_; }

 private:
  struct Resume {
    Pump* pump;
    void operator()() const { pump->resume({}); }
    void operator()(const error_code& ec) const { pump->resume(ec); }
  };

  // A bulk stream whose src never runs dry and whose dst never fills would keep the thread to
  // itself; after this many full reads in a row the pump lets the thread's other connections in.
  static constexpr int MaxReadsPerTurn = 16;

  enum class Step { Wait, End };

  bool stopped() const noexcept { return stop_ != nullptr && *stop_; }

  void add(std::size_t n) noexcept {
    count_ += static_cast<std::int64_t>(n);
    if (flow_ != nullptr) {
      flow_->store(count_, std::memory_order_relaxed);
    }
  }

  void resume(error_code ec) noexcept {
    if (!ec && stopped()) {
      ec = asio::error::operation_aborted;
    }
    if (!ec) {
      try {
        if (run(ec) == Step::Wait) {
          return;
        }
      } catch (...) {
        // Queuing a wait can fail for want of memory; then nothing is pending and the copy ends.
        ec = errorOfException(std::current_exception());
      }
    }
    release();
    owner_.pumpEnded(*this, ec);
  }

  // Moves what can be moved now. Wait: an operation is pending and will resume the pump. End:
  // the copy is over with ec.
  Step run(error_code& ec) {
    if (buffered_ != nullptr) {
      if (drainBuffered(ec) == Step::Wait) {
        return Step::Wait;
      }
      if (ec) {
        return Step::End;
      }
    }
    for (int reads = 0;;) {
      if (pending_ > 0) {
        ec = flush();
        if (ec == asio::error::would_block) {
          dst_.async_wait(tcp::socket::wait_write, Resume{this});
          return Step::Wait;
        }
        if (ec) {
          return Step::End;
        }
      }
      if (stopped()) {
        ec = asio::error::operation_aborted;
        return Step::End;
      }
      if (shortRead_) {
        shortRead_ = false;
        release();
        src_.async_wait(tcp::socket::wait_read, Resume{this});
        return Step::Wait;
      }
      if (reads == MaxReadsPerTurn) {
        release();
        asio::post(src_.get_executor(), Resume{this});
        return Step::Wait;
      }
      std::size_t n = 0;
      ec = fill(n);
      if (ec == asio::error::would_block) {
        release();
        src_.async_wait(tcp::socket::wait_read, Resume{this});
        return Step::Wait;
      }
      if (ec) {
        return Step::End;
      }
      add(n);
      shortRead_ = n < (pipe_.readEnd >= 0 ? PipeCapacity : CopyBufferSize);
      pending_ = n;
      offset_ = 0;
      ++reads;
    }
  }

  // The peekable source's buffered bytes (counted at the start), then its held read error.
  Step drainBuffered(error_code& ec) noexcept {
    while (buffered_->Buffered() > 0) {
      auto chunk = buffered_->PeekBuffered(buffered_->Buffered());
      std::size_t n = 0;
      ec = sendNow(dst_, chunk.data(), chunk.size(), n);
      if (ec == asio::error::would_block) {
        dst_.async_wait(tcp::socket::wait_write, Resume{this});
        return Step::Wait;
      }
      if (ec) {
        return Step::End;
      }
      buffered_->Discard(n);
    }
    ec = buffered_->takeReadError();
    buffered_ = nullptr;
    return Step::End;
  }

  // One read into the pipe (or into a buffer when no pipe can be had) while nothing is held.
  error_code fill(std::size_t& n) {
    if (splice_ && buffer_ == nullptr && pipe_.readEnd < 0) {
      pipe_ = takePipe();
    }
    if (pipe_.readEnd >= 0) {
      return spliceIn(src_, pipe_, n);
    }
    if (buffer_ == nullptr) {
      try {
        buffer_ = takeCopyBuffer();
      } catch (const std::bad_alloc&) {
        return boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
      }
    }
    return receiveNow(src_, buffer_, CopyBufferSize, n);
  }

  // Writes what is held until it is all out, dst is full (would_block) or the write fails.
  error_code flush() noexcept {
    while (pending_ > 0) {
      std::size_t n = 0;
      error_code ec = pipe_.readEnd >= 0 ? spliceOut(pipe_, dst_, pending_, n)
                                         : sendNow(dst_, buffer_ + offset_, pending_, n);
      if (ec) {
        return ec;
      }
      pending_ -= n;
      offset_ += n;
    }
    return {};
  }

  // Gives back the pipe and the buffer between bursts; a pipe that still holds bytes is closed.
  void release() noexcept {
    if (pipe_.readEnd >= 0) {
      givePipe(pipe_, pending_ == 0);
      pipe_ = {};
    }
    if (buffer_ != nullptr) {
      giveCopyBuffer(buffer_);
      buffer_ = nullptr;
    }
    pending_ = 0;
  }

  tcp::socket& dst_;
  tcp::socket& src_;
  // A peekable source whose buffered bytes go before anything read from src; cleared once drained.
  BufferedConn* buffered_;
  std::atomic<std::int64_t>* flow_;
  // Set by the owner when the other direction failed and this one must end whatever it is doing.
  const bool* stop_;
  PumpOwner& owner_;
  std::int64_t count_ = 0;
  std::uint8_t* buffer_ = nullptr;
  PipeEnds pipe_;
  // Bytes read but not yet written: in the pipe, or in the buffer from offset_.
  std::uint32_t pending_ = 0;
  std::uint32_t offset_ = 0;
  bool splice_ = false;
  // The bytes held came from a read that got less than it asked for.
  bool shortRead_ = false;
};

// ---- one copy, awaited --------------------------------------------------------------------------

template <typename Handler>
class AwaitedCopy final : PumpOwner {
 public:
  AwaitedCopy(tcp::socket& dst, tcp::socket& src, BufferedConn* buffered, std::atomic<std::int64_t>* flow,
              Handler handler)
      : pump_(dst, src, buffered, nullptr, *this, flow), handler_(std::move(handler)) {}

  void start() {
    pump_.prepare();
    asio::post(pump_.dst().get_executor(), [this] { pump_.begin(); });
  }

 private:
  // Runs on the awaiting coroutine's own single-threaded executor, so resuming it here is what a
  // dispatch would do.
  void pumpEnded(Pump& pump, const error_code& ec) noexcept override {
    CopyResult result{ec, pump.count()};
    Handler handler = std::move(handler_);
    delete this;
    std::move(handler)(result);
  }

  Pump pump_;
  Handler handler_;
};

asio::awaitable<CopyResult> awaitCopy(tcp::socket& dst, tcp::socket& src, BufferedConn* buffered,
                                      std::atomic<std::int64_t>* flow) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(CopyResult)>(
      [&dst, &src, buffered, flow](auto handler) {
        using Copy = AwaitedCopy<decltype(handler)>;
        auto copy = std::make_unique<Copy>(dst, src, buffered, flow, std::move(handler));
        copy->start();
        copy.release();
      },
      asio::use_awaitable);
}

// ---- the relay ----------------------------------------------------------------------------------

// Both directions of one relay in one object. rFlow counts upstream to client (the down pump),
// wFlow client to upstream (the up pump, buffered bytes first).
class Relay : PumpOwner {
 public:
  Relay(tcp::socket& client, BufferedConn* buffered, tcp::socket& upstream, RelayCallback fn, bool close) noexcept
      : client_(client),
        buffered_(buffered),
        upstream_(upstream),
        fn_(std::move(fn)),
        down_(client, upstream, nullptr, &stopping_, *this),
        up_(upstream, client, buffered, &stopping_, *this),
        close_(close) {}
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Nothing is pending when this throws.
  void start() {
    down_.prepare();
    up_.prepare();
    // The relay outlives the first begin: it ends only once both pumps have.
    asio::post(client_.get_executor(), [this] {
      down_.begin();
      up_.begin();
    });
  }

 protected:
  virtual ~Relay() = default;
  // Both directions are over and the callback has run; nothing of the relay is used afterwards.
  virtual void finished() noexcept = 0;

 private:
  // The end of a stream travels on as a half-close; anything else ends both directions, and an
  // owning relay resets both connections (linger 0): a peer must see a cut transfer as cut, not
  // as a clean end after the bytes so far.
  void pumpEnded(Pump& pump, const error_code& ec) noexcept override {
    if (!ended_) {
      ended_ = true;
      first_ = ec;
    }
    error_code ignored;
    if (!stopping_) {
      if (ec == asio::error::eof) {
        pump.dst().shutdown(tcp::socket::shutdown_send, ignored);
      } else {
        stopping_ = true;
        if (close_) {
          upstream_.set_option(tcp::socket::linger(true, 0), ignored);
          client_.set_option(tcp::socket::linger(true, 0), ignored);
          upstream_.close(ignored);
          client_.close(ignored);
        } else {
          upstream_.cancel(ignored);
          client_.cancel(ignored);
        }
      }
    }
    if (++endedPumps_ < 2) {
      return;
    }
    if (close_) {
      CloseConn(upstream_);
      if (buffered_ != nullptr) {
        CloseConn(*buffered_);
      }
      CloseConn(client_);
    }
    if (fn_) {
      try {
        fn_(first_, down_.count(), up_.count());
      } catch (...) {
        // The callback's own failure has nowhere to go.
      }
    }
    finished();
  }

  tcp::socket& client_;
  BufferedConn* buffered_;
  tcp::socket& upstream_;
  RelayCallback fn_;
  error_code first_;
  Pump down_;
  Pump up_;
  bool close_;
  bool stopping_ = false;
  bool ended_ = false;
  std::uint8_t endedPumps_ = 0;
};

template <typename Handler>
class AwaitedRelay final : public Relay {
 public:
  AwaitedRelay(tcp::socket& client, BufferedConn* buffered, tcp::socket& upstream, RelayCallback fn, bool close,
               Handler handler)
      : Relay(client, buffered, upstream, std::move(fn), close), handler_(std::move(handler)) {}

 private:
  // Same reasoning as AwaitedCopy: the awaiting coroutine's executor is the one running this.
  void finished() noexcept override {
    Handler handler = std::move(handler_);
    delete this;
    std::move(handler)();
  }

  Handler handler_;
};

asio::awaitable<void> awaitRelay(tcp::socket& client, BufferedConn* buffered, tcp::socket& upstream, RelayCallback fn,
                                 bool close) {
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&client, buffered, &upstream, close](auto handler, RelayCallback fn) {
        using Awaited = AwaitedRelay<decltype(handler)>;
        auto relay = std::make_unique<Awaited>(client, buffered, upstream, std::move(fn), close, std::move(handler));
        relay->start();
        relay.release();
      },
      asio::use_awaitable, std::move(fn));
}

// The connections come first so that they exist before the relay that refers to them.
struct TunnelEnds {
  BufferedConn clientConn;
  tcp::socket upstreamConn;
};

class OwningRelay final : TunnelEnds, public Relay {
 public:
  OwningRelay(BufferedConn client, tcp::socket upstream, RelayCallback fn)
      : TunnelEnds{std::move(client), std::move(upstream)},
        Relay(clientConn.socket(), &clientConn, upstreamConn, std::move(fn), true) {}

 private:
  void finished() noexcept override { delete this; }
};

}  // namespace

CopyPath defaultCopyPath() noexcept { return copyPathSetting.load(std::memory_order_relaxed); }

void setDefaultCopyPath(CopyPath path) noexcept { copyPathSetting.store(path, std::memory_order_relaxed); }

asio::awaitable<CopyResult> ioCopyV2(tcp::socket& dst, tcp::socket& src, std::atomic<std::int64_t>* flow) {
  return awaitCopy(dst, src, nullptr, flow);
}

asio::awaitable<CopyResult> ioCopyV2(tcp::socket& dst, BufferedConn& src, std::atomic<std::int64_t>* flow) {
  return awaitCopy(dst, src.socket(), &src, flow);
}

asio::awaitable<CopyResult> ioCopyV2(BufferedConn& dst, tcp::socket& src, std::atomic<std::int64_t>* flow) {
  return awaitCopy(dst.socket(), src, nullptr, flow);
}

asio::awaitable<void> ioBindV2(BufferedConn& dst, tcp::socket& src, RelayCallback fn, bool close) {
  return awaitRelay(dst.socket(), &dst, src, std::move(fn), close);
}

asio::awaitable<void> ioBindV2(tcp::socket& dst, tcp::socket& src, RelayCallback fn, bool close) {
  return awaitRelay(dst, nullptr, src, std::move(fn), close);
}

asio::awaitable<void> IoBindV2(BufferedConn& dst, tcp::socket& src, RelayCallback fn) {
  return ioBindV2(dst, src, std::move(fn), true);
}

asio::awaitable<void> IoBindV2(tcp::socket& dst, tcp::socket& src, RelayCallback fn) {
  return ioBindV2(dst, src, std::move(fn), true);
}

void StartIoBindV2(BufferedConn dst, tcp::socket src, RelayCallback fn) {
  auto relay = std::make_unique<OwningRelay>(std::move(dst), std::move(src), std::move(fn));
  relay->start();
  relay.release();
}

void CloseConn(tcp::socket& conn) noexcept {
  if (conn.is_open()) {
    error_code ignored;
    conn.close(ignored);
  }
}

void CloseConn(BufferedConn& conn) noexcept { conn.Close(); }

}  // namespace tamsio::relay
