#include "proxy/connection.hpp"

#include "core/await.hpp"
#include "relay/relay.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <exception>
#include <optional>
#include <variant>

namespace tamsio::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto KeepAlivePeriod = std::chrono::seconds(30);
// From the accept to the start of relaying: a client or a node that never answers must not hold
// descriptors for longer. Relaying itself has no idle limit.
constexpr auto OpeningDeadline = std::chrono::seconds(30);

// Once a tunnel relays, idle and dead peers are found by TCP keep-alive alone, on both sides.
void enableKeepAlive(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  const int seconds = static_cast<int>(KeepAlivePeriod.count());
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

}  // namespace

asio::awaitable<void> HandleHTTPProxy(tcp::socket cli, std::int64_t index, const LineAccess& lines) {
  enableKeepAlive(cli);
  // --- observation: the client's address and the opening's start, for lines.events ---
  const auto openingStart = std::chrono::steady_clock::now();
  boost::system::error_code endpointError;
  const tcp::endpoint clientEndpoint = cli.remote_endpoint(endpointError);
  OpeningNotes notes;
  // --- end of observation ---
  relay::BufferedConn conn(std::move(cli));
  std::optional<tcp::socket> target;
  try {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer deadline(conn.get_executor(), OpeningDeadline);
    auto opened = co_await (OpenTunnel(conn, index, lines, &notes) || deadline.async_wait(core::useTuple));
    if (opened.index() == 0) {
      target = std::get<0>(std::move(opened));
    } else {
      notes.outcome.cause = OpeningCause::deadline;
    }
  } catch (const std::exception&) {
    // A bug on one connection must not end the process: that connection is dropped.
  }
  // --- observation: every opening's outcome goes to lines.events once; a made tunnel gets the meter
  // its relay counts into and the call that reports its end. The outcome here is provisional (built
  // from OpenTunnel's notes) until the opening gives its own OpeningOutcome.
  proxy::TunnelWatch watch;
  if (lines.events != nullptr) {
    if (!target && notes.outcome.made()) {
      notes.outcome.cause = OpeningCause::badRequest;  // an escaped failure: the connection was dropped
    }
    notes.outcome.duration = std::chrono::steady_clock::now() - openingStart;
    watch = lines.events->OpeningEnded(index, clientEndpoint, notes.line, notes.outcome, notes.forwarded);
  }
  // --- end of observation ---
  if (!target) {
    // Past the deadline the opening was cancelled, and whatever it had dialled went with it.
    relay::CloseConn(conn);
    co_return;
  }
  enableKeepAlive(*target);
  // The relay takes both connections over, so this frame (and everything the opening left in it)
  // is gone while the tunnel lasts.
  try {
    relay::StartIoBindV2(std::move(conn), std::move(*target), std::move(watch.ended), std::move(watch.meter));
  } catch (const std::exception&) {
    // No memory for the relay: the connections went with the call and are closed.
  }
}

}  // namespace tamsio::proxy
