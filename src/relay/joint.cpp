#include "relay/joint.hpp"

#include "relay/nonblocking_io.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>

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

Flow::Next Flow::run(int src, int dst, error_code& ec, bool drain) noexcept {
  for (int reads = 0;;) {
    if (pending_ > 0) {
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
    if (shortRead_ && !drain) {
      // Drained: the loop reports every arrival after this read. Not so the end of the stream
      // when it came with the bytes just read: its report is the one being handled, so then the
      // direction reads on.
      shortRead_ = false;
      release();
      return next_ = Next::read;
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
    // Only a receive that got less than it asked for shows the socket drained: a splice stops short
    // whenever the pipe runs out of slots, with more queued. Waiting after such a splice would
    // wait for an arrival that may never come (the loop reports readiness once per change).
    if (pipe_.readEnd >= 0) {
      burst_ += n;
      shortRead_ = false;
    } else {
      shortRead_ = n < CopyBufferSize;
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

error_code Flow::fill(int src, std::size_t& n) noexcept {
  if (bulk_ && pipe_.readEnd < 0) {
    // Called with nothing pending, so the buffer can go back.
    if (buffer_ != nullptr) {
      giveCopyBuffer(buffer_);
      buffer_ = nullptr;
    }
    pipe_ = takePipe();
  }
  if (pipe_.readEnd >= 0) {
    return spliceIn(src, pipe_.writeEnd, PipeCapacity, n);
  }
  if (buffer_ == nullptr) {
    try {
      buffer_ = takeCopyBuffer();
    } catch (const std::bad_alloc&) {
      return boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
    }
  }
  return receiveNow(src, buffer_, CopyBufferSize, n);
}

error_code Flow::flush(int dst) noexcept {
  while (pending_ > 0) {
    std::size_t n = 0;
    const error_code ec =
        pipe_.readEnd >= 0 ? spliceOut(pipe_.readEnd, dst, pending_, n) : sendNow(dst, buffer_ + offset_, pending_, n);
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

void Joint::start(bool readClient, bool readTarget, bool clientEnding, bool targetEnding) noexcept {
  clientEnding_ = clientEnding;
  targetEnding_ = targetEnding;
  if (readClient) {
    step(up_, client_, target_);
  }
  if (readTarget && !reported_) {
    step(down_, target_, client_);
  }
}

void Joint::resume() noexcept {
  if (up_.next() == Flow::Next::yield) {
    step(up_, client_, target_);
  }
  if (!reported_ && down_.next() == Flow::Next::yield) {
    step(down_, target_, client_);
  }
}

void Joint::onEvents(int fd, std::uint32_t events) noexcept {
  constexpr std::uint32_t readable = EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP;
  constexpr std::uint32_t writable = EPOLLOUT | EPOLLERR | EPOLLHUP;
  const bool client = fd == client_;
  Flow& reading = client ? up_ : down_;
  Flow& writing = client ? down_ : up_;
  const int other = client ? target_ : client_;
  // Reported once, maybe while the direction was busy writing: kept for its later reads.
  if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
    (client ? clientEnding_ : targetEnding_) = true;
  }
  if ((events & readable) != 0 && reading.next() == Flow::Next::read) {
    step(reading, fd, other);
  }
  if (reported_) {
    return;
  }
  if ((events & writable) != 0 && writing.next() == Flow::Next::write) {
    step(writing, other, fd);
  }
}

void Joint::step(Flow& flow, int src, int dst) noexcept {
  error_code ec;
  const Flow::Next next = flow.run(src, dst, ec, src == client_ ? clientEnding_ : targetEnding_);
  if (next == Flow::Next::ended) {
    ended(flow, dst, ec);
  } else if (next == Flow::Next::yield) {
    owner_.jointYielded();
  }
}

void Joint::ended(Flow& flow, int dst, const error_code& ec) noexcept {
  if (endedFlows_++ == 0) {
    first_ = ec;
  }
  if (!stopping_) {
    if (ec == asio::error::eof) {
      // Once the other direction has ended too, the owner's close sends the end of stream.
      if (endedFlows_ < 2) {
        ::shutdown(dst, SHUT_WR);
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
  ended(flow, -1, asio::error::operation_aborted);
}

void Joint::resetBoth() noexcept {
  const linger reset{1, 0};
  ::setsockopt(client_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::setsockopt(target_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

}  // namespace tamsio::relay
