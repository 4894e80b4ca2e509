/*
 * Checks the SOCKS5 side of the proxy at byte level: parsing a gathered request, telling how many
 * bytes a request needs, reading one from a live connection, building replies and recognising a
 * greeting. The tests walk tables of cases and put the row into SCOPED_TRACE, so a failure points
 * at its data. The parser gets whatever bytes were gathered and tolerates odd shapes, while the
 * framer and the reader are held to exact lengths, because bytes behind the request belong to the
 * tunnel. The reader test is the one that needs sockets: a writer and a reader run side by side
 * over a loopback pair.
 */
#include "proxy/socks5_request.hpp"

#include "asio_path/socks5_read.hpp"
#include "proxy/proxy_error.hpp"
#include "unit/common/run.hpp"
#include "unit/relay/loopback.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

namespace tamsio::proxy {
namespace {

using namespace tamsio::testing;
using namespace asio::experimental::awaitable_operators;
using Bytes = std::vector<std::uint8_t>;

// Joins literal byte lists and computed runs in order. In a piece, {1} is one byte of value 1
// while Bytes(15, 0) is fifteen zeros. For example {5, 1, 0, 3, 11}, text("example.com") and
// {0x01, 0xbb} give 5 + 11 + 2 = 18 bytes.
Bytes concat(std::initializer_list<Bytes> pieces) {
  Bytes out;
  for (const auto& p : pieces) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// A literal passed here ends at its first zero byte, so zero bytes are written as numbers in a
// separate piece.
Bytes text(std::string_view s) { return {s.begin(), s.end()}; }

// The parser takes the port from the last two bytes and the host from what the address type says,
// so a row with an odd shape still succeeds with a defined result.
TEST(Socks5Request, ParsesGatheredBytes) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string host;
    std::string port;
    // Host and port joined by a colon; an IPv6 host gets brackets here but not in host.
    std::string addr;
  };
  // A domain is what lies between the fifth byte and the last two, whatever its length byte says:
  // a length of 200 still gives "example.com". With {5, 1} the port overlaps the header, 5 * 256 +
  // 1 = 1281. In IPv6 text the longest run of zero groups becomes "::", the first one on a tie,
  // and a single zero group is written out. A mapped IPv4 address, ten zeros and then ff ff, is
  // shown in dotted form without brackets.
  const Case cases[] = {
      {"ipv4", {5, 1, 0, 1, 10, 0, 0, 1, 0x1f, 0x90}, "10.0.0.1", "8080", "10.0.0.1:8080"},
      {"domain", concat({{5, 1, 0, 3, 11}, text("example.com"), {0x01, 0xbb}}), "example.com", "443", "example.com:443"},
      {"domain with a wrong length byte", concat({{5, 1, 0, 3, 200}, text("example.com"), {0x01, 0xbb}}),
       "example.com", "443", "example.com:443"},
      {"domain running into extra bytes", concat({{5, 1, 0, 3, 3}, text("abc"), {0x00, 0x50}, text("GET"), {0x1f, 0x90}}),
       std::string("abc\x00\x50GET", 8), "8080", std::string("abc\x00\x50GET:8080", 13)},
      {"empty domain at exactly seven bytes", {5, 1, 0, 3, 0, 0x00, 0x50}, "", "80", ":80"},
      {"ipv6 loopback", concat({{5, 1, 0, 4}, Bytes(15, 0), {1}, {0x00, 0x50}}), "::1", "80", "[::1]:80"},
      {"ipv6 documentation",
       concat({{5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8}, Bytes(11, 0), {1}, {0x04, 0x38}}), "2001:db8::1", "1080",
       "[2001:db8::1]:1080"},
      {"ipv6 mapped ipv4", concat({{5, 1, 0, 4}, Bytes(10, 0), {0xff, 0xff, 1, 2, 3, 4}, {0, 80}}), "1.2.3.4", "80",
       "1.2.3.4:80"},
      // The same text as an HTTP CONNECT to [::ffff:198.51.100.7]:80 shows in its dial errors.
      {"ipv6 mapped ipv4 as CONNECT names it", concat({{5, 1, 0, 4}, Bytes(10, 0), {0xff, 0xff, 198, 51, 100, 7}, {0, 80}}),
       "198.51.100.7", "80", "198.51.100.7:80"},
      {"ipv6 longest zero run wins",
       concat({{5, 1, 0, 4}, {0x20, 0x01, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, {0, 80}}), "2001:0:0:1::1", "80",
       "[2001:0:0:1::1]:80"},
      {"ipv6 first of equal zero runs",
       concat({{5, 1, 0, 4}, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, {0, 80}}),
       "2001:db8::1:0:0:1", "80", "[2001:db8::1:0:0:1]:80"},
      {"ipv6 single zero group stays", concat({{5, 1, 0, 4}, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, {0, 80}}),
       "2001:db8:0:1:1:1:1:1", "80", "[2001:db8:0:1:1:1:1:1]:80"},
      {"ipv6 all zero", concat({{5, 1, 0, 4}, Bytes(16, 0), {0, 80}}), "::", "80", "[::]:80"},
      {"ipv6 trailing zero run", concat({{5, 1, 0, 4}, {0, 1}, Bytes(14, 0), {0, 80}}), "1::", "80", "[1::]:80"},
      {"ipv6 compatible form is not mapped", concat({{5, 1, 0, 4}, Bytes(12, 0), {1, 2, 3, 4}, {0, 80}}), "::102:304",
       "80", "[::102:304]:80"},
      {"unknown address type", {5, 1, 0, 7, 9, 9, 0x00, 0x16}, "", "22", ":22"},
      {"address past the gathered bytes reads as zero", {5, 1, 0, 1}, "0.0.0.0", "1", "0.0.0.0:1"},
      {"two bytes only", {5, 1}, "", "1281", ":1281"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [req, err] = parseRequest(c.bytes);
    EXPECT_FALSE(err) << err.Text;
    EXPECT_EQ(req.ver, 5);
    EXPECT_EQ(req.cmd, c.bytes.size() > 1 ? c.bytes[1] : 0);
    EXPECT_EQ(req.dstHost, c.host);
    EXPECT_EQ(req.dstPort, c.port);
    EXPECT_EQ(req.dstAddr, c.addr);
    // The request keeps its raw bytes whole, including those that no parsed field accounts for.
    EXPECT_EQ(req.bytes, c.bytes);
  }
}

// The rows also fix which check speaks first. Empty input counts as version 0 and fails on the
// version, while a lone 5 passes that check and fails on the port. A domain request needs seven
// bytes, five of header and two of port, so six are refused even though two bytes for a port are
// there.
TEST(Socks5Request, RefusesBadRequests) {
  struct Case {
    const char* name;
    Bytes bytes;
    ProxyErrc code;
    std::string err;  // empty: any non-empty text
  };
  const Case cases[] = {
      {"version 4", {4, 1, 0, 1, 10, 0, 0, 1, 0, 80}, ProxyErrc::socksVersion, "sosck version supported"},
      {"version 0 from nothing", {}, ProxyErrc::socksVersion, "sosck version supported"},
      {"domain with six bytes", {5, 1, 0, 3, 1, 'a'}, ProxyErrc::socksShortDomain, ""},
      {"one byte", {5}, ProxyErrc::socksShortPort, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [req, err] = parseRequest(c.bytes);
    // Going through make_error_code compares the category along with the value, so an equal number
    // from another category does not pass.
    EXPECT_EQ(err.Code, make_error_code(c.code));
    if (c.err.empty()) {
      EXPECT_FALSE(err.Text.empty());
    } else {
      EXPECT_EQ(err.Text, c.err);
    }
  }
}

// Cut a request anywhere: until the cut is past its end the framer asks for more, never for
// fewer bytes than are there nor for more than the request holds; once it is whole, it gives the
// request's own length whatever follows.
TEST(Socks5Request, FramerAtEveryCut) {
  // The literal is split because 'd' and 'a' are hex digits and would otherwise be read as part of
  // the \x01 escape.
  const Bytes trailing = text("\x16\x03\x01" "data");
  // The lengths run from 6 bytes for the unknown type to 5 + 255 + 2 = 262 for the longest name.
  // The version 4 row is framed by its address type like the others; refusing the version is the
  // parser's job.
  const Bytes requests[] = {
      {5, 1, 0, 1, 10, 0, 0, 1, 0x1f, 0x90},
      concat({{5, 1, 0, 3, 11}, text("example.com"), {0x01, 0xbb}}),
      concat({{5, 1, 0, 3, 255}, Bytes(255, 'x'), {0, 80}}),
      {5, 1, 0, 3, 0, 0, 80},
      concat({{5, 1, 0, 4}, Bytes(15, 0), {1}, {0x00, 0x50}}),
      {5, 1, 0, 7, 0x00, 0x16},  // unknown address type: no address bytes
      {4, 1, 0, 1, 127, 0, 0, 1, 0, 80},
  };
  for (const Bytes& request : requests) {
    const Bytes all = concat({request, trailing});
    // The cut runs from nothing to everything, both ends included. For the 10-byte IPv4 request
    // with 7 bytes behind it, cuts 0 to 9 must ask for more, and cuts 10 to 17 must all answer 10.
    for (std::size_t cut = 0; cut <= all.size(); ++cut) {
      SCOPED_TRACE(::testing::Message() << "request of " << request.size() << " bytes cut at " << cut);
      const std::size_t need = requestLength(std::span(all).first(cut));
      if (cut < request.size()) {
        // An answer equal to the cut would tell a reader that an unfinished request is whole; one
        // above the request's size would make it wait for, or swallow, tunnel data.
        EXPECT_GT(need, cut);
        EXPECT_LE(need, request.size());
      } else {
        EXPECT_EQ(need, request.size());
      }
    }
  }
}

// The request arrives in pieces; each piece is written only once the reader has taken the ones
// before it, so the pieces stay apart on the reading side. What follows the request stays unread.
TEST(Socks5Request, ReadsByItsLengthsHoweverItIsSplit) {
  struct Case {
    std::string name;
    std::vector<Bytes> pieces;
    bool closeAfter;
    std::string addr;
    // Empty means the request must be read successfully, and then addr is compared as well.
    std::string err;
    Bytes rest;  // what a read after the request still gets
  };
  const Bytes ipv4 = {5, 1, 0, 1, 10, 0, 0, 1, 0x1f, 0x90};
  const Bytes domain = concat({{5, 1, 0, 3, 11}, text("example.com"), {0x01, 0xbb}});
  std::vector<Case> cases = {
      {"2+2+6", {{5, 1}, {0, 1}, {10, 0, 0, 1, 0x1f, 0x90}}, false, "10.0.0.1:8080", "", {}},
      {"4+6", {{5, 1, 0, 1}, {10, 0, 0, 1, 0x1f, 0x90}}, false, "10.0.0.1:8080", "", {}},
      {"whole, with the first data behind it", {concat({ipv4, text("hello")})}, false, "10.0.0.1:8080", "",
       text("hello")},
      {"data as a piece of its own", {ipv4, text("hello")}, false, "10.0.0.1:8080", "", text("hello")},
      {"longest name", {concat({{5, 1, 0, 3, 255}, Bytes(255, 'x'), {0, 80}})}, false, std::string(255, 'x') + ":80",
       "", {}},
      {"cut short by the end of stream", {{5, 1, 0, 1, 10}}, true, "", "read req data fail,ERR: EOF", {}},
      {"nothing but end of stream", {}, true, "", "read req data fail,ERR: EOF", {}},
  };
  std::vector<Bytes> byteByByte;
  // Makes 18 + 3 = 21 pieces of one byte, so every length the reader works out is reached with the
  // smallest possible steps.
  for (const std::uint8_t b : concat({domain, text("GET")})) {
    byteByByte.push_back({b});
  }
  cases.push_back({"one byte at a time, data behind", byteByByte, false, "example.com:443", "", text("GET")});
  // Cuts 1 to 17 leave both pieces non-empty. The 'x' joined to the second piece arrives together
  // with the end of the request, so reading too far would lose it.
  for (std::size_t cut = 1; cut < domain.size(); ++cut) {
    cases.push_back({"domain cut at " + std::to_string(cut),
                     {Bytes(domain.begin(), domain.begin() + cut), concat({Bytes(domain.begin() + cut, domain.end()), {'x'}})},
                     false, "example.com:443", "", {'x'}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runCoroutine([&]() -> asio::awaitable<void> {
      auto [server, peer] = co_await connectedPair();
      relay::BufferedConn conn(std::move(server));
      // Turns off Nagle's algorithm, which could hold back a small piece and merge it with the
      // next.
      peer.set_option(tcp::no_delay(true));
      // Writer and reader have to run together: the writer waits for the socket to be drained, and
      // only the reader drains it.
      co_await ([&]() -> asio::awaitable<void> {
        for (const auto& piece : c.pieces) {
          EXPECT_TRUE(co_await waitDrained(conn.socket()));
          co_await sleepFor(std::chrono::milliseconds(2));
          co_await asio::async_write(peer, asio::buffer(piece), asio::use_awaitable);
        }
        if (c.closeAfter) {
          // The end of the stream also waits its turn, so the reader meets it after it has taken
          // the last piece. Shutting down just the sending side keeps the peer's socket open.
          EXPECT_TRUE(co_await waitDrained(conn.socket()));
          peer.shutdown(tcp::socket::shutdown_send);
        }
      }() && [&]() -> asio::awaitable<void> {
        auto [req, err] = co_await NewRequest(conn);
        EXPECT_EQ(err.Text, c.err);
        // A request cut short is a failed read: one code, with the stream's own words in the text.
        EXPECT_EQ(err.Code, c.err.empty() ? boost::system::error_code{} : make_error_code(ProxyErrc::socksRead));
        if (c.err.empty()) {
          EXPECT_EQ(req.dstAddr, c.addr);
        }
        if (!c.rest.empty()) {
          std::uint8_t rest[64];
          // Reading through conn, not its socket, also finds bytes that were buffered while the
          // request was read. The count is exact, so a swallowed byte would leave this read
          // waiting. asio::buffer clips to the array, which limits a row's rest to 64 bytes.
          auto [ec, n] = co_await asio::async_read(conn, asio::buffer(rest, c.rest.size()), core::useTuple);
          EXPECT_FALSE(ec);
          EXPECT_EQ(Bytes(rest, rest + n), c.rest);
        }
      }());
      peer.close();
    });
  }
}

// The address text decides the type byte: IPv4 gives 1, IPv6 gives 4, and a mapped IPv4 address is
// folded back to 1. Text that is no address still yields a full reply with zeros for address and
// port. A port out of range, such as 99999, becomes 0 while the address is kept. Ports go high
// byte first: 1080 is 0x04, 0x38.
TEST(Socks5Reply, BuildsReplyBytes) {
  struct Case {
    std::uint8_t rep;
    std::string addr;
    Bytes want;
  };
  const Case cases[] = {
      {0, "0.0.0.0:0", {5, 0, 0, 1, 0, 0, 0, 0, 0, 0}},
      {9, "0.0.0.0:0", {5, 9, 0, 1, 0, 0, 0, 0, 0, 0}},
      {0, "[::1]:1080", concat({{5, 0, 0, 4}, Bytes(15, 0), {1}, {0x04, 0x38}})},
      {0, "[::ffff:1.2.3.4]:80", {5, 0, 0, 1, 1, 2, 3, 4, 0, 80}},
      {3, "10.0.0.1:65535", {5, 3, 0, 1, 10, 0, 0, 1, 0xff, 0xff}},
      {1, "not an address", {5, 1, 0, 1, 0, 0, 0, 0, 0, 0}},
      {1, "1.2.3.4:99999", {5, 1, 0, 1, 1, 2, 3, 4, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    std::string reply = NewReply(c.rep, c.addr);
    // The reply is binary in a std::string; as Bytes, values such as 0xff compare and print as
    // unsigned numbers.
    EXPECT_EQ(Bytes(reply.begin(), reply.end()), c.want);
  }
}

// A greeting is whole once it holds the version, the count and that many methods: {5, 2, 0} has 3
// of 4 bytes and fails, {5, 2, 0, 2} passes. Extra bytes do no harm.
TEST(Socks5Greeting, RecognisesAWholeGreeting) {
  struct Case {
    Bytes h;
    bool socks5;
  };
  const Case cases[] = {
      {{5, 1, 0}, true},
      {{5, 2, 0, 2}, true},
      {concat({{5, 254}, Bytes(254, 0)}), true},
      {{5, 1}, false},
      {{5}, false},
      {{5, 0}, true},  // no methods offered: whole, and refused by its answer
      {{5, 0, 0}, true},
      {concat({{5, 255}, Bytes(255, 0)}), true},  // 255 methods is a valid count
      {concat({{5, 255}, Bytes(254, 0)}), false},
      {{4, 1, 0}, false},
      {{5, 1, 0, 5, 1, 0, 1}, true},  // the request may follow in the same read
      {{5, 2, 0}, false},
      {text("GET / HTTP/1.1\r\n"), false},
      {{}, false},
  };
  for (const auto& c : cases) {
    // Only the first 8 bytes are printed, which keeps the rows of up to 257 bytes readable.
    SCOPED_TRACE(::testing::PrintToString(c.h.size() < 8 ? c.h : Bytes(c.h.begin(), c.h.begin() + 8)));
    EXPECT_EQ(IsSocks5(c.h), c.socks5);
  }
}

}  // namespace
}  // namespace tamsio::proxy
