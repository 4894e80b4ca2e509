/*
 * Turns a SavedState into JSON text and back. EncodeState builds the tree from small functions for
 * the counters, the line and what was asked for; DecodeState walks it through reader helpers that
 * fill a default-built state field by field. The two sides meet only in the key names, so a key
 * renamed on one side must be renamed on the other, or an optional field quietly falls back to its
 * default. A reader that cannot accept a value throws Bad, which DecodeState turns into the error
 * text.
 */
#include "control/state_file.hpp"

#include "core/log.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <stdexcept>

namespace tamsio::control {

namespace {

namespace json = boost::json;
using proxy::ClientProtocol;
using proxy::OpeningCause;

// The format this version writes. A reader takes what it knows of any format.
constexpr std::int64_t Format = 1;

// The name goes into the file beside the line, but readPort takes the use type from the line's
// use_type, so a changed name here does not affect restoring.
std::string_view kindOf(std::int64_t useType) {
  switch (useType) {
    case 0: return "dynamic";
    case 1: return "static";
    case 2: return "data_center";
    default: return "other";
  }
}

// Used for a port's counters and for the process's, to which EncodeState then adds opening_times.
// readCounts is the matching reader.
json::object countsObject(const observe::CountsSnapshot& counts) {
  json::object object;
  object["bytes_up"] = counts.up;
  object["bytes_down"] = counts.down;
  object["opening_ns"] = counts.openingNanos;
  // Openings by protocol and cause, by name: a later version may add or reorder either.
  json::object openings;
  for (int p = 0; p < observe::ProtocolCount; ++p) {
    json::object byCause;
    for (int c = 0; c < observe::CauseCount; ++c) {
      // Zero counts are left out, and so is a protocol with no counts left. On reading, an absent
      // name keeps the snapshot's default.
      if (counts.openings[p][c] != 0) {
        byCause[proxy::causeName(static_cast<OpeningCause>(c))] = counts.openings[p][c];
      }
    }
    if (!byCause.empty()) {
      openings[proxy::protocolName(static_cast<ClientProtocol>(p))] = std::move(byCause);
    }
  }
  object["openings"] = std::move(openings);
  return object;
}

// Asked and BoundAt are not written here: EncodeState puts them next to the line, and readPort
// joins them to the Session again.
json::object lineObject(const table::Session& line) {
  json::object object;
  object["sn"] = line.Sn;
  object["server"] = line.Server;
  object["country"] = line.Country;
  object["city"] = line.City;
  object["session_id"] = line.SessionId;
  object["ip_time"] = line.IpTime;
  object["forward_ip"] = line.ForwardIp;
  object["forward_port"] = line.ForwardPort;
  object["deduction"] = line.Deduction;
  object["ip"] = line.Ip;
  object["mac_add"] = line.MacAdd;
  object["mac_time"] = line.MacTime;
  object["extend"] = line.Extend;
  object["client_type"] = line.ClientType;
  object["use_type"] = line.UseType;
  return object;
}

json::object askedObject(const table::BoundWith& asked) {
  json::object object;
  object["country"] = asked.country;
  object["state"] = asked.state;
  object["city"] = asked.city;
  object["zip"] = asked.zip;
  object["isp"] = asked.isp;
  object["ip"] = asked.ip;
  return object;
}

// Reading: a field of the wrong type makes the whole file bad; a missing field takes its default,
// except where noted.
struct Bad : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Returns a reference into the parent, so the parsed tree must outlive its use. For an absent key
// it gives one shared empty object, and the reads that follow find nothing and keep their
// defaults. A key present with null is not an object and throws.
const json::object& objectAt(const json::object& parent, std::string_view key) {
  static const json::object empty;
  const json::value* value = parent.if_contains(key);
  if (value == nullptr) {
    return empty;
  }
  if (!value->is_object()) {
    throw Bad(std::string(key) + " is not an object");
  }
  return value->get_object();
}

const json::array& arrayAt(const json::object& parent, std::string_view key) {
  static const json::array empty;
  const json::value* value = parent.if_contains(key);
  if (value == nullptr) {
    return empty;
  }
  if (!value->is_array()) {
    throw Bad(std::string(key) + " is not an array");
  }
  return value->get_array();
}

// Takes only numbers that fit a signed 64-bit integer. One written with a fraction or an exponent,
// such as 5.0, is parsed as a double and refused, as is a value above INT64_MAX.
std::int64_t integer(const json::value& value, std::string_view key) {
  if (value.is_int64()) {
    return value.get_int64();
  }
  if (value.is_uint64() && value.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(value.get_uint64());
  }
  throw Bad(std::string(key) + " is not an integer");
}

// Leaves `into` untouched when the key is absent, so the value the caller put there is the
// default. Callers use this to mark a required field with a starting value that fails their range
// check.
void readInt(const json::object& parent, std::string_view key, std::int64_t& into) {
  if (const json::value* value = parent.if_contains(key)) {
    into = integer(*value, key);
  }
}

void readText(const json::object& parent, std::string_view key, std::string& into) {
  if (const json::value* value = parent.if_contains(key)) {
    if (!value->is_string()) {
      throw Bad(std::string(key) + " is not a text");
    }
    into = std::string(value->get_string());
  }
}

// Asks nameOf for the name of each value from 0 to count - 1 and returns the index that matches.
// The enum's numbers must therefore run from 0 without gaps.
template <typename Enum>
std::optional<int> indexOfName(std::string_view name, int count, std::string_view (*nameOf)(Enum)) {
  for (int i = 0; i < count; ++i) {
    if (nameOf(static_cast<Enum>(i)) == name) {
      return i;
    }
  }
  return std::nullopt;
}

observe::CountsSnapshot readCounts(const json::object& object) {
  observe::CountsSnapshot counts;
  readInt(object, "bytes_up", counts.up);
  readInt(object, "bytes_down", counts.down);
  readInt(object, "opening_ns", counts.openingNanos);
  for (const auto& [protocolName, byCause] : objectAt(object, "openings")) {
    if (!byCause.is_object()) {
      throw Bad("openings." + std::string(protocolName) + " is not an object");
    }
    const auto p = indexOfName<ClientProtocol>(protocolName, observe::ProtocolCount, proxy::protocolName);
    for (const auto& [causeName, count] : byCause.get_object()) {
      // The count is checked before its names are looked up, so a count of the wrong type makes
      // the file bad even under an unknown name. An unknown protocol or cause with a proper count
      // is just skipped.
      const std::int64_t n = integer(count, causeName);
      const auto c = indexOfName<OpeningCause>(causeName, observe::CauseCount, proxy::causeName);
      if (p && c) {
        counts.openings[*p][*c] = n;
      }
    }
  }
  return counts;
}

SavedPort readPort(const json::value& value) {
  if (!value.is_object()) {
    throw Bad("a port is not an object");
  }
  const json::object& object = value.get_object();
  SavedPort saved;
  // A missing port leaves -1, which the range check refuses; the field's own default of 0 would be
  // refused too.
  saved.port = -1;
  readInt(object, "port", saved.port);
  if (saved.port < 1 || saved.port > 65535) {
    throw Bad("a port outside 1-65535");
  }
  const json::object& line = objectAt(object, "line");
  table::Session& session = saved.line;
  readText(line, "sn", session.Sn);
  // This also catches a port with no line object at all, since objectAt then gives an empty one
  // and Sn stays empty.
  if (session.Sn.empty()) {
    throw Bad("port " + std::to_string(saved.port) + " has a line without its sn");
  }
  readText(line, "server", session.Server);
  readText(line, "country", session.Country);
  readText(line, "city", session.City);
  readText(line, "session_id", session.SessionId);
  readText(line, "ip_time", session.IpTime);
  readText(line, "forward_ip", session.ForwardIp);
  readInt(line, "forward_port", session.ForwardPort);
  readText(line, "deduction", session.Deduction);
  readText(line, "ip", session.Ip);
  readText(line, "mac_add", session.MacAdd);
  readInt(line, "mac_time", session.MacTime);
  readText(line, "extend", session.Extend);
  readInt(line, "client_type", session.ClientType);
  readInt(line, "use_type", session.UseType);
  const json::object& asked = objectAt(object, "bound_with");
  readText(asked, "country", session.Asked.country);
  readText(asked, "state", session.Asked.state);
  readText(asked, "city", session.Asked.city);
  readText(asked, "zip", session.Asked.zip);
  readText(asked, "isp", session.Asked.isp);
  readText(asked, "ip", session.Asked.ip);
  std::int64_t boundAtMs = 0;
  // Only the millisecond number is read back; the bound_at text is not. Without it the line counts
  // as bound at the epoch.
  readInt(object, "bound_at_ms", boundAtMs);
  session.BoundAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(boundAtMs));
  saved.counts = readCounts(objectAt(object, "counters"));
  return saved;
}

}  // namespace

