#include "control/session_table.hpp"

#include "control/handlers.hpp"
#include "core/build_config.hpp"
#include "core/settings.hpp"
#include "remote/codec.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <limits>
#include <set>

namespace tamsio::control {
namespace {

// Binds against a clean table with listeners and deduction fetches stubbed out, and remembers which
// ports were asked for.
class SessionTableTest : public testing::Test {
 protected:
  void SetUp() override {
    auto& s = core::settings();
    s.UserName = "u1";
    s.AsProxyDomain = "as.node";
    s.EuProxyDomain = "eu.node";
    s.NaProxyDomain = "na.node";
    s.ServerPort = 42233;
    SessionPortMap().Clear();
    SetListenerOpener([this](std::int64_t port) { return !refusedPorts.contains(port); });
    SetDeductionStarter([this](std::int64_t port) { deductions.push_back(port); });
  }
  void TearDown() override {
    SessionPortMap().Clear();
    SetListenerOpener([](std::int64_t) { return true; });
    SetDeductionStarter([](std::int64_t) {});
  }

  static std::string enc(std::string_view text) { return remote::MdEncode(text, core::build::LineKey); }

  BindResult bindDynamic(std::int64_t port, const std::string& sn, const std::string& continent) {
    return PortAutoIp(port, sn, "srv", "DE", "Berlin", continent, "u1", "203.0.113.5", 0, "");
  }

  std::set<std::int64_t> refusedPorts;
  std::vector<std::int64_t> deductions;
};

TEST_F(SessionTableTest, DynamicLineChoosesTheContinentNode) {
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
    const SessionPtr s = SessionPortMap().Load(port);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->ForwardIp, c.node);
    EXPECT_EQ(s->ForwardPort, 42233);
    EXPECT_EQ(s->UseType, 0);
    ++port;
  }
}

TEST_F(SessionTableTest, StoresTheWholeLineWithItsFixedValues) {
  const BindResult r = bindDynamic(40000, "s9", "Europe");
  // md5("u1203.0.113.5"), computed with python3's hashlib
  EXPECT_EQ(r.SessionId, "885ab6aefabde5a2ca85dc898e3dfb5d");
  const SessionPtr s = SessionPortMap().Load(40000);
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
  EXPECT_EQ(deductions, std::vector<std::int64_t>{40000});
}

TEST_F(SessionTableTest, StaticLineUsesItsServerAndDecodedPort) {
  const struct {
    const char* name;
    std::string serverPort;
    BindOutcome outcome;
    std::int64_t forwardPort;
  } cases[] = {
      {"digits", enc("1080"), BindOutcome::Bound, 1080},
      {"letters bind with port 0", enc("abc"), BindOutcome::Bound, 0},
      {"empty decoded text is not bound", enc(""), BindOutcome::LineUnusable, 0},
      {"invalid base64 counts as missing", "%%%", BindOutcome::LineUnusable, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionPortMap().Clear();
    const BindResult r = PortAutoIp(41000, "st-1", "10.1.2.3", "US", "NY", "", "u1", "198.51.100.1", 1, c.serverPort);
    EXPECT_EQ(r.outcome, c.outcome);
    const SessionPtr s = SessionPortMap().Load(41000);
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
  EXPECT_THROW(PortAutoIp(41000, "st-1", "h", "US", "NY", "", "u1", "ip", 2, ""), remote::CodecFailure);
  EXPECT_FALSE(SessionPortMap().Load(41000));
}

TEST_F(SessionTableTest, OneLineIsBoundToOnePortAtMost) {
  bindDynamic(40000, "A", "");
  bindDynamic(40001, "A", "");
  EXPECT_FALSE(SessionPortMap().Load(40000));
  EXPECT_EQ(SessionPortMap().Load(40001)->Sn, "A");

  bindDynamic(40001, "B", "");
  EXPECT_EQ(SessionPortMap().Load(40001)->Sn, "B");
  EXPECT_EQ(SessionPortMap().Size(), 1u);
}

TEST_F(SessionTableTest, PortThatCannotBeServedIsNotBound) {
  refusedPorts.insert(40000);
  const BindResult r = bindDynamic(40000, "A", "");
  EXPECT_EQ(r.outcome, BindOutcome::PortUnavailable);
  EXPECT_FALSE(SessionPortMap().Load(40000));
  EXPECT_TRUE(deductions.empty());
}

std::string callPortFree(const std::string& target) {
  boost::asio::io_context io;
  std::vector<std::pair<std::string, std::string>> params;
  if (target != "<none>") params.emplace_back("port", target);
  auto future = boost::asio::co_spawn(io, PortFree(Query(params)), boost::asio::use_future);
  io.run();
  return future.get();
}

TEST_F(SessionTableTest, PortFreeVariants) {
  const struct {
    const char* port;
    std::size_t left;
  } cases[] = {{"<none>", 0}, {"0", 0}, {"", 0}, {"abc", 0}, {"40000", 2}, {"99999", 3}, {"-1", 3}, {"+40001", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    SessionPortMap().Clear();
    bindDynamic(40000, "A", "");
    bindDynamic(40001, "B", "");
    bindDynamic(40002, "C", "");
    EXPECT_EQ(callPortFree(c.port), "Success");
    EXPECT_EQ(SessionPortMap().Size(), c.left);
  }
}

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
