/*
 * Serves plain HTTP on one connection at a time per coroutine: an IP page, bodies of a requested
 * size, echoes and, when the state asks for it, a page without end. Each round cuts one request
 * head out of the received bytes, logs it raw and parsed, takes the body off the stream and then
 * answers. Bytes received beyond the current request wait in one pending string, which the head
 * search, the body readers and the next round share. Any failed read or write ends the connection.
 */
#include "localservice/origin_server.hpp"

#include "core/await.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <memory>
#include <string>

namespace tamsio::support {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using core::useTuple;

// IdleLimit bounds each wait for bytes of a head; TransferLimit bounds each single body read or
// write, not a whole transfer.
constexpr std::chrono::seconds IdleLimit{120};
constexpr std::chrono::seconds TransferLimit{60};
constexpr std::size_t HeadLimit = 64 * 1024;
constexpr std::size_t ChunkSize = 64 * 1024;
// Echo bodies up to this size are read whole before the answer starts; larger ones are copied back
// chunk by chunk while they arrive, which needs a client that reads while it sends.
constexpr std::uint64_t BufferedEchoLimit = 64 * 1024 * 1024;
constexpr std::uint64_t ChunkedBodyLimit = 64 * 1024 * 1024;
// 2^40 bytes; a larger /bytes/ request gets the 404 answer.
constexpr std::uint64_t BytesLimit = std::uint64_t{1} << 40;

// Built once, on first use. The chunk size is a multiple of 256, so the sequence runs on across
// chunks: the byte at offset k of a /bytes/ body is k % 256.
const std::array<char, ChunkSize>& pattern() {
  static const auto bytes = [] {
    std::array<char, ChunkSize> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = static_cast<char>(i % 256);
    }
    return out;
  }();
  return bytes;
}

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a negative char would index outside digits. Byte 0xAF gives "af".
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string responseHead(std::string_view status, std::string_view contentType, std::uint64_t length,
                         bool keepAlive) {
  std::string head = "HTTP/1.1 ";
  head += status;
  head += "\r\nContent-Type: ";
  head += contentType;
  head += "\r\nContent-Length: ";
  head += std::to_string(length);
  // HTTP/1.1 connections stay open by default, so only the closing case needs a header.
  head += keepAlive ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n";
  return head;
}

// Moves up to `count` bytes of the request body, first from `pending` then from the stream, to
// `sink(data)`; gives false when the stream failed.
template <class Sink>
asio::awaitable<bool> forwardBody(beast::tcp_stream& stream, std::string& pending, std::uint64_t count, Sink sink) {
  // With count 10 and 4 bytes pending, the sink gets those 4 and 6 more come from the stream.
  // Pending bytes beyond count stay for the next request. A sink that gives false also ends the
  // transfer with false.
  std::uint64_t fromPending = std::min<std::uint64_t>(count, pending.size());
  if (fromPending > 0) {
    if (!co_await sink(std::string_view(pending).substr(0, fromPending))) {
      co_return false;
    }
    // Erased only after the sink has finished, since the view it was given points into pending.
    pending.erase(0, fromPending);
    count -= fromPending;
  }
  if (count == 0) {
    co_return true;
  }
  auto chunk = std::make_unique_for_overwrite<char[]>(ChunkSize);
  while (count > 0) {
    stream.expires_after(TransferLimit);
    // Never asks for more than the body still lacks, so the start of a following request is not
    // swallowed.
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(count, ChunkSize));
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk.get(), want), useTuple);
    if (ec) {
      co_return false;
    }
    if (!co_await sink(std::string_view(chunk.get(), n))) {
      co_return false;
    }
    count -= n;
  }
  co_return true;
}

}  // namespace

// Skips blank lines before the request line and reports their length in headStart. The result
// counts from the start of data, skipped bytes included: "\r\nGET / HTTP/1.1\r\n\r\n" gives
// headStart 2 and 20. Without a complete head the result is nullopt, and the caller reads more and
// searches again.
std::optional<std::size_t> FindHeadEnd(std::string_view data, std::size_t& headStart) {
  headStart = 0;
  while (true) {
    if (data.substr(headStart).starts_with("\r\n")) {
      headStart += 2;
    } else if (data.substr(headStart).starts_with("\n")) {
      headStart += 1;
    } else {
      break;
    }
  }
  auto end = data.find("\r\n\r\n", headStart);
  if (end == std::string_view::npos) {
    return std::nullopt;
  }
  return end + 4;
}

