/*
 * Checks the decoders that turn service replies in JSON into records, using tables of bodies and
 * the record or failure each must give. checkCases() runs such a table through one decoder;
 * separate tests cover malformed input, broken text and the wording of faults. Together the tables
 * fix the rules: key names ignore ASCII case, later values replace earlier ones, null and absent
 * fields become zero, unknown keys are skipped, and one field of the wrong type fails the whole
 * reply.
 */
#include "remote/json_decode.hpp"

#include "remote/remote_error.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace tamsio::remote {
namespace {

using namespace std::string_literals;

// T needs an operator==, since checkCases() compares whole records and so also notices fields that
// should have stayed empty.
template <class T>
struct Case {
  std::string body;
  std::optional<T> expected;  // nullopt: the decoding fails
};

// T is named by the caller, because it cannot be deduced from a braced list of cases.
template <class T, class Decode>
void checkCases(const std::vector<Case<T>>& cases, Decode decode) {
  for (const Case<T>& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.body));
    const DecodeResult<T> got = decode(c.body);
    // Fatal on purpose: after a mismatch the value below might be absent, and reading it would be
    // undefined. It leaves this helper only, so the remaining cases of the table are not run.
    ASSERT_EQ(got.ok(), c.expected.has_value()) << got.fault.Text;
    if (c.expected) {
      EXPECT_TRUE(*got.value == *c.expected);
      EXPECT_FALSE(got.fault) << got.fault.Text;
    } else {
      // Error categories are single objects identified by their address, so the pointers are
      // compared.
      EXPECT_EQ(&got.fault.Code.category(), &remoteCategory());
      EXPECT_NE(got.fault.Text, "");
    }
  }
}

// The defaults are the zero record, so domainRes(0) is what an empty object must decode to.
UserProxyDomainRes domainRes(std::int64_t code, std::string msg = {}, UserProxyDomainData data = {}) {
  return {code, std::move(msg), std::move(data)};
}

// Covers text that is no JSON, valid JSON of another type, trailing content and lenient extensions
// such as comments, single quotes or a leading byte order mark. A bare null is missing on purpose:
// it decodes to the zero record, as the next test shows.
TEST(JsonDecode, RefusesBodiesThatAreNotOneObject) {
  const std::string bodies[] = {
      "",
      " \r\n\t ",
      "<html><body>502 Bad Gateway</body></html>",
      "[]",
      R"([{"code":0}])",
      R"("code")",
      "0",
      "true",
      R"({"code":0} x)",
      R"({"code":0}{"code":0})",
      R"({"code":0)",
      R"({"code":0,})",
      R"({/* note */"code":0})",
      "\xef\xbb\xbf{}",
      R"({"code":0,"msg":"a)" "\x01" R"("})",  // control character inside a string
      R"({'code':0})",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(testing::PrintToString(body));
    const DecodeResult<UserProxyDomainRes> got = DecodeUserProxyDomainRes(body);
    EXPECT_FALSE(got.ok());
    EXPECT_EQ(&got.fault.Code.category(), &remoteCategory());
    EXPECT_NE(got.fault.Text, "");
  }
}

