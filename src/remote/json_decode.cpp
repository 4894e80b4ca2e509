#include "remote/json_decode.hpp"

#include "core/text.hpp"
#include "remote/remote_error.hpp"
#include "remote/utf8.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/parse_options.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace tamsio::remote {

namespace json = boost::json;

namespace {

using boost::system::error_code;
using json::string_view;

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
  return {key, member};
}

// The keys each record takes from the service, in the service's own spelling.
template <class R>
struct Layout;

template <>
struct Layout<UserProxyDomainData> {
  static constexpr std::string_view name = "UserProxyDomainData";
  static constexpr auto fields = std::make_tuple(field("user_name", &UserProxyDomainData::UserName),
                                                 field("as_proxy_domain", &UserProxyDomainData::AsProxyDomain),
                                                 field("eu_proxy_domain", &UserProxyDomainData::EuProxyDomain),
                                                 field("na_proxy_domain", &UserProxyDomainData::NaProxyDomain));
};

template <>
struct Layout<UserProxyDomainRes> {
  static constexpr std::string_view name = "UserProxyDomainRes";
  static constexpr auto fields = std::make_tuple(field("code", &UserProxyDomainRes::Code),
                                                 field("msg", &UserProxyDomainRes::Msg),
                                                 field("ret_data", &UserProxyDomainRes::RetData));
};

template <>
struct Layout<UserFlowData> {
  static constexpr std::string_view name = "UserFlowData";
  static constexpr auto fields = std::make_tuple(field("flow_balance", &UserFlowData::FlowBalance),
                                                 field("flow_expire_time", &UserFlowData::FlowExpireTime));
};

template <>
struct Layout<UserIpRes> {
  static constexpr std::string_view name = "UserIpRes";
  static constexpr auto fields =
      std::make_tuple(field("code", &UserIpRes::Code), field("ret_data", &UserIpRes::RetData));
};

template <>
struct Layout<IpInfo> {
  static constexpr std::string_view name = "IpInfo";
  static constexpr auto fields = std::make_tuple(
      field("ip", &IpInfo::Ip), field("country", &IpInfo::Country), field("city", &IpInfo::City),
      field("isp", &IpInfo::Isp), field("sn", &IpInfo::Sn), field("server", &IpInfo::Server),
      field("postal", &IpInfo::Postal), field("continent", &IpInfo::Continent), field("state", &IpInfo::State),
      field("ip_time_type", &IpInfo::IpTimeType), field("server_port", &IpInfo::ServerPort),
      field("region", &IpInfo::Region));
};

template <>
struct Layout<IpListRes> {
  static constexpr std::string_view name = "IpListRes";
  static constexpr auto fields = std::make_tuple(field("code", &IpListRes::Code), field("Data", &IpListRes::Data));
};

template <>
struct Layout<StaticIpData> {
  static constexpr std::string_view name = "StaticIpData";
  static constexpr auto fields = std::make_tuple(
      field("ip", &StaticIpData::Ip), field("country", &StaticIpData::Country), field("city", &StaticIpData::City),
      field("isp", &StaticIpData::Isp), field("state", &StaticIpData::State), field("postal", &StaticIpData::Postal),
      field("expire_time", &StaticIpData::ExpireTime), field("port", &StaticIpData::Port),
      field("server", &StaticIpData::Server), field("server_port", &StaticIpData::ServerPort),
      field("sn", &StaticIpData::Sn));
};

template <>
struct Layout<StaticIpRes> {
  static constexpr std::string_view name = "StaticIpRes";
  static constexpr auto fields = std::make_tuple(field("ret", &StaticIpRes::Ret), field("code", &StaticIpRes::Code),
                                                 field("msg", &StaticIpRes::Msg), field("data", &StaticIpRes::Data));
};

constexpr std::size_t noField = static_cast<std::size_t>(-1);

template <class R>
std::size_t findField(std::string_view key) {
  static constexpr auto keys = std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; }, Layout<R>::fields);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) {
      return i;
    }
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (core::equalsIgnoreCase(keys[i], key)) {
      return i;
    }
  }
  return noField;
}

