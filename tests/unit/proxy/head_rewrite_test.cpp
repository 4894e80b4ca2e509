/*
 * Checks how a plain proxy request is turned into the bytes for the origin. Each row goes through
 * the helper, which finds the end of the head, parses the head alone, has it rewritten and puts
 * the remaining bytes behind it unchanged. The outputs are compared as whole strings, so the order
 * of headers, the line ends and the untouched body count as much as the rewritten target.
 */
#include "proxy/head_rewrite.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tamsio::proxy {
namespace {

// What goes into the tunnel for a plain request whose bytes so far are `data`: the head, found
// and parsed the way the connection does it, rewritten, and everything behind it as it came.
std::string forwarded(std::string_view data) {
  // end is the offset just past the empty line, so the head includes it. For the pipelined row the
  // first head is 27 bytes long, and the second request starts at offset 27.
  const std::size_t end = headEnd(data);
  // Every row must hold a complete head. With npos this expectation fails, and data.substr(npos)
  // below then throws std::out_of_range. ASSERT cannot be used here because the function returns a
  // value.
  EXPECT_NE(end, std::string_view::npos);
  // The parser keeps whatever it is given as HeadBuf, and header searches go through all of its
  // lines. Body bytes passed along here could therefore be taken for headers.
  const HttpParseResult parsed = ParseHTTPRequest(data.substr(0, end));
  EXPECT_FALSE(parsed.err) << parsed.err.Text;
  return ForwardHead(parsed.req) + std::string(data.substr(end));
}

// Connection: close, or Connection: Upgrade for a real protocol switch, comes right after the
// request line whatever the client sent. The other headers keep their order, minus those meant for
// this hop alone.
TEST(ForwardHead, RewritesTheHeadOnceAndOnlyTheHead) {
  struct Case {
    std::string_view name;
    std::string_view in;
    std::string_view out;
  };
  // Host takes the place of the first Host line, and further ones are dropped; without one it goes
  // last, so Content-Length comes before it in the PUT row. An https target is left absolute and
  // gets no Host line added. In the continuation row, Connection names X-Hop on its second line,
  // so x-hop: 1 goes, while TE, which it does not name, stays. A header must match in full to be
  // removed: Connection-Foo and X-Proxy-Authorization both remain.
  const Case cases[] = {
      // Targets: origin form for every method; the client's method case, spacing and version kept.
      {"absolute GET", "GET http://example.com/a/b?c HTTP/1.1\r\nHost: example.com\r\n\r\n",
       "GET /a/b?c HTTP/1.1\r\nConnection: close\r\nHost: example.com\r\n\r\n"},
      {"no path", "GET http://example.com HTTP/1.1\r\n\r\n",
       "GET / HTTP/1.1\r\nConnection: close\r\nHost: example.com\r\n\r\n"},
      {"no path, query", "GET http://h?next=/a HTTP/1.1\r\n\r\n", "GET /?next=/a HTTP/1.1\r\nConnection: close\r\nHost: h\r\n\r\n"},
      {"port, empty query kept, fragment dropped", "GET http://h:8080/p?#frag HTTP/1.1\r\n\r\n",
       "GET /p? HTTP/1.1\r\nConnection: close\r\nHost: h:8080\r\n\r\n"},
      {"PUT", "PUT http://h/x HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       "PUT /x HTTP/1.1\r\nConnection: close\r\nContent-Length: 0\r\nHost: h\r\n\r\n"},
      {"DELETE", "DELETE http://h/x?y=1 HTTP/1.1\r\n\r\n", "DELETE /x?y=1 HTTP/1.1\r\nConnection: close\r\nHost: h\r\n\r\n"},
      {"HEAD", "HEAD http://h/ HTTP/1.0\r\n\r\n", "HEAD / HTTP/1.0\r\nConnection: close\r\nHost: h\r\n\r\n"},
      {"PATCH, lower case, tabs, bare LF", "patch\thttp://h/x\tHTTP/1.1\nHost: h\n\n",
       "patch\t/x\tHTTP/1.1\r\nConnection: close\r\nHost: h\r\n\r\n"},
      {"scheme in capitals", "GET HTTP://h/a HTTP/1.1\r\n\r\n",
       "GET /a HTTP/1.1\r\nConnection: close\r\nHost: h\r\n\r\n"},
      {"user info left out", "GET http://u:p@h/a HTTP/1.1\r\n\r\n",
       "GET /a HTTP/1.1\r\nConnection: close\r\nHost: h\r\n\r\n"},
      {"bytes browsers leave unescaped pass as sent", "GET http://h/a|b{c}^\"<>`\xc3\xbc%zz%?q=|%2 HTTP/1.1\r\n\r\n",
       "GET /a|b{c}^\"<>`\xc3\xbc%zz%?q=|%2 HTTP/1.1\r\nConnection: close\r\nHost: h\r\n\r\n"},
      {"https target stays absolute, its credentials do not",
       "GET https://h/a HTTP/1.1\r\nProxy-Authorization: Basic eA==\r\n\r\n",
       "GET https://h/a HTTP/1.1\r\nConnection: close\r\n\r\n"},
      {"origin form stays", "GET /a HTTP/1.1\r\nHost: h\r\nproxy-authorization : Basic eA==\r\n\r\n",
       "GET /a HTTP/1.1\r\nConnection: close\r\nHost: h\r\n\r\n"},
      // Headers: this hop's go, the rest stay as sent and in order.
      {"hop headers in any case",
       "GET http://h/a HTTP/1.1\r\nHost: h\r\nProxy-Connection: keep-alive\r\nconnection : Keep-Alive\r\n"
       "KEEP-ALIVE: timeout=5\r\nConnection-Foo: bar\r\nProxy-Authorization: Basic eA==\r\n"
       "X-Proxy-Authorization: keep\r\nAccept: */*\r\n\r\n",
       "GET /a HTTP/1.1\r\nConnection: close\r\nHost: h\r\nConnection-Foo: bar\r\nX-Proxy-Authorization: keep\r\n"
       "Accept: */*\r\n\r\n"},
      {"headers named by Connection, continuation lines with their header",
       "GET /a HTTP/1.1\r\nHost: h\r\nConnection: keep-alive,\r\n  X-Hop\r\nx-hop: 1\r\nX-A: 1\r\n\t2\r\nTE: trailers\r\n\r\n",
       "GET /a HTTP/1.1\r\nConnection: close\r\nHost: h\r\nX-A: 1\r\n\t2\r\nTE: trailers\r\n\r\n"},
      {"an existing close is not doubled", "GET /a HTTP/1.1\r\nConnection: close\r\nHost: h\r\n\r\n",
       "GET /a HTTP/1.1\r\nConnection: close\r\nHost: h\r\n\r\n"},
      {"line without a colon kept", "GET http://h/a HTTP/1.1\r\nProxy-Authorization\r\n\r\n",
       "GET /a HTTP/1.1\r\nConnection: close\r\nProxy-Authorization\r\nHost: h\r\n\r\n"},
      // Protocol switch: both the token and the Upgrade header are needed.
      {"upgrade keeps its header and token",
       "GET http://h/ws HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Key: k\r\n\r\n",
       "GET /ws HTTP/1.1\r\nConnection: Upgrade\r\nHost: h\r\nUpgrade: websocket\r\nSec-WebSocket-Key: k\r\n\r\n"},
      {"upgrade token without Upgrade header", "GET http://h/ws HTTP/1.1\r\nConnection: upgrade\r\n\r\n",
       "GET /ws HTTP/1.1\r\nConnection: close\r\nHost: h\r\n\r\n"},
      {"upgrade named only in Proxy-Connection",
       "GET http://h/ws HTTP/1.1\r\nProxy-Connection: upgrade\r\nUpgrade: websocket\r\n\r\n",
       "GET /ws HTTP/1.1\r\nConnection: close\r\nUpgrade: websocket\r\nHost: h\r\n\r\n"},
      // Bodies go through byte for byte, whatever they look like.
      {"body that looks like headers",
       "POST http://h/f HTTP/1.1\r\nContent-Length: 58\r\n\r\nConnection: keep-alive\r\nProxy-Authorization: x\r\n\r\n\r\n",
       "POST /f HTTP/1.1\r\nConnection: close\r\nContent-Length: 58\r\nHost: h\r\n\r\nConnection: keep-alive\r\n"
       "Proxy-Authorization: x\r\n\r\n\r\n"},
      {"small body sent with the head", "POST http://h/form HTTP/1.1\r\nContent-Length: 3\r\n\r\na=1",
       "POST /form HTTP/1.1\r\nConnection: close\r\nContent-Length: 3\r\nHost: h\r\n\r\na=1"},
      {"pipelined second request untouched", "GET http://h/1 HTTP/1.1\r\n\r\nGET http://h/2 HTTP/1.1\r\n\r\n",
       "GET /1 HTTP/1.1\r\nConnection: close\r\nHost: h\r\n\r\nGET http://h/2 HTTP/1.1\r\n\r\n"},
      // The origin sees the host the URL names, in the first Host line's place, and CRLF line ends.
      {"Host naming another site", "GET http://a.example:81/x HTTP/1.1\r\nAccept: */*\r\nHost: b.example\r\nHost: c\r\n\r\n",
       "GET /x HTTP/1.1\r\nConnection: close\r\nAccept: */*\r\nHost: a.example:81\r\n\r\n"},
      {"IPv6 authority", "GET http://[::1]:8080/ HTTP/1.1\r\n\r\n",
       "GET / HTTP/1.1\r\nConnection: close\r\nHost: [::1]:8080\r\n\r\n"},
      {"bare LF origin form gets CRLF throughout", "GET /a HTTP/1.1\nHost: h\nX: 1\r\n\nbody\n",
       "GET /a HTTP/1.1\r\nConnection: close\r\nHost: h\r\nX: 1\r\n\r\nbody\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // Since the expected text includes what follows the head, a rewrite that reached into the body
    // would fail here, as in the row whose body looks like headers.
    EXPECT_EQ(forwarded(c.in), c.out);
  }
}

}  // namespace
}  // namespace tamsio::proxy
