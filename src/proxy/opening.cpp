/*
 * Coroutines that write to a proxy client, the second also ending the connection.
 */
#include "proxy/opening.hpp"

#include "core/await.hpp"
#include "proxy/error_reply.hpp"
#include "relay/relay.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

namespace tamsio::proxy {

namespace asio = boost::asio;

// bytes is only a view: its storage must outlive the write.
asio::awaitable<void> writeIgnoringResult(relay::BufferedConn& cli, std::string_view bytes) {
  co_await asio::async_write(cli, asio::buffer(bytes), core::useTuple);
}

asio::awaitable<void> replyAndClose(relay::BufferedConn& cli, std::string_view text) {
  // Awaited first, so the close does not overtake the reply.
  co_await HttpTagError(cli, StatusForbidden, "", text);
  relay::CloseConn(cli);
}

}  // namespace tamsio::proxy
