// A proxy port's client connection from its accept to the end of its tunnel, run as one plain
// object on its I/O thread's event loop (core/event_loop.hpp): no coroutine frame per read or
// write, each descriptor registered once, the opening's deadlines from the loop's lists.
//
// It runs the local exchange (client_exchange.hpp) over the client's socket, looks the port's line
// up, has the node dialled (node_dial.hpp) while it keeps an eye on the client, and only then tells
// the client that its tunnel is there; then it relays (relay/joint.hpp). It alone keeps the
// opening's phases and deadlines, is the one place that answers a refusal and closes, and every
// opening's outcome goes once to the connection events.
#pragma once

#include "core/event_loop.hpp"
#include "core/open_count.hpp"
#include "proxy/line_dials.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>

namespace tamsio::proxy {

// The connections alive on one loop, so that a stop can cut them and a shut-down free them.
class LiveConnections {
 public:
  LiveConnections() = default;
  LiveConnections(const LiveConnections&) = delete;
  LiveConnections& operator=(const LiveConnections&) = delete;
  ~LiveConnections() { closeAll(); }

  // On the loop's thread: cuts every tunnel as a reset would and ends every opening without a
  // word; so are connections that arrive from now on.
  void cutAll() noexcept;
  // Once the loop has stopped for good: closes and frees whatever is left.
  void closeAll() noexcept;

 private:
  friend class PortConnection;
  LineDials dials_;
  class PortConnection* head_ = nullptr;
  bool cutting_ = false;
};

// The handler of one accepted client connection of port: takes fd (non-blocking) over on the
// calling loop's thread, serves it to its end and closes it on every way out. hold counts the
// connection open until its tunnel has ended.
void HandleHTTPProxy(core::EventLoop& loop, LiveConnections& live, int fd,
                     const boost::asio::ip::tcp::endpoint& client, std::int64_t port, const LineAccess& lines,
                     core::OpenCount::Hold hold) noexcept;

}  // namespace tamsio::proxy
