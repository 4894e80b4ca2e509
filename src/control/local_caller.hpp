// Who may use the control API: programs on this machine, not web pages in the user's browser. Its
// GETs have effects (binding and freeing ports), so a page could fire them cross-site with an
// <img src="http://127.0.0.1:1001/port_free">, or read replies through DNS rebinding, where a
// name of the page's own resolves to 127.0.0.1 and the browser sends that name as Host.
//
// A browser marks what a page sends: an Origin header, a Sec-Fetch-Site of cross-site or
// same-site, a Host that names the page's site. curl, wget, urllib and scripts send none of these
// and name the address they dial in Host. Older browsers that send neither Origin nor
// Sec-Fetch-Site on a cross-site <img> still get through; nothing in a request tells them apart.
// Pure.
#pragma once

#include <boost/beast/http/fields.hpp>

#include <cstdint>

namespace tamsio::control {

// True when the request has exactly one Host, naming 127.0.0.1, localhost or [::1] (any case) with
// apiPort (which may be left out only when apiPort is 80, as clients leave out the default port),
// and has no Origin and no Sec-Fetch-Site of cross-site or same-site. A request without Host is
// refused, HTTP/1.0 included: every client worth serving sends one, and one rule is easier to trust.
bool IsLocalCaller(const boost::beast::http::fields& fields, std::uint16_t apiPort);

}  // namespace tamsio::control
