// The access log's start-up: opening it from -access_log and reopening it on SIGHUP. Kept apart from
// the rest of start-up and of the process's signal handling.
#pragma once

#include "observe/access_log.hpp"

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>

namespace tamsio::app {

// Null for an empty path (no access log). Leaves the process with status 1 and a line on standard
// error when the file cannot be opened.
std::unique_ptr<observe::AccessLog> OpenAccessLog(const std::string& path);

// From now on, SIGHUP makes `log` reopen its file (logrotate's postrotate, `systemctl reload`).
// Without an access log SIGHUP keeps its default action. `log` outlives the context.
void ReopenOnHangUp(boost::asio::io_context& context, observe::AccessLog* log);

}  // namespace tamsio::app
