// The service's two HTTPS API hosts: HTTP/1.1 with keep-alive over TLS, answering through
// ApiService and recording every request for the admin server.
#pragma once

#include "localservice/service_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

namespace tamsio::support {

// The TLS context and the state must outlive the coroutine.
boost::asio::awaitable<void> ServeApiClient(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls,
                                            ApiHost host, ServiceState& state);

}  // namespace tamsio::support
