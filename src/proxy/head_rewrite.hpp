// Turning the head of a plain HTTP proxy request into what the target server expects. Only the head
// is rewritten, once: the body that follows it, however many reads it comes in, passes byte for
// byte. Pure byte work; no sockets.
#pragma once

#include "proxy/http_request.hpp"

#include <string>

namespace tamsio::proxy {

// The head of `req` as it goes to the target:
// - the request line keeps the client's method, spacing and version; an absolute http:// target is
//   replaced by its origin form (req.originForm); any other target stays as sent;
// - "Connection: close" follows the request line: a tunnel is dialled for the first request's host,
//   so a keep-alive client must not send its next request (maybe for another host) down it. A
//   client that asks to switch protocols (an Upgrade header and the "upgrade" token in Connection)
//   gets "Connection: Upgrade" instead and keeps its Upgrade header: after a 101 the tunnel carries
//   the new protocol, and without the token the server would refuse the switch;
// - Proxy-Authorization (the client's credentials for this proxy, never for a third party),
//   Connection, Proxy-Connection, Keep-Alive and the headers that Connection names are dropped,
//   with their continuation lines;
// - every other line goes out as the client sent it, in order, and so does the empty line.
std::string ForwardHead(const HTTPRequest& req);

}  // namespace tamsio::proxy
