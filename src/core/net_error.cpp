/*
 * Gives the error code for a cut stream and turns codes into short texts, with asio's end of file
 * as the one special case.
 */
#include "core/net_error.hpp"

#include <boost/asio/error.hpp>

namespace tamsio::core {

namespace {

class UnexpectedEofCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tamsio.stream"; }
  std::string message(int) const override { return "unexpected EOF"; }
};

const UnexpectedEofCategory& unexpectedEofCategory() {
  static const UnexpectedEofCategory category;
  return category;
}

}  // namespace

// The value is 1 because an error_code of 0 would test as success.
boost::system::error_code unexpectedEof() { return {1, unexpectedEofCategory()}; }

std::string errorText(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::eof) {
    return "EOF";
  }
  return ec.message();
}

}  // namespace tamsio::core
