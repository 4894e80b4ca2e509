// Failures of the calls to the service's API and of decoding its replies: the codes to branch
// on, and as the category's messages the fixed texts (or, where the text comes from libcurl or
// names a place in the reply, what kind of failure it is).
#pragma once

#include "core/failure.hpp"

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace tamsio::remote {

enum class RemoteErrc {
  replyTooLarge = 1,  // "service reply larger than 16 MiB"
  transferFailed,     // the transfer failed; the text is libcurl's
  clientUnavailable,  // "HTTP client unavailable": the engine could not start, or is stopping
  clientStopped,      // "HTTP client stopped": the engine stopped while the transfer waited or ran
  unexpectedValue,    // a reply value of the wrong kind; the text names its place and both kinds
  badJson,            // a reply that is not one JSON document; the text is the parser's, with an offset
};

const boost::system::error_category& remoteCategory();
boost::system::error_code make_error_code(RemoteErrc e);

}  // namespace tamsio::remote

template <>
struct boost::system::is_error_code_enum<tamsio::remote::RemoteErrc> : std::true_type {};
