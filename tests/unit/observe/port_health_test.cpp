#include "observe/port_health.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamsio::observe {
namespace {

using proxy::OpeningCause;
using proxy::OpeningOutcome;

struct Step {
  OpeningOutcome outcome;
  bool lookedUp = true;
};

// One letter per opening, so a case reads as the port saw its openings:
//   M tunnel made                 D dial failed (node unreachable, handshake or authentication)
//   1..8 the node refused the target with that SOCKS code
//   T deadline while dialling      t deadline before the request (slow client, line not looked up)
//   B bad request (not looked up)  L client left while dialling   N no line (not looked up)
Step stepOf(char code) {
  Step step;
  OpeningOutcome& o = step.outcome;
  switch (code) {
    case 'M':
      break;
    case 'D':
      o.cause = OpeningCause::dialFailed;
      o.text = "NET:ERROR:socks connect tcp 127.0.0.1:42233->example.com:80: username/password authentication failed";
      break;
    case 'T':
      o.cause = OpeningCause::deadline;
      o.text = "NET:ERROR:deadline";
      break;
    case 't':
      o.cause = OpeningCause::deadline;
      o.text = "Unsupported protocol";
      step.lookedUp = false;
      break;
    case 'B':
      o.cause = OpeningCause::badRequest;
      step.lookedUp = false;
      break;
    case 'L':
      o.cause = OpeningCause::clientLeft;
      break;
    case 'N':
      o.cause = OpeningCause::noLine;
      step.lookedUp = false;
      break;
    default:
      o.cause = OpeningCause::dialFailed;
      o.nodeReply = static_cast<std::uint8_t>(code - '0');
      o.text = "NET:ERROR:node reply " + std::string(1, code);
      break;
  }
  return step;
}

struct Case {
  const char* openings;
  int threshold;
  bool failing;
  std::int64_t consecutive;
  int turnedFailing;       // how many failures reported the change to failing
  const char* lastCause;   // "" for none
};

TEST(PortHealth, OutcomeSequencesGiveTheState) {
  const std::vector<Case> cases = {
      {"", 5, false, 0, 0, ""},
      {"MMMM", 5, false, 0, 0, ""},
      {"DDDD", 5, false, 4, 0, "dial_failed"},
      {"DDDDD", 5, true, 5, 1, "dial_failed"},
      {"DDDDDDDD", 5, true, 8, 1, "dial_failed"},      // reported once, however long the run
      {"DDDDM", 5, false, 0, 0, "dial_failed"},        // a success ends the run; the last failure stays
      {"DDDDDM", 5, false, 0, 1, "dial_failed"},       // and makes a failing line ok again
      {"DDDDDMDDDDD", 5, true, 5, 2, "dial_failed"},   // failing again after a new run
      {"DDMDDMDD", 3, false, 2, 0, "dial_failed"},
      {"TTT", 3, true, 3, 1, "deadline"},
      {"DTD", 3, true, 3, 1, "dial_failed"},
      {"D", 1, true, 1, 1, "dial_failed"},
      // The node's codes that name the line count; those that name the target do not, and do not
      // break a run either.
      {"123", 3, true, 3, 1, "dial_failed"},
      {"45678", 1, false, 0, 0, ""},
      {"DD5D", 3, true, 3, 1, "dial_failed"},
      {"9", 1, true, 1, 1, "dial_failed"},  // a code beyond the standard ones is the node's own
      // Outcomes that say nothing about the line: neither failures nor successes.
      {"tttBBBNNNLLL", 1, false, 0, 0, ""},
      {"DDtBNLD", 3, true, 3, 1, "dial_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("openings \"") + c.openings + "\", threshold " + std::to_string(c.threshold));
    PortHealth health;
    int turned = 0;
    for (const char* p = c.openings; *p != '\0'; ++p) {
      const Step step = stepOf(*p);
      switch (JudgeOpening(step.outcome, step.lookedUp)) {
        case HealthVerdict::success:
          health.Succeeded();
          break;
        case HealthVerdict::failure:
          turned += health.Failed({std::string(proxy::causeName(step.outcome.cause)), step.outcome.text, {}},
                                  c.threshold)
                        ? 1
                        : 0;
          break;
        case HealthVerdict::neutral:
          break;
      }
    }
    const HealthReading reading = health.Read();
    EXPECT_EQ(reading.failing, c.failing);
    EXPECT_EQ(reading.consecutiveFailures, c.consecutive);
    EXPECT_EQ(turned, c.turnedFailing);
    EXPECT_EQ(reading.lastFailure ? reading.lastFailure->cause : std::string(), c.lastCause);
  }
}

}  // namespace
}  // namespace tamsio::observe
