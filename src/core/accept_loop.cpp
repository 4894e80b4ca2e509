#include "core/accept_loop.hpp"

#include "core/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>

namespace tamsio::core {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Errors that accept(2) passes on from the one connection it was taking: it ended before it was
// accepted (ECONNABORTED, EPROTO), or the network it came over failed. The connection has left the
// queue with the error. Only the operating system's own codes count; another category's code with
// the same number means something else.
bool concernsOneConnection(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) {
    return false;
  }
  switch (ec.value()) {
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

}  // namespace

boost::system::error_code openLoopbackListener(tcp::acceptor& acceptor, std::uint16_t port,
                                               const ListenerCheck& check) {
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec && check) ec = check(acceptor);
  // A port unbound and bound again must reopen while old connections linger in TIME_WAIT.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return ec;
}

AcceptStep nextAcceptStep(const boost::system::error_code& ec, bool acceptorOpen, std::chrono::milliseconds pause) {
  if (!acceptorOpen) {
    return {AcceptStep::Action::Stop, {}, pause};
  }
  if (!ec) {
    return {AcceptStep::Action::AcceptNow, {}, FirstAcceptPause};
  }
  if (concernsOneConnection(ec)) {
    return {AcceptStep::Action::AcceptNow, {}, pause};
  }
  return {AcceptStep::Action::Pause, pause, std::min(pause * 2, LongestAcceptPause)};
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, PickContext pick, AcceptedHandler onAccepted,
                                 AcceptHooks hooks) {
  std::chrono::milliseconds pause = FirstAcceptPause;
  for (;;) {
    asio::io_context& context = pick();
    auto [ec, socket] = co_await acceptor.async_accept(context, asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      // Handed over even when the acceptor closed meanwhile: the client is already connected.
      onAccepted(std::move(socket), context);
    } else if (hooks.takeError && acceptor.is_open() && hooks.takeError(ec)) {
      continue;
    }
    const AcceptStep step = nextAcceptStep(ec, acceptor.is_open(), pause);
    pause = step.nextPause;
    if (step.action == AcceptStep::Action::Stop) {
      co_return;
    }
    if (step.action == AcceptStep::Action::Pause) {
      if (step.wait == FirstAcceptPause) {
        // Once per streak of errors: a shortage of descriptors hits every listener at once.
        boost::system::error_code ignored;
        logLine(LogLevel::warning, "accepting on port " + std::to_string(acceptor.local_endpoint(ignored).port()) +
                                       " paused: " + ec.message());
      }
      asio::steady_timer timer(acceptor.get_executor(), step.wait);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (!acceptor.is_open()) {
        co_return;
      }
    }
    if (ec && hooks.afterError) {
      hooks.afterError();
    }
  }
}

}  // namespace tamsio::core
