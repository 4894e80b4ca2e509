/*
 * Cuts a request target into path and parameters, then decodes the pieces. ParseRequestTarget
 * splits the raw text at '?', '&' and '=' before DecodePercent sees it, so an encoded separator
 * such as %26 ends up inside a value. Decoding first would split there.
 */
#include "control/request_target.hpp"

namespace tamsio::control {

namespace {

// Gives -1 for anything but a hexadecimal digit; DecodePercent uses that as its test.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<RequestTarget> ParseRequestTarget(std::string_view target) {
  if (target.empty() || target.front() != '/') {
    return std::nullopt;
  }
  RequestTarget parsed;
  const auto mark = target.find('?');
  parsed.path = DecodePercent(target.substr(0, mark), false);
  if (mark == std::string_view::npos) {
    return parsed;
  }
  parsed.hasQuery = true;
  const std::string_view query = target.substr(mark + 1);
  parsed.rawQuery = std::string(query);
  // Every '&'-separated piece is a parameter, an empty one included: "?port" and "?port=" both give
  // port an empty value, and a key given twice keeps both values in order.
  std::size_t start = 0;
  for (;;) {
    const auto end = query.find('&', start);
    const std::string_view piece = query.substr(start, end == std::string_view::npos ? end : end - start);
    // Only the first '=' separates: "q=a=b" gives key q and value "a=b".
    const auto equals = piece.find('=');
    if (equals == std::string_view::npos) {
      parsed.params.emplace_back(DecodePercent(piece, true), std::string());
    } else {
      parsed.params.emplace_back(DecodePercent(piece.substr(0, equals), true),
                                 DecodePercent(piece.substr(equals + 1), true));
    }
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
  }
  return parsed;
}

std::string DecodePercent(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Both digits must lie inside the text, so a trailing "%4" is kept as it is. "%41" gives 4 *
    // 16 + 1 = 65, the letter A.
    if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace tamsio::control
