// GET /check: the exit check. The IP-information page (the address the binding's own fetch uses) is
// fetched through a bound port like any plain HTTP proxy client would, on the control plane's
// threads, and the answer says whether the line works and where it exits: the port, `ok`, the time
// to the page's whole answer, the page's status, the page itself, and on failure the opening's own
// cause and text, as the port's counters and access log record them.
#pragma once

#include "control/control_server.hpp"
#include "observe/stats.hpp"
#include "table/session_map.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace tamsio::control {

// Checks of `port=all` running at once: each holds two connections (to the port, and the port's to
// the node) for up to the whole deadline.
inline constexpr int CheckConcurrency = 32;

// The longest page body read; a longer one fails the check (an IP page is a few hundred bytes).
inline constexpr std::size_t CheckBodyLimit = 64 * 1024;

struct CheckSettings {
  // The whole check's bound: the opening deadline (-opening_timeout) and a second more, so that a
  // port's own deadline refusal is what the check reports rather than its own.
  std::chrono::milliseconds deadline{std::chrono::seconds(31)};
  std::string pageUrl;  // http://host[:port][/path]
  int concurrency = CheckConcurrency;
};

// One check of `port` through 127.0.0.1:port on the calling coroutine's executor: its JSON object,
// serialised, without a line end. Keys in this order: port, sn (the line checked; absent for a port
// without one), ok, latency_ms, status (null without an answer), exit (the page as JSON when it
// parses, else its first 256 bytes as text; null without a body), then on failure cause and text,
// and node_reply when the node refused with a SOCKS code. `ok` is true when the tunnel was made and
// the page answered whole with a 2xx status; a passing check marks the line `ok`.
// Causes: the opening's (no_line, dial_failed, deadline, ...), "page" when the tunnel was made but
// the page's answer failed, "port" when the port took no connection. Never throws.
boost::asio::awaitable<std::string> CheckPort(const table::SessionMap& table, observe::Stats& stats,
                                              const CheckSettings& settings, std::int64_t port);

// GET /check?port=N: one object; ?port=all: one line per bound port in port order, checked
// `concurrency` at a time. 400 with {"error": ...} for any other port value.
boost::asio::awaitable<RouteReply> Check(const table::SessionMap& table, observe::Stats& stats,
                                         const CheckSettings& settings, Query query);

// Everything given must outlive the router.
void RegisterCheckRoute(Router& router, const table::SessionMap& table, observe::Stats& stats,
                        const CheckSettings& settings);

}  // namespace tamsio::control