// Repeated keys replace and do not merge, even for nested records: {"user_name":"a"} followed by
// {"as_proxy_domain":"b"} leaves user_name empty. Integers are judged by how they are written as
// well as by value, so 1.0 and 1e2 fail although both are whole, and both ends of the signed
// 64-bit range pass while one step beyond fails.
TEST(JsonDecode, UserProxyDomainRes) {
  const UserProxyDomainData fullData{"u-77", "as.node.example", "eu.node.example", "na.node.example"};
  checkCases<UserProxyDomainRes>(
      {
          {R"({"code":0,"msg":"ok","ret_data":{"user_name":"u-77","as_proxy_domain":"as.node.example",)"
           R"("eu_proxy_domain":"eu.node.example","na_proxy_domain":"na.node.example"}})",
           domainRes(0, "ok", fullData)},
          {" \r\n\t{\"code\":3,\"msg\":\"account locked\"}\n ", domainRes(3, "account locked")},
          {"null", domainRes(0)},
          {" null ", domainRes(0)},
          {"{}", domainRes(0)},
          // Keys ignore ASCII case.
          {R"({"Code":4,"MSG":"m","RET_DATA":{"User_Name":"u","AS_PROXY_DOMAIN":"a"}})",
           domainRes(4, "m", {"u", "a", "", ""})},
          // Both spellings name the same field, so the later one wins.
          {R"({"code":1,"Code":2})", domainRes(2)},
          {R"({"Code":2,"code":1})", domainRes(1)},
          {R"({"code":1,"Code":2,"code":3})", domainRes(3)},
          {R"({"msg":"first","msg":"second"})", domainRes(0, "second")},
          {R"({"ret_data":{"user_name":"a"},"RET_DATA":{"as_proxy_domain":"b"}})", domainRes(0, "", {"", "b", "", ""})},
          // A null makes the field zero, also after an earlier value.
          {R"({"code":null,"msg":null,"ret_data":null})", domainRes(0)},
          {R"({"code":5,"msg":"m","ret_data":{"user_name":"u"},"code":null,"MSG":null,"Ret_Data":null})", domainRes(0)},
          {R"({"ret_data":{"user_name":null,"as_proxy_domain":"a"}})", domainRes(0, "", {"", "a", "", ""})},
          // Unknown keys are skipped whatever they hold; keys that only look alike are unknown.
          {R"({"extra":[1,{"code":"x"}],"code_":"x","user_name":"top","code":0})", domainRes(0)},
          // Integers: whole numbers in the signed 64-bit range only.
          {R"({"code":9223372036854775807})", domainRes(INT64_MAX)},
          {R"({"code":-9223372036854775808})", domainRes(INT64_MIN)},
          {R"({"code":-0})", domainRes(0)},
          {R"({"code":"0"})", std::nullopt},
          {R"({"code":1.0})", std::nullopt},
          {R"({"code":1e2})", std::nullopt},
          {R"({"code":1E0})", std::nullopt},
          {R"({"code":9223372036854775808})", std::nullopt},
          {R"({"code":-9223372036854775809})", std::nullopt},
          {R"({"code":true})", std::nullopt},
          {R"({"code":{}})", std::nullopt},
          // Texts: strings only.
          {R"({"msg":5})", std::nullopt},
          {R"({"msg":false})", std::nullopt},
          {R"({"msg":["a"]})", std::nullopt},
          // A nested record: an object or null only.
          {R"({"ret_data":[]})", std::nullopt},
          {R"({"ret_data":"x"})", std::nullopt},
          {R"({"ret_data":{"user_name":7}})", std::nullopt},
          // One bad field fails the whole reply, wherever it stands.
          {R"({"code":0,"msg":"ok","ret_data":{"user_name":"u"},"Msg":1})", std::nullopt},
      },
      DecodeUserProxyDomainRes);
}

TEST(JsonDecode, BrokenTextIsKeptAsReplacementCharacter) {
  struct TextCase {
    std::string body;
    std::string msg;
  };
  // Some literals are split after a hex escape because a following b or A is a hex digit too and
  // would be read as part of the escape.
  const TextCase cases[] = {
      {"{\"msg\":\"a\xff" "b\"}", "a\xef\xbf\xbd" "b"},
      {"{\"msg\":\"\xe2\x82\"}", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"{\"msg\":\"\xc3\xa9\"}", "\xc3\xa9"},
      {R"({"msg":"\u00e9\ud83d\ude00"})", "\xc3\xa9\xf0\x9f\x98\x80"},
      {R"({"msg":"\ud800x"})", "\xef\xbf\xbdx"},
      {R"({"msg":"\udc00\ud800"})", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"({"msg":"\ud800\u0041"})", "\xef\xbf\xbd" "A"},
      {R"({"msg":"\\ud800"})", "\\ud800"},  // an escaped backslash, not an escape
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.body));
    const DecodeResult<UserProxyDomainRes> got = DecodeUserProxyDomainRes(c.body);
    ASSERT_TRUE(got.ok()) << got.fault.Text;
    EXPECT_EQ(got.value->Msg, c.msg);
  }
}

// The path in a fault uses the decoder's own spelling and not that of the body, so
// RET_DATA.User_Name is reported as ret_data.user_name. List positions count from 0, which makes
// the second element Data[1].
TEST(JsonDecode, FaultNamesWhatWasWrong) {
  struct FaultCase {
    std::string body;
    std::string fault;
  };
  const FaultCase cases[] = {
      {R"({"code":"0"})", "UserProxyDomainRes.code: expected an integer, got string"},
      {R"({"code":1.0})", "UserProxyDomainRes.code: expected a whole number in the signed 64-bit range, got a number "
                          "that is not"},
      {R"({"RET_DATA":{"User_Name":1}})", "UserProxyDomainRes.ret_data.user_name: expected a string, got number"},
      {"[]", "UserProxyDomainRes: expected an object, got array"},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.body);
    const auto got = DecodeUserProxyDomainRes(c.body);
    EXPECT_EQ(got.fault.Text, c.fault);
    EXPECT_EQ(got.fault.Code, make_error_code(RemoteErrc::unexpectedValue));
  }
  EXPECT_EQ(DecodeIpListRes(R"({"Data":[{},"x"]})").fault.Text, "IpListRes.Data[1]: expected an object, got string");
  // A syntax fault says where it is.
  const auto syntax = DecodeUserProxyDomainRes("<html>");
  // The very first character is already wrong, hence offset 0. Malformed text has the code
  // badJson, while well-formed JSON with a wrong type has unexpectedValue.
  EXPECT_NE(syntax.fault.Text.find("offset 0"), std::string::npos);
  EXPECT_EQ(syntax.fault.Code, make_error_code(RemoteErrc::badJson));
}

