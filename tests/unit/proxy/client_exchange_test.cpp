// The local exchange's steps driven by scripted bytes, without sockets: what each client's bytes
// lead to, and that a client cut short at any byte, or failing at any step, is refused and never
// taken for a finished request.
#include "proxy/client_exchange.hpp"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamsio::proxy {
namespace {

namespace asio = boost::asio;
using Kind = ClientStep::Kind;

// The span points into the string without copying it, so the string must outlive the span. The
// length comes from size(), which keeps zero bytes inside the text.
std::span<const std::uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// What a run of the exchange came to.
struct Trace {
  // Starts as read, and drive overwrites it with the kind of the last step. A run stopped by its
  // guard therefore ends as read or write, which no test here accepts.
  Kind end = Kind::read;  // done or refuse
  std::string written;    // every write step's bytes, in order
  ClientRequest request;
  Refusal refusal;
  ClientProtocol protocol = ClientProtocol::unknown;
};

// Feeds `client` in pieces of `piece` bytes (0: whole) as read steps ask for them; once it is all
// given, the next read fails with `end`. A write step fails with `writeError` when set.
Trace drive(const std::string& client, std::size_t piece = 0, boost::system::error_code end = asio::error::eof,
          boost::system::error_code writeError = {}, std::size_t headLimit = 64 * 1024) {
  ClientExchange exchange(headLimit);
  Trace run;
  std::size_t given = 0;
  // The first resume carries no bytes and just fetches the first step, so an exchange must be able
  // to say what it wants before the client has sent anything.
  ClientStep step = exchange.resume({});
  // The bound turns an exchange that keeps asking without finishing into a failed expectation on
  // the end kind instead of a test that hangs.
  for (int guard = 0; guard < 100000; ++guard) {
    if (step.kind == Kind::read) {
      // want counts from the client's first byte, as given does, and is not the number of further
      // bytes. After 3 bytes given, a step that wants 3 is already met, and the exchange would not
      // move on.
      EXPECT_GT(step.want, given);  // a read step always asks for more than it has
      // The failing read hands over the same bytes once more together with the error, so the
      // exchange can judge what had arrived before it. An empty client counts as all given from
      // the start and fails at its first read.
      if (given == client.size()) {
        step = exchange.resume(bytesOf(client).first(given), end);
        continue;
      }
      // The exchange gets everything from the first byte on, not just the new piece. min keeps the
      // last piece inside the string: 18 bytes in pieces of 7 are given as 7, 14 and 18.
      given = piece == 0 ? client.size() : std::min(client.size(), given + piece);
      step = exchange.resume(bytesOf(client).first(given));
    } else if (step.kind == Kind::write) {
      // Kept before resume replaces the step, and also when writeError is set, so written holds
      // what the exchange tried to send.
      run.written.append(step.bytes);
      // A write brings no new client bytes: given stays as it was, and what has already arrived is
      // offered again with the outcome of the write.
      step = exchange.resume(bytesOf(client).first(given), writeError);
    } else {
      break;
    }
  }
  run.end = step.kind;
  run.protocol = exchange.protocol();
  // The request is read after done alone; any other end, the guard's included, takes the refusal.
  if (step.kind == Kind::done) {
    run.request = exchange.request();
  } else {
    run.refusal = exchange.refusal();
  }
  return run;
}

// The length is passed because the text holds a zero byte, at which the const char* constructor
// would stop and leave 2 bytes of 3.
const std::string greeting("\x05\x01\x00", 3);
// 5 + 11 + 2 = 18 bytes: five up to the name's length 0x0b, the 11 characters of the name, and the
// port 0x01bb, which is 443. The literal is split after \x0b because the e of example is a hex
// digit and would be drawn into the escape.
const std::string connectExample("\x05\x01\x00\x03\x0b" "example.com" "\x01\xbb", 18);
const std::string methodOk("\x05\x00", 2);
const std::string connectHead = "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n";
// The Host header differs from the URL's host, so a result of example.com shows that the URL won.
const std::string plainHead = "GET http://example.com/a?b HTTP/1.1\r\nHost: other.example\r\n\r\n";

// The fields after written belong to one outcome: address and consumed are compared when end is
// done, the four after them when it is refuse. The defaults let a done row stop early and let most
// HTTP refusals leave out the SOCKS5 reply and the silent flag.
struct Exchange {
  const char* name;
  std::string client;
  Kind end;
  ClientProtocol protocol;
  std::string written;
  std::string address;       // done: the target
  std::size_t consumed = 0;  // done
  OpeningCause cause = OpeningCause::none;  // refuse
  std::string text;                         // refuse
  std::uint8_t socksReply = 1;              // refuse
  bool silent = false;                      // refuse
};

// The SOCKS5 rows vary one valid request: "\x05\x02" + connectExample.substr(2) changes the
// command byte and keeps the rest. A request refused after the greeting still has the method reply
// 05 00 in written, while a greeting without method 00 gets 05 ff and then a silent refusal.
TEST(ClientExchange, ExchangesToActions) {
  // Bytes behind the request must stay out of consumed: the SOCKS5 row expects 3 + 18 = 21
  // although the tail may have been given as well.
  const std::string tail = "\x16\x03\x01 hello";
  // 2 + 254 + 1 = 257 bytes with method 00 in the last one, so the exchange must wait for the
  // whole list; deciding on a shorter one would end in 05 ff.
  const std::string greeting255 = std::string("\x05\xff", 2) + std::string(254, '\x02') + std::string(1, '\0');
  const Exchange cases[] = {
      {"socks5 connect with data behind", greeting + connectExample + tail, Kind::done, ClientProtocol::socks5,
       methodOk, "example.com:443", greeting.size() + connectExample.size()},
      {"socks5, 255 methods, 00 the last", greeting255 + connectExample, Kind::done, ClientProtocol::socks5,
       methodOk, "example.com:443", greeting255.size() + connectExample.size()},
      {"socks5 ipv6", greeting + std::string("\x05\x01\x00\x04", 4) + std::string(15, '\0') + std::string("\x01\x00\x50", 3),
       Kind::done, ClientProtocol::socks5, methodOk, "[::1]:80", 3 + 22},
      {"socks5 without method 00", std::string("\x05\x01\x02", 3) + connectExample, Kind::refuse,
       ClientProtocol::socks5, std::string("\x05\xff", 2), "", 0, OpeningCause::unsupportedProtocol,
       "no acceptable authentication methods", 1, true},
      {"socks5 bind", greeting + "\x05\x02" + connectExample.substr(2), Kind::refuse, ClientProtocol::socks5,
       methodOk, "", 0, OpeningCause::unsupportedProtocol, "CMD_BIND_ERROR:", 7},
      {"socks5 udp associate", greeting + "\x05\x03" + connectExample.substr(2), Kind::refuse,
       ClientProtocol::socks5, methodOk, "", 0, OpeningCause::unsupportedProtocol, "CMD_ASSOCIATE_ERROR", 7},
      {"socks5 unknown command", greeting + "\x05\x09" + connectExample.substr(2), Kind::refuse,
       ClientProtocol::socks5, methodOk, "", 0, OpeningCause::unsupportedProtocol, "CMD_UNSUPPORTED:9", 7},
      {"socks5 empty domain name", greeting + std::string("\x05\x01\x00\x03\x00\x00\x50", 7), Kind::refuse,
       ClientProtocol::socks5, methodOk, "", 0, OpeningCause::badRequest, "NewRequest:empty domain name", 1},
      {"socks5 greeting without methods", std::string("\x05\x00", 2), Kind::refuse, ClientProtocol::socks5,
       std::string("\x05\xff", 2), "", 0, OpeningCause::unsupportedProtocol, "no acceptable authentication methods",
       1, true},
      {"socks5 greeting without methods, request behind", std::string("\x05\x00", 2) + connectExample,
       Kind::refuse, ClientProtocol::socks5, std::string("\x05\xff", 2), "", 0, OpeningCause::unsupportedProtocol,
       "no acceptable authentication methods", 1, true},
      {"socks5 domain name with a line feed", greeting + std::string("\x05\x01\x00\x03\x03" "a\nb" "\x00\x50", 10),
       Kind::refuse, ClientProtocol::socks5, methodOk, "", 0, OpeningCause::badRequest,
       "NewRequest:invalid control character in domain name", 1},
      {"socks5 domain name with a NUL", greeting + std::string("\x05\x01\x00\x03\x0c" "example.com\0" "\x00\x50", 19),
       Kind::refuse, ClientProtocol::socks5, methodOk, "", 0, OpeningCause::badRequest,
       "NewRequest:invalid control character in domain name", 1},
      {"socks5 domain name with DEL", greeting + std::string("\x05\x01\x00\x03\x02" "a\x7f" "\x00\x50", 9),
       Kind::refuse, ClientProtocol::socks5, methodOk, "", 0, OpeningCause::badRequest,
       "NewRequest:invalid control character in domain name", 1},
      {"socks5 domain name in UTF-8 goes on", greeting + std::string("\x05\x01\x00\x03\x03" "\xc3\xa9" "e" "\x00\x50", 10),
       Kind::done, ClientProtocol::socks5, methodOk, "\xc3\xa9" "e:80", 3 + 10},
      {"socks5 unknown address type", greeting + std::string("\x05\x01\x00\x07\x00\x50", 6), Kind::refuse,
       ClientProtocol::socks5, methodOk, "", 0, OpeningCause::badRequest, "NewRequest:address type not supported",
       8},
      {"socks5 request of another version", greeting + std::string("\x04\x01\x00\x01\x01\x02\x03\x04\x00\x50", 10),
       Kind::refuse, ClientProtocol::socks5, methodOk, "", 0, OpeningCause::badRequest,
       "NewRequest:sosck version supported", 1},
      {"connect", connectHead + tail, Kind::done, ClientProtocol::httpConnect, "", "example.com:443",
       connectHead.size()},
      {"connect to an authority with a control character", "CONNECT h\x01:80 HTTP/1.1\r\n\r\n", Kind::refuse,
       ClientProtocol::httpConnect, "", "", 0, OpeningCause::badRequest,
       "http.NewHTTPRequest:parse \"h\x01:80\": invalid URL (invalid control character)"},
      {"connect to an authority with a CR inside", "CONNECT h\rx:443 HTTP/1.1\r\n\r\n", Kind::refuse,
       ClientProtocol::httpConnect, "", "", 0, OpeningCause::badRequest,
       "http.NewHTTPRequest:parse \"h\rx:443\": invalid URL (invalid control character)"},
      {"connect in lower case, no port", "connect example.com HTTP/1.1\n\n", Kind::done, ClientProtocol::httpConnect,
       "", "example.com:443", 30},
      {"plain: Host replaced by the URL's", plainHead + "body", Kind::done, ClientProtocol::httpPlain, "",
       "example.com:80", plainHead.size()},
      {"CONNECTX is a plain request: from a page, refused", "CONNECTX /x HTTP/1.1\r\nHost: 127.0.0.1:443\r\nOrigin: http://a\r\n\r\n",
       Kind::refuse, ClientProtocol::httpPlain, "", "", 0, OpeningCause::webPage,
       "Requests from web pages are refused: a proxy client sends an absolute URL"},
      {"CONNECTION without Origin is a plain request", "CONNECTION /x HTTP/1.1\r\nHost: h:81\r\n\r\n", Kind::done,
       ClientProtocol::httpPlain, "", "h:81", 38},
      {"plain without a host", "GET /a HTTP/1.1\r\n\r\n", Kind::refuse, ClientProtocol::httpPlain, "", "", 0,
       OpeningCause::badRequest, "http.NewHTTPRequest:parse \"\": invalid URL (missing host)"},
      {"one word request line: closed without an answer", "GET\r\n\r\n", Kind::refuse, ClientProtocol::unknown, "",
       "", 0, OpeningCause::badRequest, "http.NewHTTPRequest:http decoder request line err:want a method and a target",
       1, true},
      {"neither protocol", "\x16\x03\x01\x02\x00", Kind::refuse, ClientProtocol::unknown, "", "", 0,
       OpeningCause::unsupportedProtocol, "Unsupported protocol"},
      {"nothing at all", "", Kind::refuse, ClientProtocol::unknown, "", "", 0, OpeningCause::clientLeft, "", 1, true},
      // A client whose first byte said SOCKS5 gets no HTTP text; half a greeting has no SOCKS5 answer.
      {"a greeting's first byte, then the end", "\x05", Kind::refuse, ClientProtocol::unknown, "", "", 0,
       OpeningCause::clientLeft, "NewRequest:read req data fail,ERR: EOF", 1, true},
      {"one of two methods, then the end", std::string("\x05\x02\x00", 3), Kind::refuse, ClientProtocol::unknown,
       "", "", 0, OpeningCause::clientLeft, "NewRequest:read req data fail,ERR: EOF", 1, true},
      {"a method's start, then the end", "GE", Kind::refuse, ClientProtocol::unknown, "", "", 0,
       OpeningCause::unsupportedProtocol, "Unsupported protocol"},
  };
  for (const Exchange& c : cases) {
    SCOPED_TRACE(c.name);
    // Both feeds must end alike, since a stream can be split anywhere. Given whole, a row shows
    // that bytes behind the request are left alone; given singly, it shows that no step decides
    // too early.
    for (const std::size_t piece : {std::size_t{0}, std::size_t{1}}) {
      SCOPED_TRACE(piece == 0 ? "whole" : "a byte at a time");
      const Trace run = drive(c.client, piece);
      EXPECT_EQ(run.end, c.end);
      EXPECT_EQ(run.protocol, c.protocol);
      EXPECT_EQ(run.written, c.written);
      if (c.end == Kind::done) {
        EXPECT_EQ(run.request.address, c.address);
        EXPECT_EQ(run.request.consumed, c.consumed);
      } else {
        EXPECT_EQ(run.refusal.cause, c.cause);
        EXPECT_EQ(run.refusal.text, c.text);
        EXPECT_EQ(run.refusal.socksReply, c.socksReply);
        EXPECT_EQ(run.refusal.silent, c.silent);
      }
    }
  }
}

// What a client is told when the opening's deadline passes at each point of its exchange: the
// client's bytes so far are given whole, then the deadline passes.
TEST(ClientExchange, LateRefusalAtEachPoint) {
  struct Case {
    const char* name;
    std::string client;
    std::string text;
    std::uint8_t socksReply;
    bool silent;
  };
  // Expected where the method is recognised and the head is still incomplete. The other rows, a
  // cut SOCKS5 request among them, expect "Unsupported protocol".
  const std::string timeout = "http.NewHTTPRequest:http decoder read err:i/o timeout";
  // silent is true exactly where a SOCKS5 greeting has begun but is not complete, down to 254 of
  // 255 methods. Once the greeting is whole and answered, the client can be sent a SOCKS5 reply,
  // so that row is not silent.
  const Case cases[] = {
      {"nothing yet", "", "Unsupported protocol", 6, false},
      {"a greeting's first byte", "\x05", "Unsupported protocol", 6, true},
      {"one of two methods", std::string("\x05\x02\x00", 3), "Unsupported protocol", 6, true},
      {"254 of 255 methods", std::string("\x05\xff", 2) + std::string(254, '\0'), "Unsupported protocol", 6, true},
      {"greeting whole, request cut", greeting + connectExample.substr(0, 6), "Unsupported protocol", 6, false},
      {"a method's start", "CONN", "Unsupported protocol", 6, false},
      {"head cut", connectHead.substr(0, 20), timeout, 6, false},
      {"plain head cut", plainHead.substr(0, 40), timeout, 6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientExchange exchange(64 * 1024);
    ClientStep step = exchange.resume({});
    std::size_t guard = 0;
    // Write steps are answered as successful until the exchange asks for bytes. guard is shared
    // with the loop below and ends both if writes keep coming.
    while (step.kind == Kind::write && ++guard < 10) {
      step = exchange.resume(bytesOf(c.client));
    }
    // For the row with a whole greeting this resume leads to the method reply; the loop below
    // confirms that write, so that the exchange goes on to wait for the rest of the request.
    step = exchange.resume(bytesOf(c.client));
    while (step.kind == Kind::write && ++guard < 10) {
      step = exchange.resume(bytesOf(c.client));
    }
    // The deadline is meant to pass while a read is pending. ASSERT stops the test otherwise,
    // because an exchange that has already ended would make the checks below meaningless.
    ASSERT_EQ(step.kind, Kind::read);
    // The deadline does not come in through resume as an error: lateRefusal is asked directly,
    // with the same bytes the pending read has.
    const Refusal late = exchange.lateRefusal(bytesOf(c.client));
    EXPECT_EQ(late.cause, OpeningCause::deadline);
    EXPECT_EQ(late.text, c.text);
    EXPECT_EQ(late.socksReply, c.socksReply);
    EXPECT_EQ(late.silent, c.silent);
  }
}

// A plain request's head goes out rewritten once; what follows it is the runner's to forward.
TEST(ClientExchange, PlainRequestHeadIsRewritten) {
  const Trace run = drive(plainHead + "body");
  ASSERT_EQ(run.end, Kind::done);
  // The target loses scheme and host, Connection: close follows the request line, and the URL's
  // host replaces other.example, without the :80 that the address carries. The four body bytes do
  // not appear.
  EXPECT_EQ(run.request.forwardHead, "GET /a?b HTTP/1.1\r\nConnection: close\r\nHost: example.com\r\n\r\n");
}

// Every exchange that would succeed, cut after each of its bytes by an end of stream or a reset,
// or failing at a write: it is refused, never done, and never answered from a reset client.
TEST(ClientExchange, EveryCutAndFailureIsRefused) {
  const std::string exchanges[] = {greeting + connectExample, connectHead, plainHead};
  for (const std::string& whole : exchanges) {
    // cut stops one byte short of the whole text, since the full text would end as done. It starts
    // at 0, a client that sent nothing.
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
      SCOPED_TRACE(whole.substr(0, 8) + " cut at " + std::to_string(cut));
      for (const boost::system::error_code end : {boost::system::error_code(asio::error::eof),
                                                  boost::system::error_code(asio::error::connection_reset)}) {
        // One byte at a time takes the exchange through its earlier reads before the one that
        // fails.
        const Trace run = drive(whole.substr(0, cut), 1, end);
        ASSERT_EQ(run.end, Kind::refuse);
        // The cause depends on where the cut falls, so here it must merely be set; the cut at 0 is
        // the one whose cause is fixed.
        EXPECT_NE(run.refusal.cause, OpeningCause::none);
        if (cut == 0) {
          EXPECT_EQ(run.refusal.cause, OpeningCause::clientLeft);
          EXPECT_TRUE(run.refusal.silent);
        }
      }
    }
  }
  // The method reply's outcome is not looked at: the failure shows at the next read.
  const Trace run = drive(greeting, 0, asio::error::connection_reset, asio::error::broken_pipe);
  EXPECT_EQ(run.end, Kind::refuse);
  EXPECT_EQ(run.refusal.cause, OpeningCause::clientLeft);
  // The text names the read's reset and not the write's broken pipe. The greeting was complete, so
  // the read that fails is the one for the request behind it.
  EXPECT_EQ(run.refusal.text, "NewRequest:read req data fail,ERR: Connection reset by peer");
}

TEST(ClientExchange, HeadLongerThanTheLimitIsRefused) {
  // 24 + 3 + 200 + 4 = 231 bytes, well over the limit of 100 used below.
  const std::string head = "GET http://h/ HTTP/1.1\r\nX: " + std::string(200, 'a') + "\r\n\r\n";
  // Given whole, the head's end is already in the bytes when the limit is applied; in pieces of 7
  // the count goes from 98 to 105 with no end in sight. Both must give the same refusal.
  for (const std::size_t piece : {std::size_t{0}, std::size_t{7}}) {
    const Trace run = drive(head, piece, asio::error::eof, {}, 100);
    ASSERT_EQ(run.end, Kind::refuse);
    EXPECT_EQ(run.refusal.cause, OpeningCause::badRequest);
    EXPECT_EQ(run.refusal.text, "http.NewHTTPRequest:request head larger than 100 bytes");
    EXPECT_FALSE(run.refusal.silent);
  }
  // The limit is inclusive: a head of 231 bytes passes a limit of 231.
  EXPECT_EQ(drive(head, 7, asio::error::eof, {}, head.size()).end, Kind::done);
}

}  // namespace
}  // namespace tamsio::proxy
