#include "proxy/line_dialer.hpp"

#include "core/text.hpp"

namespace tamsio::proxy {

std::string UpstreamUserName(const table::Session& s, std::string_view userName) {
  if (s.UseType != 0) {
    return std::string(userName);
  }
  const std::string clientType = std::to_string(s.ClientType);
  const std::string_view pieces[] = {userName,    s.Country, s.City,      s.Sn, s.Server,
                                     s.SessionId, s.IpTime,  s.Deduction, s.Ip, clientType};
  std::string name;
  for (const auto& piece : pieces) {
    if (&piece != &pieces[0]) {
      name += '-';
    }
    name += piece;
  }
  return name;
}

std::string NodeAddress(const table::Session& s) {
  // An IPv6 node address goes in brackets, or its colons could not be told from the port's.
  return core::joinHostPort(s.ForwardIp, std::to_string(s.ForwardPort));
}

upstream::UserAuth BuildUserAuth(const table::Session& s, const core::Settings& account) {
  return upstream::UserAuth{UpstreamUserName(s, account.UserName), account.Pwd};
}

upstream::Dialer DialerFor(const table::Session& s, std::string_view proxyip, const core::Settings& account,
                           upstream::NodeAddressCache* nodeAddresses) {
  const upstream::UserAuth auth = BuildUserAuth(s, account);
  const upstream::DirectDialer forward{nodeAddresses};
  if (s.UseType == 0) {
    return upstream::CustomizedSocks5("tcp", std::string(proxyip), auth, forward);
  }
  return upstream::StandardSocks5("tcp", std::string(proxyip), auth, forward);
}

}  // namespace tamsio::proxy
