// The two SOCKS flavours the upstream nodes speak, with user name and password authentication:
// the service's version-6 exchange and standard SOCKS5. Which line uses which, and with what
// credentials, is the proxy's business.
#pragma once

#include "asio_path/context.hpp"
#include "asio_path/socks_client.hpp"

#include <string>
#include <string_view>

namespace tamsio::upstream {

// Opens plain TCP connections with no time limit of its own, looking node names up through
// nodeAddresses when set.
struct DirectDialer {
  NodeAddressCache* nodeAddresses = nullptr;

  boost::asio::awaitable<TransportResult> Dial(std::string network, std::string address) const;
  boost::asio::awaitable<TransportResult> DialContext(ContextPtr ctx, std::string network,
                                                      std::string address) const;
};

// A dialer for the version-6 exchange: offers methods 0 and 2, authenticates with a copy of auth
// (later changes to auth do not reach it) and opens the transport through forward.DialContext.
Dialer CustomizedSocks5(std::string network, std::string address, const UserAuth& auth, DirectDialer forward);

// The same dialer speaking standard SOCKS5 (version byte 5).
Dialer StandardSocks5(std::string network, std::string address, const UserAuth& auth, DirectDialer forward);

}  // namespace tamsio::upstream
