/*
 * Checks how lines are bound to ports, replaced and freed, and how listeners and queued deduction
 * fetches follow those changes. The tests bind through PortAutoIp and free through the PortFree
 * handler, then read the shared table and the fixture's records back. Closes asked for by a change
 * stay pending until runCloses, so the tests that compare open ports call it first.
 */
#include "control/session_table.hpp"

#include "control/deduction_queue.hpp"
#include "control/handlers.hpp"
#include "core/build_config.hpp"
#include "remote/codec.hpp"
#include "unit/control/control_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace tamsio::control {
namespace {

// Binds against a clean table with listeners and deduction fetches stubbed out, and remembers which
// ports were asked for.
class SessionTableTest : public testing::ControlFixture {
 public:
  // Lets the static line cases state a port as plain text and still pass it in the encoded form
  // that PortAutoIp decodes.
  static std::string enc(std::string_view text) { return remote::MdEncode(text, core::build::LineKey); }

  // The 0 makes this a dynamic line, so the server port can stay empty: the node follows from the
  // continent and its port is expected to be 42233.
  BindResult bindDynamic(std::int64_t port, const std::string& sn, const std::string& continent) {
    return PortAutoIp(services, port, {sn, "srv", "DE", "Berlin", continent, "203.0.113.5", 0, ""});
  }

  std::string callPortFree(const std::string& target) {
    std::vector<std::pair<std::string, std::string>> params;
    if (target != "<none>") params.emplace_back("port", target);
    return call(PortFree, std::move(params));
  }
};

TEST_F(SessionTableTest, DynamicLineChoosesTheContinentNode) {
  // The match is exact: asia in lower case and Europe with a trailing space both fall to na.node,
  // just as an empty continent does.
  const struct {
    const char* continent;
    const char* node;
  } cases[] = {{"Asia", "as.node"}, {"Europe", "eu.node"}, {"asia", "na.node"},
               {"North America", "na.node"}, {"", "na.node"}, {"Europe ", "na.node"}};
  std::int64_t port = 40000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.continent);
    const BindResult r = bindDynamic(port, std::string("sn-") + c.continent, c.continent);
    ASSERT_TRUE(r.ok());
    const SessionPtr s = table.Load(port);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->ForwardIp, c.node);
    EXPECT_EQ(s->ForwardPort, 42233);
    EXPECT_EQ(s->UseType, 0);
    // A new port for each case keeps a line left by an earlier case from being read as this one's.
    ++port;
  }
}

TEST_F(SessionTableTest, StoresTheWholeLineWithItsFixedValues) {
  const BindResult r = bindDynamic(40000, "s9", "Europe");
  // md5("u1203.0.113.5"), computed with python3's hashlib
  EXPECT_EQ(r.SessionId, "885ab6aefabde5a2ca85dc898e3dfb5d");
  const SessionPtr s = table.Load(40000);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Sn, "s9");
  EXPECT_EQ(s->Server, "srv");
  EXPECT_EQ(s->Country, "DE");
  EXPECT_EQ(s->City, "Berlin");
  EXPECT_EQ(s->SessionId, r.SessionId);
  EXPECT_EQ(s->IpTime, "7200");
  EXPECT_EQ(s->Deduction, "1");
  EXPECT_EQ(s->Ip, "203.0.113.5");
  EXPECT_EQ(s->MacAdd, "");
  EXPECT_EQ(s->MacTime, 0);
  EXPECT_EQ(s->Extend, "linux_");
  EXPECT_EQ(s->ClientType, 2);
  // One bind asks for one deduction fetch, for the port just bound.
  EXPECT_EQ(deductions, std::vector<std::int64_t>{40000});
}

