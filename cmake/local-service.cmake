# Initial cache for builds that run against the bundled local service (tests, the demo run, benchmarks):
#   cmake -C cmake/local-service.cmake -S . -B build -G Ninja
# The local service reads the same values from the build, so the two always agree.
set(CLIENT_API_HOST "127.0.0.1:47443" CACHE STRING "")
set(RESOURCE_API_HOST "127.0.0.1:47444" CACHE STRING "")
set(IP_INFO_URL "http://127.0.0.1:47080" CACHE STRING "")
set(LINE_KEY "Lk7pQ2xM9vR4s" CACHE STRING "")
set(BALANCE_KEY "Bk3nW8zT1yU6hJ5e" CACHE STRING "")
