// The system calls that move a relay's bytes, each made once and never waiting: recv, send and
// splice. Each gives the bytes moved (n), would_block when the call would have had to wait, or the
// error; the caller waits for readiness itself. None of them raises SIGPIPE on the process.
//
// The descriptor is read from the socket afresh on every call: once the relay closes a socket it
// reads -1 and every call fails with EBADF instead of reaching a descriptor number that something
// else reuses.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>

namespace tamsio::relay {

// One receive into `to`, whatever mode the socket is in: the bytes (n), end of stream (eof),
// would_block when nothing is there, or the socket's error. Shared by the peek buffer, the relay's
// buffer path and the proxy's watch on a client while a tunnel is dialled.
boost::system::error_code receiveNow(boost::asio::ip::tcp::socket& s, std::uint8_t* to, std::size_t size,
                                     std::size_t& n);

// One send of up to size bytes: the bytes taken (n), would_block when dst is full, broken_pipe when
// its peer is gone, or the socket's error.
boost::system::error_code sendNow(boost::asio::ip::tcp::socket& dst, const std::uint8_t* data, std::size_t size,
                                  std::size_t& n);

// One splice of up to size bytes from src into a pipe: results as receiveNow's.
boost::system::error_code spliceIn(boost::asio::ip::tcp::socket& src, int pipeWriteEnd, std::size_t size,
                                   std::size_t& n);

// One splice of up to size bytes from a pipe into dst: results as sendNow's.
boost::system::error_code spliceOut(int pipeReadEnd, boost::asio::ip::tcp::socket& dst, std::size_t size,
                                    std::size_t& n);

// The same on plain descriptors, for connections that no Asio socket holds.
boost::system::error_code receiveNow(int fd, std::uint8_t* to, std::size_t size, std::size_t& n);
boost::system::error_code sendNow(int dst, const std::uint8_t* data, std::size_t size, std::size_t& n);
boost::system::error_code spliceIn(int src, int pipeWriteEnd, std::size_t size, std::size_t& n);
boost::system::error_code spliceOut(int pipeReadEnd, int dst, std::size_t size, std::size_t& n);

// Splice needs both descriptors in non-blocking mode (the kernel takes it from the descriptor, not
// from the call); Asio sets it only once a socket has had an asynchronous operation. False when
// either cannot be switched: the copy then has to go through a buffer.
bool prepareForSplice(boost::asio::ip::tcp::socket& dst, boost::asio::ip::tcp::socket& src);

}  // namespace tamsio::relay
