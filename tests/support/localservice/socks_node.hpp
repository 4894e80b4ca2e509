// The service's upstream SOCKS nodes: the version-6 node of dynamic lines, the standard SOCKS5 node
// of static and data-centre lines, and a SOCKS5 node that refuses every credential.
#pragma once

#include "localservice/service_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string_view>

namespace tamsio::support {

enum class NodeKind { Version6, Version5, Version5Reject };

struct NodeConfig {
  NodeKind kind = NodeKind::Version6;
  // Whether a client that offers only "no authentication" is served.
  bool allowNoAuth = false;
  // The exit address of every tunnel of this node (a static or data-centre entry's own node); empty:
  // a v6 node takes its line's from the user name, a v5 node has none.
  std::string exitIp;
};

// The exit IP a v6 node's user name carries: the second piece from the end
// (user_name-country-city-sn-server-session-7200-1-ip-2); empty when there is none.
std::string ExitIpOfUserName(std::string_view user);

// "v6", "v5", "v5-reject": the node's name in the node log.
std::string_view NodeName(NodeKind kind);

// One client from its greeting to the end of its tunnel. The state must outlive the coroutine.
boost::asio::awaitable<void> ServeNodeClient(boost::asio::ip::tcp::socket client, NodeConfig config,
                                             ServiceState& state);

}  // namespace tamsio::support
