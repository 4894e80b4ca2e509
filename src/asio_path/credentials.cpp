/*
 * Builds dialers whose hooks carry their own copies of the forward dialer and the credentials.
 * CustomizedSocks5 does the whole set-up; StandardSocks5 starts from its result and replaces only
 * the version, so a change to the first reaches both.
 */
#include "asio_path/credentials.hpp"

namespace tamsio::upstream {

namespace asio = boost::asio;

asio::awaitable<TransportResult> DirectDialer::Dial(std::string network, std::string address) const {
  // Passes the background context because a null one would be refused.
  return dialTcp(Context::Background(), std::move(network), std::move(address), nodeAddresses);
}

asio::awaitable<TransportResult> DirectDialer::DialContext(ContextPtr ctx, std::string network,
                                                           std::string address) const {
  return dialTcp(std::move(ctx), std::move(network), std::move(address), nodeAddresses);
}

Dialer CustomizedSocks5(std::string network, std::string address, const UserAuth& auth, DirectDialer forward) {
  Dialer d = NewDialer(std::move(network), std::move(address));
  // The copy still holds a plain pointer to the address cache, so the cache must outlive the
  // dialer.
  d.ProxyDial = [forward](ContextPtr ctx, std::string net, std::string addr) {
    return forward.DialContext(std::move(ctx), std::move(net), std::move(addr));
  };
  const UsernamePassword up{auth.User, auth.Password};
  d.AuthMethods = {AuthMethodNotRequired, AuthMethodUsernamePassword};
  d.Authenticate = [up](ContextPtr ctx, asio::ip::tcp::socket& rw, AuthMethod method) {
    return up.Authenticate(std::move(ctx), rw, method);
  };
  // The same pair that up holds; keep the two in step.
  d.Credentials = NodeExchange::Credentials{auth.User, auth.Password};
  d.Version = Version5;
  return d;
}

Dialer StandardSocks5(std::string network, std::string address, const UserAuth& auth, DirectDialer forward) {
  Dialer d = CustomizedSocks5(std::move(network), std::move(address), auth, forward);
  d.Version = StandardVersion5;
  return d;
}

}  // namespace tamsio::upstream
