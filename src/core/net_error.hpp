// Short texts of network errors, as the system shows them to proxy clients: "EOF" for the end of
// a stream, "unexpected EOF" for a stream that ended part-way through a message, the operating
// system's own words otherwise.
#pragma once

#include <boost/system/error_code.hpp>

#include <string>

namespace tamsio::core {

// Error code for a stream that ended part-way through a fixed-size read.
boost::system::error_code unexpectedEof();

std::string errorText(const boost::system::error_code& ec);

}  // namespace tamsio::core
