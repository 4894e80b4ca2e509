/*
 * Checks the proxy's reading of an HTTP request from raw bytes: recognising a method, finding
 * where the head ends, and parsing the request line into method, target and host with port.
 * Recognition has two halves, one for a method that is there and one for a start that may still
 * become one. Parsing keeps the input in HeadBuf, and header lookup and the URL of an origin-form
 * request are later worked out from that buffer. Failures carry a code, a text and whether the
 * connection is to be closed.
 */
#include "proxy/http_request.hpp"

#include "proxy/proxy_error.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tamsio::proxy {
namespace {

// A view without a copy: the characters behind s must outlive the span.
std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A method counts when its letters are all upper or all lower case. The bytes after it are not
// looked at, so GETX passes, and input shorter than the method, such as GE or CONNEC, does not.
TEST(IsHttp, MethodPrefixesInOneCase) {
  struct Case {
    std::string_view head;
    bool expected;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n", true},  {"get / HTTP/1.1\r\n", true},  {"HEAD /", true},   {"head /", true},
      {"POST /", true},              {"post /", true},              {"PUT /", true},    {"put /", true},
      {"DELETE /", true},            {"delete /", true},            {"CONNECT a:1", true}, {"connect a:1", true},
      {"OPTIONS *", true},           {"options *", true},           {"TRACE /", true},  {"trace /", true},
      {"PATCH /", true},             {"patch /", true},
      // Only the prefix is compared.
      {"GETX / HTTP/1.1\r\n", true}, {"GET", true},                 {"delete", true},
      // Mixed case, too short, empty, or not at the start.
      {"Get / HTTP/1.1\r\n", false}, {"Connect a:1", false},        {"gET /", false},
      {"GE", false},                 {"CONNEC", false},             {"", false},
      {" GET /", false},             {"\x05\x01\x00", false},       {"BREW /", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.head));
    EXPECT_EQ(IsHTTP(bytesOf(c.head)), c.expected);
  }
}

