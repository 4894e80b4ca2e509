// The account settings. Start-up fills them before the control API accepts a connection and hands
// them out read-only afterwards, so readers on any thread take no lock.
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

}  // namespace tamsio::core
