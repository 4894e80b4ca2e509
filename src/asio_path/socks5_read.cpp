#include "asio_path/socks5_read.hpp"

#include "core/net_error.hpp"
#include "proxy/proxy_error.hpp"

namespace tamsio::proxy {

namespace asio = boost::asio;

asio::awaitable<std::pair<Request, core::Failure>> NewRequest(relay::BufferedConn& conn) {
  // Peeked, not read, until the whole request is there: whatever the client sent behind it stays
  // in the buffer for the tunnel.
  std::size_t want = requestLength({});
  for (;;) {
    auto [bytes, ec] = co_await conn.Peek(want);
    if (bytes.size() < want) {
      co_return std::pair{Request{}, core::failure(ProxyErrc::socksRead, core::errorText(ec))};
    }
    const std::size_t need = requestLength(bytes);
    if (need <= bytes.size()) {
      auto parsed = parseRequest(bytes.first(need));
      conn.Discard(need);
      co_return parsed;
    }
    want = need;
  }
}

}  // namespace tamsio::proxy
