// One direction of a relay: copies src to dst driven by plain completion handlers, so an idle
// direction costs one pending readiness wait and no coroutine frame. Bytes move with the
// non-blocking calls of nonblocking_io.hpp, through a pipe or a buffer borrowed from the thread's
// pools while bytes are in flight.
//
// Ownership: a pump refers to its sockets, its stop flag and its owner, which keeps them all alive
// until pumpEnded. Thread: a pump runs on its sockets' executor, which one thread runs.
#pragma once

#include "asio_path/buffered_conn.hpp"
#include "relay/copy_pools.hpp"
#include "relay/tunnel_meter.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>

namespace tamsio::relay {

// How a copy moves bytes. Splice, the default, goes through a kernel pipe without copying into
// user memory and falls back to Buffer by itself when no pipe can be had.
enum class CopyPath { Buffer, Splice };

// The path that pumps take from their next prepare on. Process-wide; tests switch it to reach the
// buffer path, which the program otherwise takes only when a thread has no pipe to give.
void setDefaultCopyPath(CopyPath path) noexcept;

class Pump;

class PumpOwner {
 public:
  // The pump's copy is over. Called once, from a completion handler, as the pump's last act: the
  // owner may destroy the pump in it.
  virtual void pumpEnded(Pump& pump, const boost::system::error_code& ec) noexcept = 0;

 protected:
  ~PumpOwner() = default;
};

// The pump waits for src after a read that found it dry or gave less than it asked for (most
// likely dry: a readiness wait completes at once when bytes are already there, so guessing wrong
// costs one wake-up, never a stall), and for dst only after a write gave EAGAIN.
//
// At most one operation of a pump is pending at any time, so the owner may destroy the pump once
// pumpEnded has been called.
class Pump {
 public:
  // buffered: a peekable source whose buffered bytes go before anything read from src, or null.
  // stop: set by the owner when this direction must end whatever it is doing; it is looked at
  // between steps, so the owner also closes or cancels what the pump may be waiting on.
  // meter: counts every byte written to dst, as up (towards the target) or down; null for none.
  Pump(boost::asio::ip::tcp::socket& dst, boost::asio::ip::tcp::socket& src, BufferedConn* buffered, const bool& stop,
       PumpOwner& owner, TunnelMeter* meter = nullptr, bool up = false) noexcept
      : dst_(dst), src_(src), buffered_(buffered), stop_(stop), owner_(owner), meter_(meter), up_(up) {}
  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;

  // Before the first pass: picks the copy path and counts the peekable source's buffered bytes.
  void prepare();

  // The first pass, run from a completion handler. It reads before it waits: bytes are often
  // there already (the answer to a request sent during the handshake).
  void begin() noexcept;

  boost::asio::ip::tcp::socket& dst() const noexcept { return dst_; }
  // Bytes read and handed to dst so far, those of a failed write included.
  std::int64_t count() const noexcept { return count_; }

 private:
  struct Resume;
  enum class Step { Wait, End };

  void resume(boost::system::error_code ec) noexcept;
  Step run(boost::system::error_code& ec);
  Step drainBuffered(boost::system::error_code& ec) noexcept;
  boost::system::error_code fill(std::size_t& n);
  boost::system::error_code flush() noexcept;
  void release() noexcept;
  void counted(std::size_t written) noexcept {
    if (meter_ != nullptr) {
      up_ ? meter_->addUp(static_cast<std::int64_t>(written)) : meter_->addDown(static_cast<std::int64_t>(written));
    }
  }

  boost::asio::ip::tcp::socket& dst_;
  boost::asio::ip::tcp::socket& src_;
  // Cleared once drained.
  BufferedConn* buffered_;
  const bool& stop_;
  PumpOwner& owner_;
  TunnelMeter* meter_;
  bool up_;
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

}  // namespace tamsio::relay
