// The reversible text codec shared with the service: account values go out encoded with
// MdEncode, and the sn, server and server_port of the lines it hands out come back for MdDecode.
// Everything here is pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tamsio::remote {

// Raised by Substr, and so by MdDecode, with what() "start is wrong" or "end is wrong". Nothing in
// the control handlers catches it: the control server's failure guard answers such a call.
class CodecFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The encoder's fixed time and random texts. They travel masked inside every encoded text, so the
// decoder (ours or the service's) recovers them with the key alone; being fixed, they make
// MdEncode deterministic.
inline constexpr std::string_view time_str = "1718000000000";
inline constexpr std::string_view rand_str13 = "k3Q9xZp2LmW7a";

// Byte i of `str` XOR byte (i mod key length) of `key`. An empty key leaves `str` as it is.
std::string MdXor(std::string_view str, std::string_view key);

// MD5 of the bytes of `str`, as 32 lower-case hexadecimal digits.
std::string Md5(std::string_view str);

// Characters [start, end) of `str`, counted as UTF-8 code points; a byte that begins no
// well-formed sequence is one character and comes back as EF BF BD. Throws CodecFailure
// "start is wrong" when start is below 0 or beyond the last character, else "end is wrong" when
// end is beyond the last character or below start.
std::string Substr(std::string_view str, std::int64_t start, std::int64_t end);

std::string MdEncode(std::string_view str, std::string_view key);

// The value that MdEncode(value, key) encoded; a space in `str` reads as '+'. Returns the empty
// text when `str` is not valid base64, since every caller takes only an empty result as a
// missing value. A wrong key raises nothing and yields bytes other than the value, usually none.
// Throws CodecFailure when the decoded bytes are too short for the layout or hold multi-byte
// UTF-8 characters that shift the character cuts out of range.
std::string MdDecode(std::string_view str, std::string_view key);

}  // namespace tamsio::remote
