// Typed decoding of the service's JSON replies, the same rules for every reply: the body is one
// object (or null, which leaves every field zero) with nothing but white space around it; keys
// match the record's keys ignoring ASCII case, an exact match first; unknown keys are skipped;
// a key given twice takes its later value. An integer field takes only a whole number in the
// signed 64-bit range, a text field only a string, a record only an object, a list only an array
// of objects (a null element is a zero record). Any other value fails the whole decoding.
// Invalid UTF-8 in strings is kept as U+FFFD, not refused. Pure; callable from any thread.
#pragma once

#include "core/failure.hpp"
#include "remote/records.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tamsio::remote {

template <class T>
struct DecodeResult {
  std::optional<T> value;
  // What was wrong, when value is empty: a RemoteErrc code (unexpectedValue or badJson) and a
  // short text shown to users after the caller's prefix.
  core::Failure fault;

  bool ok() const { return value.has_value(); }
};

DecodeResult<UserProxyDomainRes> DecodeUserProxyDomainRes(std::string_view body);
DecodeResult<UserIpRes> DecodeUserIpRes(std::string_view body);
DecodeResult<IpListRes> DecodeIpListRes(std::string_view body);
DecodeResult<StaticIpRes> DecodeStaticIpRes(std::string_view body);

}  // namespace tamsio::remote
