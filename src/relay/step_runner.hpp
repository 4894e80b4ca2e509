// The one runner of the step machines that speak over a loop socket (loop_socket.hpp): the local
// exchange with a port's client and the exchange with a node. A machine says what it needs next
// (read until its input holds so many bytes, write these bytes, or done) and never touches a
// socket; the runner does it, handles short reads and partial writes, and resumes the machine only
// once its step is complete or has failed.
//
// A write is complete once its bytes are handed to the socket: what the kernel did not take at once
// is the socket's pending output, sent before the next read is made. A machine always reads after
// it writes, so the write's failure reaches it as the failure of that read.
//
// The machine, through an adapter (Steps), gives:
//   RunStep next();                         what it needs now
//   void wrote(const error_code& ec);       its write step is complete (or failed)
//   std::span<std::uint8_t> room();         where the next receive goes (not empty)
//   void received(std::size_t n);           n bytes arrived there
//   std::size_t have() const;               the bytes its input holds
//   void read(const error_code& ec);        its read step is complete (no error) or failed
#pragma once

#include "relay/loop_socket.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <string_view>

namespace tamsio::relay {

struct RunStep {
  enum class Kind { read, write, done };
  Kind kind = Kind::done;
  std::size_t atLeast = 0;  // read: resume once the input holds this many bytes
  std::string_view bytes;   // write
};

// Drives steps over s until the machine is done (true) or waits for s to become ready (false):
// call again on s's next report.
template <class Steps>
bool RunSteps(LoopSocket& s, Steps& steps) noexcept {
  using boost::system::error_code;
  for (;;) {
    const RunStep step = steps.next();
    switch (step.kind) {
      case RunStep::Kind::write:
        steps.wrote(s.write(step.bytes));
        break;
      case RunStep::Kind::read: {
        error_code ec = s.flush();
        if (ec == boost::asio::error::would_block) {
          return false;
        }
        if (!ec && steps.have() < step.atLeast) {
          const auto room = steps.room();
          std::size_t n = 0;
          ec = s.receive(room.data(), room.size(), n);
          if (ec == boost::asio::error::would_block) {
            return false;
          }
          if (!ec) {
            steps.received(n);
            continue;
          }
        }
        steps.read(ec);
        break;
      }
      case RunStep::Kind::done:
        return true;
    }
  }
}

}  // namespace tamsio::relay
