#include "proxy/connection.hpp"

#include "relay/relay.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <exception>
#include <optional>

namespace tamsio::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto KeepAlivePeriod = std::chrono::seconds(30);

// Once a tunnel relays, idle and dead peers are found by TCP keep-alive alone, on both sides.
void enableKeepAlive(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  const int seconds = static_cast<int>(KeepAlivePeriod.count());
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

}  // namespace

asio::awaitable<void> HandleHTTPProxy(tcp::socket cli, std::int64_t index, const LineAccess& lines,
                                      core::OpenCount::Hold open) {
  enableKeepAlive(cli);
  boost::system::error_code endpointError;
  const tcp::endpoint clientEndpoint = cli.remote_endpoint(endpointError);
  Opened opened;
  try {
    opened = co_await OpenTunnel(cli, index, lines);
  } catch (const std::exception&) {
    // A bug on one connection must not end the process: that connection is dropped.
    relay::CloseConn(cli);
    opened.target.reset();
    opened.outcome.cause = OpeningCause::badRequest;
  }
  // Every opening's outcome goes to the events once; a made tunnel gets the meter its relay counts
  // into and the call that reports its end.
  TunnelWatch watch;
  if (lines.events != nullptr) {
    watch = lines.events->OpeningEnded(index, clientEndpoint, opened.line, opened.outcome, opened.forwarded);
  }
  if (!opened.target) {
    co_return;  // answered and closed by the opening
  }
  enableKeepAlive(*opened.target);
  // The relay takes both connections over, so this frame (and everything the opening left in it)
  // is gone while the tunnel lasts. The hold goes with the relay's callback, which lives exactly as
  // long as the tunnel.
  try {
    relay::StartIoBindV2(relay::BufferedConn(std::move(cli)), std::move(*opened.target),
                         [open = std::move(open), ended = std::move(watch.ended)](
                             const boost::system::error_code& err, std::int64_t up, std::int64_t down) {
                           if (ended) {
                             ended(err, up, down);
                           }
                         },
                         std::move(watch.meter));
  } catch (const std::exception&) {
    // No memory for the relay: the connections went with the call and are closed.
  }
}

}  // namespace tamsio::proxy
