#include "proxy/http_request.hpp"

#include "core/text.hpp"
#include "proxy/proxy_error.hpp"

#include <boost/url/parse.hpp>

#include <array>
#include <charconv>
#include <cstddef>
#include <optional>

namespace tamsio::proxy {

namespace {

// Most bytes of a line-less burst quoted back in the error text.
constexpr std::size_t dataLineCut = 50;

constexpr std::array<std::string_view, 9> upperMethods = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                                          "CONNECT", "OPTIONS", "TRACE", "PATCH"};
constexpr std::array<std::string_view, 9> lowerMethods = {"get",     "head",    "post",  "put",  "delete",
                                                          "connect", "options", "trace", "patch"};

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string toUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    c = upper(c);
  }
  return out;
}

// How many leading bytes of `head` agree with `name`.
std::size_t commonPrefix(std::span<const std::uint8_t> head, std::string_view name) {
  std::size_t i = 0;
  while (i < head.size() && i < name.size() && head[i] == static_cast<std::uint8_t>(name[i])) {
    ++i;
  }
  return i;
}

// What a line-less burst shows of itself: all but the last byte of a short one, the first 50 of a
// long one.
std::string_view dataLineQuote(std::string_view data) {
  if (data.empty()) {
    return {};
  }
  if (data.size() <= dataLineCut) {
    return data.substr(0, data.size() - 1);
  }
  return data.substr(0, dataLineCut);
}

// An absolute URL cut into the pieces routing and forwarding need.
struct UrlPieces {
  std::string_view scheme;
  std::string_view path;   // empty, or starting with "/"
  std::string_view query;  // without its "?"
  bool hasQuery = false;
  std::string hostAndPort;  // as written, brackets of an IP literal kept, user info left out
};

// Splits an absolute URL, checking only what routing needs: a scheme, an authority with a host and
// at most a port from 1 to 65535, and no byte inside that a request line cannot carry. Path and
// query are taken as sent, whatever else they hold: browsers and curl leave characters such as
// "|", "{", "^", a backtick or raw UTF-8 unescaped, and a malformed "%" escape is the origin
// server's business. Gives the reason of a refusal, or empty text.
std::string splitUrl(std::string_view url, UrlPieces& pieces) {
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) {
      return "invalid control character or space";
    }
  }
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), then "://" for an authority.
  std::size_t i = 0;
  const auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  while (i < url.size() && (isAlpha(url[i]) || (i > 0 && ((url[i] >= '0' && url[i] <= '9') || url[i] == '+' ||
                                                           url[i] == '-' || url[i] == '.')))) {
    ++i;
  }
  if (i == 0 || url.substr(i, 3) != "://") {
    return "missing host";
  }
  pieces.scheme = url.substr(0, i);
  const std::string_view rest = url.substr(i + 3);
  const std::size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string_view authorityText = rest.substr(0, authorityEnd);
  const std::string_view tail = rest.substr(authorityEnd);
  const std::size_t pathEnd = std::min(tail.find_first_of("?#"), tail.size());
  pieces.path = tail.substr(0, pathEnd);
  if (pathEnd < tail.size() && tail[pathEnd] == '?') {
    const std::string_view afterMark = tail.substr(pathEnd + 1);
    pieces.query = afterMark.substr(0, std::min(afterMark.find('#'), afterMark.size()));
    pieces.hasQuery = true;
  }

  const auto authority = boost::urls::parse_authority(authorityText);
  if (!authority) {
    return authority.error().message();
  }
  if (authority->encoded_host().empty()) {
    return "missing host";
  }
  if (authority->has_port()) {
    const std::string_view port = authority->port();
    unsigned value = 0;
    const auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || port.size() > 5 || err != std::errc() || end != port.data() + port.size() || value == 0 ||
        value > 65535) {
      return "invalid port \"" + std::string(port) + "\"";
    }
  }
  // The host as written: percent escapes stay, since a decoded ":" or "/" would change where the
  // tunnel goes.
  pieces.hostAndPort = std::string(authority->encoded_host_and_port());
  return {};
}

}  // namespace

bool IsHTTP(std::span<const std::uint8_t> head) {
  for (std::size_t i = 0; i < upperMethods.size(); ++i) {
    if (commonPrefix(head, upperMethods[i]) == upperMethods[i].size() ||
        commonPrefix(head, lowerMethods[i]) == lowerMethods[i].size()) {
      return true;
    }
  }
  return false;
}

bool isMethodPrefix(std::span<const std::uint8_t> head) {
  if (head.empty()) {
    return false;
  }
  for (std::size_t i = 0; i < upperMethods.size(); ++i) {
    if ((head.size() < upperMethods[i].size() && commonPrefix(head, upperMethods[i]) == head.size()) ||
        (head.size() < lowerMethods[i].size() && commonPrefix(head, lowerMethods[i]) == head.size())) {
      return true;
    }
  }
  return false;
}

