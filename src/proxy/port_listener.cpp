#include "proxy/port_listener.hpp"

#include "core/io_pool.hpp"
#include "proxy/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <unordered_set>

namespace tamsio::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::mutex listenersMutex;
std::unordered_set<std::int64_t> listeningPorts;

// Errors after which accepting can succeed again once descriptors or memory are freed. Retrying
// them at once would spin a core, so the listener pauses, doubling up to a second.
bool isResourceShortage(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

asio::awaitable<void> acceptLoop(tcp::acceptor acceptor, std::int64_t port) {
  constexpr auto firstPause = std::chrono::milliseconds(5);
  constexpr auto longestPause = std::chrono::seconds(1);
  std::chrono::milliseconds pause = firstPause;
  auto& pool = core::ioPool();
  for (;;) {
    auto& context = pool.next();
    auto [ec, socket] = co_await acceptor.async_accept(context, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (isResourceShortage(ec)) {
        asio::steady_timer timer(acceptor.get_executor(), pause);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        pause = std::min<std::chrono::milliseconds>(pause * 2, longestPause);
      }
      continue;
    }
    pause = firstPause;
    asio::co_spawn(context, HandleHTTPProxy(std::move(socket), port), asio::detached);
  }
}

}  // namespace

bool StartPortProxy(std::int64_t port) {
  if (port < 1 || port > 65535) {
    return false;
  }
  std::lock_guard lock(listenersMutex);
  if (listeningPorts.contains(port)) {
    return true;
  }
  auto& context = core::ioPool().next();
  tcp::acceptor acceptor(context);
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(port));
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // A port unbound and bound again must reopen while old connections linger in TIME_WAIT.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return false;
  }
  listeningPorts.insert(port);
  asio::co_spawn(context, acceptLoop(std::move(acceptor), port), asio::detached);
  return true;
}

bool HasPortProxy(std::int64_t port) {
  std::lock_guard lock(listenersMutex);
  return listeningPorts.contains(port);
}

}  // namespace tamsio::proxy
