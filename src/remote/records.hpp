// The service's JSON replies as the system reads them. Field names are the system's; the keys the
// service sends are listed beside each field. A key that is absent or null leaves its field at
// zero, empty text or empty list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tamsio::remote {

struct UserProxyDomainData {
  std::string UserName;       // user_name
  std::string AsProxyDomain;  // as_proxy_domain
  std::string EuProxyDomain;  // eu_proxy_domain
  std::string NaProxyDomain;  // na_proxy_domain

  bool operator==(const UserProxyDomainData&) const = default;
};

// Reply of get_user_proxy_domain_by_linux.
struct UserProxyDomainRes {
  std::int64_t Code = 0;        // code: 0 is success
  std::string Msg;              // msg
  UserProxyDomainData RetData;  // ret_data

  bool operator==(const UserProxyDomainRes&) const = default;
};

struct UserFlowData {
  std::int64_t FlowBalance = 0;     // flow_balance
  std::int64_t FlowExpireTime = 0;  // flow_expire_time

  bool operator==(const UserFlowData&) const = default;
};

// Reply of user_balance.
struct UserIpRes {
  std::int64_t Code = 0;  // code
  UserFlowData RetData;   // ret_data

  bool operator==(const UserIpRes&) const = default;
};

// One dynamic line. Sn and Server arrive encoded with the line key.
struct IpInfo {
  std::string Ip;          // ip
  std::string Country;     // country
  std::string City;        // city
  std::string Isp;         // isp
  std::string Sn;          // sn
  std::string Server;      // server
  std::string Postal;      // postal
  std::string Continent;   // continent
  std::string State;       // state
  std::string IpTimeType;  // ip_time_type
  std::string ServerPort;  // server_port
  std::string Region;      // region

  bool operator==(const IpInfo&) const = default;
};

// Reply of get_line_list.
struct IpListRes {
  std::int64_t Code = 0;     // code
  std::vector<IpInfo> Data;  // Data (data is accepted too: keys ignore case)

  bool operator==(const IpListRes&) const = default;
};

// One static or data-centre IP. Server, ServerPort and Sn arrive encoded with the line key.
struct StaticIpData {
  std::string Ip;              // ip
  std::string Country;         // country
  std::string City;            // city
  std::string Isp;             // isp
  std::string State;           // state
  std::string Postal;          // postal
  std::int64_t ExpireTime = 0;  // expire_time
  std::int64_t Port = 0;        // port
  std::string Server;           // server
  std::string ServerPort;       // server_port
  std::string Sn;               // sn

  bool operator==(const StaticIpData&) const = default;
};

// Reply of user_static_by_user_name and user_data_center_by_user_name.
struct StaticIpRes {
  std::int64_t Ret = 0;            // ret
  std::int64_t Code = 0;           // code
  std::string Msg;                 // msg
  std::vector<StaticIpData> Data;  // data

  bool operator==(const StaticIpRes&) const = default;
};

}  // namespace tamsio::remote
