// The state folder's file, state.json: what a later run of the process needs to serve the same
// ports through the same lines with the same counters and budgets. Pure: text in, text out.
//
// It holds the account it belongs to (e-mail and proxy user name, never the password), every bound
// port with its line (the Session as bound, its kind, bound_with, bound_at) and the line's counters,
// the ports' byte budgets, and the process's counters. Fields this version does not know are
// ignored when reading, so a file written by a later version still serves.
#pragma once

#include "observe/stats.hpp"
#include "table/session.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamsio::control {

inline constexpr const char* StateFileName = "state.json";

struct SavedPort {
  std::int64_t port = 0;
  table::Session line;
  observe::CountsSnapshot counts;  // `open` is not kept: no tunnel survives the process
};

struct SavedState {
  std::string email;
  std::string userName;
  std::vector<SavedPort> ports;
  std::vector<std::pair<std::int64_t, std::int64_t>> budgets;  // port, bytes
  observe::CountsSnapshot process;
  observe::HistogramReading openingTimes;
};

// The file's text, written at `nowMillis` (milliseconds since the epoch).
std::string EncodeState(const SavedState& state, long long nowMillis);

struct DecodedState {
  std::optional<SavedState> state;
  std::string error;  // why the text is not a state file, when state is empty
};

// Reads a file's text. Any text that is not a whole state file (empty, cut short, not JSON, a field
// of the wrong type, a port outside 1-65535, a line without its Sn) gives an error.
DecodedState DecodeState(std::string_view text);

}  // namespace tamsio::control
