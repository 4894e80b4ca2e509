// The target of a proxy request, whatever a client writes there: the input becomes the target of
// an absolute-form request line, the Host header of an origin-form request, and a CONNECT target.
// Whatever is accepted for a plain request must be a host and port that can be dialled.
#include "fuzz_check.hpp"

#include "proxy/http_request.hpp"

#include <boost/url/parse.hpp>

#include <charconv>
#include <exception>
#include <string>
#include <string_view>

namespace {

using namespace tamsio;
using tamsio::fuzz::printable;

proxy::HttpParseResult parse(const std::string& head) {
  try {
    return proxy::ParseHTTPRequest(head);
  } catch (const std::exception& e) {
    fuzz::failed(__FILE__, __LINE__, "ParseHTTPRequest threw", e.what());
  }
}

// host:port with no blank or control byte, a host, and a port from 1 to 65535 of at most five
// digits. Gives the port's position.
std::size_t checkDialable(const std::string& host, const std::string& head) {
  for (const char c : host) {
    const auto byte = static_cast<unsigned char>(c);
    FUZZ_CHECK_MSG(byte > 0x20 && byte != 0x7f, printable(head));
  }
  const auto colon = host.rfind(':');
  FUZZ_CHECK_MSG(colon != std::string::npos && colon > 0, printable(head));
  const std::string_view port = std::string_view(host).substr(colon + 1);
  unsigned value = 0;
  const auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), value);
  FUZZ_CHECK_MSG(!port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string_view::npos,
                 printable(head));
  FUZZ_CHECK_MSG(err == std::errc() && end == port.data() + port.size() && value >= 1 && value <= 65535,
                 printable(head));
  // A bracketed IPv6 literal keeps its brackets whole; an unbracketed host holds no colon, or the
  // port could not be told from it.
  const std::string_view name = std::string_view(host).substr(0, colon);
  if (name.starts_with('[')) {
    FUZZ_CHECK_MSG(name.ends_with(']') && name.size() > 2, printable(head));
  } else {
    FUZZ_CHECK_MSG(name.find(':') == std::string_view::npos, printable(head));
  }
  return colon;
}

void checkPlain(const std::string& head, const std::string& url) {
  const proxy::HttpParseResult r = parse(head);
  if (r.err) {
    return;
  }
  FUZZ_CHECK(!r.req.IsHTTPS());
  checkDialable(r.req.Host, head);
  // A URL that a strict parser takes whole gets the same authority from the routing.
  if (r.req.URL != url) {
    return;  // the target was cut differently (a blank inside it): the request line has other words
  }
  const auto strict = boost::urls::parse_absolute_uri(url);
  if (strict && strict->has_authority()) {
    std::string expected(strict->encoded_host_and_port());
    if (!strict->has_port()) {
      expected += ":80";
    }
    FUZZ_CHECK_MSG(r.req.Host == expected, printable(head) + " host " + printable(r.req.Host) + " vs " + expected);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(fuzz::asText({data, size}));

  // Absolute form, as a proxy client sends it.
  checkPlain("GET " + input + " HTTP/1.1\r\nHost: h\r\n\r\n", input);
  // Origin form: the target comes from the Host header.
  checkPlain("GET /p?q HTTP/1.1\r\nHost: " + input + "\r\n\r\n", "http://" + input + "/p?q");

  // CONNECT takes any target word and only adds a port.
  const std::string connect = "CONNECT " + input + " HTTP/1.1\r\n\r\n";
  const proxy::HttpParseResult r = parse(connect);
  if (!r.err) {
    FUZZ_CHECK(r.req.IsHTTPS());
    FUZZ_CHECK_MSG(r.req.Host.starts_with(r.req.hostOrURL) && !r.req.Host.empty(), printable(connect));
  }
  return 0;
}
