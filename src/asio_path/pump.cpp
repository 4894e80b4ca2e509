#include "asio_path/pump.hpp"

#include "relay/nonblocking_io.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/errc.hpp>

#include <atomic>
#include <exception>
#include <new>

namespace tamsio::relay {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

std::atomic<CopyPath> copyPathSetting{CopyPath::Splice};

// A bulk stream whose src never runs dry and whose dst never fills would keep the thread to
// itself; after this many full reads in a row the pump lets the thread's other connections in.
constexpr int MaxReadsPerTurn = 16;

error_code errorOfException(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    return boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
  } catch (...) {
    return boost::system::errc::make_error_code(boost::system::errc::io_error);
  }
}

}  // namespace

void setDefaultCopyPath(CopyPath path) noexcept { copyPathSetting.store(path, std::memory_order_relaxed); }

// The completion handler of every wait and post of a pump.
struct Pump::Resume {
  Pump* pump;
  void operator()() const { pump->resume({}); }
  void operator()(const error_code& ec) const { pump->resume(ec); }
};

void Pump::prepare() {
  splice_ = copyPathSetting.load(std::memory_order_relaxed) == CopyPath::Splice && prepareForSplice(dst_, src_);
  if (buffered_ != nullptr) {
    count_ += static_cast<std::int64_t>(buffered_->Buffered());
  }
}

void Pump::begin() noexcept { resume({}); }

void Pump::resume(error_code ec) noexcept {
  if (!ec && stop_) {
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

// Moves what can be moved now. Wait: an operation is pending and will resume the pump. End: the
// copy is over with ec.
Pump::Step Pump::run(error_code& ec) {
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
    if (stop_) {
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
    count_ += static_cast<std::int64_t>(n);
    shortRead_ = n < (pipe_.readEnd >= 0 ? PipeCapacity : CopyBufferSize);
    pending_ = n;
    offset_ = 0;
    ++reads;
  }
}

// The peekable source's buffered bytes (counted at the start), then its held read error.
Pump::Step Pump::drainBuffered(error_code& ec) noexcept {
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
    counted(n);
    buffered_->Discard(n);
  }
  ec = buffered_->takeReadError();
  buffered_ = nullptr;
  return Step::End;
}

// One read into the pipe (or into a buffer when no pipe can be had) while nothing is held.
error_code Pump::fill(std::size_t& n) {
  if (splice_ && buffer_ == nullptr && pipe_.readEnd < 0) {
    pipe_ = takePipe();
  }
  if (pipe_.readEnd >= 0) {
    return spliceIn(src_, pipe_.writeEnd, PipeCapacity, n);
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
error_code Pump::flush() noexcept {
  while (pending_ > 0) {
    std::size_t n = 0;
    error_code ec = pipe_.readEnd >= 0 ? spliceOut(pipe_.readEnd, dst_, pending_, n)
                                       : sendNow(dst_, buffer_ + offset_, pending_, n);
    if (ec) {
      return ec;
    }
    counted(n);
    pending_ -= n;
    offset_ += n;
  }
  return {};
}

// Gives back the pipe and the buffer between bursts; a pipe that still holds bytes is closed.
void Pump::release() noexcept {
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

}  // namespace tamsio::relay
