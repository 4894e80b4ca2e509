/*
 * Measures one UTF-8 sequence at a time and uses that to copy text with its malformed bytes
 * replaced. The copy loop moves on by the measured length, or by one byte where that is 0, so it
 * always ends.
 */
#include "remote/utf8.hpp"

namespace tamsio::remote {

std::size_t utf8SequenceLength(std::string_view bytes) noexcept {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = at(0);
  if (lead < 0x80) {
    return 1;
  }
  // Well-formed sequences (Unicode, table 3-7): the lead byte fixes the length and the range of
  // the second byte; the later bytes are plain continuation bytes.
  std::size_t length = 0;
  // E0 and F0 raise the low end against overlong forms; ED lowers the high end against surrogates,
  // F4 against code points above U+10FFFF.
  unsigned char secondLow = 0x80;
  unsigned char secondHigh = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) {
      secondLow = 0xA0;
    } else if (lead == 0xED) {
      secondHigh = 0x9F;
    }
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) {
      secondLow = 0x90;
    } else if (lead == 0xF4) {
      secondHigh = 0x8F;
    }
  } else {
    return 0;
  }
  // The size test comes first because at(1) would read past a sequence cut short.
  if (bytes.size() < length || at(1) < secondLow || at(1) > secondHigh) {
    return 0;
  }
  for (std::size_t i = 2; i < length; ++i) {
    if (at(i) < 0x80 || at(i) > 0xBF) {
      return 0;
    }
  }
  return length;
}

std::string toValidUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t length = utf8SequenceLength(bytes);
    if (length == 0) {
      // E2 82 41 gives two U+FFFD and then "A": seven bytes from three, so out may outgrow its
      // reservation.
      out += replacementChar;
      bytes.remove_prefix(1);
    } else {
      out += bytes.substr(0, length);
      bytes.remove_prefix(length);
    }
  }
  return out;
}

}  // namespace tamsio::remote