// Calls visit with the index-th element of a tuple of fields.
template <class Tuple, class Visit>
bool visitField(const Tuple& fields, std::size_t index, Visit&& visit) {
  return std::apply(
      [&](const auto&... f) {
        std::size_t i = 0;
        bool result = false;
        ((i++ == index ? (result = visit(f), true) : false) || ...);
        return result;
      },
      fields);
}

struct RecordOps;

// Where the next JSON value goes: nowhere (an unknown key, or inside a value being skipped), an
// integer field, a text field, a record or a list of records.
struct Slot {
  enum class Kind { skip, integer, text, record, list };
  Kind kind = Kind::skip;
  void* target = nullptr;
  const RecordOps* ops = nullptr;  // the record's, or the list elements'
};

// What the event-driven decoder needs to know of one record type, with the types erased.
struct RecordOps {
  std::string_view name;
  void (*reset)(void* record);
  // The slot of the field a key names, exact spelling first, then ignoring ASCII case; skip when
  // none. fieldKey is the field's own key, for fault texts.
  Slot (*field)(void* record, std::string_view key, std::string_view& fieldKey);
  void* (*append)(void* list);
  void (*clear)(void* list);
};

template <class R>
const RecordOps& opsOf();

Slot slotFor(std::int64_t& member) { return {Slot::Kind::integer, &member, nullptr}; }
Slot slotFor(std::string& member) { return {Slot::Kind::text, &member, nullptr}; }
template <class R>
Slot slotFor(R& member) {
  return {Slot::Kind::record, &member, &opsOf<R>()};
}
template <class R>
Slot slotFor(std::vector<R>& member) {
  return {Slot::Kind::list, &member, &opsOf<R>()};
}

template <class R>
Slot fieldSlot(void* record, std::string_view key, std::string_view& fieldKey) {
  const std::size_t index = findField<R>(key);
  Slot slot;
  if (index != noField) {
    visitField(Layout<R>::fields, index, [&](const auto& f) {
      fieldKey = f.key;
      slot = slotFor(static_cast<R*>(record)->*(f.member));
      return true;
    });
  }
  return slot;
}

template <class R>
const RecordOps& opsOf() {
  static constexpr RecordOps ops{
      Layout<R>::name,
      [](void* record) { *static_cast<R*>(record) = R{}; },
      &fieldSlot<R>,
      [](void* list) -> void* { return &static_cast<std::vector<R>*>(list)->emplace_back(); },
      [](void* list) { static_cast<std::vector<R>*>(list)->clear(); },
  };
  return ops;
}

std::string_view expectedText(Slot::Kind kind) {
  switch (kind) {
    case Slot::Kind::integer:
      return "an integer";
    case Slot::Kind::text:
      return "a string";
    case Slot::Kind::record:
      return "an object";
    case Slot::Kind::list:
      return "an array";
    case Slot::Kind::skip:
      break;
  }
  return "nothing";
}

// Handler for the event parser: fills the record as the body streams past, without building a
// tree. The events keep every member in the order written, even a key given twice, so the later
// value wins; a value for a field always replaces the field whole (null makes it zero).
class EventDecoder {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  EventDecoder(Slot root, std::string_view rootName) : root_(root), path_(rootName) {}

