// Command line of the local service: every listening address is a flag whose default comes from the
// build, so a build made for the local service and the service agree without any flag at all.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tamsio::support {

// One listening address; absent when the flag was given as "off".
using ListenAddress = std::optional<boost::asio::ip::tcp::endpoint>;

struct ServiceOptions {
  ListenAddress clientApi;
  ListenAddress resourceApi;
  ListenAddress node6;
  ListenAddress node5;
  ListenAddress node5Reject;
  ListenAddress ipInfo;
  ListenAddress admin;
  std::string certFile;
  std::string keyFile;
  int staticLines = 3;
  // host:port handed out (encoded) as the upstream of static and data-centre lines; a text, since
  // the program is meant to dial whatever the service names.
  std::string staticUpstream;
  // host:port handed out for the ip filter "reject": the v5-reject node's address, also when it is off.
  std::string rejectUpstream;
  bool nodeAllowNoAuth = false;
  std::size_t threads = 0;  // 0: one per core
};

struct ParsedOptions {
  std::optional<ServiceOptions> options;  // absent when the program should stop
  std::string error;                      // empty unless the command line is wrong
  bool help = false;
};

// Pure: argv -> options, with defaults from the build settings and the given source directory.
ParsedOptions ParseServiceOptions(const std::vector<std::string>& args, const std::string& sourceDir);

std::string ServiceUsage();

// "127.0.0.1:8443", "[::1]:80", "localhost:80" -> endpoint; nullopt for anything else.
std::optional<boost::asio::ip::tcp::endpoint> ParseListenAddress(const std::string& text);

// Text form, IPv6 in brackets.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace tamsio::support