TEST_F(SessionTableTest, StaticLineUsesItsServerAndDecodedPort) {
  const struct {
    const char* name;
    // Has to decode first and then be a usable port number: 65535 is bound, while 0 and 65536 are
    // refused.
    std::string serverPort;
    BindOutcome outcome;
    std::int64_t forwardPort;
  } cases[] = {
      {"digits", enc("1080"), BindOutcome::Bound, 1080},
      {"65535", enc("65535"), BindOutcome::Bound, 65535},
      // No node listens on such a port: a port bound to it would refuse every client.
      {"letters are not a port", enc("abc"), BindOutcome::LineUnusable, 0},
      {"0", enc("0"), BindOutcome::LineUnusable, 0},
      {"65536", enc("65536"), BindOutcome::LineUnusable, 0},
      {"negative", enc("-1"), BindOutcome::LineUnusable, 0},
      {"empty decoded text is not bound", enc(""), BindOutcome::LineUnusable, 0},
      {"invalid base64 counts as missing", "%%%", BindOutcome::LineUnusable, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share port 41000, so a line left by a bound case would make the refused cases
    // after it fail.
    table.Clear();
    const BindResult r = PortAutoIp(services, 41000, {"st-1", "10.1.2.3", "US", "NY", "", "198.51.100.1", 1, c.serverPort});
    EXPECT_EQ(r.outcome, c.outcome);
    const SessionPtr s = table.Load(41000);
    if (c.outcome == BindOutcome::Bound) {
      ASSERT_TRUE(s);
      EXPECT_EQ(s->ForwardIp, "10.1.2.3");
      EXPECT_EQ(s->ForwardPort, c.forwardPort);
      EXPECT_EQ(s->UseType, 1);
    } else {
      EXPECT_FALSE(s);
    }
  }
}

TEST_F(SessionTableTest, UndecodableServerPortRaisesTheCodecFailure) {
  // This bind throws, where the %%% case above returns LineUnusable, so a caller of PortAutoIp can
  // meet either. The throw must also leave the port without a line.
  EXPECT_THROW(PortAutoIp(services, 41000, {"st-1", "h", "US", "NY", "", "ip", 2, ""}), remote::CodecFailure);
  EXPECT_FALSE(table.Load(41000));
}

// The Sn identifies a line: binding A on 40001 takes it off 40000. Binding B on 40001 then
// replaces A, so the table ends with one line.
TEST_F(SessionTableTest, OneLineIsBoundToOnePortAtMost) {
  bindDynamic(40000, "A", "");
  bindDynamic(40001, "A", "");
  EXPECT_FALSE(table.Load(40000));
  EXPECT_EQ(table.Load(40001)->Sn, "A");

  bindDynamic(40001, "B", "");
  EXPECT_EQ(table.Load(40001)->Sn, "B");
  EXPECT_EQ(table.Size(), 1u);
}

TEST_F(SessionTableTest, PortThatCannotBeServedIsNotBound) {
  refusedPorts.insert(40000);
  const BindResult r = bindDynamic(40000, "A", "");
  // A refused port must leave nothing behind: no line, no listener, and no fetch, which would have
  // no line to go through.
  EXPECT_EQ(r.outcome, BindOutcome::PortUnavailable);
  EXPECT_FALSE(table.Load(40000));
  EXPECT_TRUE(deductions.empty());
  EXPECT_EQ(table.ListenerCount(), 0u);
}

// After any sequence of bindings, unbindings and closes, the ports with a running listener are
// exactly the ports with a line; a port re-bound while its close was in flight keeps its listener.
TEST_F(SessionTableTest, ListenerLivesExactlyAsLongAsItsPortHasALine) {
  struct Step {
    char op;  // 'b' bind sn to port, 'f' /port_free of port, 'c' run the closes asked for so far
    std::int64_t port;
    // Read by 'b' alone; the other steps leave it empty.
    const char* sn;
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::map<std::int64_t, std::string> lines;
    // Counts the listeners opened over the whole case, not those left at its end: a line moved
    // from 40000 to 40001 opens two and keeps one.
    std::size_t opens;
  } cases[] = {
      {"freed port closes", {{'b', 40000, "A"}, {'b', 40001, "B"}, {'f', 40000, ""}}, {{40001, "B"}}, 2},
      {"moved line closes its old port", {{'b', 40000, "A"}, {'b', 40001, "A"}}, {{40001, "A"}}, 2},
      {"another line on the same port keeps the listener", {{'b', 40000, "A"}, {'b', 40000, "B"}},
       {{40000, "B"}}, 1},
      {"re-bound before the close ran keeps the listener",
       {{'b', 40000, "A"}, {'f', 40000, ""}, {'b', 40000, "B"}}, {{40000, "B"}}, 1},
      {"line moved back before the close ran", {{'b', 40000, "A"}, {'b', 40001, "A"}, {'b', 40000, "A"}},
       {{40000, "A"}}, 2},
      {"re-bound after the close ran opens anew",
       {{'b', 40000, "A"}, {'f', 40000, ""}, {'c', 0, ""}, {'b', 40000, "A"}}, {{40000, "A"}}, 2},
      {"free all", {{'b', 40000, "A"}, {'b', 40001, "B"}, {'f', 0, ""}}, {}, 2},
      {"freeing a port without a line", {{'b', 40000, "A"}, {'f', 40005, ""}}, {{40000, "A"}}, 1},
      {"a port freed twice closes once", {{'b', 40000, "A"}, {'f', 40000, ""}, {'f', 40000, ""}}, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    table.Clear();
    // A close still pending here would let the next case's bind keep the old listener, and its
    // count of opens would be one short.
    runCloses();
    opened.clear();
    for (const Step& step : c.steps) {
      if (step.op == 'b') {
        ASSERT_TRUE(bindDynamic(step.port, step.sn, "").ok());
      } else if (step.op == 'f') {
        // Port 0 frees every line, which is how the "free all" case works.
        callPortFree(std::to_string(step.port));
      } else {
        runCloses();
      }
    }
    runCloses();
    std::map<std::int64_t, std::string> lines;
    // The range spans the ports that the cases name, including 40005, which is freed but not
    // bound.
    for (std::int64_t port = 40000; port <= 40005; ++port) {
      if (const SessionPtr s = table.Load(port)) lines[port] = s->Sn;
    }
    EXPECT_EQ(lines, c.lines);
    std::set<std::int64_t> linePorts;
    for (const auto& [port, sn] : c.lines) linePorts.insert(port);
    EXPECT_EQ(openPorts(), linePorts);
    EXPECT_EQ(table.ListenerCount(), linePorts.size());
    EXPECT_EQ(opened.size(), c.opens);
  }
}

// A failed call unbinds what it bound, but not a line that a later binding has put on the port.
TEST_F(SessionTableTest, DeleteIfSameSparesWhatReplacedTheLine) {
  const BindResult a = bindDynamic(40000, "A", "");
  const BindResult b = bindDynamic(40001, "B", "");
  bindDynamic(40001, "C", "");
  // By now C has replaced B on 40001, so the session given for that port no longer matches and
  // only 40000 is unbound. The port number alone does not decide.
  table.DeleteIfSame({{40000, a.session}, {40001, b.session}});
  runCloses();
  EXPECT_FALSE(table.Load(40000));
  EXPECT_EQ(table.Load(40001)->Sn, "C");
  EXPECT_EQ(openPorts(), std::set<std::int64_t>{40001});
}

// A queued deduction fetch goes through the line it was started for, or not at all.
TEST_F(SessionTableTest, QueuedDeductionIsDroppedWhenItsLineLeftThePort) {
  const struct {
    const char* name;
    // A plain function pointer cannot capture the test object, so each change gets it as an
    // argument.
    void (*change)(SessionTableTest&);
    bool fetched;
  } cases[] = {
      {"line still there", [](SessionTableTest&) {}, true},
      {"port freed", [](SessionTableTest& t) { t.callPortFree("40001"); }, false},
      {"port re-bound to another line", [](SessionTableTest& t) { t.bindDynamic(40001, "C", ""); }, false},
      {"line moved to another port", [](SessionTableTest& t) { t.bindDynamic(40002, "B", ""); }, false},
      {"freed and the same line bound again", [](SessionTableTest& t) {
         // Port and Sn are the same again afterwards, yet the fetch is dropped: what counts is the
         // very session that was pushed, not its values.
         t.callPortFree("40001");
         t.bindDynamic(40001, "B", "");
       }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    table.Clear();
    std::vector<std::int64_t> fetched;
    std::vector<std::function<void()>> running;
    // The last argument allows one fetch at a time, so the push for 40001 waits until the callback
    // handed over for 40000 is called.
    DeductionQueue queue(
        table,
        [&](std::int64_t port, std::function<void()> done) {
          fetched.push_back(port);
          running.push_back(std::move(done));
        },
        1);
    const BindResult a = bindDynamic(40000, "A", "");
    const BindResult b = bindDynamic(40001, "B", "");
    queue.Push(40000, a.session);
    queue.Push(40001, b.session);
    EXPECT_EQ(fetched, std::vector<std::int64_t>{40000});
    c.change(*this);
    // Finishing the fetch for 40000 makes room for the next. The queue must check the line of
    // 40001 at this point, not at the push, because the change happened in between.
    running.front()();
    EXPECT_EQ(fetched.size(), c.fetched ? 2u : 1u);
    if (c.fetched) {
      running.back()();
    }
  }
}

TEST_F(SessionTableTest, PortFreeVariants) {
  const struct {
    const char* port;
    // Lines left of the three bound. Text that is not a number reads as 0 and frees them all, like
    // a missing port, while 99999 and -1 match no line and free nothing.
    std::size_t left;
  } cases[] = {{"<none>", 0}, {"0", 0}, {"", 0}, {"abc", 0}, {"40000", 2}, {"99999", 3}, {"-1", 3}, {"+40001", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    table.Clear();
    bindDynamic(40000, "A", "");
    bindDynamic(40001, "B", "");
    bindDynamic(40002, "C", "");
    EXPECT_EQ(callPortFree(c.port), "Success");
    EXPECT_EQ(table.Size(), c.left);
  }
}

// Text is read whole or not at all: 12a gives 0, not 12. A number out of range gives the nearest
// limit instead of 0, so it cannot be mistaken for the value that frees every port.
TEST(TextToInt, Rule) {
  const struct {
    const char* text;
    std::int64_t value;
  } cases[] = {
      {"40000", 40000}, {"+7", 7}, {"-1", -1}, {"007", 7}, {"", 0}, {"abc", 0}, {"12a", 0}, {" 1", 0},
      {"0x10", 0}, {"+", 0}, {"1.5", 0},
      {"99999999999999999999", std::numeric_limits<std::int64_t>::max()},
      {"-99999999999999999999", std::numeric_limits<std::int64_t>::min()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TextToInt(c.text), c.value);
  }
}

}  // namespace
}  // namespace tamsio::control