TEST(ParseHttpRequest, FailuresAndWhetherTheyClose) {
  // 5 + 2050 characters cut to 2048, so the burst is long, has no line feed and has a known start
  // for the error text.
  const std::string longBurst = ("GET /" + [] {
                                  std::string digits;
                                  for (int i = 0; i < 205; ++i) {
                                    digits += "0123456789";
                                  }
                                  return digits;
                                }()).substr(0, 2048);
  ASSERT_EQ(longBurst.size(), 2048u);
  // 5 + 45 = 50 bytes, and one more in fiftyOne, to pin the cut in the error text. Without a line
  // feed the text quotes the input minus its last byte, up to 50 bytes: 50 bytes in give 49
  // quoted, 51 give 50, and a single G gives none.
  const std::string fifty = "GET /" + std::string(45, 'x');
  const std::string fiftyOne = fifty + "y";

  struct Case {
    std::string name;
    std::string data;
    std::string err;  // empty: only required to fail
    bool close;
    ProxyErrc code;
  };
  // Failures of the line itself, no line feed or fewer than two words, close the connection; a bad
  // URL does not. Ports must have at most five digits and lie in 1 to 65535, so 000080 is refused
  // although its value is 80. A CONNECT target is checked for control characters and not for URL
  // syntax.
  const Case cases[] = {
      {"empty burst", "", "http decoder data line err:", true, ProxyErrc::dataLine},
      {"32 bytes, no LF", "GET http://example.com/abcdefghi", "http decoder data line err:GET http://example.com/abcdefgh",
       true, ProxyErrc::dataLine},
      {"2048 bytes, no LF", longBurst, "http decoder data line err:GET /012345678901234567890123456789012345678901234",
       true, ProxyErrc::dataLine},
      {"50 bytes, no LF", fifty, "http decoder data line err:GET /" + std::string(44, 'x'), true, ProxyErrc::dataLine},
      {"51 bytes, no LF", fiftyOne, "http decoder data line err:" + fifty, true, ProxyErrc::dataLine},
      {"one byte, no LF", "G", "http decoder data line err:", true, ProxyErrc::dataLine},
      {"CR but no LF", "GET / HTTP/1.1\r", "http decoder data line err:GET / HTTP/1.1", true, ProxyErrc::dataLine},
      {"one word", "GET\r\nHost: example.com\r\n\r\n", "", true, ProxyErrc::requestLine},
      {"one word, tabs", "\tGET \t\r\n", "", true, ProxyErrc::requestLine},
      {"one word, LF alone", "CONNECT\n", "", true, ProxyErrc::requestLine},
      {"empty line", "\r\nGET / HTTP/1.1\r\n", "", true, ProxyErrc::requestLine},
      {"unclosed IPv6 bracket", "GET http://[::1/a HTTP/1.1\r\nHost: x\r\n\r\n", "", false, ProxyErrc::badUrl},
      {"port glued to path", "GET http://example.com:80x/ HTTP/1.1\r\n\r\n", "", false, ProxyErrc::badUrl},
      {"port of six digits", "GET http://example.com:000080/ HTTP/1.1\r\n\r\n",
       "parse \"http://example.com:000080/\": invalid URL (invalid port \"000080\")", false, ProxyErrc::badUrl},
      {"port out of range", "GET http://example.com:65536/ HTTP/1.1\r\n\r\n", "", false, ProxyErrc::badUrl},
      {"port 0", "GET http://example.com:0/ HTTP/1.1\r\n\r\n", "", false, ProxyErrc::badUrl},
      {"empty port", "GET http://example.com:/ HTTP/1.1\r\n\r\n", "", false, ProxyErrc::badUrl},
      {"empty host", "GET http://:80/ HTTP/1.1\r\n\r\n", "parse \"http://:80/\": invalid URL (missing host)", false,
       ProxyErrc::badUrl},
      {"origin form without Host header", "GET /index.html HTTP/1.1\r\nAccept: */*\r\n\r\n",
       "parse \"\": invalid URL (missing host)", false, ProxyErrc::badUrl},
      {"no scheme", "GET example.com/a HTTP/1.1\r\n\r\n", "parse \"example.com/a\": invalid URL (missing host)", false,
       ProxyErrc::badUrl},
      {"one slash after the scheme", "GET http:/example.com/a HTTP/1.1\r\n\r\n", "", false, ProxyErrc::badUrl},
      {"asterisk form", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", "", false, ProxyErrc::badUrl},
      {"control character in the path", "GET http://example.com/a\x01b HTTP/1.1\r\n\r\n", "", false, ProxyErrc::badUrl},
      {"DEL in the query", "GET http://example.com/?a\x7f HTTP/1.1\r\n\r\n", "", false, ProxyErrc::badUrl},
      // A CR counts as a blank only right before the LF; inside the line it stays in its word,
      // and no URL may hold it.
      {"CR inside the target", "GET http://example.com/a\rb HTTP/1.1\r\n", "", false, ProxyErrc::badUrl},
      {"bad Host header", "GET /a HTTP/1.1\r\nHost: [::1\r\n\r\n", "", false, ProxyErrc::badUrl},
      // A CONNECT's authority goes to the node as written, so none may hold a control character.
      {"connect to a host with SOH", "CONNECT h\x01:80 HTTP/1.1\r\n\r\n",
       "parse \"h\x01:80\": invalid URL (invalid control character)", false, ProxyErrc::badUrl},
      {"connect to a host with NUL", std::string("CONNECT h\0:80 HTTP/1.1\r\n\r\n", 26), "", false,
       ProxyErrc::badUrl},
      {"connect to a host with DEL, no port", "connect h\x7f HTTP/1.1\r\n\r\n", "", false, ProxyErrc::badUrl},
      {"connect to a host with a CR inside", "CONNECT h\rx:443 HTTP/1.1\r\n", "", false, ProxyErrc::badUrl},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpParseResult r = ParseHTTPRequest(c.data);
    // The code is compared as an error_code, so its category must match as well as its number.
    EXPECT_EQ(r.err.Code, make_error_code(c.code));
    EXPECT_FALSE(r.err.Text.empty());
    if (!c.err.empty()) {
      EXPECT_EQ(r.err.Text, c.err);
    }
    EXPECT_EQ(r.closeConnection, c.close);
    // The input is kept after a failure too, here in full, whether or not the request line could
    // be read.
    EXPECT_EQ(r.req.HeadBuf, c.data);
  }
}

TEST(ParseHttpRequest, TargetOfEachRequestForm) {
  struct Case {
    std::string_view name;
    std::string_view data;
    std::string_view method;
    std::string_view hostOrURL;
    std::string_view url;
    std::string_view host;
  };
  // The method comes out in upper case while hostOrURL stays as sent. A CONNECT has an empty URL
  // and defaults to port 443; the rest default to port 80, even with an https or ftp scheme. An
  // absolute URL decides the host over any Host header, and user info is left out of it. In origin
  // form the host comes from the Host header, and URL is put together from the two.
  const Case cases[] = {
      {"connect with port", "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", "CONNECT",
       "example.com:443", "", "example.com:443"},
      {"lower-case connect, no port", "connect example.com HTTP/1.1\r\n\r\n", "CONNECT", "example.com", "",
       "example.com:443"},
      {"connect IPv6 literal", "CONNECT [::1] HTTP/1.1\r\n\r\n", "CONNECT", "[::1]", "", "[::1]:443"},
      {"connect IPv4-mapped IPv6 literal, kept as written", "CONNECT [::ffff:198.51.100.7]:80 HTTP/1.1\r\n\r\n",
       "CONNECT", "[::ffff:198.51.100.7]:80", "", "[::ffff:198.51.100.7]:80"},
      {"connect takes any target without a control character", "CONNECT http://[::1/ HTTP/1.1\r\n\r\n", "CONNECT",
       "http://[::1/", "", "http://[::1/"},
      {"connect to a name in UTF-8", "CONNECT b\xc3\xbc" "cher.de HTTP/1.1\r\n\r\n", "CONNECT", "b\xc3\xbc" "cher.de", "",
       "b\xc3\xbc" "cher.de:443"},
      {"absolute http URL", "GET http://example.com/a?b=1 HTTP/1.1\r\n\r\n", "GET", "http://example.com/a?b=1",
       "http://example.com/a?b=1", "example.com:80"},
      {"absolute URL with port", "GET http://example.com:8080/a?b=1 HTTP/1.1\r\n\r\n", "GET",
       "http://example.com:8080/a?b=1", "http://example.com:8080/a?b=1", "example.com:8080"},
      {"https scheme keeps port 80", "GET https://example.com/a?b=1 HTTP/1.1\r\n\r\n", "GET",
       "https://example.com/a?b=1", "https://example.com/a?b=1", "example.com:80"},
      {"URL wins over Host header", "GET http://example.com/ HTTP/1.1\r\nHost: other.example:81\r\n\r\n", "GET",
       "http://example.com/", "http://example.com/", "example.com:80"},
      {"origin form, lower-case host header with spaces",
       "GET /index.html HTTP/1.1\r\nAccept: */*\r\nhost:  example.com  \r\n\r\n", "GET", "/index.html",
       "http://example.com/index.html", "example.com:80"},
      {"origin form, Host header with port", "POST /f HTTP/1.1\r\nHost: example.com:8080\r\n\r\nbody", "POST", "/f",
       "http://example.com:8080/f", "example.com:8080"},
      {"bytes browsers leave unescaped, bad escapes", "GET http://e.com/a|{}^\"<>`\xc3\xbc%zz%?q=%g1| HTTP/1.1\r\n\r\n",
       "GET", "http://e.com/a|{}^\"<>`\xc3\xbc%zz%?q=%g1|", "http://e.com/a|{}^\"<>`\xc3\xbc%zz%?q=%g1|",
       "e.com:80"},
      {"other scheme", "GET ftp://e.com/a HTTP/1.1\r\n\r\n", "GET", "ftp://e.com/a", "ftp://e.com/a", "e.com:80"},
      {"highest port", "GET http://e.com:65535 HTTP/1.1\r\n\r\n", "GET", "http://e.com:65535",
       "http://e.com:65535", "e.com:65535"},
      {"IPv6 literal with port", "get http://[::1]:8080/ HTTP/1.1\r\n\r\n", "GET", "http://[::1]:8080/",
       "http://[::1]:8080/", "[::1]:8080"},
      {"IPv6 literal without port", "GET http://[2001:db8::1]/x HTTP/1.1\r\n\r\n", "GET", "http://[2001:db8::1]/x",
       "http://[2001:db8::1]/x", "[2001:db8::1]:80"},
      {"user info is not part of the host", "GET http://user:pw@example.com:81/ HTTP/1.1\r\n\r\n", "GET",
       "http://user:pw@example.com:81/", "http://user:pw@example.com:81/", "example.com:81"},
      {"tabs between the words, LF alone", "pAtCh\thttp://example.com/\tHTTP/1.1\n", "PATCH", "http://example.com/",
       "http://example.com/", "example.com:80"},
      {"no version", "GET http://example.com/\r\n\r\n", "GET", "http://example.com/", "http://example.com/",
       "example.com:80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const HttpParseResult r = ParseHTTPRequest(c.data);
    EXPECT_EQ(r.req.Method, c.method);
    EXPECT_EQ(r.req.hostOrURL, c.hostOrURL);
    EXPECT_EQ(r.req.HeadBuf, c.data);
    EXPECT_FALSE(r.err) << r.err.Text;
    EXPECT_FALSE(r.closeConnection);
    EXPECT_EQ(r.req.URL, c.url);
    EXPECT_EQ(r.req.Host, c.host);
    EXPECT_EQ(r.req.IsHTTPS(), c.method == "CONNECT");
  }
}

TEST(HttpRequestHeader, FirstMatchingPieceInAnyCase) {
  HTTPRequest req;
  // Set by hand, without the parser, so that lookup is tried on lines the parser need not have
  // seen. Blanks around a name and its value do not count, and of two Host lines the first wins.
  req.HeadBuf =
      "GET http://example.com/ HTTP/1.1\r\n"
      "X-Empty:\r\n"
      " Host :  first.example  \r\n"
      "HOST: second.example\r\n"
      "NoColon\r\n"
      "\r\n"
      "Body-Field: in the body";
  struct Case {
    std::string_view key;
    std::string_view value;
  };
  // An empty result has three meanings the caller cannot tell apart: a header without a value, a
  // line without a colon, and no such line. A line is split at its first colon, so the request
  // line yields the key "get http" with the rest as its value.
  const Case cases[] = {
      {"host", "first.example"},
      {"HoSt", "first.example"},
      {"x-empty", ""},
      {"nocolon", ""},
      {"missing", ""},
      {"body-field", "in the body"},  // every line of HeadBuf is searched
      {"get http", "//example.com/ HTTP/1.1"},  // the request line like any other line
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key));
    EXPECT_EQ(req.getHeader(c.key), c.value);
  }
}

