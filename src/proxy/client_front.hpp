// The first road of every proxy connection: wait until the client's first bytes tell SOCKS5 from
// HTTP and, for an HTTP client, until its head is there whole. Nothing is consumed but a head too
// big for the peek buffer, which is gathered into a string of its own.
#pragma once

#include "core/failure.hpp"
#include "proxy/client_kind.hpp"
#include "relay/buffered_conn.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <string>

namespace tamsio::proxy {

// How long a client may take to send the bytes that decide its protocol and, for HTTP, its head.
inline constexpr std::chrono::seconds HeadDeadline{20};

// Where the client's request head is once read whole.
struct HeadRead {
  std::size_t end = 0;  // length of the head
  // Empty while the head is the first `end` bytes of the client's peek buffer (the common case: no
  // copy). A head that outgrew the buffer is gathered here, with the bytes read behind it.
  std::string gathered;
  core::Failure err;    // a ProxyErrc code and the text shown; empty on success
  bool closed = false;  // the failure closed the connection
};

// The client's first bytes up to a verdict and, for an HTTP client, up to the end of its head.
struct Front {
  ClientKind kind = ClientKind::Unsupported;  // never NeedMore
  HeadRead head;
};

// Reads the front within HeadDeadline. A client that leaves or fails before the verdict is
// Unsupported; a failed or late head is an Http front with head.err set (the connection closed
// when head.closed).
boost::asio::awaitable<Front> ReadClientFront(relay::BufferedConn& cli);

}  // namespace tamsio::proxy
