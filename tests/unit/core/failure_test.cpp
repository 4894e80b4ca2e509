/*
 * Checks through one table that a Failure counts as failed exactly when it holds an error code,
 * and that its Text is the code's wording, the caller's own text or the message with a detail
 * added.
 */
#include "core/failure.hpp"

#include "core/net_error.hpp"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <string>

namespace tamsio::core {
namespace {

TEST(Failure, CodeDecidesAndTextIsShown) {
  const boost::system::error_code invalid = make_error_code(boost::system::errc::invalid_argument);
  const struct {
    const char* name;
    Failure failure;
    bool failed;
    // A detail is joined straight onto the message, so the space in " 42" has to come from the
    // caller.
    std::string text;
  } cases[] = {
      {"none", Failure{}, false, ""},
      {"no code from a network event", Failure{boost::system::error_code{}}, false, ""},
      {"end of stream", Failure{boost::asio::error::eof}, true, "EOF"},
      {"stream cut part-way", Failure{unexpectedEof()}, true, "unexpected EOF"},
      {"text of the caller's own", Failure{invalid, "address x: missing port"}, true, "address x: missing port"},
      {"message and detail", failure(invalid, " 42"), true, invalid.message() + " 42"},
      {"message alone", failure(invalid), true, invalid.message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<bool>(c.failure), c.failed);
    EXPECT_EQ(c.failure.Text, c.text);
  }
}

}  // namespace
}  // namespace tamsio::core
