#include "proxy/head_rewrite.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamsio::proxy {
namespace {

std::vector<std::uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

std::string textOf(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

struct RewriteCase {
  std::string_view name;
  std::string_view in;
  bool rewritten;
  std::string_view out;  // after the header filter; ignored when not rewritten
};

// The first burst as the three rewriters and the header filter leave it, without the
// one-request-per-connection mend.
const RewriteCase rewriteCases[] = {
    {"GET with Proxy-Authorization",
     "GET http://example.com/a/b?c HTTP/1.1\r\nHost: example.com\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n",
     true, "GET /a/b?c HTTP/1.1\r\nHost: example.com\r\n\r\n\r\n"},
    {"lower-case method keeps its case",
     "get http://example.com/a/b?c HTTP/1.1\r\nHost: example.com\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n",
     true, "get /a/b?c HTTP/1.1\r\nHost: example.com\r\n\r\n\r\n"},
    {"scheme in capitals", "GET HTTP://example.com/a HTTP/1.1\r\nHost: example.com\r\n\r\n", true,
     "GET /a HTTP/1.1\r\nHost: example.com\r\n\r\n\r\n"},
    {"method and scheme in mixed case", "gEt hTtP://example.com/a HTTP/1.1\r\n\r\n", true, "gEt /a HTTP/1.1\r\n\r\n\r\n"},
    {"no path: cut at the version's slash", "GET http://example.com HTTP/1.1\r\nHost: example.com\r\n\r\n", true,
     "GET /1.1\r\nHost: example.com\r\n\r\n\r\n"},
    {"https is not rewritten", "GET https://example.com/a HTTP/1.1\r\nProxy-Authorization: Basic eA==\r\n\r\n", false,
     ""},
    {"origin form is not rewritten",
     "GET /a HTTP/1.1\r\nHost: example.com\r\nProxy-Authorization: Basic eA==\r\n\r\n", false, ""},
    {"PUT is untouched", "PUT http://example.com/a HTTP/1.1\r\nProxy-Authorization: Basic eA==\r\n\r\n", false, ""},
    {"HEAD is untouched", "HEAD http://example.com/a HTTP/1.1\r\n\r\n", false, ""},
    {"DELETE is untouched", "DELETE http://example.com/a HTTP/1.1\r\n\r\n", false, ""},
    {"POST with body",
     "POST http://example.com/form HTTP/1.1\r\nHost: example.com\r\nContent-Type: application/x-www-form-urlencoded\r\n"
     "Content-Length: 3\r\n\r\na=1",
     true,
     "POST /form HTTP/1.1\r\nHost: example.com\r\nContent-Type: application/x-www-form-urlencoded\r\n"
     "Content-Length: 3\r\n\r\na=1\r\n"},
    {"OPTIONS of /", "OPTIONS http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n", true,
     "OPTIONS / HTTP/1.1\r\nHost: example.com\r\n\r\n\r\n"},
    {"scheme with one slash", "GET http:/example.com/a HTTP/1.1\r\n\r\n", false, ""},
    {"lower-case proxy-authorization, space before colon; X- header kept",
     "GET http://example.com/ HTTP/1.1\r\nproxy-authorization : Basic eA==\r\nX-Proxy-Authorization: keep\r\n\r\n", true,
     "GET / HTTP/1.1\r\nX-Proxy-Authorization: keep\r\n\r\n\r\n"},
    {"header without colon is kept", "GET http://example.com/ HTTP/1.1\r\nProxy-Authorization\r\n\r\n", true,
     "GET / HTTP/1.1\r\nProxy-Authorization\r\n\r\n\r\n"},
    {"body pieces are filtered too", "POST http://e.com/f HTTP/1.1\r\n\r\nproxy-authorization:1\r\nz", true,
     "POST /f HTTP/1.1\r\n\r\nz\r\n"},
    {"burst ending in a header line", "GET http://example.com/a HTTP/1.1\r\nHost: exa", true,
     "GET /a HTTP/1.1\r\nHost: exa\r\n"},
    {"burst ending in a dropped piece", "GET http://example.com/a HTTP/1.1\r\nProxy-Authorization: Basic", true,
     "GET /a HTTP/1.1\r\n"},
    // The move of method and space overlaps its target here: every byte must be read first.
    {"overlapping move, GET", "GET ///http://x/ HTTP/1.1\r\n\r\n", true, "GET /http://x/ HTTP/1.1\r\n\r\n\r\n"},
    {"overlapping move, OPTIONS", "OPTIONS http:///x HTTP/1.1\r\n\r\n", true, "OPTIONS /x HTTP/1.1\r\n\r\n\r\n"},
    {"only the first h is tried", "GET hello http://example.com/a HTTP/1.1\r\n\r\n", false, ""},
    {"method without its space", "GETS http://example.com/a HTTP/1.1\r\n\r\n", false, ""},
    {"POST without its space", "POSTX http://example.com/a HTTP/1.1\r\n\r\n", false, ""},
    {"first h among the last six bytes", "GET /a/b/ http:/", false, ""},
    {"no third slash", "GET http://", false, ""},
    {"shortest rewrite", "GET http:///", true, "GET /\r\n"},
    {"nine bytes", "GET h:///", false, ""},
    {"too short for the method", "GET", false, ""},
    {"empty burst", "", false, ""},
};

TEST(HeadRewrite, RewritersThenFilter) {
  for (const auto& c : rewriteCases) {
    SCOPED_TRACE(std::string(c.name));
    // Slashes sit behind the burst: a rewriter that looked past its end would find its "//" there.
    std::vector<std::uint8_t> storage = bytesOf(std::string(c.in) + "//");
    const std::span<std::uint8_t> buf(storage.data(), c.in.size());
    HeadRewrite r;
    for (auto rewriter : {SetHttpGet, SetHttpPOST, SetHttpOPTIONS}) {
      r = rewriter(buf);
      if (r.ret) {
        break;
      }
      EXPECT_TRUE(r.Buf.empty());
      EXPECT_EQ(textOf(buf), c.in) << "a rewriter that declines must leave the burst as it was";
    }
    EXPECT_EQ(textOf(std::span(storage).last(2)), "//");
    ASSERT_EQ(r.ret, c.rewritten);
    if (!r.ret) {
      continue;
    }
    // The rewritten head is a view of the burst's own tail, not a copy.
    ASSERT_FALSE(r.Buf.empty());
    EXPECT_EQ(r.Buf.data() + r.Buf.size(), buf.data() + buf.size());
    EXPECT_EQ(DropProxyAuthorization(r.Buf), c.out);
  }
}

TEST(HeadRewrite, EachRewriterTakesOnlyItsMethod) {
  struct Case {
    std::string_view in;
    bool get;
    bool post;
    bool options;
  };
  const Case cases[] = {
      {"GET http://e.com/a HTTP/1.1\r\n", true, false, false},
      {"POST http://e.com/a HTTP/1.1\r\n", false, true, false},
      {"OPTIONS http://e.com/a HTTP/1.1\r\n", false, false, true},
      {"options http://e.com/a HTTP/1.1\r\n", false, false, true},
      {"PATCH http://e.com/a HTTP/1.1\r\n", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    std::vector<std::uint8_t> buf = bytesOf(c.in);
    EXPECT_EQ(SetHttpGet(buf).ret, c.get);
    buf = bytesOf(c.in);
    EXPECT_EQ(SetHttpPOST(buf).ret, c.post);
    buf = bytesOf(c.in);
    EXPECT_EQ(SetHttpOPTIONS(buf).ret, c.options);
  }
}

TEST(HeadRewrite, FilterPieces) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", "\r\n"},
      {"a", "a\r\n"},
      {"a\r\n", "a\r\n\r\n"},
      {"Proxy-Authorization: x", ""},
      {"  PROXY-AUTHORIZATION  :x  \r\nb", "b\r\n"},
      {"a\r\nProxy-Authorization:\r\n", "a\r\n\r\n"},
      // A tab is not trimmed for the test, and a lone CR or LF does not split.
      {"\tProxy-Authorization: x\r\n", "\tProxy-Authorization: x\r\n\r\n"},
      {"a\rProxy-Authorization: x\nb", "a\rProxy-Authorization: x\nb\r\n"},
      {"Proxy-Authorization-X: y", "Proxy-Authorization-X: y\r\n"},
      {"  kept as sent  \r\n", "  kept as sent  \r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    const std::vector<std::uint8_t> buf = bytesOf(c.in);
    EXPECT_EQ(DropProxyAuthorization(buf), c.out);
  }
}

TEST(ForwardHead, OneRequestPerConnection) {
  struct Case {
    std::string_view name;
    std::string_view in;
    bool rewritten;
    std::string_view out;
  };
  const Case cases[] = {
      {"GET rewritten, hop headers in any case dropped",
       "GET http://example.com/a HTTP/1.1\r\nHost: example.com\r\nProxy-Connection: keep-alive\r\n"
       "connection : Keep-Alive\r\nKEEP-ALIVE: timeout=5\r\nConnection-Foo: bar\r\n"
       "Proxy-Authorization: Basic eA==\r\nAccept: */*\r\n\r\n",
       true, "GET /a HTTP/1.1\r\nConnection: close\r\nHost: example.com\r\nConnection-Foo: bar\r\nAccept: */*\r\n\r\n\r\n"},
      {"PUT unrewritten, Proxy-Authorization forwarded",
       "PUT http://example.com/a HTTP/1.1\r\nHost: example.com\r\nConnection: keep-alive\r\n"
       "Proxy-Authorization: Basic eA==\r\nContent-Length: 3\r\n\r\nabc",
       false,
       "PUT http://example.com/a HTTP/1.1\r\nConnection: close\r\nHost: example.com\r\n"
       "Proxy-Authorization: Basic eA==\r\nContent-Length: 3\r\n\r\nabc"},
      {"body bytes untouched",
       "POST http://e.com/f HTTP/1.1\r\nContent-Length: 24\r\nConnection: keep-alive\r\n\r\nConnection: keep-alive\r\n",
       true, "POST /f HTTP/1.1\r\nConnection: close\r\nContent-Length: 24\r\n\r\nConnection: keep-alive\r\n\r\n"},
      {"origin-form GET", "GET /a HTTP/1.1\r\nHost: e.com\r\nProxy-Connection: Keep-Alive\r\n\r\n", false,
       "GET /a HTTP/1.1\r\nConnection: close\r\nHost: e.com\r\n\r\n"},
      {"https-scheme GET", "GET https://e.com/a HTTP/1.1\r\nKeep-Alive: 300\r\n\r\n", false,
       "GET https://e.com/a HTTP/1.1\r\nConnection: close\r\n\r\n"},
      {"OPTIONS rewritten", "OPTIONS http://e.com/ HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", true,
       "OPTIONS / HTTP/1.1\r\nConnection: close\r\n\r\n\r\n"},
      {"an existing close is not doubled", "GET /a HTTP/1.1\r\nConnection: close\r\n\r\n", false,
       "GET /a HTTP/1.1\r\nConnection: close\r\n\r\n"},
      {"continuation lines go with their header",
       "GET /a HTTP/1.1\r\nConnection: keep-alive,\r\n  x-custom\r\nX-A: 1\r\n\t2\r\n\r\n", false,
       "GET /a HTTP/1.1\r\nConnection: close\r\nX-A: 1\r\n\t2\r\n\r\n"},
      {"no blank line yet", "GET /a HTTP/1.1\r\nConnection: keep-alive\r\nHost: e.c", false,
       "GET /a HTTP/1.1\r\nConnection: close\r\nHost: e.c"},
      {"a partial last line stays", "GET /a HTTP/1.1\r\nHost: e\r\nConnection: kee", false,
       "GET /a HTTP/1.1\r\nConnection: close\r\nHost: e\r\nConnection: kee"},
      {"a partial last line stays, rewritten", "GET http://e/a HTTP/1.1\r\nHost: e\r\nConnection: kee", true,
       "GET /a HTTP/1.1\r\nConnection: close\r\nHost: e\r\nConnection: kee\r\n"},
      {"request line only", "GET /a HTTP/1.1\r\n", false, "GET /a HTTP/1.1\r\nConnection: close\r\n"},
      {"no complete request line", "GET /a HTTP/1.1", false, "GET /a HTTP/1.1"},
      {"no complete request line, rewritten", "GET http://e.com/", true, "GET /\r\n"},
      {"protocol switch keeps its token",
       "GET http://e.com/ws HTTP/1.1\r\nHost: e.com\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n\r\n",
       true, "GET /ws HTTP/1.1\r\nConnection: Upgrade\r\nHost: e.com\r\nUpgrade: websocket\r\n\r\n\r\n"},
      {"upgrade named only in Proxy-Connection does not count",
       "GET /ws HTTP/1.1\r\nProxy-Connection: upgrade\r\nUpgrade: websocket\r\n\r\n", false,
       "GET /ws HTTP/1.1\r\nConnection: close\r\nUpgrade: websocket\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    std::vector<std::uint8_t> buf = bytesOf(c.in);
    const ForwardedHead f = ForwardHead(buf);
    EXPECT_EQ(f.rewritten, c.rewritten);
    EXPECT_EQ(f.bytes, c.out);
  }
}

}  // namespace
}  // namespace tamsio::proxy
