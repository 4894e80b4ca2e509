/*
 * Checks that saved state survives encoding and decoding, that damaged text is refused, and that a
 * keeper restores its file or moves it aside. The codec tests work on text alone, with fullState
 * as the sample and expectSameState as the comparison. The keeper tests put such text into a
 * temporary folder and call Restore on an empty table, budgets and counters; one of them also
 * writes the state again and restores it in a second run.
 */
#include "control/state_file.hpp"

#include "control/state_keeper.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

namespace tamsio::control {
namespace {

namespace fs = std::filesystem;
using proxy::ClientProtocol;
using proxy::OpeningCause;

// Type 0 gets port 42233 and a request by place; the other types get port 1080 and a request by
// ip. The quotes inside the isp make the encoder escape them.
table::Session lineOf(std::int64_t useType, const std::string& sn) {
  table::Session line;
  line.Sn = sn;
  line.Server = "srv-" + sn;
  line.Country = "DE";
  line.City = "Berlin";
  line.SessionId = "0123456789abcdef0123456789abcdef";
  line.ForwardIp = "node.example";
  line.ForwardPort = useType == 0 ? 42233 : 1080;
  line.Ip = "203.0.113.7";
  line.UseType = useType;
  line.Asked = useType == 0 ? table::BoundWith{"de", "be", "berlin", "10115", "isp \"x\"", ""}
                            : table::BoundWith{"us", "", "", "", "", "198.51.100.1"};
  // The odd 123 milliseconds show whether fractions of a second are kept; the round trip test
  // looks for .123Z.
  line.BoundAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'781'000'000'123));
  return line;
}

// The totals and the socks5 count depend on the seed, so counters mixed up between ports are
// noticed: seed 1 gives 1001 bytes up, seed 2 gives 2001.
observe::CountsSnapshot countsOf(std::int64_t seed) {
  observe::CountsSnapshot counts;
  counts.up = seed * 1000 + 1;
  // Larger than 32 bits can hold, so a narrowed counter would not survive the round trip.
  counts.down = (std::int64_t{1} << 40) + seed;
  counts.openingNanos = seed * 7;
  counts.openings[static_cast<int>(ClientProtocol::socks5)][static_cast<int>(OpeningCause::none)] = seed + 2;
  counts.openings[static_cast<int>(ClientProtocol::httpPlain)][static_cast<int>(OpeningCause::budgetSpent)] = 3;
  counts.openings[static_cast<int>(ClientProtocol::unknown)][static_cast<int>(OpeningCause::clientLeft)] = 4;
  return counts;
}

// A state with a line of every kind (dynamic, static, data-centre), counters, budgets (one on a
// port without a line) and the process's counters and opening times.
SavedState fullState() {
  SavedState state;
  state.email = "demo@tamsio.test";
  state.userName = "demo_user";
  state.ports.push_back({40000, lineOf(0, "dyn-DE-1"), countsOf(1)});
  state.ports.push_back({40001, lineOf(1, "st-1"), countsOf(2)});
  // The Sn ends in a two-byte UTF-8 character, so text outside ASCII passes through the codec too.
  state.ports.push_back({40002, lineOf(2, "dc-1 \xc3\xa9"), countsOf(3)});
  state.budgets = {{40000, 5000}, {40009, 1}};
  state.process = countsOf(9);
  for (std::size_t i = 0; i < state.openingTimes.buckets.size(); ++i) {
    // The values 0, 2, 4 and so on differ from bucket to bucket, which makes a shifted or swapped
    // bucket visible.
    state.openingTimes.buckets[i] = static_cast<std::int64_t>(i * 2);
  }
  state.openingTimes.count = 30;
  return state;
}

