/*
 * Checks Base64Encode and Base64Decode against tables of fixed cases. The first table runs both
 * ways, the second settles which texts decode at all, and the third what a failed decode still
 * returns: the bytes before the fault and its position.
 */
#include "remote/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace tamsio::remote {
namespace {

using namespace std::string_literals;

TEST(Base64, EncodesWithFill) {
  struct Case {
    // A std::string with the s suffix, because the last row starts with a zero byte that would end
    // a plain literal.
    std::string bytes;
    std::string_view text;
  };
  const Case cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},    {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {"\x00\xff\xfe\xfd"s, "AP/+/Q=="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Base64Encode(c.bytes), c.text);
    const Base64Decoded back = Base64Decode(c.text);
    EXPECT_TRUE(back.ok());
    EXPECT_EQ(back.bytes, c.bytes);
  }
}

TEST(Base64, DecodesStrictly) {
  struct Case {
    std::string_view text;
    std::optional<std::string> bytes;  // nullopt: a fault
  };
  // In "Zh==" the values 25 and 33 give 011001 100001: the first eight bits are 'f', the last four
  // are dropped.
  const Case cases[] = {
      {"Zm9v\r\nYmFy", "foobar"},
      {"\nZ\rm\n8=\r\n", "fo"},
      {"Zg=\n=", "f"},
      {"Zh==", "f"},  // leftover low bits are ignored
      {"Zm9=", "fo"},
      {"Zg", std::nullopt},        // fill is required
      {"Zg=", std::nullopt},
      {"Zm9vY", std::nullopt},
      {"Z===", std::nullopt},
      {"====", std::nullopt},
      {"Zg==Zg==", std::nullopt},  // nothing but line breaks after the fill
      {"Zg== ", std::nullopt},
      {"Zm9v YmFy", std::nullopt},
      {"Zm9vYg-_", std::nullopt},  // URL alphabet is not ours
      {"Zm9v\tYmFy", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Base64Decoded got = Base64Decode(c.text);
    EXPECT_EQ(got.ok(), c.bytes.has_value());
    if (c.bytes) {
      EXPECT_EQ(got.bytes, *c.bytes);
    }
  }
}

TEST(Base64, FaultKeepsCompleteGroupsBeforeIt) {
  struct Case {
    std::string_view text;
    std::string_view bytes;
    // Index into text, line breaks included; a missing fill counts at the end, so "Zm9vYg" faults
    // at 6.
    std::size_t faultAt;
  };
  const Case cases[] = {
      {"Zm9vYmFy!", "foobar", 8},
      {"Zm9vYm!y", "foo", 6},
      {"!Zm9v", "", 0},
      {"Zm9vYg", "foo", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Base64Decoded got = Base64Decode(c.text);
    // Fatal, since faultAt is dereferenced below.
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.bytes, c.bytes);
    EXPECT_EQ(*got.faultAt, c.faultAt);
  }
}

}  // namespace
}  // namespace tamsio::remote
