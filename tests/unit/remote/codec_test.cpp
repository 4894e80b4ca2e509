#include "remote/codec.hpp"

#include "remote/base64.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>

namespace tamsio::remote {
namespace {

using namespace std::string_literals;

constexpr std::string_view key13 = "aB3dE5gH7jK9m";
constexpr std::string_view key16 = "Zx9Yw8Vu7Ts6Rq5P";

// Expects MdDecode to raise CodecFailure with exactly `text`.
void expectFailure(std::string_view encoded, std::string_view key, std::string_view text) {
  try {
    const std::string got = MdDecode(encoded, key);
    ADD_FAILURE() << "no failure, got " << testing::PrintToString(got);
  } catch (const CodecFailure& failure) {
    EXPECT_EQ(std::string_view(failure.what()), text);
  }
}

TEST(CodecBlocks, Md5Digests) {
  struct Case {
    std::string input;
    std::string_view hex;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"\x00\xff\x80"s, "4fd64cb80c3f86e1e9d0f559af8b370f"},
      {"alice203.0.113.7", "98dcff5ae01e66768498cab5d73727a0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Md5(c.input), c.hex);
  }
}

TEST(CodecBlocks, XorRepeatsKey) {
  EXPECT_EQ(MdXor("hello world", "key"), "\x03\x00\x15\x07\x0a\x59\x1c\x0a\x0b\x07\x01"s);
  EXPECT_EQ(MdXor("ab", "longer key"), "\x0d\x0d");
  EXPECT_EQ(MdXor("\x80\xff\x00"s, "\xff"), "\x7f\x00\xff"s);
  EXPECT_EQ(MdXor("", "key"), "");
}

TEST(CodecBlocks, SubstrCountsCharacters) {
  struct Case {
    std::string str;
    std::int64_t start;
    std::int64_t end;
    std::string expected;
  };
  const Case cases[] = {
      {"abcdef", 0, 6, "abcdef"},
      {"abcdef", 2, 4, "cd"},
      {"abcdef", 6, 6, ""},
      {"", 0, 0, ""},
      {"h\xc3\xa9llo", 1, 3, "\xc3\xa9l"},
      {"h\xc3\xa9llo", 4, 5, "o"},                     // 5 characters in 6 bytes
      {"\xf0\x9f\x98\x80x", 0, 1, "\xf0\x9f\x98\x80"},  // one 4-byte character
      {"\xef\xbf\xbd!", 1, 2, "!"},                     // a real U+FFFD is one character
      {"a\xff" "b", 1, 3, "\xef\xbf\xbd" "b"},
      {"\xe2\x82" "A", 0, 3, "\xef\xbf\xbd\xef\xbf\xbd" "A"},  // cut-short sequence: each byte alone
      {"\xc0\xaf", 1, 2, "\xef\xbf\xbd"},                        // overlong form
      {"\xed\xa0\x80", 2, 3, "\xef\xbf\xbd"},                    // surrogate
      {"\xf4\x90\x80\x80", 3, 4, "\xef\xbf\xbd"},                // above U+10FFFF
      {"\x80\x80", 0, 1, "\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.str) + " " + std::to_string(c.start) + ".." + std::to_string(c.end));
    EXPECT_EQ(Substr(c.str, c.start, c.end), c.expected);
  }
}

TEST(CodecBlocks, SubstrRefusesBounds) {
  struct Case {
    std::string str;
    std::int64_t start;
    std::int64_t end;
    std::string_view failure;
  };
  const Case cases[] = {
      {"abc", -1, 2, "start is wrong"},
      {"abc", 4, 4, "start is wrong"},
      {"abc", 4, 9, "start is wrong"},  // start is judged first
      {"abc", 0, 4, "end is wrong"},
      {"h\xc3\xa9", 0, 3, "end is wrong"},  // 3 bytes, 2 characters
      {"h\xc3\xa9", 3, 3, "start is wrong"},
      {"abc", 2, 1, "end is wrong"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.str) + " " + std::to_string(c.start) + ".." + std::to_string(c.end));
    try {
      Substr(c.str, c.start, c.end);
      ADD_FAILURE() << "no failure";
    } catch (const CodecFailure& failure) {
      EXPECT_EQ(std::string_view(failure.what()), c.failure);
    }
  }
}

TEST(Codec, FixedTextsHaveTheirForm) {
  ASSERT_EQ(time_str.size(), 13u);
  EXPECT_TRUE(std::all_of(time_str.begin(), time_str.end(), [](char c) { return c >= '0' && c <= '9'; }));
  ASSERT_EQ(rand_str13.size(), 13u);
  EXPECT_TRUE(std::all_of(rand_str13.begin(), rand_str13.end(),
                          [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }));
}

// Vectors computed outside this code base from the layout: base64(xor(base64(x), md5(time +
// rand + key)) + xor(time, rand) + xor(rand, key)) with the fixed texts above.
TEST(Codec, EncodesKnownVectors) {
  struct Case {
    std::string value;
    std::string_view key;
    std::string_view encoded;
  };
  const Case cases[] = {
      {"", key13, "WgRgAUhqQAJ8XWcHUQpxYl09bxd6ewccDgw="},
      {"", key16, "WgRgAUhqQAJ8XWcHUTFLaGAPYiZHezkkATM="},
      {"a", key13, "PWYFXloEYAFIakACfF1nB1EKcWJdPW8XensHHA4M"},
      {"ab", key16, "PDN7C1oEYAFIakACfF1nB1ExS2hgD2ImR3s5JAEz"},
      {"abc", key13, "PWByCVoEYAFIakACfF1nB1EKcWJdPW8XensHHA4M"},
      {"abc", key16, "PDN4XFoEYAFIakACfF1nB1ExS2hgD2ImR3s5JAEz"},
      {"user@example.com", key13, "AG92D1QPcA4GdXJGUnMbCXVceERQNA0MWgRgAUhqQAJ8XWcHUQpxYl09bxd6ewccDgw="},
      {"user@example.com", key16, "ATx8WlBSJ1tWcX4QUCUZXClYekBbN1xZWgRgAUhqQAJ8XWcHUTFLaGAPYiZHezkkATM="},
      {"p\xc3\xa4ss w\xffrd\x00"s, key13, "B3p3CFRXfwUHHQ1La3UiWFoEYAFIakACfF1nB1EKcWJdPW8XensHHA4M"},
      {"p\xc3\xa4ss w\xffrd\x00"s, key16, "Bil9XVAKKFBXGQEdaSMgDVoEYAFIakACfF1nB1ExS2hgD2ImR3s5JAEz"},
      {std::string(100, 'x'), key13,
       "AX9QV1IsWlYGelwGVHwLUVx5XgZXLVgFA3BaVVB/WAQBf1BXUixaVgZ6XAZUfAtRXHleBlctWAUDcFpVUH9YBAF/"
       "UFdSLFpWBnpcBlR8C1FceV4GVy1YBQNwWlVQf1gEAX9QV1IsWlYGelwGVHwLUVx5XgZXLVgFA3BaVVB/WAQBf1BX"
       "UiUPX1oEYAFIakACfF1nB1EKcWJdPW8XensHHA4M"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.value) + " key " + std::string(c.key));
    EXPECT_EQ(MdEncode(c.value, c.key), c.encoded);
    EXPECT_EQ(MdDecode(c.encoded, c.key), c.value);
  }
}

TEST(Codec, RoundTripsAnyBytes) {
  std::string allBytes;
  for (int i = 0; i < 256; ++i) {
    allBytes += static_cast<char>(i);
  }
  const std::string values[] = {
      "", "a", "ab", "abc", std::string(100, 'z'), "\xff\x80\xc3", "\xc3\xa9t\xc3\xa9", allBytes,
  };
  for (std::string_view key : {key13, key16}) {
    for (const std::string& value : values) {
      SCOPED_TRACE(testing::PrintToString(value) + " key " + std::string(key));
      const std::string encoded = MdEncode(value, key);
      EXPECT_EQ(encoded.size(), 4 * ((4 * ((value.size() + 2) / 3) + 26 + 2) / 3));
      EXPECT_EQ(MdDecode(encoded, key), value);
    }
  }
  EXPECT_EQ(MdEncode("", key13).size(), 36u);
}

TEST(Codec, DecodeForgivesTransportDamage) {
  // This encoding holds a '+', which a form or query may deliver as a space.
  const std::string_view withPlus = "ATx8WlBTIEB+c3oQajUNQylYYgJgMVATB3NtXloEYAFIakACfF1nB1ExS2hgD2ImR3s5JAEz";
  std::string spaced(withPlus);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  ASSERT_NE(spaced, withPlus);
  EXPECT_EQ(MdDecode(withPlus, key16), "user100@mail.example");
  EXPECT_EQ(MdDecode(spaced, key16), "user100@mail.example");

  const std::string_view wrapped = "PWByCVoEYAFIakAC\r\nfF1nB1EKcWJdPW8XensHHA4M\n";
  EXPECT_EQ(MdDecode(wrapped, key13), "abc");
}

TEST(Codec, DecodeFailures) {
  struct Case {
    std::string_view name;
    std::string encoded;
    std::string_view failure;
  };
  const Case cases[] = {
      {"empty text", "", "start is wrong"},
      {"12 bytes", Base64Encode(std::string(12, 'D')), "start is wrong"},
      {"20 bytes of 7-bit text", "QUFBQUFBQUFBQUFBQUFBQUFBQUE=", "start is wrong"},
      // 40 bytes, 39 characters: the last cut reaches past the end.
      {"one 2-byte character in 40 bytes", "QkJCQkJCQkJCQkJCQkJCQkJCQkLDqUNDQ0NDQ0NDQ0NDQ0NDQ0NDQw==",
       "end is wrong"},
      // 40 bytes, 20 characters: the last cut starts past the end.
      {"twenty 2-byte characters", "w6nDqcOpw6nDqcOpw6nDqcOpw6nDqcOpw6nDqcOpw6nDqcOpw6nDqQ==", "start is wrong"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectFailure(c.encoded, key13, c.failure);
  }
}

TEST(Codec, InvalidOuterTextDecodesToNothing) {
  // Callers take only an empty result as a missing value; anything else would be bound as a
  // line's sn, server or port.
  const std::string_view cases[] = {
      "PWByCVoEYAFIakACfF1nB1EKcWJdPW8XensHHA4",    // length not a multiple of 4
      "PWByCVoEYAFIakACfF1nB1EKcWJdPW8XensHHA4M=",  // fill where none belongs
      "PWByCVoEYAFIakACfF1nB1EKcWJdPW8XensHHA4*",
      "PWByCVoEYAFIakACfF1nB1EKcWJdPW8XensHHA4M\t",
  };
  for (std::string_view encoded : cases) {
    SCOPED_TRACE(encoded);
    EXPECT_EQ(MdDecode(encoded, key13), "");
  }
}

TEST(Codec, WrongKeyYieldsSomethingElseQuietly) {
  const std::string values[] = {"abc", "user@example.com", std::string(20, 'x')};
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    std::optional<std::string> got;
    EXPECT_NO_THROW(got = MdDecode(MdEncode(value, key13), key16));
    EXPECT_NE(got, value);
    EXPECT_NO_THROW(got = MdDecode(MdEncode(value, key16), key13));
    EXPECT_NE(got, value);
  }
}

TEST(Codec, StrayHighByteIsCutAsReplacementCharacter) {
  // Built outside this code base: the random part starts with a lone 0xFF, which the cuts turn
  // into EF BF BD, so the random text is 15 bytes long; the masked value was made with that
  // 15-byte text. Decoding gives the value only if the cut writes the replacement back.
  EXPECT_EQ(MdDecode("BQQMFXxwIgh+BQ4JMDEyMzQ1Njc4OXh5ev9BYmNkZWZnaGlqa2w=", key13), "sn-0042");
}

}  // namespace
}  // namespace tamsio::remote
