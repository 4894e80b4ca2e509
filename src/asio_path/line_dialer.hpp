// The Asio dialer of a bound port's line: the SOCKS flavour by the line's kind and the credentials
// of proxy/line_dialer.hpp, with the plain TCP dial of asio_path/credentials.hpp. What its
// exchange sends is what proxy::NodeSettingsFor gives the proxy ports for the same line.
#pragma once

#include "asio_path/credentials.hpp"
#include "core/settings.hpp"
#include "table/session.hpp"
#include "upstream/node_addresses.hpp"

#include <string_view>

namespace tamsio::proxy {

// The dialer for the client connections of a port bound to s; proxyip is the node's host:port, its
// name looked up through nodeAddresses when given.
upstream::Dialer DialerFor(const table::Session& s, std::string_view proxyip, const core::Settings& account,
                           upstream::NodeAddressCache* nodeAddresses = nullptr);

}  // namespace tamsio::proxy