TEST(HttpRequestHeader, BareLineFeeds) {
  HTTPRequest req;
  // Line ends are mixed on purpose of the lookup: the lines split at LF, and the CR before the one
  // after h.example must not end up in the value.
  req.HeadBuf = "GET /a HTTP/1.1\nAccept: */*\nHost: h.example\r\n\n";
  EXPECT_EQ(req.getHeader("host"), "h.example");
  EXPECT_EQ(req.getHeader("accept"), "*/*");
}

TEST(HttpRequestHeader, UrlOfOriginForm) {
  HTTPRequest req;
  req.hostOrURL = "/p?q";
  req.HeadBuf = "GET /p?q HTTP/1.1\r\nHost: h.example\r\n\r\n";
  EXPECT_EQ(req.getHTTPURL(), "http://h.example/p?q");
  req.HeadBuf = "GET /p?q HTTP/1.1\r\nHost:   \r\n\r\n";
  EXPECT_EQ(req.getHTTPURL(), "");
  // A target without a leading slash is returned as it stands, and the blank Host in the buffer
  // plays no part.
  req.hostOrURL = "*";
  EXPECT_EQ(req.getHTTPURL(), "*");
}

// The end is the offset after the empty line, that is, the length of the head: 16 + 9 + 2 = 27 in
// the first row, with the body starting at 27. LF and CRLF may be mixed, as in the third row with
// 16 + 8 + 2 = 26.
TEST(HeadEnd, FindsTheEmptyLineWithEitherLineEnd) {
  struct Case {
    std::string_view data;
    std::size_t end;
  };
  constexpr auto none = std::string_view::npos;
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\nbody", 27},
      {"GET / HTTP/1.1\nHost: h\n\nbody", 24},
      {"GET / HTTP/1.1\r\nHost: h\n\r\n", 26},
      {"GET / HTTP/1.1\r\n\r\n", 18},
      {"GET / HTTP/1.1\r\nHost: h\r\n", none},
      {"GET / HTTP/1.1\r\nHost: h\r\n\r", none},
      {"GET / HTTP/1.1\r\n \r\n", none},  // a blank that is not empty does not end the head
      {"GET / HTTP/1.1\r\r\n", none},
      {"", none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.data));
    EXPECT_EQ(headEnd(c.data), c.end);
  }
}

