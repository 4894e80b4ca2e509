// The two-way relay that joins a proxy client with its upstream tunnel, and CloseConn.
//
// Both directions run at once. When one direction reaches the end of its stream, the sending
// side of the other connection is shut down and the other direction goes on until it ends too,
// so a client that only shuts down its sending side still gets the whole answer. Any other
// ending (reset, failed write) stops both directions at once; a relay that closes its connections
// then resets both (linger 0), so that the peers see the tunnel cut rather than cleanly ended.
//
// While a direction is idle it holds no buffer and no coroutine frame: it is one pending
// readiness wait, and takes a pipe or a copy buffer from a small per-thread pool only while data
// is in flight.
//
// Thread: both connections must live on the executor the relay runs on, and that executor must
// be run by one thread (the I/O pool's contexts are).
#pragma once

#include "relay/buffered_conn.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>

namespace tamsio::relay {

// Called once when the relay has finished: the error that ended the first direction to end (end
// of stream included), then the bytes copied from src to dst (rFlow) and from dst to src (wFlow).
using RelayCallback = std::function<void(const boost::system::error_code& err, std::int64_t rFlow, std::int64_t wFlow)>;

// How a copy moves bytes. Splice goes through a kernel pipe without copying into user memory and
// falls back to Buffer by itself when no pipe can be had.
enum class CopyPath { Buffer, Splice };

// The path new copies take. Process-wide; tests switch it to reach both paths.
CopyPath defaultCopyPath() noexcept;
void setDefaultCopyPath(CopyPath path) noexcept;

// Copies from src to dst until a read or a write fails; gives that error (eof for the end of
// src's stream) and the bytes read and handed to the writer, those of a failed write included.
// When flow is given it follows the count as the copy goes. A BufferedConn source gives its
// buffered bytes first.
boost::asio::awaitable<std::pair<boost::system::error_code, std::int64_t>> ioCopyV2(
    boost::asio::ip::tcp::socket& dst, boost::asio::ip::tcp::socket& src, std::atomic<std::int64_t>* flow = nullptr);
boost::asio::awaitable<std::pair<boost::system::error_code, std::int64_t>> ioCopyV2(
    boost::asio::ip::tcp::socket& dst, BufferedConn& src, std::atomic<std::int64_t>* flow = nullptr);
boost::asio::awaitable<std::pair<boost::system::error_code, std::int64_t>> ioCopyV2(
    BufferedConn& dst, boost::asio::ip::tcp::socket& src, std::atomic<std::int64_t>* flow = nullptr);

// Relays until both directions have ended. With close set, both connections are closed before it
// returns; otherwise they are left open (a direction stopped by the other's failure is cancelled,
// not closed). fn, when set, is called once at the end; anything it throws is dropped.
boost::asio::awaitable<void> ioBindV2(BufferedConn& dst, boost::asio::ip::tcp::socket& src, RelayCallback fn,
                                      bool close);
boost::asio::awaitable<void> ioBindV2(boost::asio::ip::tcp::socket& dst, boost::asio::ip::tcp::socket& src,
                                      RelayCallback fn, bool close);

// ioBindV2 with close set. dst is the client, src the upstream.
boost::asio::awaitable<void> IoBindV2(BufferedConn& dst, boost::asio::ip::tcp::socket& src, RelayCallback fn = {});
boost::asio::awaitable<void> IoBindV2(boost::asio::ip::tcp::socket& dst, boost::asio::ip::tcp::socket& src,
                                      RelayCallback fn = {});

// IoBindV2 that runs on its own, the form the proxy uses: takes both connections over and returns
// at once; the relay closes them when both directions have ended, then calls fn. Whoever started
// it keeps nothing alive for the tunnel's sake. Throws only when the relay cannot be set up (no
// memory); the connections are then closed.
void StartIoBindV2(BufferedConn dst, boost::asio::ip::tcp::socket src, RelayCallback fn = {});

// Closes without ever blocking; a connection that is not open is left alone. Never throws.
void CloseConn(boost::asio::ip::tcp::socket& conn) noexcept;
void CloseConn(BufferedConn& conn) noexcept;

}  // namespace tamsio::relay
