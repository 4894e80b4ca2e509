// The plain-HTTP origin: the IP-information page that the program fetches through every newly
// bound port, and the web target of the demo and the tests.
//   GET /          {"ip":"<peer address>"}
//   GET /bytes/N   N bytes, byte i being i mod 256
//   /echo (any method), and any POST or PUT: the request body back
//   anything else  404
// Every request is recorded with its raw head bytes, so tests can check what the program forwarded.
#pragma once

#include "localservice/service_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace tamsio::support {

// The state must outlive the coroutine.
boost::asio::awaitable<void> ServeOriginClient(boost::asio::ip::tcp::socket socket, ServiceState& state);

// Where the request head ends in `data` (the index just past its blank line), or nullopt while it
// is incomplete. Empty lines before the request line belong to no request and are skipped, as
// HTTP/1.1 servers must do; `headStart` gets the index of the request line.
std::optional<std::size_t> FindHeadEnd(std::string_view data, std::size_t& headStart);

// N of "/bytes/N" (decimal digits only), nullopt for any other target.
std::optional<std::uint64_t> BytesCount(std::string_view path);

}  // namespace tamsio::support