std::size_t headEnd(std::string_view data, std::size_t from) {
  for (std::size_t i = data.find('\n', from); i != std::string_view::npos; i = data.find('\n', i + 1)) {
    if (i + 1 < data.size() && data[i + 1] == '\n') {
      return i + 2;
    }
    if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') {
      return i + 3;
    }
  }
  return std::string_view::npos;
}

std::string HTTPRequest::getHTTPURL() const {
  if (!hostOrURL.starts_with('/')) {
    return hostOrURL;
  }
  const std::string host = getHeader("host");
  if (host.empty()) {
    return {};
  }
  return "http://" + host + hostOrURL;
}

namespace {

// The value of the first line of `head` named `key`, trimmed of spaces.
std::optional<std::string_view> findHeader(std::string_view head, std::string_view key) {
  for (;;) {
    const auto lf = head.find('\n');
    const std::string_view line = core::trim(head.substr(0, lf), "\r\n ");
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && core::equalsIgnoreCase(core::trim(line.substr(0, colon), " "), key)) {
      return core::trim(line.substr(colon + 1), " ");
    }
    if (lf == std::string_view::npos) {
      return std::nullopt;
    }
    head.remove_prefix(lf + 1);
  }
}

}  // namespace

std::string HTTPRequest::getHeader(std::string_view key) const {
  return std::string(findHeader(HeadBuf, key).value_or(std::string_view{}));
}

bool HTTPRequest::hasHeader(std::string_view key) const { return findHeader(HeadBuf, key).has_value(); }

void HTTPRequest::addPortIfNot() {
  const std::string_view defaultPort = IsHTTPS() ? "443" : "80";
  const bool bracketed = Host.starts_with('[');
  if ((!bracketed && Host.find(':') == std::string::npos) || (bracketed && Host.ends_with(']'))) {
    Host += ':';
    Host += defaultPort;
  }
}

HttpParseResult ParseHTTPRequest(std::string_view data) {
  HttpParseResult result;
  HTTPRequest& req = result.req;
  req.HeadBuf = data;

  const auto lf = data.find('\n');
  if (lf == std::string_view::npos) {
    result.err = core::failure(ProxyErrc::dataLine, dataLineQuote(data));
    result.closeConnection = true;
    return result;
  }

  // Words are split by spaces and tabs; a CR counts as a blank only right before the LF, so a CR
  // inside the line stays part of its word.
  const std::string_view line = data.substr(0, lf);
  const auto isBlank = [&](std::size_t i) {
    const char c = line[i];
    return c == ' ' || c == '\t' || (c == '\r' && i + 1 == line.size());
  };
  std::string_view words[2];
  std::size_t found = 0;
  for (std::size_t i = 0; i < line.size() && found < 2;) {
    if (isBlank(i)) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < line.size() && !isBlank(i)) {
      ++i;
    }
    words[found++] = line.substr(start, i - start);
  }
  if (found < 2) {
    result.err = core::failure(ProxyErrc::requestLine);
    result.closeConnection = true;
    return result;
  }

  req.Method = toUpper(words[0]);
  req.hostOrURL = std::string(words[1]);
  req.targetAt = static_cast<std::size_t>(words[1].data() - data.data());

  if (req.IsHTTPS()) {
    // The authority goes to the node as it is written: a control character would reach the
    // node's name lookup, or end the line that carries the name.
    if (core::hasControlCharacter(req.hostOrURL)) {
      result.err = {ProxyErrc::badUrl, "parse \"" + req.hostOrURL + "\": invalid URL (invalid control character)"};
      return result;
    }
    req.Host = req.hostOrURL;
    req.addPortIfNot();
    return result;
  }

  req.URL = req.getHTTPURL();
  UrlPieces pieces;
  if (std::string reason = splitUrl(req.URL, pieces); !reason.empty()) {
    result.err = {ProxyErrc::badUrl, "parse \"" + req.URL + "\": invalid URL (" + reason + ")"};
    return result;
  }
  req.Host = pieces.hostAndPort;
  req.addPortIfNot();
  if (!req.hostOrURL.starts_with('/') && core::equalsIgnoreCase(pieces.scheme, "http")) {
    req.authority = std::move(pieces.hostAndPort);
    req.originForm = pieces.path.empty() ? "/" : std::string(pieces.path);
    if (pieces.hasQuery) {
      req.originForm += '?';
      req.originForm += pieces.query;
    }
  }
  return result;
}

}  // namespace tamsio::proxy
