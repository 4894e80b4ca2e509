// The table of bound ports: port number -> the Session of the line bound to it, and the one
// operation that binds a line to a port.
//
// Every single operation on the table is atomic; a stored Session is immutable and handed out as a
// shared pointer to const, so a reader holds a consistent line for as long as it needs it.
#pragma once

#include "control/session.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tamsio::control {

using SessionPtr = std::shared_ptr<const Session>;

class SessionMap {
 public:
  SessionPtr Load(std::int64_t port) const;
  void Store(std::int64_t port, SessionPtr session);
  void Delete(std::int64_t port);
  // Deletes the port's entry only if it still holds `expected`.
  void DeleteIfSame(std::int64_t port, const SessionPtr& expected);
  // The uniqueness pass of a binding: deletes every entry but `port`'s whose Sn is `sn`. Entries are
  // matched under a shared lock and each is deleted only if it is still the one that matched.
  void DeleteOtherBindings(std::int64_t port, const std::string& sn);
  void Clear();
  std::size_t Size() const;

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::int64_t, SessionPtr> entries_;
};

SessionMap& SessionPortMap();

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
  bool ok() const { return outcome == BindOutcome::Bound; }
};

// Opens (or finds) the port's listener; false when the port cannot be served. Installed by
// start-up; tests may install their own.
using ListenerOpener = std::function<bool(std::int64_t port)>;
void SetListenerOpener(ListenerOpener opener);

// Fires the deduction fetch through the port (in the background). Installed by start-up.
using DeductionStarter = std::function<void(std::int64_t port)>;
void SetDeductionStarter(DeductionStarter starter);

// Binds one line to a port. For use type 0 the node is the continent's domain and ServerPort; for
// other use types the node is `server` and the decoded `staticServerPort` (which may throw the
// codec's failure). The port's listener is opened before anything is stored, so a reported port is
// always served.
BindResult PortAutoIp(std::int64_t port, const std::string& sn, const std::string& server, const std::string& country,
                      const std::string& city, const std::string& continents, const std::string& User,
                      const std::string& ip, std::int64_t useType, const std::string& staticServerPort);

// One plain-HTTP GET of the IP-information page through 127.0.0.1:port; the outcome is dropped.
void DeductionTrigger(std::int64_t port);

}  // namespace tamsio::control
