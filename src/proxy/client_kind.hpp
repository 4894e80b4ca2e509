// Telling the kind of client on a proxy port from its first bytes, once there are enough of them.
// Pure: the caller peeks and asks again when more bytes have come.
#pragma once

#include <cstdint>
#include <span>

namespace tamsio::proxy {

enum class ClientKind {
  NeedMore,     // the bytes so far could still start either protocol: wait for more
  Socks5,       // a whole SOCKS5 greeting, maybe one without methods (the request may follow in
                // the same read)
  Http,         // an HTTP request method
  Unsupported,  // neither can follow from these bytes
};

// A lone 05, 05 with part of its method list, or a strict prefix of a method name ("GE", "conn")
// needs more; a client whose first read was cut short must not be refused for it.
ClientKind sniffClient(std::span<const std::uint8_t> head);

}  // namespace tamsio::proxy