// "/bytes/1024" gives 1024. An empty number, a sign, trailing text or a value beyond 64 bits gives
// nullopt.
std::optional<std::uint64_t> BytesCount(std::string_view path) {
  constexpr std::string_view prefix = "/bytes/";
  if (!path.starts_with(prefix)) {
    return std::nullopt;
  }
  std::string_view digits = path.substr(prefix.size());
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return value;
}

asio::awaitable<void> ServeOriginClient(asio::ip::tcp::socket socket, ServiceState& state) {
  boost::system::error_code ec;
  // Asked before the socket moves into the stream. If the lookup fails, the address stays empty
  // and the port 0.
  auto peer = socket.remote_endpoint(ec);
  const std::string peerAddress = ec ? std::string{} : peer.address().to_string();
  const std::uint16_t peerPort = ec ? 0 : peer.port();
  beast::tcp_stream stream(std::move(socket));
  std::string pending;
  std::array<char, 16 * 1024> readBuffer;

  // Also serves as the sink of forwardBody. The bytes are not copied, so they must live until the
  // await ends; a temporary string in the awaiting expression does.
  auto send = [&](std::string_view bytes) -> asio::awaitable<bool> {
    stream.expires_after(TransferLimit);
    auto [writeEc, n] = co_await asio::async_write(stream, asio::buffer(bytes), useTuple);
    co_return !writeEc;
  };

  for (;;) {
    std::size_t headStart = 0;
    std::optional<std::size_t> headEnd;
    while (!(headEnd = FindHeadEnd(pending, headStart))) {
      // Tested only while the end of the head is missing, so pending can grow to 64 KiB plus one
      // read of 16 KiB before the 431 answer.
      if (pending.size() > HeadLimit) {
        co_await send(responseHead("431 Request Header Fields Too Large", "text/plain", 0, false));
        co_return;
      }
      stream.expires_after(IdleLimit);
      auto [readEc, n] = co_await stream.async_read_some(asio::buffer(readBuffer), useTuple);
      if (readEc) {
        co_return;
      }
      pending.append(readBuffer.data(), n);
    }
    // The copy keeps skipped blank lines, so the log shows exactly what arrived; the parser starts
    // at headStart.
    const std::string rawHead = pending.substr(0, *headEnd);
    pending.erase(0, *headEnd);

    http::request_parser<http::empty_body> parser;
    // The parser's default limit would refuse a head that announces a large body. Bodies are read
    // further down, under their own rules.
    parser.body_limit(boost::none);
    parser.put(asio::buffer(rawHead.data() + headStart, rawHead.size() - headStart), ec);
    if ((ec && ec != http::error::need_more) || !parser.is_header_done()) {
      // A head that does not parse is logged too, with its raw bytes and the error, before the
      // connection ends.
      state.ipInfoLog.add({{"method", ""}, {"target", ""}, {"headers", json::array{}}, {"head", rawHead},
                           {"head_hex", hex(rawHead)}, {"peer", peerAddress}, {"error", ec.message()}});
      co_await send(responseHead("400 Bad Request", "text/plain", 0, false));
      co_return;
    }
    const auto& request = parser.get();
    json::array headers;
    for (const auto& field : request) {
      // Pairs in an array rather than keys of an object, so that repeated header names are all
      // kept.
      headers.push_back(json::array{field.name_string(), field.value()});
    }
    // Logged before the body is read, so a request whose body never arrives still shows up.
    state.ipInfoLog.add({{"method", request.method_string()},
                         {"target", request.target()},
                         {"version", request.version()},
                         {"headers", std::move(headers)},
                         {"head", rawHead},
                         {"head_hex", hex(rawHead)},
                         {"peer", peerAddress}});

    const bool keepAlive = request.keep_alive();
    // A copy, because the chunked branch moves the parser that holds the header text.
    const std::string target(request.target());
    const std::string path = target.substr(0, target.find('?'));
    // POST and PUT are echoed on every path, and /echo with every method; a GET of /echo without a
    // body gets an empty 200.
    const bool echo = path == "/echo" || request.method() == http::verb::post || request.method() == http::verb::put;
    const bool chunked = parser.chunked();
    const std::uint64_t contentLength = parser.content_length().value_or(0);
    std::string contentType(request[http::field::content_type]);
    if (contentType.empty()) {
      contentType = "application/octet-stream";
    }

    // The body, when it has to be held whole: chunked bodies, and small echoes.
    std::string body;
    bool bodyRead = false;
    if (chunked) {
      // Takes over the parsed head and goes on with the body, which the first parser had no place
      // to store.
      http::request_parser<http::string_body> bodyParser(std::move(parser));
      bodyParser.body_limit(ChunkedBodyLimit);
      beast::flat_buffer buffer;
      // Body bytes that came along with the head must go into the buffer first, or the parser
      // would start in the middle of the body.
      auto prepared = buffer.prepare(pending.size());
      asio::buffer_copy(prepared, asio::buffer(pending));
      buffer.commit(pending.size());
      stream.expires_after(TransferLimit);
      auto [bodyEc, n] = co_await http::async_read(stream, buffer, bodyParser, useTuple);
      if (bodyEc) {
        co_await send(responseHead("400 Bad Request", "text/plain", 0, false));
        co_return;
      }
      body = std::move(bodyParser.get().body());
      // What the parser left over belongs to the next request, so it goes back to pending.
      pending.assign(static_cast<const char*>(buffer.data().data()), buffer.size());
      bodyRead = true;
    } else if (!echo || contentLength <= BufferedEchoLimit) {
      // A body that is not echoed is still read to its end and dropped, whatever its length;
      // otherwise the next round would take it for a request head.
      body.reserve(echo ? contentLength : 0);
      bool ok = co_await forwardBody(stream, pending, contentLength, [&](std::string_view data) -> asio::awaitable<bool> {
        if (echo) {
          body.append(data);
        }
        co_return true;
      });
      if (!ok) {
        co_return;
      }
      bodyRead = true;
    }

    if (echo) {
      if (bodyRead) {
        if (!co_await send(responseHead("200 OK", contentType, body.size(), keepAlive) + body)) {
          co_return;
        }
      } else {
        // Too large to hold: the head goes out first with the announced length, then each chunk is
        // written back before the next is read.
        if (!co_await send(responseHead("200 OK", contentType, contentLength, keepAlive)) ||
            !co_await forwardBody(stream, pending, contentLength, send)) {
          co_return;
        }
      }
    } else if (request.method() == http::verb::get && path == "/" && state.endlessPage) {
      // No length and no end: the body runs until the client goes away (or stops reading for the
      // transfer limit).
      if (!co_await send("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n")) {
        co_return;
      }
      while (co_await send(std::string_view(pattern().data(), pattern().size()))) {
        // Counts only chunks that were written whole.
        state.endlessBytes += pattern().size();
      }
      co_return;
    } else if (request.method() == http::verb::get && path == "/") {
      // The exit address of the line whose node made this connection, when a node registered one.
      const auto exit = state.exits.Find(peerPort);
      // Without a registered exit the page names the address the connection came from.
      std::string page = json::serialize(json::object{{"ip", exit ? *exit : peerAddress}});
      if (!co_await send(responseHead("200 OK", "application/json", page.size(), keepAlive) + page)) {
        co_return;
      }
    } else if (auto count = BytesCount(path); request.method() == http::verb::get && count && *count <= BytesLimit) {
      if (!co_await send(responseHead("200 OK", "application/octet-stream", *count, keepAlive))) {
        co_return;
      }
      // /bytes/100000 sends 65536 and then 34464 bytes; /bytes/0 sends the head alone.
      for (std::uint64_t left = *count; left > 0;) {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, ChunkSize));
        if (!co_await send(std::string_view(pattern().data(), n))) {
          co_return;
        }
        left -= n;
      }
    } else {
      constexpr std::string_view notFound = "404 page not found\n";
      if (!co_await send(responseHead("404 Not Found", "text/plain; charset=utf-8", notFound.size(), keepAlive) +
                         std::string(notFound))) {
        co_return;
      }
    }
    if (!keepAlive) {
      // Closes the sending side, so the client sees the end right after the answer.
      stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
      co_return;
    }
  }
}

}  // namespace tamsio::support
