/*
 * Gives the RemoteErrc codes a Boost.System category, so that they travel as ordinary error_code
 * values: make_error_code pairs the number with the one category object, whose message turns it
 * back into text.
 */
#include "remote/remote_error.hpp"

#include <string>

namespace tamsio::remote {

namespace {

class RemoteCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tamsio.remote"; }

  std::string message(int value) const override {
    switch (static_cast<RemoteErrc>(value)) {
      case RemoteErrc::replyTooLarge: return "service reply larger than 16 MiB";
      case RemoteErrc::transferFailed: return "HTTP transfer failed";
      case RemoteErrc::clientUnavailable: return "HTTP client unavailable";
      case RemoteErrc::clientStopped: return "HTTP client stopped";
      case RemoteErrc::unexpectedValue: return "unexpected JSON value";
      case RemoteErrc::badJson: return "malformed JSON";
    }
    // Reached by a value outside the enum: 7 gives "remote error 7".
    return "remote error " + std::to_string(value);
  }
};

}  // namespace

const boost::system::error_category& remoteCategory() {
  // One object for the whole process, as a category without an id is compared by address.
  static const RemoteCategory category;
  return category;
}

boost::system::error_code make_error_code(RemoteErrc e) { return {static_cast<int>(e), remoteCategory()}; }

}  // namespace tamsio::remote