void expectSameState(const SavedState& a, const SavedState& b) {
  EXPECT_EQ(a.email, b.email);
  EXPECT_EQ(a.userName, b.userName);
  // Stops this helper on a mismatch, since the loop below would index past the end of a shorter
  // list. The calling test still runs on.
  ASSERT_EQ(a.ports.size(), b.ports.size());
  for (std::size_t i = 0; i < a.ports.size(); ++i) {
    const table::Session& x = a.ports[i].line;
    const table::Session& y = b.ports[i].line;
    EXPECT_EQ(a.ports[i].port, b.ports[i].port);
    // The fields are listed by hand: one added to Session must be added to both ties, or its loss
    // in the file goes unnoticed.
    EXPECT_EQ(std::tie(x.Sn, x.Server, x.Country, x.City, x.SessionId, x.IpTime, x.ForwardIp, x.ForwardPort,
                       x.Deduction, x.Ip, x.MacAdd, x.MacTime, x.Extend, x.ClientType, x.UseType),
              std::tie(y.Sn, y.Server, y.Country, y.City, y.SessionId, y.IpTime, y.ForwardIp, y.ForwardPort,
                       y.Deduction, y.Ip, y.MacAdd, y.MacTime, y.Extend, y.ClientType, y.UseType));
    EXPECT_EQ(std::tie(x.Asked.country, x.Asked.state, x.Asked.city, x.Asked.zip, x.Asked.isp, x.Asked.ip),
              std::tie(y.Asked.country, y.Asked.state, y.Asked.city, y.Asked.zip, y.Asked.isp, y.Asked.ip));
    EXPECT_EQ(x.BoundAt, y.BoundAt);
    EXPECT_EQ(a.ports[i].counts.up, b.ports[i].counts.up);
    EXPECT_EQ(a.ports[i].counts.down, b.ports[i].counts.down);
    EXPECT_EQ(a.ports[i].counts.openings, b.ports[i].counts.openings);
    EXPECT_EQ(a.ports[i].counts.openingNanos, b.ports[i].counts.openingNanos);
  }
  EXPECT_EQ(a.budgets, b.budgets);
  EXPECT_EQ(a.process.up, b.process.up);
  EXPECT_EQ(a.process.openings, b.process.openings);
  EXPECT_EQ(a.openingTimes.buckets, b.openingTimes.buckets);
  EXPECT_EQ(a.openingTimes.count, b.openingTimes.count);
}

TEST(StateFile, RoundTripsEveryKindOfLine) {
  const SavedState state = fullState();
  const std::string text = EncodeState(state, 1'781'000'000'000);
  const DecodedState decoded = DecodeState(text);
  ASSERT_TRUE(decoded.state) << decoded.error;
  expectSameState(state, *decoded.state);
  // What a reader of the file sees: the kind and bound_at as /ports shows them, no password.
  const auto json = boost::json::parse(text).as_object();
  // Index 2 is the line of type 2, so this also relies on the ports being written in the order of
  // the state's list.
  EXPECT_EQ(json.at("ports").as_array()[2].as_object().at("kind").as_string(), "data_center");
  EXPECT_EQ(json.at("ports").as_array()[0].as_object().at("bound_at").as_string(), "2026-06-09T10:13:20.123Z");
  EXPECT_EQ(text.find("pwd"), std::string::npos);
  EXPECT_EQ(text.find("password"), std::string::npos);
}

// A file cut anywhere, or not a state file at all, is refused as a whole, never read in part.
TEST(StateFile, RefusesEveryCutAndEveryBadFile) {
  const std::string text = EncodeState(fullState(), 0);
  // The last byte is the closing line feed; a file cut only there is still whole.
  for (std::size_t cut = 0; cut + 1 < text.size(); ++cut) {
    const DecodedState decoded = DecodeState(std::string_view(text).substr(0, cut));
    ASSERT_FALSE(decoded.state) << "cut after " << cut << " bytes";
    ASSERT_FALSE(decoded.error.empty());
  }
  // The entries after "not json" do parse as JSON and are refused for their content. One bad port
  // or budget refuses the file; it is not skipped to save the rest.
  const char* bad[] = {
      "",
      "not json",
      "[]",
      "{}",
      R"({"account":{"email":"a","user_name":"u"}})",                                    // no ports
      R"({"account":{"email":"a","user_name":"u"},"ports":{}})",                         // ports not a list
      R"({"account":{"email":1,"user_name":"u"},"ports":[]})",                           // email not a text
      R"({"account":{"email":"a","user_name":"u"},"ports":[{"port":0,"line":{"sn":"x"}}]})",      // port 0
      R"({"account":{"email":"a","user_name":"u"},"ports":[{"port":70000,"line":{"sn":"x"}}]})",  // past 65535
      R"({"account":{"email":"a","user_name":"u"},"ports":[{"port":40000,"line":{"sn":""}}]})",   // no Sn
      R"({"account":{"email":"a","user_name":"u"},"ports":[{"port":40000,"line":{"sn":"x","forward_port":"1"}}]})",
      R"({"account":{"email":"a","user_name":"u"},"ports":[],"budgets":[{"port":40000,"bytes":-1}]})",
      R"({"account":{"email":"a","user_name":"u"},"ports":[],"process":{"bytes_up":1.5}})",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(DecodeState(text).state);
  }
}

