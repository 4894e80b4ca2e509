#include "proxy/line_dialer.hpp"

#include "core/settings.hpp"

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

upstream::UserAuth BuildUserAuth(const table::Session& s) {
  const auto& settings = core::settings();
  return upstream::UserAuth{UpstreamUserName(s, settings.UserName), settings.Pwd};
}

upstream::Dialer DialerFor(const table::Session& s, std::string_view proxyip) {
  const upstream::UserAuth auth = BuildUserAuth(s);
  if (s.UseType == 0) {
    return upstream::CustomizedSocks5("tcp", std::string(proxyip), auth, upstream::DirectDialer{});
  }
  return upstream::StandardSocks5("tcp", std::string(proxyip), auth, upstream::DirectDialer{});
}

}  // namespace tamsio::proxy
