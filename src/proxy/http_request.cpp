#include "proxy/http_request.hpp"

#include <boost/url/parse.hpp>

#include <array>
#include <cstddef>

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

bool startsWith(std::span<const std::uint8_t> head, std::string_view name) {
  if (head.size() < name.size()) {
    return false;
  }
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (head[i] != static_cast<std::uint8_t>(name[i])) {
      return false;
    }
  }
  return true;
}

std::string_view trim(std::string_view s, std::string_view set) {
  const auto first = s.find_first_not_of(set);
  if (first == std::string_view::npos) {
    return {};
  }
  return s.substr(first, s.find_last_not_of(set) - first + 1);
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

}  // namespace

bool IsHTTP(std::span<const std::uint8_t> head) {
  for (std::size_t i = 0; i < upperMethods.size(); ++i) {
    if (startsWith(head, upperMethods[i]) || startsWith(head, lowerMethods[i])) {
      return true;
    }
  }
  return false;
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

std::string HTTPRequest::getHeader(std::string_view key) const {
  const std::string wanted = toUpper(key);
  std::string_view rest = HeadBuf;
  for (;;) {
    const auto crlf = rest.find("\r\n");
    const std::string_view piece = trim(rest.substr(0, crlf), "\r\n ");
    const auto colon = piece.find(':');
    if (colon != std::string_view::npos && toUpper(trim(piece.substr(0, colon), " ")) == wanted) {
      return std::string(trim(piece.substr(colon + 1), " "));
    }
    if (crlf == std::string_view::npos) {
      return {};
    }
    rest.remove_prefix(crlf + 2);
  }
}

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
  req.HeadBuf = std::string(data);

  const auto lf = data.find('\n');
  if (lf == std::string_view::npos) {
    result.err = "http decoder data line err:" + std::string(dataLineQuote(data));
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
    result.err = "http decoder request line err:want a method and a target";
    result.closeConnection = true;
    return result;
  }

  req.Method = toUpper(words[0]);
  req.hostOrURL = std::string(words[1]);

  if (req.IsHTTPS()) {
    req.Host = req.hostOrURL;
    req.addPortIfNot();
    return result;
  }

  req.URL = req.getHTTPURL();
  const auto parsed = boost::urls::parse_uri_reference(req.URL);
  if (!parsed) {
    result.err = "parse \"" + req.URL + "\": invalid URL (" + parsed.error().message() + ")";
    return result;
  }
  // After an authority the path must be empty or start with "/". The parser lets a path glued to
  // the authority through ("http://host:80x/"), which would silently dial a port the client never
  // named.
  const std::string_view path = parsed->encoded_path();
  if (parsed->has_authority() && !path.empty() && !path.starts_with('/')) {
    result.err = "parse \"" + req.URL + "\": invalid URL (bad port or host)";
    return result;
  }
  // The host as written, brackets of an IP literal included. Percent escapes are kept rather than
  // decoded: a decoded ":" or "/" would change where the tunnel goes.
  req.Host = std::string(parsed->encoded_host_and_port());
  req.addPortIfNot();
  return result;
}

}  // namespace tamsio::proxy
