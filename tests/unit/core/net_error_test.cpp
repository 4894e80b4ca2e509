/*
 * Pins the exact wording of both stream-end errors, but asks of a refused connection only that its
 * text isn't empty.
 */
#include "core/net_error.hpp"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

namespace tamsio::core {
namespace {

TEST(NetError, TextsOfStreamEnds) {
  EXPECT_EQ(errorText(boost::asio::error::eof), "EOF");
  EXPECT_EQ(errorText(unexpectedEof()), "unexpected EOF");
  EXPECT_FALSE(errorText(boost::asio::error::connection_refused).empty());
}

}  // namespace
}  // namespace tamsio::core
