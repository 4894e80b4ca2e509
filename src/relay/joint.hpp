// The two-way relay of a tunnel that runs on an event loop (core/event_loop.hpp): the same copy as
// relay.hpp's, driven by the readiness its owner hears of instead of by waits of its own. The owner
// holds both descriptors, registered once with its loop, and passes their events on; the joint
// never waits and never closes.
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
#include "relay/tunnel_meter.hpp"

#include <boost/system/error_code.hpp>

#include <cstdint>

namespace tamsio::relay {

// One direction: from src to dst.
class Flow {
 public:
  enum class Next {
    read,   // src is dry: run again once it is readable
    write,  // dst is full: run again once it is writable
    yield,  // moved a lot in a row: run again after the thread's other connections
    ended,  // see the error given (eof: src's stream ended)
  };

  Flow(TunnelMeter* meter, bool up) noexcept : meter_(meter), up_(up) {}
  Flow(const Flow&) = delete;
  Flow& operator=(const Flow&) = delete;
  ~Flow() { release(); }

  // drain: src has reported the end of its stream (or an error) with this readiness, so a short
  // read is no sign that it is dry.
  Next run(int src, int dst, boost::system::error_code& ec, bool drain = false) noexcept;
  Next next() const noexcept { return next_; }
  // Ends the direction where it stands, giving back what it borrowed.
  void end() noexcept;
  // Bytes read and handed to dst so far, those of a failed write included.
  std::int64_t count() const noexcept { return count_; }

 private:
  boost::system::error_code fill(int src, std::size_t& n) noexcept;
  boost::system::error_code flush(int dst) noexcept;
  void release() noexcept;

  TunnelMeter* meter_;
  bool up_;
  Next next_ = Next::read;
  std::int64_t count_ = 0;
  std::uint8_t* buffer_ = nullptr;
  PipeEnds pipe_;
  std::uint32_t pending_ = 0;
  std::uint32_t offset_ = 0;
  std::size_t burst_ = 0;  // bytes spliced in the current burst
  bool shortRead_ = false;
  bool bulk_ = false;  // the next burst goes through a pipe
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

  // client and target are connected, non-blocking descriptors.
  Joint(int client, int target, TunnelMeter* meter, Owner& owner) noexcept
      : client_(client), target_(target), up_(meter, true), down_(meter, false), owner_(owner) {}

  // The first pass of both directions: each reads before it waits, unless its source is known to
  // hold nothing yet (its owner read it dry, and the loop reports the next arrival). clientEnding
  // and targetEnding: the loop already reported that side's end of stream (or an error) to the
  // owner, so that side is read to its end.
  void start(bool readClient = true, bool readTarget = true, bool clientEnding = false,
             bool targetEnding = false) noexcept;
  // Runs the directions that yielded.
  void resume() noexcept;
  // The events of the client's or the target's descriptor.
  void onEvents(int fd, std::uint32_t events) noexcept;
  // Ends the tunnel as a failure would: both directions stop, both connections reset.
  void cut() noexcept;

  std::int64_t up() const noexcept { return up_.count(); }      // client to target
  std::int64_t down() const noexcept { return down_.count(); }  // target to client

 private:
  void step(Flow& flow, int src, int dst) noexcept;
  void ended(Flow& flow, int dst, const boost::system::error_code& ec) noexcept;
  void resetBoth() noexcept;

  int client_;
  int target_;
  Flow up_;
  Flow down_;
  Owner& owner_;
  boost::system::error_code first_;
  std::uint8_t endedFlows_ = 0;
  bool stopping_ = false;
  bool reported_ = false;
  // The descriptor has reported its peer's end of stream (or an error).
  bool clientEnding_ = false;
  bool targetEnding_ = false;
};

}  // namespace tamsio::relay
