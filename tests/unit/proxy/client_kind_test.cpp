#include "proxy/client_kind.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tamsio::proxy {
namespace {

TEST(ClientKind, VerdictOnceTheBytesDecide) {
  struct Case {
    std::string_view head;
    ClientKind kind;
  };
  using enum ClientKind;
  const Case cases[] = {
      {std::string_view("", 0), NeedMore},
      {"\x05", NeedMore},
      {std::string_view("\x05\x02\x00", 3), NeedMore},  // one of two method bytes
      {std::string_view("\x05\x01\x00", 3), Socks5},
      {std::string_view("\x05\x01\x00\x05\x01\x00\x01", 7), Socks5},  // greeting and request together
      {std::string_view("\x05\x00", 2), Socks5},  // a whole greeting that offers no method
      {std::string_view("\x05\x00\x05\x01", 4), Socks5},
      {"\x05\xff", NeedMore},  // 255 methods to come
      {"G", NeedMore},
      {"GE", NeedMore},
      {"conne", NeedMore},
      {"GET", Http},
      {"GET http://h/ HTTP/1.1\r\n", Http},
      {"connect h:1 HTTP/1.1\r\n", Http},
      {"Ge", Unsupported},
      {"Get / HTTP/1.1\r\n", Unsupported},
      {"hello", Unsupported},
      {"\x16\x03\x01", Unsupported},  // TLS straight at the port
      {std::string_view("\x04\x01\x00\x50", 4), Unsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.head)));
    EXPECT_EQ(sniffClient({reinterpret_cast<const std::uint8_t*>(c.head.data()), c.head.size()}), c.kind);
  }
}

}  // namespace
}  // namespace tamsio::proxy
