#include "proxy/opening.hpp"

#include "proxy/error_reply.hpp"
#include "relay/relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tamsio::proxy {

namespace asio = boost::asio;

asio::awaitable<void> writeIgnoringResult(relay::BufferedConn& cli, std::string_view bytes) {
  co_await asio::async_write(cli, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> replyAndClose(relay::BufferedConn& cli, std::string_view text) {
  co_await HttpTagError(cli, StatusForbidden, "", text);
  relay::CloseConn(cli);
}

}  // namespace tamsio::proxy