// A negative balance is accepted and an absent expiry time stays 0, but a fraction or a number in
// quotes fails.
TEST(JsonDecode, UserIpRes) {
  checkCases<UserIpRes>(
      {
          {R"({"code":0,"ret_data":{"flow_balance":1024,"flow_expire_time":1718000000}})",
           UserIpRes{0, {1024, 1718000000}}},
          {R"({"code":0,"ret_data":{"flow_balance":-5}})", UserIpRes{0, {-5, 0}}},
          {R"({"code":0,"Ret_Data":{"Flow_Balance":3}})", UserIpRes{0, {3, 0}}},
          {R"({"code":0,"ret_data":{"flow_balance":0.5}})", std::nullopt},
          {R"({"code":0,"ret_data":{"flow_balance":"100"}})", std::nullopt},
      },
      DecodeUserIpRes);
}

TEST(JsonDecode, IpListRes) {
  IpInfo line;
  line.Ip = "203.0.113.7";
  line.Country = "DE";
  line.City = "Berlin";
  line.Isp = "ExampleNet";
  line.Sn = "c24=";
  line.Server = "c2VydmVy";
  line.Postal = "10115";
  line.Continent = "EU";
  line.State = "BE";
  line.IpTimeType = "1";
  line.ServerPort = "1080";
  line.Region = "r1";
  const std::string lineJson =
      R"({"ip":"203.0.113.7","country":"DE","city":"Berlin","isp":"ExampleNet","sn":"c24=","server":"c2VydmVy",)"
      R"("postal":"10115","continent":"EU","state":"BE","ip_time_type":"1","server_port":"1080","region":"r1"})";
  // Every other field stays empty, so comparing with it proves that absent keys leave nothing
  // behind.
  IpInfo onlySn;
  onlySn.Sn = "x";
  // A null element counts as an empty record and keeps its place in the list, whereas an element
  // of another type fails the whole list, even when the elements before it were good.
  checkCases<IpListRes>(
      {
          {R"({"code":0,"Data":[)" + lineJson + "]}", IpListRes{0, {line}}},
          {R"({"code":0,"data":[)" + lineJson + "," + lineJson + "]}", IpListRes{0, {line, line}}},
          {R"({"code":0,"DATA":[null,{"SN":"x"}]})", IpListRes{0, {IpInfo{}, onlySn}}},
          {R"({"code":0,"Data":[]})", IpListRes{0, {}}},
          {R"({"code":0,"Data":null})", IpListRes{0, {}}},
          // The later list replaces the earlier one whole; a later null empties it.
          {R"({"Data":[{"sn":"a"},{"sn":"b"}],"data":[{"sn":"x"}]})", IpListRes{0, {onlySn}}},
          {R"({"Data":[{"sn":"a"}],"data":null})", IpListRes{0, {}}},
          {R"({"code":0,"Data":{}})", std::nullopt},
          {R"({"code":0,"Data":"[]"})", std::nullopt},
          {R"({"code":0,"Data":[1]})", std::nullopt},
          {R"({"code":0,"Data":[[]]})", std::nullopt},
          {R"({"code":0,"Data":[{"server_port":1080}]})", std::nullopt},
          {R"({"code":0,"Data":[{"sn":"a"},{"sn":null},{"ip":false}]})", std::nullopt},
      },
      DecodeIpListRes);
}

// This record has both an integer port and a textual server_port, and neither accepts the other's
// type. A single object in place of the list is refused and not treated as a list of one.
TEST(JsonDecode, StaticIpRes) {
  StaticIpData entry;
  entry.Ip = "198.51.100.4";
  entry.Country = "US";
  entry.City = "Dallas";
  entry.Isp = "ExampleDC";
  entry.State = "TX";
  entry.Postal = "75201";
  // The refused case below writes this same value as 1.718e9; the exponent alone makes it fail.
  entry.ExpireTime = 1718000000;
  entry.Port = 8080;
  entry.Server = "c2Vydg==";
  entry.ServerPort = "cG9ydA==";
  entry.Sn = "c24=";
  checkCases<StaticIpRes>(
      {
          {R"({"ret":200,"code":0,"msg":"","data":[{"ip":"198.51.100.4","country":"US","city":"Dallas",)"
           R"("isp":"ExampleDC","state":"TX","postal":"75201","expire_time":1718000000,"port":8080,)"
           R"("server":"c2Vydg==","server_port":"cG9ydA==","sn":"c24="}]})",
           StaticIpRes{200, 0, "", {entry}}},
          {R"({"Ret":1,"CODE":0,"Data":[null]})", StaticIpRes{1, 0, "", {StaticIpData{}}}},
          {R"({"code":0,"data":[{"server_port":1080}]})", std::nullopt},
          {R"({"code":0,"data":[{"port":"8080"}]})", std::nullopt},
          {R"({"code":0,"data":[{"expire_time":1.718e9}]})", std::nullopt},
          {R"({"code":0,"data":{"ip":"198.51.100.4"}})", std::nullopt},
      },
      DecodeStaticIpRes);
}

}  // namespace
}  // namespace tamsio::remote
