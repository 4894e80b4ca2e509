// Binding lines to ports (PortAutoIp), the deduction fetches that follow a binding, and the
// control endpoints' number rule. The table itself lives below control and proxy.
#pragma once

#include "table/session_map.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tamsio::control {

using table::ListenerOpener;
using table::ListenerPtr;
using table::Session;
using table::SessionMap;
using table::SessionPortMap;
using table::SessionPtr;


// The control endpoints' text-to-integer rule: an optional sign and decimal digits, nothing else;
// any other text (the empty text too) gives 0; beyond the 64-bit range, the nearest limit.
std::int64_t TextToInt(std::string_view text);

enum class BindOutcome {
  Bound,            // the Session is stored and the deduction fetch started
  LineUnusable,     // the line's server port decoded to the empty text; nothing changed
  PortUnavailable,  // no listener of ours can serve the port; nothing changed
};

struct BindResult {
  BindOutcome outcome;
  std::string SessionId;
  SessionPtr session;  // what was stored, when Bound
  bool ok() const { return outcome == BindOutcome::Bound; }
};

// Installed by start-up; tests may install their own.
void SetListenerOpener(ListenerOpener opener);

// Fires the deduction fetch through the port for the line just stored there (in the background).
using DeductionStarter = std::function<void(std::int64_t port, const SessionPtr& session)>;
void SetDeductionStarter(DeductionStarter starter);

// Binds one line to a port. For use type 0 the node is the continent's domain and ServerPort; for
// other use types the node is `server` and the decoded `staticServerPort` (which may throw the
// codec's failure, before anything changed). The port's listener is opened before anything is
// stored, so a reported port is always served.
BindResult PortAutoIp(std::int64_t port, const std::string& sn, const std::string& server, const std::string& country,
                      const std::string& city, const std::string& continents, const std::string& User,
                      const std::string& ip, std::int64_t useType, const std::string& staticServerPort);

// Runs deduction fetches a few at a time. A fetch is for the line it was started with: when its
// turn comes and the port holds another line, or none, it is dropped rather than sent through
// whatever the port serves then.
class DeductionQueue {
 public:
  // Starts one fetch through the port; `done` must be called once when it has ended, on any thread.
  using Fetch = std::function<void(std::int64_t port, std::function<void()> done)>;

  DeductionQueue(const SessionMap& table, Fetch fetch, int concurrency);
  void Push(std::int64_t port, SessionPtr session);

 private:
  struct Pending {
    std::int64_t port;
    SessionPtr session;
  };
  void finished();

  const SessionMap& table_;
  Fetch fetch_;
  const int concurrency_;
  std::mutex mutex_;
  std::deque<Pending> pending_;
  int active_ = 0;
  int sinceTrim_ = 0;
};

// One plain-HTTP GET of the IP-information page through 127.0.0.1:port, for `session`; the
// outcome is dropped.
void DeductionTrigger(std::int64_t port, const SessionPtr& session);

}  // namespace tamsio::control
