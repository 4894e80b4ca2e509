/*
 * Splits and checks the addresses of a SOCKS dial and words the dial's failures. A dial address
 * passes through splitHostPortText, then splitHostPort adds the port check, and SplitDialPath runs
 * that over the node and the target. Faults travel as a Cause, whose code callers can test and
 * whose text is what a client reads. Each layer puts its own words in front of the text and keeps
 * the code. Nothing here does I/O or holds state, so the functions may be called in any order.
 */
#include "upstream/socks_terms.hpp"

#include "core/net_error.hpp"
#include "core/text.hpp"
#include "upstream/node_exchange.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace tamsio::upstream {

namespace {

using boost::asio::ip::tcp;

// The texts of a dial address that does not split, as proxy clients are shown them.
std::string_view splitFaultText(core::HostPortFault fault) {
  // No default case, so a compiler can point out a fault added to the enum later. none shares the
  // last text but does not get here, since splitHostPortText asks for a text only after a fault.
  switch (fault) {
    case core::HostPortFault::missingCloseBracket: return "missing ']' in address";
    case core::HostPortFault::tooManyColons: return "too many colons in address";
    case core::HostPortFault::unexpectedOpenBracket: return "unexpected '[' in address";
    case core::HostPortFault::unexpectedCloseBracket: return "unexpected ']' in address";
    case core::HostPortFault::none:
    case core::HostPortFault::missingPort: break;
  }
  return "missing port in address";
}

std::string endpointText(const tcp::endpoint& ep) {
  Addr a;
  a.IP = ep.address();
  a.Port = ep.port();
  return a.String();
}


}  // namespace

Cause addressError(std::string_view address, std::string_view why) {
  std::string text;
  if (!address.empty()) {
    text = "address ";
    text += address;
    text += ": ";
  }
  text += why;
  return {make_error_code(SocksErrc::badAddress), std::move(text)};
}


// Host and Port are views, so the text behind them must outlive the result; splitHostPort copies
// the host into a string before it returns.
HostPortText splitHostPortText(std::string_view hostport) {
  const auto split = core::splitHostPort(hostport, core::HostPortRules::strict);
  if (split.fault != core::HostPortFault::none) {
    return {{}, {}, addressError(hostport, splitFaultText(split.fault))};
  }
  return {split.host, split.port, {}};
}


// A signed decimal number: optional sign, then digits only.
std::optional<std::int64_t> parseSigned(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    // The sign is taken off by hand because from_chars reads no '+' and, for an unsigned type, no
    // '-' either. A second sign, as in "+-5", therefore fails below.
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // The end check turns away trailing text such as "80x"; ec covers a missing digit and a value
  // beyond 64 bits.
  if (ec != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  constexpr auto maxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The negative range reaches one further: 9223372036854775808 passes with a minus and fails
  // without.
  if (magnitude > maxPositive + (negative ? 1 : 0)) {
    return std::nullopt;
  }
  // The subtraction is done unsigned, where it wraps, because negating the smallest 64-bit value
  // as a signed number would overflow.
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}


Cause dialError(std::string_view network, std::string_view where, const Cause& cause) {
  std::string text = "dial ";
  text += network;
  if (!where.empty()) {
    text += ' ';
    text += where;
  }
  text += ": ";
  text += cause.Text;
  return {cause.Code, std::move(text)};
}


std::chrono::steady_clock::duration PipelinedAnswerBound(std::chrono::steady_clock::duration greetingRoundTrip) {
  const std::chrono::steady_clock::duration scaled = greetingRoundTrip * PipelinedAnswerRoundTrips;
  // A round trip of 5 ms scales to 20 ms and is raised to 50 ms, 100 ms gives 400 ms, and 300 ms
  // scales to 1200 ms and is cut to 1000 ms.
  return std::clamp<std::chrono::steady_clock::duration>(scaled, PipelinedAnswerFloor, PipelinedAnswerCeiling);
}


Cause ConnectFailure(std::string_view network, const tcp::endpoint& node, const boost::system::error_code& ec) {
  return dialError(network, endpointText(node), Cause{ec});
}


Cause LookupFailure(std::string_view network, const std::string& host, const boost::system::error_code& ec) {
  // No endpoint exists before the lookup succeeds, so where stays empty and the host is named
  // inside the cause's text.
  return dialError(network, {}, Cause{ec, "lookup " + host + ": " + core::errorText(ec)});
}


std::string Command::String() const {
  switch (Value) {
    case 1: return "socks connect";
    case 2: return "socks bind";
    default: return "socks " + std::to_string(Value);
  }
}


std::string Reply::String() const {
  switch (Value) {
    case 0: return "succeeded";
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown code: " + std::to_string(Value);
  }
}


SplitHostPort splitHostPort(std::string_view address) {
  auto split = splitHostPortText(address);
  if (split.Err) {
    return {{}, 0, std::move(split.Err)};
  }
  auto port = parseSigned(split.Port);
  if (!port) {
    return {{}, 0, addressError(address, "invalid port \"" + std::string(split.Port) + "\"")};
  }
  // The port is parsed with its sign, so "-1" and "70000" are out of range while "http" is an
  // invalid port. "+80" is accepted as 80. The check also makes the narrowing to int lossless.
  if (*port < 1 || *port > 65535) {
    return {{}, 0, failure(SocksErrc::portOutOfRange, split.Port)};
  }
  return {std::string(split.Host), static_cast<int>(*port), {}};
}

DialPath SplitDialPath(std::string_view nodeAddress, std::string_view address) {
  DialPath result;
  std::optional<Addr>* slots[] = {&result.Proxy, &result.Target};
  std::string_view texts[] = {nodeAddress, address};
  for (int i = 0; i < 2; ++i) {
    auto split = splitHostPort(texts[i]);
    if (split.Err) {
      // Returns a fresh result, so a node address that was already split is dropped when the
      // target fails.
      return {std::nullopt, std::nullopt, std::move(split.Err)};
    }
    Addr a;
    a.Port = split.Port;
    if (auto ip = parseIp(split.Host)) {
      a.IP = *ip;
    } else {
      a.Name = std::move(split.Host);
    }
    *slots[i] = std::move(a);
  }
  return result;
}

OpError ComposeDialError(Command cmd, std::string_view nodeAddress, std::string_view network,
                         std::string_view address, Cause cause) {
  // path.Err is not passed on: when either address does not split, the error carries neither and
  // the given cause alone explains it.
  auto path = SplitDialPath(nodeAddress, address);
  return OpError{cmd.String(), std::string(network), std::move(path.Proxy), std::move(path.Target), std::move(cause)};
}

}  // namespace tamsio::upstream
