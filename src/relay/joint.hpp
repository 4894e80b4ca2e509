// The two-way relay of a tunnel that runs on an event loop (core/event_loop.hpp), driven by the
// readiness its sockets keep (loop_socket.hpp). The owner holds both sockets, registered once with
// its loop, and tells the joint of every report; the joint never waits and never closes. Each
// direction runs whenever its source is readable or its destination writable again, so a report
// that came while a direction was busy with the other side is never lost.
//
// Both directions run at once. The end of one direction's stream becomes a shutdown of sending on
// the other connection, which goes on until it ends too. Any other ending stops both directions and
// sets both connections to reset when closed (linger 0), so that peers see a cut tunnel as cut.
//
// An idle direction holds no buffer: bytes go through a copy buffer or a pipe (splice) borrowed from
// the thread's pools only while they are in flight. A burst starts with the buffer, which costs one
// receive and one send for the short messages most tunnels carry; a receive that fills the buffer
// shows a bulk stream, which goes on through a pipe until a burst moves little again.
#pragma once

#include "relay/copy_pools.hpp"
#include "relay/loop_socket.hpp"
#include "relay/tunnel_meter.hpp"

#include <boost/system/error_code.hpp>

#include <cstdint>

namespace tamsio::relay {

// One direction: from src to dst.
class Flow {
 public:
  enum class Next : std::uint8_t {
    read,   // src is dry: run again once it is readable
    write,  // dst is full (or has pending output): run again once it is writable
    yield,  // moved a lot in a row: run again after the thread's other connections
    ended,  // see the error given (eof: src's stream ended)
  };

  Flow(TunnelMeter* meter, bool up) noexcept : meter_(meter), up_(up) {}
  Flow(const Flow&) = delete;
  Flow& operator=(const Flow&) = delete;
  ~Flow() { release(); }

  // Moves bytes until src is dry, dst is full, the turn is over or the stream has ended. dst's
  // pending output goes first.
  Next run(LoopSocket& src, LoopSocket& dst, boost::system::error_code& ec) noexcept;
  // Whether the direction can move now.
  bool canRun(const LoopSocket& src, const LoopSocket& dst) const noexcept {
    if (next_ == Next::read) {
      return src.readable() || (!dst.flushed() && dst.writable());
    }
    return next_ == Next::write && dst.writable();
  }
  Next next() const noexcept { return next_; }
  // Ends the direction where it stands, giving back what it borrowed.
  void end() noexcept;
  // Bytes read and handed to dst so far, those of a failed write included.
  std::int64_t count() const noexcept { return count_; }

 private:
  boost::system::error_code fill(LoopSocket& src, std::size_t& n) noexcept;
  boost::system::error_code flush(LoopSocket& dst) noexcept;
  void release() noexcept;

  // The small members together: a relaying tunnel holds two flows for its whole life.
  TunnelMeter* meter_;
  bool up_;
  Next next_ = Next::read;
  bool bulk_ = false;  // the next burst goes through a pipe
  std::int64_t count_ = 0;
  std::uint8_t* buffer_ = nullptr;
  PipeEnds pipe_;
  std::uint32_t pending_ = 0;
  std::uint32_t offset_ = 0;
  std::size_t burst_ = 0;  // bytes spliced in the current burst
};

class Joint {
 public:
  class Owner {
   public:
    // Both directions have ended; first is how the first of them ended. The owner closes both
    // descriptors (they reset if the tunnel was cut). Called once; the owner may destroy the joint.
    virtual void jointEnded(const boost::system::error_code& first) noexcept = 0;
    // A direction yielded: the owner calls resume() after the thread's other work.
    virtual void jointYielded() noexcept = 0;

   protected:
    ~Owner() = default;
  };

  // client and target are connected sockets on the owner's loop.
  Joint(LoopSocket& client, LoopSocket& target, TunnelMeter* meter, Owner& owner) noexcept
      : client_(client), target_(target), up_(meter, true), down_(meter, false), owner_(owner) {}

  // The first pass of both directions, as far as the sockets' readiness lets them go.
  void start() noexcept { progress(); }
  // Runs the directions that yielded.
  void resume() noexcept;
  // The loop reported a change of either socket's readiness.
  void onReady() noexcept { progress(); }
  // Ends the tunnel as a failure would: both directions stop, both connections reset.
  void cut() noexcept;

  std::int64_t up() const noexcept { return up_.count(); }      // client to target
  std::int64_t down() const noexcept { return down_.count(); }  // target to client

 private:
  void progress() noexcept;
  void step(Flow& flow, LoopSocket& src, LoopSocket& dst) noexcept;
  void ended(Flow& flow, LoopSocket* dst, const boost::system::error_code& ec) noexcept;
  void resetBoth() noexcept;

  LoopSocket& client_;
  LoopSocket& target_;
  Flow up_;
  Flow down_;
  Owner& owner_;
  boost::system::error_code first_;
  std::uint8_t endedFlows_ = 0;
  bool stopping_ = false;
  bool reported_ = false;
};

}  // namespace tamsio::relay
