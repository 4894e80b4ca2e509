/*
 * Turns the command line into ServiceOptions in three steps: defaults come from the build
 * settings, the arguments then overwrite them from left to right, and the upstream texts are
 * derived last from the final node addresses. The first bad argument ends the parse with an error
 * and no options. Addresses are read and written in the same host:port form. No socket is opened
 * and no name is looked up here.
 */
#include "localservice/options.hpp"

#include "core/build_config.hpp"
#include "remote/proxy_domain.hpp"

#include <charconv>
#include <string_view>

namespace tamsio::support {

namespace {

namespace ip = boost::asio::ip;
namespace build = tamsio::core::build;

// The service's own ports, from cmake/local-service-ports.cmake through the build. The v6 node listens
// on the program's port of dynamic lines; the API hosts and the origin on the ports of the build settings.
constexpr unsigned short Node6Port = static_cast<unsigned short>(tamsio::remote::DynamicNodePort);
constexpr unsigned short Node5Port = TAMSIO_LOCALSERVICE_NODE5_PORT;
constexpr unsigned short Node5RejectPort = TAMSIO_LOCALSERVICE_NODE5_REJECT_PORT;
constexpr unsigned short AdminPort = TAMSIO_LOCALSERVICE_ADMIN_PORT;

// The whole text must be a decimal number from 0 to 65535: "", "80x", "-1" and "65536" all give
// nullopt. Port 0 is accepted.
std::optional<unsigned short> parsePort(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty() || value > 65535) {
    return std::nullopt;
  }
  return static_cast<unsigned short>(value);
}

// The port of a build setting "host[:port]" (or "http://host[:port]"); the host is not used,
// since everything the local service offers listens on the loopback address.
unsigned short buildPort(std::string_view setting, unsigned short fallback) {
  // Drops the scheme, so that its colon is not taken for the one before the port.
  if (auto scheme = setting.find("://"); scheme != std::string_view::npos) {
    setting.remove_prefix(scheme + 3);
  }
  auto colon = setting.rfind(':');
  // A ']' after the last colon means that the colon belongs to an IPv6 address: "[::1]" has no
  // port and gives the fallback, while "[::1]:8443" gives 8443.
  if (colon == std::string_view::npos || setting.find(']', colon) != std::string_view::npos) {
    return fallback;
  }
  return parsePort(setting.substr(colon + 1)).value_or(fallback);
}

ip::tcp::endpoint loopback(unsigned short port) { return {ip::address_v4::loopback(), port}; }

}  // namespace

std::optional<ip::tcp::endpoint> ParseListenAddress(const std::string& text) {
  // The last colon separates the port, since an IPv6 host has colons of its own.
  auto colon = text.rfind(':');
  if (colon == std::string::npos) {
    return std::nullopt;
  }
  std::string host = text.substr(0, colon);
  auto port = parsePort(std::string_view(text).substr(colon + 1));
  if (!port) {
    return std::nullopt;
  }
  // make_address takes an IPv6 address without brackets, so they are removed here. Without
  // brackets, text such as "::1:80" could be an address alone or an address and a port, so a host
  // with a bare colon is refused.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return std::nullopt;
  }
  if (host == "localhost") {
    return loopback(*port);
  }
  boost::system::error_code ec;
  auto address = ip::make_address(host, ec);
  if (ec) {
    return std::nullopt;
  }
  return ip::tcp::endpoint(address, *port);
}

std::string EndpointText(const ip::tcp::endpoint& endpoint) {
  auto address = endpoint.address().to_string();
  // The brackets keep the port apart from the address, in the form that ParseListenAddress reads
  // back.
  if (endpoint.address().is_v6()) {
    address = "[" + address + "]";
  }
  return address + ":" + std::to_string(endpoint.port());
}

std::string ServiceUsage() {
  return "usage: tamsio-localservice [flags]\n"
         "  --client-api ADDR       HTTPS client API (default from the build)\n"
         "  --resource-api ADDR     HTTPS resource API (default from the build)\n"
         "  --node6 ADDR            version-6 SOCKS node (default " + EndpointText(loopback(Node6Port)) + ")\n"
         "  --node5 ADDR            SOCKS5 node (default " + EndpointText(loopback(Node5Port)) + ")\n"
         "  --node5-reject ADDR     SOCKS5 node refusing every credential (default " +
         EndpointText(loopback(Node5RejectPort)) + ")\n"
         "  --ip-info ADDR          plain HTTP origin and IP page (default from the build)\n"
         "  --admin ADDR            plain HTTP logs for tests (default " + EndpointText(loopback(AdminPort)) + ")\n"
         "  --cert FILE, --key FILE server certificate and key (default tests/support/certs)\n"
         "  --static-lines N        entries per static or data-centre answer (default 3)\n"
         "  --static-upstream H:P   upstream of static and data-centre lines (default the SOCKS5 node)\n"
         "  --node-allow-noauth     nodes accept clients that offer no authentication\n"
         "  --threads N             I/O threads (default one per core)\n"
         "ADDR is host:port on a local address, or off.\n";
}

