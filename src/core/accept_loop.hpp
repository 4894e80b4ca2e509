// A listener on 127.0.0.1 from opening to closing: the control API and every proxy port open their
// listener and accept on it through these pieces, so that an accept error is met the same way
// everywhere.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <functional>

namespace tamsio::core {

// Looks at a freshly opened socket before it is bound; an error ends the opening with that error.
using ListenerCheck = std::function<boost::system::error_code(boost::asio::ip::tcp::acceptor&)>;

// Opens acceptor as a listener on 127.0.0.1:port (0 picks a free port), with reuse_address set and
// the longest backlog. On error the acceptor may stay open but never listens; its owner closes it.
boost::system::error_code openLoopbackListener(boost::asio::ip::tcp::acceptor& acceptor, std::uint16_t port,
                                               const ListenerCheck& check = {});

// The pause after the first error that needs one; it doubles while such errors go on, up to the
// longest, and a successful accept starts it over.
inline constexpr std::chrono::milliseconds FirstAcceptPause{5};
inline constexpr std::chrono::milliseconds LongestAcceptPause{1000};

// What a listener does after one accept, and the pause it keeps for the next error.
struct AcceptStep {
  enum class Action { Stop, AcceptNow, Pause };
  Action action = Action::AcceptNow;
  std::chrono::milliseconds wait{0};  // for Pause
  std::chrono::milliseconds nextPause = FirstAcceptPause;

  friend bool operator==(const AcceptStep&, const AcceptStep&) = default;
};

// The accept-error policy. ec is the accept's result (empty on success), acceptorOpen whether the
// acceptor is still open after it, pause the current pause.
// - A closed acceptor stops the loop: closing is how a listener is ended.
// - An error that concerns only the connection being accepted (it went away, or the network it
//   came over failed; accept(2) says to retry these like EAGAIN) is followed by the next accept at
//   once: the connection is gone from the queue, so this cannot repeat without new clients.
// - Anything else pauses. Running out of descriptors, buffers or memory passes as connections end;
//   an error nobody foresaw may repeat on every call. Either way accepting again at once would spin
//   a core, and no error is a reason to stop serving.
AcceptStep nextAcceptStep(const boost::system::error_code& ec, bool acceptorOpen, std::chrono::milliseconds pause);

// The context that an accepted connection lives on to its end; called once before each accept.
using PickContext = std::function<boost::asio::io_context&()>;
// Takes over one accepted connection, whose socket belongs to context. Runs on the acceptor's
// executor and must not wait: it spawns the connection's work onto context.
using AcceptedHandler = std::function<void(boost::asio::ip::tcp::socket socket, boost::asio::io_context& context)>;

// What a listener may add to the policy; both are optional.
struct AcceptHooks {
  // Sees each accept error first. True means the listener has dealt with it: the next accept starts
  // at once and the policy, its pause included, is left out.
  std::function<bool(const boost::system::error_code&)> takeError;
  // Runs after each error that the policy dealt with, once the pause (if any) is over, unless the
  // loop stops.
  std::function<void()> afterError;
};

// Accepts on acceptor until it is closed, applying nextAcceptStep; pauses wait on the acceptor's
// executor. The acceptor, and whatever the functions refer to, must outlive the loop, which runs
// on the acceptor's executor. Closing the acceptor is the way to end it.
boost::asio::awaitable<void> acceptLoop(boost::asio::ip::tcp::acceptor& acceptor, PickContext pick,
                                        AcceptedHandler onAccepted, AcceptHooks hooks = {});

}  // namespace tamsio::core
