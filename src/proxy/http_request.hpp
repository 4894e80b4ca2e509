// Recognising an HTTP proxy client by its first bytes and reading its request head: the method and
// the target as host:port text. Pure: the caller reads the one burst and hands the bytes in.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tamsio::proxy {

// Reply to a CONNECT, sent before any upstream work.
inline constexpr std::string_view HTTPSReplyText = "HTTP/1.1 200 Connection established\r\n\r\n";

// True when `head` begins with one of the nine request methods, all in capitals or all in lower
// case. Only the prefix counts: "GETX" passes, "Get" does not.
bool IsHTTP(std::span<const std::uint8_t> head);

// One parsed request head. Filled once by ParseHTTPRequest, read-only afterwards.
struct HTTPRequest {
  std::string HeadBuf;    // the bytes of the one read: head and whatever followed it
  std::string Host;       // target as host:port; always carries a port after parsing
  std::string Method;     // first word of the request line, in upper case
  std::string URL;        // plain requests: the URL reference that was parsed
  std::string hostOrURL;  // second word of the request line as sent

  bool IsHTTPS() const { return Method == "CONNECT"; }

  // hostOrURL when it is not a path; otherwise "http://" + Host header + path, or empty when the
  // head has no Host header.
  std::string getHTTPURL() const;

  // Value of the first CRLF-separated piece of HeadBuf whose name matches `key` in any case,
  // trimmed of spaces; empty when none does. The request line and any body bytes take part too.
  std::string getHeader(std::string_view key) const;

  // Appends ":443" (CONNECT) or ":80" to a Host that has no port; a bare IPv6 address without
  // brackets is left alone, since its colons cannot be told from a port.
  void addPortIfNot();
};

struct HttpParseResult {
  HTTPRequest req;
  std::string err;               // empty on success
  bool closeConnection = false;  // the failure is one after which the head reader closes the client
};

// Parses the bytes of the one read of a request head. Never throws on bad input.
// Failures: no LF ("http decoder data line err:" + a cut of the data) and a request line of fewer
// than two words close the connection; a plain request whose URL does not parse leaves it open so
// that the caller can answer. A CONNECT never fails once it has its two words.
HttpParseResult ParseHTTPRequest(std::string_view data);

}  // namespace tamsio::proxy
