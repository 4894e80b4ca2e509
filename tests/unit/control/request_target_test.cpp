/*
 * Pins how a request target is split into a decoded path and an ordered list of decoded name and
 * value pairs. One table covers loosely written targets that still parse, and the second test
 * covers the undecoded query and the targets that give no result.
 */
#include "control/request_target.hpp"

#include <gtest/gtest.h>

namespace tamsio::control {
namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// Escapes are decoded after the split at & and =, so a%3Db stays one name, a=b. A % without two
// hex digits is kept as text: in %4g%41 only %41 becomes A. A plus is a space in the query but
// stays a plus in the path.
TEST(ParseRequestTarget, QueriesAsCallersWriteThem) {
  const struct {
    const char* target;
    const char* path;
    Params params;
  } cases[] = {
      {"/set_dynamic_ip", "/set_dynamic_ip", {}},
      {"/p?city=Z\xC3\xBCrich&num=2", "/p", {{"city", "Z\xC3\xBCrich"}, {"num", "2"}}},
      {"/p?city=Z%C3%BCrich", "/p", {{"city", "Z\xC3\xBCrich"}}},
      {"/p?isp=a|b{c}\"d\"", "/p", {{"isp", "a|b{c}\"d\""}}},
      {"/p?isp=50%&x=%zz%4", "/p", {{"isp", "50%"}, {"x", "%zz%4"}}},
      {"/p?isp=%4g%41", "/p", {{"isp", "%4gA"}}},
      {"/p?isp=a+b%2B", "/p", {{"isp", "a b+"}}},
      {"/p?a%3Db=c%26d", "/p", {{"a=b", "c&d"}}},
      {"/p?port&port=&port=x=y", "/p", {{"port", ""}, {"port", ""}, {"port", "x=y"}}},
      {"/p?", "/p", {{"", ""}}},
      {"/p?a=1&&b=2", "/p", {{"a", "1"}, {"", ""}, {"b", "2"}}},
      {"/port%5Ffree/%zz+?q=1", "/port_free/%zz+", {{"q", "1"}}},
      {"/p?x=#frag", "/p", {{"x", "#frag"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto parsed = ParseRequestTarget(c.target);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->path, c.path);
    EXPECT_EQ(parsed->params, c.params);
  }
}

TEST(ParseRequestTarget, KeepsTheRawQueryAndRefusesWhatIsNotOriginForm) {
  const auto parsed = ParseRequestTarget("/p/?city=Z\xC3\xBCrich&a=%zz+");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->hasQuery);
  EXPECT_EQ(parsed->rawQuery, "city=Z\xC3\xBCrich&a=%zz+");
  EXPECT_FALSE(ParseRequestTarget("/p")->hasQuery);
  for (const char* target : {"", "*", "http://127.0.0.1:1001/port_free", "port_free"}) {
    SCOPED_TRACE(target);
    EXPECT_FALSE(ParseRequestTarget(target));
  }
}

}  // namespace
}  // namespace tamsio::control
