// The control API's handlers. Each gives the reply body (status 200); a codec failure on malformed
// service data escapes as an exception, which the failure guard answers with a 500, once the ports
// that the failed call had bound are unbound again.
#pragma once

#include "control/control_server.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace tamsio::control {

// GET /set_dynamic_ip: binds residential lines by location and ISP to consecutive ports.
boost::asio::awaitable<std::string> GetIp(Query query);
// GET /port_free: unbinds one port, or every port for 0.
boost::asio::awaitable<std::string> PortFree(Query query);
// GET /set_static_port and GET /set_data_center_port: bind the account's own IPs.
boost::asio::awaitable<std::string> Static(Query query);
boost::asio::awaitable<std::string> DataCenter(Query query);

// User name -> the wall-clock second before which the account's balance counts as exhausted.
// Guarded by UserBalanceCacheMutex, which is never held across a service call.
extern std::map<std::string, std::int64_t> UserBalanceCache;
extern std::mutex UserBalanceCacheMutex;

// Whether the account's balance still counts as exhausted at `now` (whole seconds since the epoch).
// An entry that `now` has reached is deleted in the same lock section, so the deletion can never
// take an entry that a concurrent request has just written.
bool BalanceBackOffActive(const std::string& user, std::int64_t now);

}  // namespace tamsio::control
