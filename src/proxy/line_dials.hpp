// What the proxy ports' connections reach of the lines they serve: the port table, the account,
// the node address cache and the limits (LineAccess), and what every connection through one line
// sends its node, built once per line and loop (LineDials).
#pragma once

#include "core/limits.hpp"
#include "core/name_lookup.hpp"
#include "core/settings.hpp"
#include "proxy/connection_events.hpp"
#include "table/session_map.hpp"
#include "upstream/in_turn_nodes.hpp"
#include "upstream/node_addresses.hpp"
#include "upstream/node_exchange.hpp"

#include <cstddef>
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

// What every connection through one line sends its node: the node's address and what its
// exchange sends (version, command, methods, the line's credentials).
struct LineDial {
  std::string nodeAddress;
  upstream::NodeSettings settings;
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

}  // namespace tamsio::proxy
