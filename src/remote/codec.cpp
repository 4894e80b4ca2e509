#include "remote/codec.hpp"

#include "remote/base64.hpp"
#include "remote/utf8.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

namespace tamsio::remote {

namespace {

// One character of a text read as UTF-8: where its bytes are, or that it stood for a bad byte.
struct Char {
  std::size_t offset;
  std::size_t length;  // 0 for a byte that began no well-formed sequence
};

std::vector<Char> readChars(std::string_view str) {
  std::vector<Char> chars;
  chars.reserve(str.size());
  std::size_t offset = 0;
  while (offset < str.size()) {
    const std::size_t length = utf8SequenceLength(str.substr(offset));
    chars.push_back({offset, length});
    offset += length == 0 ? 1 : length;
  }
  return chars;
}

}  // namespace

std::string MdXor(std::string_view str, std::string_view key) {
  std::string out(str);
  if (key.empty()) {
    return out;
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>(out[i] ^ key[i % key.size()]);
  }
  return out;
}

std::string Md5(std::string_view str) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(str.data(), str.size(), digest.data(), &length, EVP_md5(), nullptr) != 1) {
    // Only a broken crypto library gets here; no caller could go on without the digest.
    throw std::runtime_error("MD5 is not available");
  }
  static constexpr std::string_view hexDigits = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    hex += hexDigits[digest[i] >> 4];
    hex += hexDigits[digest[i] & 0x0F];
  }
  return hex;
}

std::string Substr(std::string_view str, std::int64_t start, std::int64_t end) {
  const std::vector<Char> chars = readChars(str);
  const auto count = static_cast<std::int64_t>(chars.size());
  if (start < 0 || start > count) {
    throw CodecFailure("start is wrong");
  }
  // end below start never comes from MdDecode; it is refused rather than read out of range.
  if (end > count || end < start) {
    throw CodecFailure("end is wrong");
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(end - start) * 3);
  for (auto i = static_cast<std::size_t>(start); i < static_cast<std::size_t>(end); ++i) {
    const Char& c = chars[i];
    if (c.length == 0) {
      out += replacementChar;
    } else {
      out += str.substr(c.offset, c.length);
    }
  }
  return out;
}

std::string MdEncode(std::string_view str, std::string_view key) {
  std::string randKeyMd5 = Md5(std::string(time_str) + std::string(rand_str13) + std::string(key));
  std::string strXor = MdXor(Base64Encode(str), randKeyMd5);
  strXor += MdXor(time_str, rand_str13);
  strXor += MdXor(rand_str13, key);
  return Base64Encode(strXor);
}

std::string MdDecode(std::string_view str, std::string_view key) {
  std::string text(str);
  // A '+' that crossed a form or a query unescaped arrives as a space.
  std::replace(text.begin(), text.end(), ' ', '+');
  const Base64Decoded outer = Base64Decode(text);
  if (!outer.ok()) {
    return {};
  }
  const std::string& decStr = outer.bytes;
  const auto length = static_cast<std::int64_t>(decStr.size());
  // The cuts take byte bounds but count characters: bytes and characters coincide for whatever a
  // 7-bit encoder wrote, and anything else must fail or decode exactly the way the service's
  // own decoder does.
  const std::string randStr = MdXor(Substr(decStr, length - 13, length), key);
  const std::string nowTime = MdXor(Substr(decStr, length - 26, length - 13), randStr);
  const std::string randKeyMd5 = Md5(nowTime + randStr + std::string(key));
  const std::string strXor = MdXor(Substr(decStr, 0, length - 26), randKeyMd5);
  // A fault in the inner text (a wrong key) is not reported: what decoded before it is the value.
  return Base64Decode(strXor).bytes;
}

}  // namespace tamsio::remote
