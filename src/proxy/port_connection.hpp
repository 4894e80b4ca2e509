// A proxy port's client connection from its accept to the end of its tunnel, run as one plain
// object on its I/O thread's event loop (core/event_loop.hpp): no coroutine frame per read or
// write, each descriptor registered once, the opening's deadlines from the loop's lists.
//
// It reads the client's bytes and drives the local exchange's steps (client_exchange.hpp), looks
// the port's line up, connects to the line's node and drives the node exchange's steps
// (upstream/node_exchange.hpp) while it keeps an eye on the client, and only then tells the client
// that its tunnel is there; then it relays (relay/joint.hpp). It is the one place that answers a
// refusal and closes, and every opening's outcome goes once to the connection events.
#pragma once

#include "core/event_loop.hpp"
#include "core/limits.hpp"
#include "core/name_lookup.hpp"
#include "core/open_count.hpp"
#include "core/settings.hpp"
#include "proxy/connection_events.hpp"
#include "table/session_map.hpp"
#include "upstream/in_turn_nodes.hpp"
#include "upstream/node_addresses.hpp"
#include "upstream/socks_client.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace tamsio::proxy {

// What every client connection of the proxy ports reaches. All of it outlives every connection.
struct LineAccess {
  const table::SessionMap& table;
  const core::Settings& account;            // the proxy user name and password sent to the nodes
  upstream::NodeAddressCache& nodeAddresses;
  core::NameLookup& lookups;                // where node names are looked up, off the loops
  core::Limits limits{};
  ConnectionEvents* events = nullptr;       // hear of every opening and tunnel (null: nobody)
  // Set: greeting, user name/password and request go to the node in one write, except to the
  // nodes found to read in turn, which this keeps.
  upstream::InTurnNodes* pipelining = nullptr;
};

// What every connection through one line sends its node: the node's address and the dialer with
// the line's credentials.
struct LineDial {
  std::string nodeAddress;
  upstream::Dialer dialer;
};

// The LineDial of each line a loop's connections went through, built on a line's first connection
// and shared by those that follow while the line stays bound. One per loop: no lock.
class LineDials {
 public:
  std::shared_ptr<const LineDial> For(const table::SessionPtr& line, const LineAccess& lines);

 private:
  struct Entry {
    std::weak_ptr<const table::Session> line;  // an entry whose line has gone is swept
    std::shared_ptr<const LineDial> dial;
  };
  std::unordered_map<const table::Session*, Entry> entries_;
  std::size_t sweepAt_ = 64;
};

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
