// The service's replies decoded into each record type: any body yields a record or a fault text,
// never an exception. A record that decodes holds only well-formed UTF-8, and written back as JSON
// with the service's keys it decodes to itself.
#include "fuzz_check.hpp"

#include "remote/json_decode.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <exception>
#include <string>
#include <string_view>

namespace {

using namespace tamsio;
using namespace tamsio::remote;
namespace json = boost::json;
using tamsio::fuzz::printable;

// Well-formed UTF-8 (no overlong form, surrogate or code point above U+10FFFF), read by code point
// value rather than by the lead byte's table.
bool wellFormed(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // Tested from the top down, so each range needs only its lower bound. Continuation bytes (0x80
    // to 0xBF) and leads from 0xF8 up get 0, meaning they cannot start a character.
    const std::size_t length =
        lead < 0x80 ? 1 : lead >= 0xF8 ? 0 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    // The second test catches a sequence cut off by the end of the text, before its missing bytes
    // are read.
    if (length == 0 || i + length > text.size()) {
      return false;
    }
    // The shift leaves the lead's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    // C3 A9 starts as 3, and the loop makes it 3 << 6 | 0x29 = 0xE9.
    std::uint32_t cp = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) {
        return false;
      }
      cp = cp << 6 | (c & 0x3F);
    }
    // The smallest code point that needs each length, indexed by length. C0 80 decodes to 0, below
    // the 0x80 of two bytes, so it is refused as overlong.
    static constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

// The failure message shows the bad text and also the body it came from, so the case can be
// understood from the log.
void checkText(const std::string& text, std::string_view body) {
  FUZZ_CHECK_MSG(wellFormed(text), printable(text) + " from " + printable(body));
}

// The encode overloads are the inverse of the decoders: each must write the fields that the
// comparison in check looks at, under the keys its decoder reads. A field added to a record needs
// its line here too.
json::object encode(const UserProxyDomainRes& r) {
  const UserProxyDomainData& d = r.RetData;
  return {{"code", r.Code},
          {"msg", r.Msg},
          {"ret_data",
           {{"user_name", d.UserName},
            {"as_proxy_domain", d.AsProxyDomain},
            {"eu_proxy_domain", d.EuProxyDomain},
            {"na_proxy_domain", d.NaProxyDomain}}}};
}

json::object encode(const UserIpRes& r) {
  return {{"code", r.Code},
          {"ret_data", {{"flow_balance", r.RetData.FlowBalance}, {"flow_expire_time", r.RetData.FlowExpireTime}}}};
}

// The list goes under "Data" with a capital, unlike the "data" of StaticIpRes; the keys of the two
// are not interchangeable.
json::object encode(const IpListRes& r) {
  json::array lines;
  for (const IpInfo& i : r.Data) {
    lines.push_back(json::object{{"ip", i.Ip},
                                 {"country", i.Country},
                                 {"city", i.City},
                                 {"isp", i.Isp},
                                 {"sn", i.Sn},
                                 {"server", i.Server},
                                 {"postal", i.Postal},
                                 {"continent", i.Continent},
                                 {"state", i.State},
                                 {"ip_time_type", i.IpTimeType},
                                 {"server_port", i.ServerPort},
                                 {"region", i.Region}});
  }
  return {{"code", r.Code}, {"Data", std::move(lines)}};
}

json::object encode(const StaticIpRes& r) {
  json::array data;
  for (const StaticIpData& d : r.Data) {
    data.push_back(json::object{{"ip", d.Ip},
                                {"country", d.Country},
                                {"city", d.City},
                                {"isp", d.Isp},
                                {"state", d.State},
                                {"postal", d.Postal},
                                {"expire_time", d.ExpireTime},
                                {"port", d.Port},
                                {"server", d.Server},
                                {"server_port", d.ServerPort},
                                {"sn", d.Sn}});
  }
  return {{"ret", r.Ret}, {"code", r.Code}, {"msg", r.Msg}, {"data", std::move(data)}};
}

// The list holds pointers, so the strings are checked in place without being copied.
void checkTexts(const UserProxyDomainRes& r, std::string_view body) {
  for (const std::string* t : {&r.Msg, &r.RetData.UserName, &r.RetData.AsProxyDomain, &r.RetData.EuProxyDomain,
                               &r.RetData.NaProxyDomain}) {
    checkText(*t, body);
  }
}

// Nothing is examined for this record, but check calls checkTexts for every record type, so the
// overload has to exist.
void checkTexts(const UserIpRes&, std::string_view) {}

// An empty list passes, as there is no text to examine.
void checkTexts(const IpListRes& r, std::string_view body) {
  for (const IpInfo& i : r.Data) {
    for (const std::string* t : {&i.Ip, &i.Country, &i.City, &i.Isp, &i.Sn, &i.Server, &i.Postal, &i.Continent,
                                 &i.State, &i.IpTimeType, &i.ServerPort, &i.Region}) {
      checkText(*t, body);
    }
  }
}

void checkTexts(const StaticIpRes& r, std::string_view body) {
  checkText(r.Msg, body);
  for (const StaticIpData& d : r.Data) {
    for (const std::string* t :
         {&d.Ip, &d.Country, &d.City, &d.Isp, &d.State, &d.Postal, &d.Server, &d.ServerPort, &d.Sn}) {
      checkText(*t, body);
    }
  }
}

// T is deduced from the decoder's signature. The handler needs no return because failed never
// comes back, and check uses this wrapper for both the original body and the rewritten one.
template <class T>
DecodeResult<T> decode(DecodeResult<T> (*decoder)(std::string_view), std::string_view body) {
  try {
    return decoder(body);
  } catch (const std::exception& e) {
    fuzz::failed(__FILE__, __LINE__, "a decoder threw", e.what());
  }
}

template <class T>
void check(DecodeResult<T> (*decoder)(std::string_view), std::string_view body) {
  const DecodeResult<T> got = decode(decoder, body);
  // Exactly one of value and fault may be set: a record with a fault beside it fails here, and so
  // does a result with neither.
  FUZZ_CHECK_MSG(got.ok() == !got.fault, got.fault.Text);
  FUZZ_CHECK_MSG(got.ok() || !got.fault.Text.empty(), printable(body));
  // A refused body is a valid outcome; only a decoded record goes through the round trip.
  if (!got.ok()) {
    return;
  }
  checkTexts(*got.value, body);
  // Kept in a variable of its own, because the decoder is given a view of it and the failure
  // messages print it.
  const std::string again = json::serialize(encode(*got.value));
  const DecodeResult<T> back = decode(decoder, again);
  // Comes before the comparison, which reads back.value and so needs a record to be there.
  FUZZ_CHECK_MSG(back.ok(), back.fault.Text + " for " + printable(again));
  // Compares records, not JSON text, so key order, spacing and unknown keys in the original body
  // do not matter.
  FUZZ_CHECK_MSG(*back.value == *got.value, printable(body) + " came back as " + printable(again));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An empty input is not skipped: an empty body must also give a record or a fault text.
  const std::string_view body = fuzz::asText({data, size});
  // Every decoder gets the same body, so an input shaped for one reply also tests how the other
  // three cope with it.
  check(&DecodeUserProxyDomainRes, body);
  check(&DecodeUserIpRes, body);
  check(&DecodeIpListRes, body);
  check(&DecodeStaticIpRes, body);
  return 0;
}
