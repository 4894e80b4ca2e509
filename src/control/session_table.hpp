// Binding lines to ports (PortAutoIp) and the control endpoints' number rule. The table itself
// lives below control and proxy; the deduction fetches that follow a binding are in
// deduction_queue.hpp.
#pragma once

#include "control/services.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace tamsio::control {

using table::ListenerOpener;
using table::ListenerPtr;
using table::Session;
using table::SessionMap;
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

// Binds one line to a port of services.SessionPortMap. For use type 0 the node is the continent's
// domain and ServerPort of the account; for other use types the node is line.server and the
// decoded line.staticServerPort (which may throw the codec's failure, before anything changed).
// The port's listener is opened before anything is stored, so a reported port is always served;
// then the deduction fetch is started.
BindResult PortAutoIp(Services& services, std::int64_t port, const LineToBind& line);

}  // namespace tamsio::control
