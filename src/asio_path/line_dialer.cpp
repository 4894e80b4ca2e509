/*
 * Picks the node dialer for a session: UseType 0 gets the customized exchange, every other value
 * standard SOCKS5, with the same credentials and TCP dial either way.
 */
#include "asio_path/line_dialer.hpp"

#include "proxy/line_dialer.hpp"

namespace tamsio::proxy {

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
