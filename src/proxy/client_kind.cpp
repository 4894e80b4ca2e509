/*
 * Judges a leading 5 as SOCKS5, anything else by its HTTP method name.
 */
#include "proxy/client_kind.hpp"

#include "proxy/http_request.hpp"
#include "proxy/socks5_request.hpp"

namespace tamsio::proxy {

ClientKind sniffClient(std::span<const std::uint8_t> head) {
  // Keeps head[0] below from indexing an empty span.
  if (head.empty()) {
    return ClientKind::NeedMore;
  }
  if (head[0] == 5) {
    // A leading 5 never ends as Unsupported.
    return IsSocks5(head) ? ClientKind::Socks5 : ClientKind::NeedMore;
  }
  if (IsHTTP(head)) {
    return ClientKind::Http;
  }
  return isMethodPrefix(head) ? ClientKind::NeedMore : ClientKind::Unsupported;
}

}  // namespace tamsio::proxy