  // Empty unless a value did not fit its field.
  const std::string& fault() const { return fault_; }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code& ec) {
    const Slot slot = nextSlot();
    if (slot.kind == Slot::Kind::skip) {
      stack_.push_back({Frame::Kind::skip});
      return true;
    }
    if (slot.kind != Slot::Kind::record) {
      return fail(ec, expectedText(slot.kind), "object");
    }
    slot.ops->reset(slot.target);
    stack_.push_back({Frame::Kind::record, slot.target, slot.ops, path_.size()});
    return true;
  }

  bool on_object_end(std::size_t, error_code&) {
    stack_.pop_back();
    return true;
  }

  bool on_array_begin(error_code& ec) {
    const Slot slot = nextSlot();
    if (slot.kind == Slot::Kind::skip) {
      stack_.push_back({Frame::Kind::skip});
      return true;
    }
    if (slot.kind != Slot::Kind::list) {
      return fail(ec, expectedText(slot.kind), "array");
    }
    slot.ops->clear(slot.target);
    stack_.push_back({Frame::Kind::list, slot.target, slot.ops, path_.size()});
    return true;
  }

  bool on_array_end(std::size_t, error_code&) {
    stack_.pop_back();
    return true;
  }

  bool on_key_part(string_view part, std::size_t, error_code&) {
    key_.append(part.data(), part.size());
    return true;
  }

  bool on_key(string_view part, std::size_t, error_code&) {
    key_.append(part.data(), part.size());
    Frame& frame = stack_.back();
    if (frame.kind == Frame::Kind::record) {
      path_.resize(frame.pathMark);
      std::string_view fieldKey;
      frame.pending = frame.ops->field(frame.target, key_, fieldKey);
      path_ += '.';
      path_ += fieldKey.empty() ? std::string_view(key_) : fieldKey;
    }
    key_.clear();
    return true;
  }

  bool on_string_part(string_view part, std::size_t, error_code&) {
    text_.append(part.data(), part.size());
    return true;
  }

  bool on_string(string_view part, std::size_t, error_code& ec) {
    text_.append(part.data(), part.size());
    const Slot slot = nextSlot();
    bool ok = true;
    if (slot.kind == Slot::Kind::text) {
      *static_cast<std::string*>(slot.target) = toValidUtf8(text_);
    } else if (slot.kind != Slot::Kind::skip) {
      ok = fail(ec, expectedText(slot.kind), "string");
    }
    text_.clear();
    return ok;
  }

  bool on_number_part(string_view, error_code&) { return true; }

  bool on_int64(std::int64_t value, string_view, error_code& ec) {
    // The parser reports int64 only for a number written without fraction or exponent that fits.
    const Slot slot = nextSlot();
    if (slot.kind == Slot::Kind::integer) {
      *static_cast<std::int64_t*>(slot.target) = value;
      return true;
    }
    return slot.kind == Slot::Kind::skip || fail(ec, expectedText(slot.kind), "number");
  }

  bool on_uint64(std::uint64_t, string_view, error_code& ec) { return otherNumber(ec); }
  bool on_double(double, string_view, error_code& ec) { return otherNumber(ec); }

  bool on_bool(bool, error_code& ec) {
    const Slot slot = nextSlot();
    return slot.kind == Slot::Kind::skip || fail(ec, expectedText(slot.kind), "boolean");
  }

  bool on_null(error_code&) {
    const Slot slot = nextSlot();
    switch (slot.kind) {
      case Slot::Kind::integer:
        *static_cast<std::int64_t*>(slot.target) = 0;
        break;
      case Slot::Kind::text:
        static_cast<std::string*>(slot.target)->clear();
        break;
      case Slot::Kind::record:
        slot.ops->reset(slot.target);
        break;
      case Slot::Kind::list:
        slot.ops->clear(slot.target);
        break;
      case Slot::Kind::skip:
        break;
    }
    return true;
  }

  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  struct Frame {
    enum class Kind { record, list, skip };
    Kind kind;
    void* target = nullptr;
    const RecordOps* ops = nullptr;
    std::size_t pathMark = 0;
    Slot pending{};         // record: where the value after the last key goes
    std::size_t count = 0;  // list: elements so far
  };

  // The slot of the value that starts now; call once per value.
  Slot nextSlot() {
    if (stack_.empty()) {
      return root_;
    }
    Frame& frame = stack_.back();
    switch (frame.kind) {
      case Frame::Kind::record:
        return std::exchange(frame.pending, Slot{});
      case Frame::Kind::list: {
        path_.resize(frame.pathMark);
        path_ += '[';
        path_ += std::to_string(frame.count++);
        path_ += ']';
        // An element is a record: null leaves it zero, anything but an object is refused.
        return {Slot::Kind::record, frame.ops->append(frame.target), frame.ops};
      }
      case Frame::Kind::skip:
        break;
    }
    return {};
  }

  bool otherNumber(error_code& ec) {
    const Slot slot = nextSlot();
    if (slot.kind == Slot::Kind::integer) {
      return fail(ec, "a whole number in the signed 64-bit range", "a number that is not");
    }
    return slot.kind == Slot::Kind::skip || fail(ec, expectedText(slot.kind), "number");
  }

  bool fail(error_code& ec, std::string_view expected, std::string_view got) {
    fault_ = path_;
    fault_ += ": expected ";
    fault_ += expected;
    fault_ += ", got ";
    fault_ += got;
    ec = json::error::exception;  // stops the parser; fault_ says what was wrong
    return false;
  }

  Slot root_;
  std::vector<Frame> stack_;
  std::string key_;
  std::string text_;
  std::string path_;
  std::string fault_;
};

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The code unit of a \uXXXX escape at text[at], if there is one.
std::optional<unsigned> escapedCodeUnit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') {
    return std::nullopt;
  }
  unsigned unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    if (!isHexDigit(text[i])) {
      return std::nullopt;
    }
    const char c = text[i];
    unit = unit * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return unit;
}

