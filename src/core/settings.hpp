// Process-wide account settings. Written once by start-up before the control API accepts a
// connection, read-only afterwards, so readers on any thread take no lock.
#pragma once

#include <cstdint>
#include <string>

namespace tamsio::core {

struct Settings {
  std::string Email;
  std::string Pwd;
  std::string IntIp;
  std::string UserName;
  std::string AsProxyDomain;
  std::string EuProxyDomain;
  std::string NaProxyDomain;
  std::int64_t ServerPort = 0;
};

// The one instance. Only start-up (and tests, before they start any work) may write it.
Settings& settings();

}  // namespace tamsio::core
