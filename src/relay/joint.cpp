#include "relay/joint.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/errc.hpp>

#include <new>

namespace tamsio::relay {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// A bulk stream whose src never runs dry and whose dst never fills would keep the thread to
// itself; after this many full reads in a row the direction lets the thread's other connections in.
constexpr int MaxReadsPerTurn = 16;

// A spliced burst that moved less than this shows the stream is no longer bulk: the next burst
// starts with the buffer again.
constexpr std::size_t MinBulkBurst = 16 * 1024;

}  // namespace

Flow::Next Flow::run(LoopSocket& src, LoopSocket& dst, error_code& ec) noexcept {
  for (int reads = 0;;) {
    if (pending_ > 0 || !dst.flushed()) {
      ec = flush(dst);
      if (ec == asio::error::would_block) {
        ec = {};
        return next_ = Next::write;
      }
      if (ec) {
        end();
        return next_ = Next::ended;
      }
    }
    if (reads == MaxReadsPerTurn) {
      release();
      return next_ = Next::yield;
    }
    std::size_t n = 0;
    ec = fill(src, n);
    if (ec == asio::error::would_block) {
      ec = {};
      if (pipe_.readEnd >= 0 && burst_ < MinBulkBurst) {
        bulk_ = false;
      }
      release();
      return next_ = Next::read;
    }
    if (ec) {
      end();
      return next_ = Next::ended;
    }
    count_ += static_cast<std::int64_t>(n);
    if (pipe_.readEnd >= 0) {
      burst_ += n;
    } else {
      bulk_ = n == CopyBufferSize;
    }
    pending_ = static_cast<std::uint32_t>(n);
    offset_ = 0;
    ++reads;
  }
}

void Flow::end() noexcept {
  release();
  next_ = Next::ended;
}

error_code Flow::fill(LoopSocket& src, std::size_t& n) noexcept {
  if (bulk_ && pipe_.readEnd < 0) {
    // Called with nothing pending, so the buffer can go back.
    if (buffer_ != nullptr) {
      giveCopyBuffer(buffer_);
      buffer_ = nullptr;
    }
    pipe_ = takePipe();
  }
  if (pipe_.readEnd >= 0) {
    return src.spliceIn(pipe_.writeEnd, PipeCapacity, n);
  }
  if (buffer_ == nullptr) {
    try {
      buffer_ = takeCopyBuffer();
    } catch (const std::bad_alloc&) {
      return boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
    }
  }
  return src.receive(buffer_, CopyBufferSize, n);
}

error_code Flow::flush(LoopSocket& dst) noexcept {
  // What the owner left in dst's pending output (an answer, the first bytes) goes first.
  if (const error_code ec = dst.flush()) {
    return ec;
  }
  while (pending_ > 0) {
    std::size_t n = 0;
    const error_code ec =
        pipe_.readEnd >= 0 ? dst.spliceOut(pipe_.readEnd, pending_, n) : dst.send(buffer_ + offset_, pending_, n);
    if (ec) {
      return ec;
    }
    if (meter_ != nullptr) {
      up_ ? meter_->addUp(static_cast<std::int64_t>(n)) : meter_->addDown(static_cast<std::int64_t>(n));
    }
    pending_ -= static_cast<std::uint32_t>(n);
    offset_ += static_cast<std::uint32_t>(n);
  }
  return {};
}

void Flow::release() noexcept {
  if (pipe_.readEnd >= 0) {
    givePipe(pipe_, pending_ == 0);
    pipe_ = {};
  }
  if (buffer_ != nullptr) {
    giveCopyBuffer(buffer_);
    buffer_ = nullptr;
  }
  pending_ = 0;
  burst_ = 0;
}

void Joint::resume() noexcept {
  if (up_.next() == Flow::Next::yield) {
    step(up_, client_, target_);
  }
  if (!reported_ && down_.next() == Flow::Next::yield) {
    step(down_, target_, client_);
  }
}

void Joint::progress() noexcept {
  // Every direction that can move does, whichever socket the report was for: a direction waiting
  // to write finds its source's readiness kept, and reads on once it has written.
  if (up_.canRun(client_, target_)) {
    step(up_, client_, target_);
  }
  if (!reported_ && down_.canRun(target_, client_)) {
    step(down_, target_, client_);
  }
}

void Joint::step(Flow& flow, LoopSocket& src, LoopSocket& dst) noexcept {
  error_code ec;
  const Flow::Next next = flow.run(src, dst, ec);
  if (next == Flow::Next::ended) {
    ended(flow, &dst, ec);
  } else if (next == Flow::Next::yield) {
    owner_.jointYielded();
  }
}

void Joint::ended(Flow& flow, LoopSocket* dst, const error_code& ec) noexcept {
  if (endedFlows_++ == 0) {
    first_ = ec;
  }
  if (!stopping_) {
    if (ec == asio::error::eof) {
      // Once the other direction has ended too, the owner's close sends the end of stream.
      if (endedFlows_ < 2 && dst != nullptr) {
        dst->shutdownSend();
      }
    } else {
      stopping_ = true;
      resetBoth();
      Flow& other = &flow == &up_ ? down_ : up_;
      if (other.next() != Flow::Next::ended) {
        other.end();
        ++endedFlows_;
      }
    }
  }
  if (endedFlows_ == 2 && !reported_) {
    reported_ = true;
    owner_.jointEnded(first_);
  }
}

void Joint::cut() noexcept {
  if (reported_) {
    return;
  }
  Flow& flow = up_.next() != Flow::Next::ended ? up_ : down_;
  flow.end();
  ended(flow, nullptr, asio::error::operation_aborted);
}

void Joint::resetBoth() noexcept {
  client_.resetOnClose();
  target_.resetOnClose();
}

}  // namespace tamsio::relay
