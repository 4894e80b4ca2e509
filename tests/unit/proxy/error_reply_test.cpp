/*
 * Checks the plain-text error reply, first as text with its reason phrases and then as sent by a
 * coroutine over a loopback connection. Writer and reader share one io_context and run side by
 * side under &&. The reply carries no length header, so the reader finds its end by the stream
 * closing.
 */
#include "proxy/error_reply.hpp"

#include "core/await.hpp"
#include "unit/common/run.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tamsio::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using tamsio::testing::runCoroutine;

// Whole replies are compared because the layout is unusual: bare LF line ends and a space after
// the reason phrase. A code without a phrase, 599, leaves two spaces there. Percent signs and a
// line feed in the message come through unchanged, so it must not be used as a format string.
TEST(HttpTagErrorText, ExactBytes) {
  struct Case {
    int code;
    std::string_view tag;
    std::string_view msg;
    std::string_view expected;
  };
  const Case cases[] = {
      {StatusForbidden, "", "No IP selected for this port",
       "HTTP/1.1 403 Forbidden \nContent-Type: text/plain; charset=utf-8\nProxy-Authenticate: Basic realm=\"\"\n\n"
       "errorMsg: No IP selected for this port"},
      {StatusForbidden, "", "NET:ERROR:%d %s 100%\nnext",
       "HTTP/1.1 403 Forbidden \nContent-Type: text/plain; charset=utf-8\nProxy-Authenticate: Basic realm=\"\"\n\n"
       "errorMsg: NET:ERROR:%d %s 100%\nnext"},
      {407, "proxy", "",
       "HTTP/1.1 407 Proxy Authentication Required \nContent-Type: text/plain; charset=utf-8\n"
       "Proxy-Authenticate: Basic realm=\"proxy\"\n\nerrorMsg: "},
      {599, "", "x",
       "HTTP/1.1 599  \nContent-Type: text/plain; charset=utf-8\nProxy-Authenticate: Basic realm=\"\"\n\nerrorMsg: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(HttpTagErrorText(c.code, c.tag, c.msg), c.expected);
  }
}

TEST(HttpTagErrorText, ReasonPhrases) {
  struct Case {
    int code;
    std::string_view phrase;
  };
  // Codes without a phrase give an empty text, whether they lie inside the usual range (306, 418)
  // or outside it (0, -403, 1000).
  const Case cases[] = {
      {100, "Continue"},           {200, "OK"},
      {204, "No Content"},         {301, "Moved Permanently"},
      {308, "Permanent Redirect"}, {400, "Bad Request"},
      {403, "Forbidden"},          {404, "Not Found"},
      {413, "Content Too Large"},  {422, "Unprocessable Content"},
      {429, "Too Many Requests"},  {500, "Internal Server Error"},
      {502, "Bad Gateway"},        {505, "HTTP Version Not Supported"},
      {306, ""},                   {418, ""},
      {0, ""},                     {-403, ""},
      {1000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(StatusText(c.code), c.phrase);
  }
}

TEST(HttpTagError, WritesTheWholeReplyToTheStream) {
  asio::io_context io;
  // Port 0 lets the system pick a free port, which the client then reads from local_endpoint. The
  // acceptor is already listening, so the blocking connect completes before accept is called.
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();

  std::string received;
  runCoroutine(io, [&]() -> asio::awaitable<void> {
    co_await ([&]() -> asio::awaitable<void> {
      // The message is a temporary gone before the write starts: the reply must not point at it.
      auto write = HttpTagError(server, StatusForbidden, "", std::string("No IP selected ") + "for this port");
      co_await std::move(write);
      // Without this close the reader would wait forever, as its read ends on an error or end of
      // stream alone.
      server.close();
    }() && [&]() -> asio::awaitable<void> {
      auto [ec, n] =
          co_await asio::async_read(client, asio::dynamic_buffer(received), core::useTuple);
      // End of stream is the expected result here: useTuple returns it as a value instead of
      // throwing.
      EXPECT_EQ(ec, asio::error::eof);
    }());
  });

  EXPECT_EQ(received,
            "HTTP/1.1 403 Forbidden \nContent-Type: text/plain; charset=utf-8\nProxy-Authenticate: Basic realm=\"\"\n\n"
            "errorMsg: No IP selected for this port");
}

TEST(HttpTagError, WriteFailureIsIgnored) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  // Two ways to fail: server has its sending side shut down, and neverOpened has no descriptor at
  // all. An exception from either reply would cancel the other and leave the &&.
  client.close();
  server.shutdown(tcp::socket::shutdown_send);
  tcp::socket neverOpened(io);

  runCoroutine(io, HttpTagError(server, StatusForbidden, "", "x") && HttpTagError(neverOpened, StatusForbidden, "", "x"));
}

}  // namespace
}  // namespace tamsio::proxy