// Builds the whole document in memory. The children are moved into their parents, so each must be
// complete before its move.
std::string EncodeState(const SavedState& state, long long nowMillis) {
  json::object root;
  root["format"] = Format;
  root["written_at"] = core::rfc3339Millis(nowMillis);
  json::object account;
  account["email"] = state.email;
  account["user_name"] = state.userName;
  root["account"] = std::move(account);

  json::array ports;
  ports.reserve(state.ports.size());
  for (const SavedPort& saved : state.ports) {
    json::object port;
    port["port"] = saved.port;
    port["kind"] = kindOf(saved.line.UseType);
    port["line"] = lineObject(saved.line);
    port["bound_with"] = askedObject(saved.line.Asked);
    // The cast drops anything finer than a millisecond, so a restored BoundAt can be slightly
    // earlier than the one that was saved.
    const long long boundAtMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(saved.line.BoundAt.time_since_epoch()).count();
    port["bound_at"] = core::rfc3339Millis(boundAtMs);
    port["bound_at_ms"] = boundAtMs;
    port["counters"] = countsObject(saved.counts);
    ports.push_back(std::move(port));
  }
  root["ports"] = std::move(ports);

  json::array budgets;
  for (const auto& [port, bytes] : state.budgets) {
    json::object budget;
    budget["port"] = port;
    budget["bytes"] = bytes;
    budgets.push_back(std::move(budget));
  }
  root["budgets"] = std::move(budgets);

  json::object process = countsObject(state.process);
  json::array buckets;
  for (const std::int64_t count : state.openingTimes.buckets) {
    buckets.push_back(count);
  }
  json::object times;
  times["buckets"] = std::move(buckets);
  times["count"] = state.openingTimes.count;
  process["opening_times"] = std::move(times);
  root["process"] = std::move(process);
  return json::serialize(root) + "\n";
}

