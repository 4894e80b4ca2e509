/*
 * Turns bytes into base64 text and back. Both directions rest on one alphabet string: encoding
 * indexes it with six-bit values, and decoding looks characters up in a table inverted from it at
 * compile time, so the two cannot disagree. Decoding is a single forward pass that appends a
 * group's bytes once the group is complete, so a fault returns what was decoded so far with the
 * offset where the pass stopped.
 */
#include "remote/base64.hpp"

#include <array>
#include <cstdint>

namespace tamsio::remote {

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Cannot clash with a real value, which is at most 63.
constexpr std::uint8_t notInAlphabet = 0xFF;

constexpr std::array<std::uint8_t, 256> makeDecodeTable() {
  std::array<std::uint8_t, 256> table{};
  table.fill(notInAlphabet);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> decodeTable = makeDecodeTable();

bool isLineBreak(char c) { return c == '\r' || c == '\n'; }

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Without the unsigned casts, bytes from 0x80 up could sign-extend and spoil the higher bits.
    const std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                                static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                                static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[group >> 18 & 0x3F];
    out += alphabet[group >> 12 & 0x3F];
    out += alphabet[group >> 6 & 0x3F];
    out += alphabet[group & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  // A single byte 0x41 gives the sextets 16 and 16, hence "QQ==".
  if (rest > 0) {
    std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) {
      group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    }
    out += alphabet[group >> 18 & 0x3F];
    out += alphabet[group >> 12 & 0x3F];
    out += rest == 2 ? alphabet[group >> 6 & 0x3F] : '=';
    out += '=';
  }
  return out;
}

Base64Decoded Base64Decode(std::string_view text) {
  Base64Decoded result;
  result.bytes.reserve(text.size() / 4 * 3);
  std::size_t pos = 0;
  const auto skipLineBreaks = [&] {
    while (pos < text.size() && isLineBreak(text[pos])) {
      ++pos;
    }
  };
  // Moves the result out, so the caller must return at once.
  const auto fail = [&](std::size_t at) {
    result.faultAt = at;
    return std::move(result);
  };

  for (;;) {
    std::uint32_t group = 0;
    int sextets = 0;
    while (sextets < 4) {
      skipLineBreaks();
      if (pos == text.size() || text[pos] == '=') {
        break;
      }
      const std::uint8_t value = decodeTable[static_cast<unsigned char>(text[pos])];
      if (value == notInAlphabet) {
        return fail(pos);
      }
      group = group << 6 | value;
      ++sextets;
      ++pos;
    }
    if (sextets == 4) {
      result.bytes += static_cast<char>(group >> 16 & 0xFF);
      result.bytes += static_cast<char>(group >> 8 & 0xFF);
      result.bytes += static_cast<char>(group & 0xFF);
      continue;
    }
    if (pos == text.size()) {
      // The end of the text may only fall between groups: an unfilled group is a fault.
      return sextets == 0 ? std::move(result) : fail(pos);
    }
    // text[pos] is '=': it may only stand third or fourth in a group.
    if (sextets < 2) {
      return fail(pos);
    }
    ++pos;
    if (sextets == 2) {
      skipLineBreaks();
      // For "QQ=" the fault offset is 3, the size of the text, so it may not index a character.
      if (pos == text.size() || text[pos] != '=') {
        return fail(pos);
      }
      ++pos;
    }
    // Leftover low bits of the last sextet are dropped, not checked.
    group <<= 6 * (4 - sextets);
    // The shift has lined the sextets up as in a full group: "QQ==" gathers 0x410, which becomes
    // 0x410000 and yields 0x41.
    result.bytes += static_cast<char>(group >> 16 & 0xFF);
    if (sextets == 3) {
      result.bytes += static_cast<char>(group >> 8 & 0xFF);
    }
    skipLineBreaks();
    // "QQ==QQ==" fails at offset 4 with one byte already in the result.
    return pos == text.size() ? std::move(result) : fail(pos);
  }
}

}  // namespace tamsio::remote
