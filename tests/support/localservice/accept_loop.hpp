// The accept loop shared by every server of the local service: each accepted connection goes to
// the pool's next context and stays there, so a connection's coroutines never need a strand.
#pragma once

#include "core/await.hpp"
#include "core/io_pool.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <utility>

namespace tamsio::support {

// serve(socket) gives an awaitable<void>. The loop ends only when the acceptor is closed.
template <class Serve>
boost::asio::awaitable<void> AcceptLoop(boost::asio::ip::tcp::acceptor acceptor, core::IoPool& pool,
                                        Serve serve) {
  namespace asio = boost::asio;
  for (;;) {
    auto& context = pool.next();
    auto [ec, socket] = co_await acceptor.async_accept(context, core::useTuple);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) {
      co_return;
    }
    if (ec) {
      // Out of descriptors or a connection reset before accept: wait a little rather than spin.
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await pause.async_wait(core::useTuple);
      continue;
    }
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    // A connection's failure must never reach the loop, let alone end the service.
    asio::co_spawn(context, serve(std::move(socket)), [](std::exception_ptr) {});
  }
}

}  // namespace tamsio::support
