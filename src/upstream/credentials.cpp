/*
 * Turns a bound line into a ready SOCKS dialer. DialerFor builds the credentials from the line and
 * the process settings, then picks the protocol flavour by UseType. Both flavours share one
 * construction: CustomizedSocks5 sets the transport, the methods and the authentication, and
 * StandardSocks5 changes only the version afterwards.
 */
#include "upstream/credentials.hpp"

#include "core/settings.hpp"

namespace tamsio::upstream {

namespace asio = boost::asio;

std::string UpstreamUserName(const control::Session& s, std::string_view userName) {
  if (s.UseType != 0) {
    return std::string(userName);
  }
  // Must be a named string, because pieces holds views and would otherwise point into a destroyed
  // temporary.
  const std::string clientType = std::to_string(s.ClientType);
  const std::string_view pieces[] = {userName,    s.Country, s.City,      s.Sn, s.Server,
                                     s.SessionId, s.IpTime,  s.Deduction, s.Ip, clientType};
  std::string name;
  for (const auto& piece : pieces) {
    // Tells the first piece by its address, since its text may be empty or repeated; an empty City
    // gives "user-US--sn", with both dashes kept.
    if (&piece != &pieces[0]) {
      name += '-';
    }
    name += piece;
  }
  return name;
}

UserAuth BuildUserAuth(const control::Session& s) {
  const auto& settings = core::settings();
  return UserAuth{UpstreamUserName(s, settings.UserName), settings.Pwd};
}

asio::awaitable<TransportResult> DirectDialer::Dial(std::string network, std::string address) const {
  return dialTcp(Context::Background(), std::move(network), std::move(address));
}

asio::awaitable<TransportResult> DirectDialer::DialContext(ContextPtr ctx, std::string network,
                                                           std::string address) const {
  return dialTcp(std::move(ctx), std::move(network), std::move(address));
}

Dialer CustomizedSocks5(std::string network, std::string address, const UserAuth& auth, DirectDialer forward) {
  Dialer d = NewDialer(std::move(network), std::move(address));
  d.ProxyDial = [forward](ContextPtr ctx, std::string net, std::string addr) {
    return forward.DialContext(std::move(ctx), std::move(net), std::move(addr));
  };
  // A copy for the callback to own: it runs during a later dial, when auth may no longer exist.
  const UsernamePassword up{auth.User, auth.Password};
  d.AuthMethods = {AuthMethodNotRequired, AuthMethodUsernamePassword};
  d.Authenticate = [up](ContextPtr ctx, asio::ip::tcp::socket& rw, AuthMethod method) {
    return up.Authenticate(std::move(ctx), rw, method);
  };
  // Selects the service's version-6 exchange, whatever the constant's name suggests;
  // StandardSocks5 overwrites it.
  d.Version = Version5;
  return d;
}

Dialer StandardSocks5(std::string network, std::string address, const UserAuth& auth, DirectDialer forward) {
  Dialer d = CustomizedSocks5(std::move(network), std::move(address), auth, forward);
  d.Version = StandardVersion5;
  return d;
}

Dialer DialerFor(const control::Session& s, std::string_view proxyip) {
  const UserAuth auth = BuildUserAuth(s);
  // The same test as in UpstreamUserName, and the two must agree: the joined ten-piece name goes
  // only with the customized exchange, the bare user name with the standard one.
  if (s.UseType == 0) {
    return CustomizedSocks5("tcp", std::string(proxyip), auth, DirectDialer{});
  }
  return StandardSocks5("tcp", std::string(proxyip), auth, DirectDialer{});
}

}  // namespace tamsio::upstream
