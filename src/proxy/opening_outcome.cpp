/*
 * Maps an opening's cause and protocol to fixed words; the views point at string literals, so they
 * stay valid for the whole run.
 */
#include "proxy/opening_outcome.hpp"

namespace tamsio::proxy {

std::string_view causeName(OpeningCause cause) {
  // Without a default case, compilers can warn when a new cause has no name here.
  switch (cause) {
    case OpeningCause::none: return "made";
    case OpeningCause::noLine: return "no_line";
    case OpeningCause::unusableLine: return "unusable_line";
    case OpeningCause::badRequest: return "bad_request";
    case OpeningCause::unsupportedProtocol: return "unsupported_protocol";
    case OpeningCause::webPage: return "web_page";
    case OpeningCause::dialFailed: return "dial_failed";
    case OpeningCause::deadline: return "deadline";
    case OpeningCause::clientLeft: return "client_left";
    case OpeningCause::budgetSpent: return "budget_spent";
  }
  // Reached only by a value outside the enumerators, such as a cast 10.
  return "unknown";
}

std::string_view protocolName(ClientProtocol protocol) {
  switch (protocol) {
    case ClientProtocol::unknown: return "unknown";
    case ClientProtocol::socks5: return "socks5";
    case ClientProtocol::httpConnect: return "connect";
    case ClientProtocol::httpPlain: return "plain";
  }
  // An out-of-range value reads the same as ClientProtocol::unknown.
  return "unknown";
}

}  // namespace tamsio::proxy
