# Initial cache for builds that run against the bundled local service (tests, the demo run, benchmarks):
#   cmake -C cmake/local-service.cmake -S . -B build-local -G Ninja   (as scripts/local-build.sh does)
# The local service reads the same values from the build, so the two always agree. Its ports are set
# in local-service-ports.cmake.
include(${CMAKE_CURRENT_LIST_DIR}/local-service-ports.cmake)
set(CLIENT_API_HOST "127.0.0.1:${LOCALSERVICE_CLIENT_API_PORT}" CACHE STRING "")
set(RESOURCE_API_HOST "127.0.0.1:${LOCALSERVICE_RESOURCE_API_PORT}" CACHE STRING "")
set(IP_INFO_URL "http://127.0.0.1:${LOCALSERVICE_IP_INFO_PORT}" CACHE STRING "")
set(LINE_KEY "Lk7pQ2xM9vR4s" CACHE STRING "")
set(BALANCE_KEY "Bk3nW8zT1yU6hJ5e" CACHE STRING "")
# The tests put a name server of their own (one that never answers) in front of the node names.
set(TAMSIO_NAME_SERVERS_FROM_ENV ON CACHE BOOL "" FORCE)