ParsedOptions ParseServiceOptions(const std::vector<std::string>& args, const std::string& sourceDir) {
  ServiceOptions options;
  // 443 here and 80 for the IP page apply only when the build setting names no usable port.
  options.clientApi = loopback(buildPort(build::ClientApiHost, 443));
  options.resourceApi = loopback(buildPort(build::ResourceApiHost, 443));
  options.node6 = loopback(Node6Port);
  options.node5 = loopback(Node5Port);
  options.node5Reject = loopback(Node5RejectPort);
  options.ipInfo = loopback(buildPort(build::IpInfoUrl, 80));
  options.admin = loopback(AdminPort);
  options.certFile = sourceDir + "/tests/support/certs/server.pem";
  options.keyFile = sourceDir + "/tests/support/certs/server.key";
  // Stays empty unless the flag is given, so that the default can follow the final value of
  // --node5.
  std::optional<std::string> staticUpstream;

  struct AddressFlag {
    std::string_view name;
    ListenAddress* target;
  };
  // The targets point into the local options, so options must stay in place until the loop is
  // done; it is moved only by the final return.
  const AddressFlag addressFlags[] = {
      {"--client-api", &options.clientApi}, {"--resource-api", &options.resourceApi},
      {"--node6", &options.node6},           {"--node5", &options.node5},
      {"--node5-reject", &options.node5Reject}, {"--ip-info", &options.ipInfo},
      {"--admin", &options.admin},
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> inlineValue;
    // Accepts "--node5=off" as well as "--node5 off". The split is at the first '=', so a value
    // may contain further ones.
    if (auto eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
      inlineValue = name.substr(eq + 1);
      name.resize(eq);
    }
    // Ends the parse at once: later arguments are not looked at, but an earlier bad one has
    // already returned its error.
    if (name == "-h" || name == "-help" || name == "--help") {
      return {std::nullopt, "", true};
    }
    // Takes no value, so it is handled before the code below would consume the next argument as
    // one.
    if (name == "--node-allow-noauth") {
      options.nodeAllowNoAuth = true;
      continue;
    }
    std::string value;
    if (inlineValue) {
      value = *inlineValue;
    } else if (i + 1 < args.size()) {
      // Advances i past the value, so the loop does not read it as a flag. The next argument is
      // taken whatever it looks like, even if it starts with "--".
      value = args[++i];
    } else {
      return {std::nullopt, "flag needs a value: " + name};
    }
    bool known = false;
    for (const auto& flag : addressFlags) {
      if (name == flag.name) {
        known = true;
        if (value == "off") {
          // An empty address makes main skip this listener.
          flag.target->reset();
        } else if (auto endpoint = ParseListenAddress(value)) {
          *flag.target = *endpoint;
        } else {
          return {std::nullopt, "bad address for " + name + ": " + value};
        }
      }
    }
    if (known) {
      continue;
    }
    if (name == "--cert") {
      options.certFile = value;
    } else if (name == "--key") {
      options.keyFile = value;
    } else if (name == "--static-upstream") {
      // Only the colon is checked: the text is handed out as it is and not listened on, so a host
      // name is fine here.
      if (value.rfind(':') == std::string::npos) {
        return {std::nullopt, "bad address for --static-upstream: " + value};
      }
      staticUpstream = value;
    } else if (name == "--static-lines" || name == "--threads") {
      int number = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
      // from_chars reads a minus sign into an int, hence the lower bound. Both flags share the
      // range 0 to 5000, and trailing text as in "8x" is an error.
      if (ec != std::errc{} || end != value.data() + value.size() || number < 0 || number > 5000) {
        return {std::nullopt, "bad number for " + name + ": " + value};
      }
      if (name == "--threads") {
        options.threads = static_cast<std::size_t>(number);
      } else {
        options.staticLines = number;
      }
    } else {
      return {std::nullopt, "unknown flag: " + name};
    }
  }

  if (staticUpstream) {
    options.staticUpstream = *staticUpstream;
  } else {
    options.staticUpstream = EndpointText(options.node5.value_or(loopback(Node5Port)));
  }
  options.rejectUpstream = EndpointText(options.node5Reject.value_or(loopback(Node5RejectPort)));
  return {std::move(options), ""};
}

}  // namespace tamsio::support