// A file from a later version: fields and names this one does not know are passed over, and what it
// knows is used.
TEST(StateFile, UsesTheKnownFieldsOfALaterVersion) {
  auto json = boost::json::parse(EncodeState(fullState(), 0)).as_object();
  // An unfamiliar format number alone must not lead to a refusal.
  json["format"] = 7;
  json["something_new"] = boost::json::array{1, 2};
  auto& port = json["ports"].as_array()[0].as_object();
  port["health"] = "ok";
  port["line"].as_object()["new_field"] = true;
  // Unknown protocols and causes must be dropped, not added to a known count such as unknown: the
  // comparison below would then show 5 or 8 openings too many.
  port["counters"].as_object()["openings"].as_object()["quic"] = boost::json::object{{"made", 5}};
  port["counters"].as_object()["openings"].as_object()["socks5"].as_object()["a_new_cause"] = 8;
  const DecodedState decoded = DecodeState(boost::json::serialize(json));
  ASSERT_TRUE(decoded.state) << decoded.error;
  expectSameState(fullState(), *decoded.state);
}

// Gives the table a listener that is not null without opening a real port.
struct QuietListener final : table::PortListener {
  void CloseWhenIdle(table::SessionMap&) override {}
};

class StateKeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and clock reading keep parallel runs and successive tests apart. Only the path is
    // built here; writeFile or the keeper makes the folder.
    folder_ = fs::temp_directory_path() /
              ("tamsio-state-" + std::to_string(::getpid()) + "-" +
               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    // Must equal the account in fullState, or Restore would treat the sample file as another
    // account's.
    account_.Email = "demo@tamsio.test";
    account_.UserName = "demo_user";
  }
  void TearDown() override { fs::remove_all(folder_); }

  void writeFile(const std::string& text) {
    fs::create_directories(folder_);
    // The stream is a temporary, so the file is flushed and closed when this statement ends,
    // before a keeper reads it.
    std::ofstream(folder_ / StateFileName) << text;
  }

  std::set<std::string> asideFiles() const {
    std::set<std::string> names;
    // Throws if the folder does not exist, so call this only once something has made it.
    for (const auto& entry : fs::directory_iterator(folder_)) {
      const std::string name = entry.path().filename().string();
      // Searching back from position 0 makes this a test of the prefix; the rest of the name is
      // not checked.
      if (name.rfind("state.json.bad-", 0) == 0) names.insert(name);
    }
    return names;
  }

  // A process's worth of the state's sources.
  struct Process {
    table::SessionMap table;
    table::PortBudgets budgets;
    // Has to stay below the table and the budgets: it is built from both, and members are built in
    // the order of their declaration.
    observe::Stats stats{table, nullptr, &budgets};
  };

  // A null listener tells the caller that the port cannot be listened on. The set is captured by
  // value because the opener is used after this function returns.
  static table::ListenerOpener openerRefusing(std::set<std::int64_t> taken) {
    return [taken](std::int64_t port) -> table::ListenerPtr {
      return taken.contains(port) ? nullptr : std::make_shared<QuietListener>();
    };
  }

  fs::path folder_;
  core::Settings account_;
};

