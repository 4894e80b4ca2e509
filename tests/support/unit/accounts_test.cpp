#include "localservice/accounts.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tamsio::support {
namespace {

// md5 values computed with python3 hashlib.
constexpr const char* DemoSession = "47fc38ae0df1f6cc6f9f8502336bea8f";      // demo_user203.0.113.1
constexpr const char* BalseqSession = "c821ca79571b714656137c914bd33d55";    // balseq_user198.51.100.7
constexpr const char* DemoV6Session = "151f8d163ef5b1ee94254ddcbd4353c5";    // demo_user::1

TEST(DynamicUserName, AcceptsOnlyTheTenPieceNameOfAKnownAccount) {
  const std::string demo = std::string("-") + DemoSession + "-7200-1-203.0.113.1-2";
  struct Case {
    std::string user;
    const char* account;  // nullptr: refused
  };
  const Case cases[] = {
      {"demo_user-DE-NewYork-dyn-DE-1-srv1" + demo, "demo_user"},
      // An empty city leaves two hyphens side by side; sn holds hyphens of its own.
      {"demo_user-DE--dyn-DE-1-srv1" + demo, "demo_user"},
      {"demo_user----" + demo, "demo_user"},
      {std::string("balseq_user-US-LA-st-1-127.0.0.1-") + BalseqSession + "-7200-1-198.51.100.7-2", "balseq_user"},
      {std::string("demo_user-US-NY-sn-srv-") + DemoV6Session + "-7200-1-::1-2", "demo_user"},
      // Session id of another exit IP, or upper-case hex.
      {std::string("demo_user-DE-NewYork-sn-srv-") + DemoSession + "-7200-1-203.0.113.2-2", nullptr},
      {"demo_user-DE-NewYork-sn-srv-47FC38AE0DF1F6CC6F9F8502336BEA8F-7200-1-203.0.113.1-2", nullptr},
      {std::string("demo_user-DE-NewYork-sn-srv-") + DemoSession + "-7201-1-203.0.113.1-2", nullptr},
      {std::string("demo_user-DE-NewYork-sn-srv-") + DemoSession + "-7200-0-203.0.113.1-2", nullptr},
      {std::string("demo_user-DE-NewYork-sn-srv-") + DemoSession + "-7200-1-203.0.113.1-1", nullptr},
      // Fewer than four pieces between the account and the session id.
      {"demo_user-DE-NewYork-srv1" + demo, nullptr},
      {"demo_user" + demo, nullptr},
      // Not an account's name, or one that only starts like one.
      {"nobody-DE-NewYork-sn-srv" + demo, nullptr},
      {"demo_userX-DE-NewYork-sn-srv" + demo, nullptr},
      {"demo_user", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    const Account* account = MatchDynamicUserName(c.user);
    if (c.account == nullptr) {
      EXPECT_EQ(account, nullptr);
    } else {
      ASSERT_NE(account, nullptr);
      EXPECT_EQ(account->userName, c.account);
    }
  }
}

TEST(DynamicUserName, NamelessAccountsAreNeverMatchedByUserName) {
  EXPECT_EQ(FindAccountByUserName(""), nullptr);
  ASSERT_NE(FindAccountByUserName("demo_user"), nullptr);
  EXPECT_EQ(FindAccountByUserName("demo_user")->email, "demo@tamsio.test");
}

}  // namespace
}  // namespace tamsio::support
