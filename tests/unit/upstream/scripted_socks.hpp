// Test stand-ins for an upstream node: a one-connection server that plays a script of reads and
// writes over loopback and records every byte the client sent, and a byte-string notation for
// the scripts.
#pragma once

#include "core/await.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tamsio::upstream::testing {

// Space-separated tokens: two hex digits are a byte, "hh*n" is that byte n times, "V" is the
// exchange's version byte and "W" the other one (5 for 6, 6 for 5).
inline std::string wire(const std::string& tokens, std::uint8_t version = 6) {
  std::string out;
  std::istringstream in(tokens);
  std::string token;
  while (in >> token) {
    if (token == "V") {
      out += static_cast<char>(version);
      continue;
    }
    if (token == "W") {
      out += static_cast<char>(version == 6 ? 5 : 6);
      continue;
    }
    std::size_t count = 1;
    if (auto star = token.find('*'); star != std::string::npos) {
      count = std::stoul(token.substr(star + 1));
      token.resize(star);
    }
    if (token.size() != 2) {
      throw std::invalid_argument("bad wire token " + token);
    }
    out.append(count, static_cast<char>(std::stoul(token, nullptr, 16)));
  }
  return out;
}

// One turn of the server: read exactly `read` bytes, then write `write` (already wire bytes),
// then hang up if `close`.
struct Step {
  std::size_t read = 0;
  std::string write;
  bool close = false;
};

// Accepts one connection on 127.0.0.1 (ephemeral port), plays the steps, then keeps reading
// until the client closes, so received() holds everything the client sent.
class ScriptedServer {
 public:
  ScriptedServer(boost::asio::io_context& io, std::vector<Step> steps)
      : acceptor_(io, {boost::asio::ip::make_address("127.0.0.1"), 0}), steps_(std::move(steps)) {
    boost::asio::co_spawn(io, run(), boost::asio::detached);
  }

  unsigned short port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& received() const { return received_; }
  bool accepted() const { return accepted_; }
  bool finished() const { return finished_; }

  // Stops waiting for a client that never comes.
  void stop() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

 private:
  boost::asio::awaitable<void> run() {
    namespace asio = boost::asio;
    using core::useTuple;
    auto [ec, socket] = co_await acceptor_.async_accept(useTuple);
    if (ec) {
      finished_ = true;
      co_return;
    }
    accepted_ = true;
    acceptor_.close(ec);
    for (const auto& step : steps_) {
      std::string chunk(step.read, '\0');
      auto [readEc, got] = co_await asio::async_read(socket, asio::buffer(chunk), useTuple);
      received_.append(chunk, 0, got);
      if (readEc) {
        finished_ = true;
        co_return;
      }
      if (!step.write.empty()) {
        co_await asio::async_write(socket, asio::buffer(step.write), useTuple);
      }
      if (step.close) {
        socket.close(ec);
        finished_ = true;
        co_return;
      }
    }
    char buf[512];
    for (;;) {
      auto [readEc, got] = co_await socket.async_read_some(asio::buffer(buf), useTuple);
      received_.append(buf, got);
      if (readEc) {
        break;
      }
    }
    finished_ = true;
  }

  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = acceptor_.local_endpoint().port();
  std::vector<Step> steps_;
  std::string received_;
  bool accepted_ = false;
  bool finished_ = false;
};

// Replaces every "{key}" in text by value.
inline std::string fill(std::string text, const std::string& key, const std::string& value) {
  const std::string marker = "{" + key + "}";
  for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size())) {
    text.replace(at, marker.size(), value);
  }
  return text;
}

}  // namespace tamsio::upstream::testing
