// The control API's handlers. Each gives the reply body (status 200); a codec failure on malformed
// service data escapes as an exception, which the failure guard answers with a 500, once the ports
// that the failed call had bound are unbound again.
#pragma once

#include "control/control_server.hpp"
#include "control/services.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace tamsio::control {

// GET /set_dynamic_ip: binds residential lines by location and ISP to consecutive ports.
boost::asio::awaitable<std::string> GetIp(Services& services, Query query);
// GET /port_free: unbinds one port, or every port for 0.
boost::asio::awaitable<std::string> PortFree(Services& services, Query query);
// GET /set_budget: sets (bytes > 0) or removes (bytes=0) the byte budget of a bound port, or of
// every bound port for port=all.
boost::asio::awaitable<std::string> SetBudget(Services& services, Query query);
// GET /set_static_port and GET /set_data_center_port: bind the account's own IPs.
boost::asio::awaitable<std::string> Static(Services& services, Query query);
boost::asio::awaitable<std::string> DataCenter(Services& services, Query query);

}  // namespace tamsio::control
