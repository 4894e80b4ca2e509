// The exit line bound to one local proxy port. Stored by value in the port table and copied out
// whole; a stored Session is never changed in place.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tamsio::table {

// What a control call asked for when it bound the line: the location filters of a dynamic line
// (as sent, "all" included), or the IP asked for a static or data-centre line. Shown by /ports.
struct BoundWith {
  std::string country;
  std::string state;
  std::string city;
  std::string zip;
  std::string isp;
  std::string ip;
};

struct Session {
  std::string Sn;          // the line's identifier, decoded; never empty in a stored Session
  std::string Server;      // the line's server text, decoded
  std::string Country;     // spaces removed
  std::string City;        // spaces removed
  std::string SessionId;   // Md5(UserName + Ip), 32 lower-case hex digits
  std::string IpTime = "7200";
  std::string ForwardIp;   // upstream SOCKS node host
  std::int64_t ForwardPort = 0;
  std::string Deduction = "1";
  std::string Ip;          // exit IP as the service reports it
  std::string MacAdd;
  std::int64_t MacTime = 0;
  std::string Extend = "linux_";
  std::int64_t ClientType = 2;
  std::int64_t UseType = 0;  // 0 dynamic line, 1 static line, 2 data-centre line
  BoundWith Asked;
  std::chrono::system_clock::time_point BoundAt{};
};

}  // namespace tamsio::table
