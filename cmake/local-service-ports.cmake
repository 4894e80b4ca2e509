# The bundled local service's fixed ports: the one place to change them.
#
# cmake/local-service.cmake builds the program's three service addresses from the first three, so the
# program and the service agree; tests/support/CMakeLists.txt hands the service its own three (the
# SOCKS5 nodes and the admin server) as compile definitions. The service prints the address of each of
# its servers before "ready", and tests/support/service.py keeps them in localservice.addresses of its
# state folder, which is where the end-to-end tests, the benchmark and the demo run read them from:
# no other file names these ports.
#
# Not here: the v6 node's port. Every dynamic line goes to the node domains on one port that is a
# fixed value of the system (DynamicNodePort, src/remote/proxy_domain.hpp, 42233), so the v6 node
# listens there.
set(LOCALSERVICE_CLIENT_API_PORT 47443)     # HTTPS client API host (CLIENT_API_HOST)
set(LOCALSERVICE_RESOURCE_API_PORT 47444)   # HTTPS resource API host (RESOURCE_API_HOST)
set(LOCALSERVICE_IP_INFO_PORT 47080)        # plain HTTP origin and IP-information page (IP_INFO_URL)
set(LOCALSERVICE_NODE5_PORT 47105)          # SOCKS5 node of static and data-centre lines
set(LOCALSERVICE_NODE5_REJECT_PORT 47106)   # SOCKS5 node that refuses every credential
set(LOCALSERVICE_ADMIN_PORT 47081)          # plain HTTP logs for tests
