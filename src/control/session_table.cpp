/*
 * Reads numbers from control calls and binds service lines to ports. PortAutoIp first works out
 * the node's host and port, then fills a Session, and only then touches the shared table, so its
 * earlier returns leave the table unchanged.
 */
#include "control/session_table.hpp"

#include "core/build_config.hpp"
#include "remote/codec.hpp"

#include <chrono>
#include <limits>
#include <memory>
#include <utility>

namespace tamsio::control {

std::int64_t TextToInt(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const int digit = c - '0';
    // After an overflow the loop still runs on, because a later character that is not a digit must
    // turn the result into 0.
    if (!overflow) {
      // Tests before multiplying, since signed overflow is undefined. With value
      // 922337203685477580 a next digit 7 still fits the maximum, while 8 gives the limit.
      // Negative numbers are built up below zero because the minimum has no positive counterpart.
      if (negative ? value < (min + digit) / 10 : value > (max - digit) / 10) {
        overflow = true;
      } else {
        value = value * 10 + (negative ? -digit : digit);
      }
    }
  }
  if (overflow) return negative ? min : max;
  return value;
}

BindResult PortAutoIp(Services& services, std::int64_t port, const LineToBind& line) {
  const core::Settings& settings = services.settings;
  BindResult result{BindOutcome::Bound, remote::Md5(settings.UserName + line.ip)};

  std::string host;
  std::int64_t nodePort = 0;
  if (line.useType == 0) {
    // The default for a continent that is neither Asia nor Europe, an empty one included.
    host = settings.NaProxyDomain;
    if (line.continent == "Asia") {
      host = settings.AsProxyDomain;
    } else if (line.continent == "Europe") {
      host = settings.EuProxyDomain;
    }
    nodePort = settings.ServerPort;
  } else {
    const std::string decodedPort = remote::MdDecode(line.staticServerPort, core::build::LineKey);
    if (decodedPort.empty()) {
      result.outcome = BindOutcome::LineUnusable;
      return result;
    }
    nodePort = TextToInt(decodedPort);
    host = line.server;
  }
  // A port no node can listen on would be reported as bound and then refuse every client.
  if (nodePort < 1 || nodePort > 65535) {
    result.outcome = BindOutcome::LineUnusable;
    return result;
  }

  auto session = std::make_shared<Session>();
  session->Sn = line.sn;
  session->Server = line.server;
  session->Country = line.country;
  session->City = line.city;
  session->SessionId = result.SessionId;
  session->ForwardIp = std::move(host);
  session->ForwardPort = nodePort;
  session->Ip = line.ip;
  session->UseType = line.useType;
  session->Asked = line.asked;
  session->BoundAt = std::chrono::system_clock::now();

  if (!services.SessionPortMap.Bind(port, session, services.openListener)) {
    result.outcome = BindOutcome::PortUnavailable;
    return result;
  }
  services.stateChanged();
  // Must come before the move below, which leaves `session` null.
  services.DeductionTrigger(port, session);
  result.session = std::move(session);
  return result;
}

}  // namespace tamsio::control
