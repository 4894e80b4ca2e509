// How the opening of one proxy-port connection ended: the one value that the reply to the client,
// the counters and the access log all read, so they can never disagree.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamsio::proxy {

// What the client spoke, as far as it got.
enum class ClientProtocol : std::uint8_t {
  unknown,      // it left or was refused before its first bytes told
  socks5,       // SOCKS5 (CONNECT, or a command that was refused)
  httpConnect,  // an HTTP CONNECT
  httpPlain,    // a plain HTTP request through the proxy
};
inline constexpr int ClientProtocolCount = 4;

// Why an opening did not give a tunnel; `none` when it did.
enum class OpeningCause : std::uint8_t {
  none,                 // the tunnel was made
  noLine,               // the port has no line
  unusableLine,         // the port's line cannot be dialled (no Sn, no node address or port)
  badRequest,           // the client's request could not be read or routed
  unsupportedProtocol,  // neither SOCKS5 nor HTTP, or a SOCKS5 command other than CONNECT
  webPage,              // a web page talking to the port as if it were a web server
  dialFailed,           // the node could not be reached, refused us, or refused the target
  deadline,             // the opening deadline passed
  clientLeft,           // the client went away before the tunnel was made
  budgetSpent,          // the port's line has relayed the port's byte budget
};
inline constexpr int OpeningCauseCount = 10;

struct OpeningOutcome {
  OpeningCause cause = OpeningCause::none;
  ClientProtocol protocol = ClientProtocol::unknown;
  std::string target;                    // host:port the client asked for; empty until known
  std::string text;                      // the refusal's text as an HTTP client is shown it; empty on success
  std::optional<std::uint8_t> nodeReply;  // the node's SOCKS reply code, when the node refused the target
  std::chrono::steady_clock::duration duration{};  // from the accept to the tunnel or the refusal

  bool made() const { return cause == OpeningCause::none; }
};

// Names for labels and logs: "made", "no_line", "unusable_line", "bad_request",
// "unsupported_protocol", "web_page", "dial_failed", "deadline", "client_left", "budget_spent".
std::string_view causeName(OpeningCause cause);
// "unknown", "socks5", "connect", "plain".
std::string_view protocolName(ClientProtocol protocol);

}  // namespace tamsio::proxy
