/*
 * Opens the optional access log at start-up, then keeps one asynchronous SIGHUP wait pending on
 * the io_context, so reopening runs as an ordinary handler there and not inside a signal handler.
 */
#include "app/access_log_setup.hpp"

#include "core/log.hpp"

#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdlib>

namespace tamsio::app {

namespace {

void waitForHangUp(const std::shared_ptr<boost::asio::signal_set>& signals, observe::AccessLog* log) {
  signals->async_wait([signals, log](const boost::system::error_code& ec, int) {
    if (ec) {
      return;
    }
    log->Reopen();
    // One async_wait reports one signal, so it is armed again; the captured shared_ptr keeps the
    // set alive between waits.
    waitForHangUp(signals, log);
  });
}

}  // namespace

std::unique_ptr<observe::AccessLog> OpenAccessLog(const std::string& path) {
  if (path.empty()) {
    return nullptr;
  }
  std::string error;
  std::unique_ptr<observe::AccessLog> log = observe::AccessLog::Open(path, error);
  if (!log) {
    core::logLine(core::LogLevel::error, error);
    std::_Exit(1);
  }
  return log;
}

void ReopenOnHangUp(boost::asio::io_context& context, observe::AccessLog* log) {
  if (log == nullptr) {
    return;
  }
  waitForHangUp(std::make_shared<boost::asio::signal_set>(context, SIGHUP), log);
}

}  // namespace tamsio::app
