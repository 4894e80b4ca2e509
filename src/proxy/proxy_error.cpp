/*
 * Turns ProxyErrc values into boost error codes and those codes back into text. make_error_code
 * pairs the number with the single category object, whose message() switches on it again; since
 * the header registers the enum, boost calls make_error_code wherever a ProxyErrc is converted to
 * an error_code.
 */
#include "proxy/proxy_error.hpp"

#include <string>

namespace tamsio::proxy {

namespace {

class ProxyCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tamsio.proxy"; }

  std::string message(int value) const override {
    switch (static_cast<ProxyErrc>(value)) {
      case ProxyErrc::socksVersion: return "sosck version supported";
      case ProxyErrc::socksShortDomain: return "request too short for a domain name";
      case ProxyErrc::socksShortPort: return "request too short for a port";
      case ProxyErrc::socksRead: return "read req data fail,ERR: ";
      case ProxyErrc::headEof: return "EOF";
      case ProxyErrc::headRead: return "http decoder read err:";
      case ProxyErrc::headTimeout: return "http decoder read err:i/o timeout";
      case ProxyErrc::headTooLarge: return "request head larger than ";
      case ProxyErrc::dataLine: return "http decoder data line err:";
      case ProxyErrc::requestLine: return "http decoder request line err:want a method and a target";
      case ProxyErrc::badUrl: return "invalid URL";
    }
    // Reached for a number without an enumerator, such as 0 or 12, which gives "proxy error 12".
    return "proxy error " + std::to_string(value);
  }
};

}  // namespace

const boost::system::error_category& proxyCategory() {
  // One object for the whole process, because categories without an id of their own compare by
  // address.
  static const ProxyCategory category;
  return category;
}

boost::system::error_code make_error_code(ProxyErrc e) { return {static_cast<int>(e), proxyCategory()}; }

}  // namespace tamsio::proxy