// The parser refuses a \u escape of a lone surrogate, which a lenient reader takes as U+FFFD like
// any other broken text. Rewriting such escapes to \uFFFD keeps every offset where it was, so the
// parser's fault positions still point into the body as received.
std::string mendLoneSurrogates(std::string_view body) {
  std::string text(body);
  bool inString = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (!inString) {
      inString = c == '"';
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      ++i;
      continue;
    }
    if (c != '\\') {
      ++i;
      continue;
    }
    const std::optional<unsigned> unit = escapedCodeUnit(text, i);
    if (!unit) {
      i += 2;  // an ordinary escape (or a broken one, which the parser reports)
      continue;
    }
    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
      const std::optional<unsigned> next = escapedCodeUnit(text, i + 6);
      if (next && *next >= 0xDC00 && *next <= 0xDFFF) {
        i += 12;
        continue;
      }
    }
    if (*unit >= 0xD800 && *unit <= 0xDFFF) {
      text.replace(i + 2, 4, "FFFD");
    }
    i += 6;
  }
  return text;
}

template <class T>
DecodeResult<T> decode(std::string_view body) {
  DecodeResult<T> result;
  const std::string text = mendLoneSurrogates(body);

  json::parse_options options;
  options.allow_invalid_utf8 = true;  // kept, then replaced by U+FFFD when a text field takes it
  options.max_depth = 1000;
  T value;
  json::basic_parser<EventDecoder> parser(options, slotFor(value), Layout<T>::name);
  error_code ec;
  const std::size_t consumed = parser.write_some(false, text.data(), text.size(), ec);
  if (!parser.handler().fault().empty()) {
    result.fault = {RemoteErrc::unexpectedValue, parser.handler().fault()};
    return result;
  }
  if (!ec && consumed < text.size()) {
    ec = json::error::extra_data;
  }
  if (ec) {
    result.fault = {RemoteErrc::badJson, ec.message() + " at offset " + std::to_string(consumed)};
    return result;
  }
  // A null body leaves the record zero, like a null anywhere else.
  result.value = std::move(value);
  return result;
}

}  // namespace

DecodeResult<UserProxyDomainRes> DecodeUserProxyDomainRes(std::string_view body) {
  return decode<UserProxyDomainRes>(body);
}

DecodeResult<UserIpRes> DecodeUserIpRes(std::string_view body) { return decode<UserIpRes>(body); }

DecodeResult<IpListRes> DecodeIpListRes(std::string_view body) { return decode<IpListRes>(body); }

DecodeResult<StaticIpRes> DecodeStaticIpRes(std::string_view body) { return decode<StaticIpRes>(body); }

}  // namespace tamsio::remote
