// The one shape of a failure in the system: an error code to branch on and the exact text that
// users are shown, kept apart so that no caller has to compare texts. Each folder gives its own
// failures an error enum with a category whose messages are the fixed part of each text; a
// network event keeps the code the operating system gave it.
#pragma once

#include <boost/system/error_code.hpp>

#include <string>
#include <string_view>

namespace tamsio::core {

// Why one step failed. Empty (no code) means success.
struct Failure {
  boost::system::error_code Code;
  std::string Text;

  Failure() = default;
  // A network event: its text is errorText (so "EOF", "unexpected EOF", OS words).
  Failure(boost::system::error_code code);  // NOLINT: implicit on purpose, reads like Go's err
  Failure(boost::system::error_code code, std::string text) : Code(code), Text(std::move(text)) {}

  explicit operator bool() const { return static_cast<bool>(Code); }
};

// A failure of a folder's own kind: the code's message followed directly by detail, such as a
// byte value or the operating system's words for what went wrong underneath.
Failure failure(boost::system::error_code code, std::string_view detail = {});

}  // namespace tamsio::core