// What one run writes the next restores: its ports with their lines, counters and budgets, and the
// process's counters; a port that cannot be listened on again is left out, with its budget.
TEST_F(StateKeeperTest, RestoresWhatTheLastRunWroteSkippingTakenPorts) {
  const SavedState saved = fullState();
  writeFile(EncodeState(saved, 0));
  {
    Process first;
    StateKeeper keeper(folder_.string(), std::chrono::seconds(5), account_, first.table, first.stats, first.budgets);
    EXPECT_EQ(keeper.Restore(openerRefusing({})), 3u);
    // Nothing changes between restoring and writing, so the new file must decode to the very state
    // that was saved.
    ASSERT_TRUE(keeper.WriteNow().ok);
  }
  const DecodedState rewritten = DecodeState([&] {
    std::ifstream in(folder_ / StateFileName);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }());
  ASSERT_TRUE(rewritten.state) << rewritten.error;
  expectSameState(saved, *rewritten.state);

  Process second;
  StateKeeper keeper(folder_.string(), std::chrono::seconds(5), account_, second.table, second.stats, second.budgets);
  // Port 40000 is taken this time, so its budget of 5000 goes with it. The budget of 40009 stays,
  // although that port had no line in the file either.
  EXPECT_EQ(keeper.Restore(openerRefusing({40000})), 2u);
  EXPECT_EQ(second.table.Load(40000), nullptr);
  ASSERT_NE(second.table.Load(40001), nullptr);
  EXPECT_EQ(second.table.Load(40001)->Sn, "st-1");
  const auto ports = second.stats.Ports();
  ASSERT_EQ(ports.size(), 2u);
  // Without 40000, the first port is 40001, which is second in the saved list.
  EXPECT_EQ(ports[0].counts.down, saved.ports[1].counts.down);
  EXPECT_EQ(second.budgets.All(), (std::vector<std::pair<std::int64_t, std::int64_t>>{{40009, 1}}));
  // The process total is restored in full, with nothing taken off for the port left out.
  EXPECT_EQ(second.stats.Process().up, saved.process.up);
  // A port that cannot be opened does not make the file a bad one, so it is not moved aside.
  EXPECT_TRUE(asideFiles().empty());
}

// A file that is not a whole state file, or another account's, is moved aside untouched and the
// process starts empty; no file starts empty too.
TEST_F(StateKeeperTest, MovesABadOrForeignFileAside) {
  SavedState foreign = fullState();
  foreign.userName = "other_user";
  const std::string cut = EncodeState(fullState(), 0).substr(0, 100);
  // An empty file counts as bad, not as missing, so it is moved aside like the others. The last
  // text is whole and differs from a good one only in its user name.
  for (const std::string& text : {std::string(), cut, std::string("\xff\xfe"), EncodeState(foreign, 0)}) {
    SCOPED_TRACE(text.substr(0, 40));
    // The file moved aside in the previous case would otherwise be counted again below.
    fs::remove_all(folder_);
    writeFile(text);
    Process process;
    StateKeeper keeper(folder_.string(), std::chrono::seconds(5), account_, process.table, process.stats,
                       process.budgets);
    EXPECT_EQ(keeper.Restore(openerRefusing({})), 0u);
    EXPECT_EQ(process.table.Size(), 0u);
    const auto aside = asideFiles();
    ASSERT_EQ(aside.size(), 1u);
    std::ifstream in(folder_ / *aside.begin());
    std::stringstream kept;
    kept << in.rdbuf();
    EXPECT_EQ(kept.str(), text);
    EXPECT_FALSE(fs::exists(folder_ / StateFileName));
  }
  // This time the folder itself is gone, not just the file, and Restore has to cope with both.
  fs::remove_all(folder_);
  Process process;
  StateKeeper keeper(folder_.string(), std::chrono::seconds(5), account_, process.table, process.stats,
                     process.budgets);
  EXPECT_EQ(keeper.Restore(openerRefusing({})), 0u);
  EXPECT_TRUE(fs::is_directory(folder_));  // made when missing
}

}  // namespace
}  // namespace tamsio::control
