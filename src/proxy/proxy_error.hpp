// The proxy ports' own failures, from reading a local client's request: the codes to branch on,
// and as the category's messages the fixed part of each text that the client is shown behind
// its prefix ("NewRequest:", "http.NewHTTPRequest:"). A failure built with core::failure appends
// a detail, such as the operating system's words for a failed read.
#pragma once

#include "core/failure.hpp"

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace tamsio::proxy {

enum class ProxyErrc {
  socksVersion = 1,   // "sosck version supported": the request's first byte is not 5
  socksShortDomain,   // "request too short for a domain name"
  socksShortPort,     // "request too short for a port"
  socksRead,          // "read req data fail,ERR: " + the read's error text
  headEof,            // "EOF": the client ended its stream before its head was whole
  headRead,           // "http decoder read err:" + the read's error text
  headTimeout,        // "http decoder read err:i/o timeout": no whole head within the head deadline
  headTooLarge,       // "request head larger than " + the limit + " bytes"
  dataLine,           // "http decoder data line err:" + the start of a burst without a line end
  requestLine,        // "http decoder request line err:want a method and a target"
  badUrl,             // a target that cannot be routed; the text quotes it: parse "<url>": invalid URL (<why>)
};

const boost::system::error_category& proxyCategory();
boost::system::error_code make_error_code(ProxyErrc e);

}  // namespace tamsio::proxy

template <>
struct boost::system::is_error_code_enum<tamsio::proxy::ProxyErrc> : std::true_type {};