// The head reader searches again, from headSearchResume, each time more bytes have come: cut the
// head anywhere (inside a line, at a line end, inside the empty line) and the end found is the same.
TEST(HeadEnd, ResumedSearchFindsTheSameEndAtEveryCut) {
  // The first two texts have a second empty line behind the head, so a resumed search that ran
  // past the first one would report a later end and fail the comparison.
  const std::string_view heads[] = {
      "GET http://h/ HTTP/1.1\r\nHost: h\r\nCookie: a=b\r\n\r\nbody\r\n\r\n",
      "GET http://h/ HTTP/1.1\nHost: h\n\nnext\n\n",
      "CONNECT h:443 HTTP/1.1\r\n\r\n\x16\x03\x01",
  };
  for (const std::string_view head : heads) {
    const std::size_t whole = headEnd(head);
    // Without a real end the comparison below could hold as npos against npos and prove nothing.
    ASSERT_NE(whole, std::string_view::npos);
    for (std::size_t cut = 0; cut <= head.size(); ++cut) {
      // second starts at cut, so the case of a search repeated with no new bytes is covered too.
      // With the full text as last size, the loops try every pair of cuts.
      for (std::size_t second = cut; second <= head.size(); ++second) {
        SCOPED_TRACE(::testing::Message() << std::string(head) << " cut at " << cut << " and " << second);
        std::size_t from = 0;
        std::size_t found = std::string_view::npos;
        for (const std::size_t size : {cut, second, head.size()}) {
          found = headEnd(head.substr(0, size), from);
          // A cut behind the head already shows its end, and the search stops there as a reader
          // would.
          if (found != std::string_view::npos) {
            break;
          }
          // The resume point must lie far enough back to recognise an empty line split by the cut.
          // In the CONNECT text the head is 26 bytes long; a cut at 25 leaves just the last LF to
          // come, and that byte alone does not show an empty line.
          from = headSearchResume(size);
        }
        EXPECT_EQ(found, whole);
      }
    }
  }
}

