// Plain-HTTP window into the service for tests:
//   GET /requests    every API request received (api, method, path, target, body, content_type)
//   GET /node-log    every node handshake (node, user, password, target, methods, result)
//   GET /ipinfo-log  every origin request (method, target, headers, head, head_hex, peer)
//   POST /reset      clears the logs and the per-account call counts
// Lists are JSON arrays, oldest first; each entry also has "seq" and "time_ms".
#pragma once

#include "localservice/service_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tamsio::support {

// The state must outlive the coroutine.
boost::asio::awaitable<void> ServeAdminClient(boost::asio::ip::tcp::socket socket, ServiceState& state);

}  // namespace tamsio::support
