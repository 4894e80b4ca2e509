#include "proxy/head_rewrite.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace tamsio::proxy {

namespace {

constexpr std::string_view crlf = "\r\n";
constexpr std::size_t minRewriteLength = 10;

std::uint8_t lower(std::uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<std::uint8_t>(c - 'A' + 'a') : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(static_cast<std::uint8_t>(x)) == lower(static_cast<std::uint8_t>(y));
         });
}

std::string_view asText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string_view trim(std::string_view s, std::string_view set) {
  const auto first = s.find_first_not_of(set);
  if (first == std::string_view::npos) {
    return {};
  }
  return s.substr(first, s.find_last_not_of(set) - first + 1);
}

// `method` is in lower case; its length is the position of the space.
HeadRewrite rewriteAbsoluteForm(std::span<std::uint8_t> buf, std::string_view method) {
  const std::size_t k = method.size();
  if (buf.size() < minRewriteLength) {
    return {};
  }
  for (std::size_t i = 0; i < k; ++i) {
    if (lower(buf[i]) != static_cast<std::uint8_t>(method[i])) {
      return {};
    }
  }
  if (buf[k] != ' ') {
    return {};
  }

  // Only the first h after the method is tried: a request line whose first h does not open
  // "http://" (origin form's "HTTP/1.1", an https URL) stays as it is.
  std::size_t h = k;
  while (h < buf.size() && lower(buf[h]) != 'h') {
    ++h;
  }
  if (h == buf.size() || buf.size() - h < 7) {
    return {};
  }
  if (lower(buf[h + 1]) != 't' || lower(buf[h + 2]) != 't' || lower(buf[h + 3]) != 'p' || buf[h + 4] != ':' ||
      buf[h + 5] != '/' || buf[h + 6] != '/') {
    return {};
  }

  // The third slash from the space on starts the path; with no path in the URL it is the next
  // slash in the burst, usually that of the protocol version.
  std::size_t slashes = 0;
  for (std::size_t j = k; j < buf.size(); ++j) {
    if (buf[j] != '/' || ++slashes < 3) {
      continue;
    }
    // Method and space (k + 1 bytes, the client's case kept) end right before the slash. The
    // ranges may overlap, so the move reads all bytes before writing any.
    const std::size_t start = j - k - 1;
    std::memmove(buf.data() + start, buf.data(), k + 1);
    return {true, buf.subspan(start)};
  }
  return {};
}

bool isHopHeaderName(std::string_view name) {
  return equalsIgnoreCase(name, "connection") || equalsIgnoreCase(name, "proxy-connection") ||
         equalsIgnoreCase(name, "keep-alive");
}

bool hasUpgradeToken(std::string_view value) {
  for (;;) {
    const auto comma = value.find(',');
    if (equalsIgnoreCase(trim(value.substr(0, comma), " \t"), "upgrade")) {
      return true;
    }
    if (comma == std::string_view::npos) {
      return false;
    }
    value.remove_prefix(comma + 1);
  }
}

// Drops the connection-scoped header lines from the head part and asks for one request only.
// A client that asks to switch protocols keeps that ask: after a 101 the tunnel carries the new
// protocol and no further HTTP request, and without the token the server would refuse the switch.
std::string oneRequestPerConnection(std::string_view text) {
  const auto requestLineEnd = text.find(crlf);
  if (requestLineEnd == std::string_view::npos) {
    return std::string(text);
  }
  std::string kept;
  kept.reserve(text.size());
  std::size_t pos = requestLineEnd + crlf.size();
  bool dropping = false;  // the last header line was dropped: its continuation lines go too
  bool inConnection = false;
  bool upgrade = false;
  for (;;) {
    const auto end = text.find(crlf, pos);
    if (end == std::string_view::npos || end == pos) {
      break;  // a partial line or the blank line: from here on the bytes pass as they are
    }
    const std::string_view line = text.substr(pos, end - pos);
    std::string_view value = line;
    if (line.front() != ' ' && line.front() != '\t') {
      const auto colon = line.find(':');
      const bool isHeader = colon != std::string_view::npos;
      const std::string_view name = isHeader ? trim(line.substr(0, colon), " \t") : std::string_view{};
      dropping = isHopHeaderName(name);
      inConnection = equalsIgnoreCase(name, "connection");
      value = isHeader ? line.substr(colon + 1) : std::string_view{};
    }
    if (inConnection && hasUpgradeToken(value)) {
      upgrade = true;
    }
    if (!dropping) {
      kept.append(text.substr(pos, end + crlf.size() - pos));
    }
    pos = end + crlf.size();
  }

  std::string out;
  out.reserve(text.size() + 21);
  out.append(text.substr(0, requestLineEnd + crlf.size()));
  out.append(upgrade ? "Connection: Upgrade\r\n" : "Connection: close\r\n");
  out.append(kept);
  out.append(text.substr(pos));
  return out;
}

}  // namespace

HeadRewrite SetHttpGet(std::span<std::uint8_t> HeadBuf) { return rewriteAbsoluteForm(HeadBuf, "get"); }

HeadRewrite SetHttpPOST(std::span<std::uint8_t> HeadBuf) { return rewriteAbsoluteForm(HeadBuf, "post"); }

HeadRewrite SetHttpOPTIONS(std::span<std::uint8_t> HeadBuf) { return rewriteAbsoluteForm(HeadBuf, "options"); }

std::string DropProxyAuthorization(std::span<const std::uint8_t> buf) {
  const std::string_view text = asText(buf);
  std::string out;
  out.reserve(text.size() + crlf.size());
  std::size_t pos = 0;
  for (;;) {
    const auto end = text.find(crlf, pos);
    const std::string_view piece = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    const std::string_view tested = trim(piece, "\r\n ");
    const auto colon = tested.find(':');
    const bool drop = colon != std::string_view::npos &&
                      equalsIgnoreCase(trim(tested.substr(0, colon), " "), "proxy-authorization");
    if (!drop) {
      out.append(piece);
      out.append(crlf);
    }
    if (end == std::string_view::npos) {
      return out;
    }
    pos = end + crlf.size();
  }
}

ForwardedHead ForwardHead(std::span<std::uint8_t> h) {
  // The head is mended before the filter runs, while a burst that ends inside a line still shows
  // that line as unfinished: the filter's CRLF after the last piece must not make it look whole.
  for (auto rewriter : {SetHttpGet, SetHttpPOST, SetHttpOPTIONS}) {
    const HeadRewrite r = rewriter(h);
    if (r.ret) {
      const std::string mended = oneRequestPerConnection(asText(r.Buf));
      return {DropProxyAuthorization(std::span(reinterpret_cast<const std::uint8_t*>(mended.data()), mended.size())),
              true};
    }
  }
  return {oneRequestPerConnection(asText(h)), false};
}

}  // namespace tamsio::proxy