// The counterpart of IsHTTP for input that is too short: true while the bytes are a proper start
// of a method in one case. A complete GET is no longer a prefix, Ge mixes cases, and empty input
// is not a prefix either, so a caller has to handle it separately.
TEST(IsHttp, MethodPrefixesWaitForMore) {
  struct Case {
    std::string_view head;
    bool prefix;
  };
  const Case cases[] = {
      {"G", true},   {"GE", true},      {"g", true},      {"conn", true},   {"CONNEC", true}, {"OPTION", true},
      {"P", true},   {"pa", true},      {"GET", false},   {"GET ", false},  {"Ge", false},    {"GX", false},
      {"", false},   {"\x05", false},   {"x", false},     {"DELETEX", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.head));
    EXPECT_EQ(isMethodPrefix(bytesOf(c.head)), c.prefix);
  }
}

TEST(HttpRequestPort, AddPortIfNot) {
  struct Case {
    std::string_view before;
    std::string_view plain;
    std::string_view connect;
  };
  // A port is added when there is none, after the closing bracket for an IPv6 literal. A bare ::1
  // already has colons outside brackets and is left alone. An empty host still gets a port and
  // becomes :80 or :443, so the result is not proof of a usable host.
  const Case cases[] = {
      {"example.com", "example.com:80", "example.com:443"},
      {"example.com:8080", "example.com:8080", "example.com:8080"},
      {"[::1]", "[::1]:80", "[::1]:443"},
      {"[::1]:8443", "[::1]:8443", "[::1]:8443"},
      {"::1", "::1", "::1"},
      {"", ":80", ":443"},
  };
  // The same host is tried under both methods, because Method alone picks the default: 443 for
  // CONNECT and 80 for GET.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.before));
    HTTPRequest plain;
    plain.Method = "GET";
    plain.Host = c.before;
    plain.addPortIfNot();
    EXPECT_EQ(plain.Host, c.plain);

    HTTPRequest connect;
    connect.Method = "CONNECT";
    connect.Host = c.before;
    connect.addPortIfNot();
    EXPECT_EQ(connect.Host, c.connect);
  }
}

}  // namespace
}  // namespace tamsio::proxy
