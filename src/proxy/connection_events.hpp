// What the proxy ports tell about their connections: each opening's outcome, and for each tunnel
// made, the meter its relay counts into and the call that reports its end. The process's statistics
// and access log (src/observe) implement it; a port connection reaches it through LineAccess.
#pragma once

#include "proxy/opening_outcome.hpp"
#include "relay/tunnel_meter.hpp"
#include "table/session_map.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>

namespace tamsio::proxy {

// Called once when a tunnel's relay has finished: the error that ended the first direction to end
// (end of stream included), then the bytes copied from the node to the client (down) and from the
// client to the node (up), those of a failed write included.
using TunnelEnded = std::function<void(const boost::system::error_code& err, std::int64_t down, std::int64_t up)>;

// For a tunnel that was made: the meter its relay counts into, and the call that reports its end.
struct TunnelWatch {
  std::shared_ptr<relay::TunnelMeter> meter;
  TunnelEnded ended;
};

class ConnectionEvents {
 public:
  virtual ~ConnectionEvents() = default;

  // Called once per accepted connection, when its opening is over, made or not, from the
  // connection's thread; never blocks and never throws.
  //   port       the bound port the client came to
  //   client     the client's address (a default endpoint when it could not be read)
  //   line       the line the opening looked up, or null when it did not get that far (the port's
  //              current line is then taken, if any)
  //   outcome    how the opening ended
  //   forwarded  bytes the opening itself wrote into the tunnel before the relay: a plain request's
  //              rewritten head and the client's early bytes; counted as up
  // For a made tunnel the meter and the end call to give the relay; else an empty watch.
  virtual TunnelWatch OpeningEnded(std::int64_t port, const boost::asio::ip::tcp::endpoint& client,
                                   const table::SessionPtr& line, const OpeningOutcome& outcome,
                                   std::int64_t forwarded) noexcept = 0;

  // Whether `port` has a byte budget that its line `line` has used up, so that a new opening there
  // is refused. Called from the connection's thread once the line is looked up; never blocks.
  virtual bool BudgetSpent(std::int64_t /*port*/, const table::SessionPtr& /*line*/) const noexcept { return false; }
};

}  // namespace tamsio::proxy
