/*
 * Texts are built once, at construction: a success code leaves the constructor's text empty, while
 * failure() always takes the code's message.
 */
#include "core/failure.hpp"

#include "core/net_error.hpp"

namespace tamsio::core {

Failure::Failure(boost::system::error_code code) : Code(code), Text(code ? errorText(code) : std::string{}) {}

Failure failure(boost::system::error_code code, std::string_view detail) {
  std::string text = code.message();
  text += detail;
  return {code, std::move(text)};
}

}  // namespace tamsio::core
