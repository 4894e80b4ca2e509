/*
 * Turns a session and the account settings into what dialling its node takes: address, version,
 * offered methods and credentials. UseType picks both the user name's form and the version, so the
 * two must stay in step.
 */
#include "proxy/line_dialer.hpp"

#include "core/text.hpp"

namespace tamsio::proxy {

std::string UpstreamUserName(const table::Session& s, std::string_view userName) {
  if (s.UseType != 0) {
    return std::string(userName);
  }
  // Kept in a named local because `pieces` holds only views, and a temporary would be gone before
  // the loop reads it.
  const std::string clientType = std::to_string(s.ClientType);
  const std::string_view pieces[] = {userName,    s.Country, s.City,      s.Sn, s.Server,
                                     s.SessionId, s.IpTime,  s.Deduction, s.Ip, clientType};
  std::string name;
  for (const auto& piece : pieces) {
    // Compares addresses, not text, so an empty piece keeps its dash and later ones their
    // position: "u", "US", "" and "7" begin "u-US--7".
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

upstream::NodeSettings NodeSettingsFor(const table::Session& s, const core::Settings& account) {
  upstream::UserAuth auth = BuildUserAuth(s, account);
  upstream::NodeSettings settings;
  settings.version = s.UseType == 0 ? upstream::Version5 : upstream::StandardVersion5;
  settings.command = upstream::CmdConnect;
  settings.methods = {upstream::AuthMethodNotRequired, upstream::AuthMethodUsernamePassword};
  settings.credentials = upstream::NodeCredentials{std::move(auth.User), std::move(auth.Password)};
  return settings;
}

}  // namespace tamsio::proxy