// Fills a local state and hands it over only after the last read has succeeded, so a caller gets a
// whole state or an error, not a part of one.
DecodedState DecodeState(std::string_view text) {
  DecodedState decoded;
  boost::system::error_code ec;
  // With an error code the parser reports bad syntax through `ec` instead of throwing, so the try
  // block below is needed only for Bad.
  const json::value root = json::parse(text, ec);
  if (ec) {
    decoded.error = "not JSON: " + ec.message();
    return decoded;
  }
  if (!root.is_object()) {
    decoded.error = "not a JSON object";
    return decoded;
  }
  try {
    const json::object& top = root.get_object();
    // Asked for by name because objectAt and arrayAt treat absent keys as empty: without this test
    // the text "{}" would pass as a state with no ports.
    if (!top.contains("account") || !top.contains("ports")) {
      throw Bad("no account or no ports");
    }
    SavedState state;
    const json::object& account = objectAt(top, "account");
    readText(account, "email", state.email);
    readText(account, "user_name", state.userName);
    for (const json::value& port : arrayAt(top, "ports")) {
      state.ports.push_back(readPort(port));
    }
    for (const json::value& value : arrayAt(top, "budgets")) {
      if (!value.is_object()) {
        throw Bad("a budget is not an object");
      }
      // A budget without a port keeps -1 and is refused.
      std::int64_t port = -1;
      std::int64_t bytes = 0;
      readInt(value.get_object(), "port", port);
      readInt(value.get_object(), "bytes", bytes);
      if (port < 1 || port > 65535 || bytes < 0) {
        throw Bad("a budget outside its range");
      }
      // A budget of 0 bytes, or one without bytes, is accepted but not kept.
      if (bytes > 0) {
        state.budgets.emplace_back(port, bytes);
      }
    }
    const json::object& process = objectAt(top, "process");
    state.process = readCounts(process);
    const json::object& times = objectAt(process, "opening_times");
    const json::array& buckets = arrayAt(times, "buckets");
    // Stops at the shorter of the two lists: a file with fewer buckets leaves the rest at their
    // defaults, and extra ones are ignored.
    for (std::size_t i = 0; i < buckets.size() && i < state.openingTimes.buckets.size(); ++i) {
      state.openingTimes.buckets[i] = integer(buckets[i], "buckets");
    }
    readInt(times, "count", state.openingTimes.count);
    decoded.state = std::move(state);
  } catch (const Bad& bad) {
    decoded.error = bad.what();
  }
  return decoded;
}

}  // namespace tamsio::control
