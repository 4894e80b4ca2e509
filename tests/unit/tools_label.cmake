# Included by ctest after the unit tests are discovered (tests/CMakeLists.txt): the unit tests that
# start microsocks or call the openssl program carry the label "tools" besides "unit". The HTTP
# client's tests make throw-away certificates with openssl; the standard SOCKS5 client's test talks
# to microsocks.
foreach(test IN LISTS tamsioUnitTests)
  if(test MATCHES "^HttpClientTest\\.|Microsocks")
    set_tests_properties(${test} PROPERTIES LABELS "unit;tools")
  endif()
endforeach()
