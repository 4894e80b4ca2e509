// The two-way relay that joins a proxy client with its upstream tunnel, and CloseConn.
//
// Both directions run at once. When one direction reaches the end of its stream, the sending
// side of the other connection is shut down and the other direction goes on until it ends too,
// so a client that only shuts down its sending side still gets the whole answer. Any other
// ending (reset, failed write) stops both directions at once and resets both connections
// (linger 0), so that the peers see the tunnel cut rather than cleanly ended.
//
// While a direction is idle it holds no buffer and no coroutine frame: it is one pending
// readiness wait, and takes a pipe or a copy buffer from a small per-thread pool only while data
// is in flight.
//
// Thread: both connections must live on the executor the relay runs on, and that executor must
// be run by one thread (the I/O pool's contexts are).
#pragma once

#include "asio_path/buffered_conn.hpp"
#include "relay/tunnel_meter.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>

namespace tamsio::relay {

// Called once when the relay has finished: the error that ended the first direction to end (end
// of stream included), then the bytes copied from src to dst (rFlow) and from dst to src (wFlow),
// those of a failed write included.
using RelayCallback = std::function<void(const boost::system::error_code& err, std::int64_t rFlow, std::int64_t wFlow)>;

// Takes both connections over and returns at once; dst is the client, src the upstream, and the
// client's buffered bytes go to the upstream first. When both directions have ended the relay
// closes both connections, then calls fn if it is set; anything fn throws is dropped. Whoever
// started the relay keeps nothing alive for the tunnel's sake. Throws only when the relay cannot
// be set up (no memory); the connections are then closed. meter, when set, counts every byte as it
// is written (the client's buffered bytes included) and is held until fn has been called.
void StartIoBindV2(BufferedConn dst, boost::asio::ip::tcp::socket src, RelayCallback fn = {},
                   std::shared_ptr<TunnelMeter> meter = {});

// Cuts every relay running on the calling thread as a reset would (both connections reset, fn
// called), and every relay that begins on this thread from now on. For a stop: call it on each I/O
// thread once the tunnels have had their time.
void CutTunnels() noexcept;

// Frees the calling thread's spare copy buffers and pipes. For a stop: spares left in a thread's
// pools when it exits are never freed.
void ReleaseThreadSpares() noexcept;

// Closes without ever blocking; a connection that is not open is left alone. Never throws.
void CloseConn(boost::asio::ip::tcp::socket& conn) noexcept;
void CloseConn(BufferedConn& conn) noexcept;

}  // namespace tamsio::relay
