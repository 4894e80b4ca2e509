// What the local exchange with a proxy client leaves for the tunnel, and the two ways that exchange
// ends early.
#pragma once

#include "relay/buffered_conn.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace tamsio::proxy {

// What the client asked the port for.
enum class ClientAsked {
  Socks5Connect,  // a SOCKS5 CONNECT (or a command carried like one); answered before the dial
  HttpConnect,    // an HTTP CONNECT; answered before the dial
  HttpRequest,    // a plain HTTP request; its rewritten head goes first into the tunnel
};

// The target and the bytes to write into the tunnel before relaying: a plain request's rewritten
// head, and whatever the client sent behind its head or SOCKS5 request before the tunnel was there.
struct Opening {
  ClientAsked asked = ClientAsked::Socks5Connect;
  std::string address;  // host:port, the host in square brackets when it holds a ':'
  std::string firstBytes;
};

// Writes bytes to the client; the outcome is not looked at (a failure shows at the next step).
boost::asio::awaitable<void> writeIgnoringResult(relay::BufferedConn& cli, std::string_view bytes);

// Answers with the proxy ports' error reply carrying `text`, then closes the client.
boost::asio::awaitable<void> replyAndClose(relay::BufferedConn& cli, std::string_view text);

// The bytes of a span as text, without a copy.
inline std::string_view asText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace tamsio::proxy
