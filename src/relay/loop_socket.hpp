// A socket on an event loop (core/event_loop.hpp) that keeps its own readiness: the one place
// where the rules of edge triggering live, for every reader and writer of the proxy ports.
//
// The loop reports a change once. The socket records every report (readable, writable, the peer's
// end or an error) and only what the socket itself learns clears it: a receive that finds nothing
// (EAGAIN), a receive that got less than it asked for while no end is pending, a send that the
// socket did not take whole. So a report that came while its reader was busy elsewhere (writing, or
// waiting for the other side) is kept for that reader, and an end of stream that came with the last
// bytes is seen by the next receive. A receive or send made while the socket is known not to be
// ready returns would_block without a system call.
//
// It also keeps its pending output: bytes that a write could not hand to the kernel at once, sent
// by flush() before anything else is written to the socket.
//
// Thread: the loop's.
#pragma once

#include "core/event_loop.hpp"

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tamsio::relay {

class LoopSocket final : public core::Watcher {
 public:
  class Owner {
   public:
    // The loop reported a change of s's readiness (already recorded on s).
    virtual void socketReady(LoopSocket& s) noexcept = 0;

   protected:
    ~Owner() = default;
  };

  explicit LoopSocket(Owner& owner) noexcept : owner_(&owner) {}
  LoopSocket(const LoopSocket&) = delete;
  LoopSocket& operator=(const LoopSocket&) = delete;
  ~LoopSocket() { close(); }

  // Takes fd (connected or connecting, non-blocking) over and registers it with loop. ready: the
  // peer may have sent already and the socket may be written (an accepted client), so the first
  // receive and send are tried before any report; otherwise (a connect in progress) both wait for
  // the loop's first report. On failure fd is closed.
  boost::system::error_code attach(core::EventLoop& loop, int fd, bool ready) noexcept;

  int fd() const noexcept { return fd_; }
  bool isOpen() const noexcept { return fd_ >= 0; }

  // Worth a receive: bytes, the end of stream or an error may be there.
  bool readable() const noexcept { return readable_; }
  // Worth a send: room, or an error, may be there.
  bool writable() const noexcept { return writable_; }
  // The loop reported the peer's end of stream, a hang-up or an error.
  bool ending() const noexcept { return ending_; }
  // The loop reported an error or a hang-up (a failed connect, say).
  bool failed() const noexcept { return failed_; }

  // One receive: the bytes (n), eof, would_block, or the socket's error.
  boost::system::error_code receive(std::uint8_t* to, std::size_t size, std::size_t& n) noexcept;
  // One send: the bytes taken (n), would_block, broken_pipe when the peer is gone, or the error.
  boost::system::error_code send(const std::uint8_t* data, std::size_t size, std::size_t& n) noexcept;
  // One splice from the socket into a pipe (results as receive's), or from a pipe into the socket
  // (as send's). A splice that moved less than asked says nothing of the socket: the pipe may have
  // been full or empty.
  boost::system::error_code spliceIn(int pipeWriteEnd, std::size_t size, std::size_t& n) noexcept;
  boost::system::error_code spliceOut(int pipeReadEnd, std::size_t size, std::size_t& n) noexcept;

  // Sends what the socket takes now and keeps the rest as pending output; fails only with the
  // send's error (or no memory). Bytes already pending go first.
  boost::system::error_code write(std::string_view bytes) noexcept;
  // Sends the pending output: nothing when all of it is gone, would_block while some is left.
  boost::system::error_code flush() noexcept;
  bool flushed() const noexcept { return !out_ || out_->sent == out_->bytes.size(); }

  // The socket resets its connection when closed (linger 0).
  void resetOnClose() noexcept;
  // Shuts down the sending side.
  void shutdownSend() noexcept;
  // Closes the descriptor (the loop forgets it) and forgets readiness and pending output.
  void close() noexcept;

  void onReady(std::uint32_t events) noexcept override;

 private:
  // Rare (a fresh socket takes what a connection writes to it), so kept out of line: an idle
  // tunnel's two sockets stay small.
  struct Pending {
    std::string bytes;
    std::size_t sent = 0;
  };

  Owner* owner_;
  int fd_ = -1;
  bool readable_ = false;
  bool writable_ = false;
  bool ending_ = false;
  bool failed_ = false;
  std::unique_ptr<Pending> out_;
};

}  // namespace tamsio::relay
