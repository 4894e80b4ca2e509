#include "control/handlers.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace tamsio::control {
namespace {

TEST(BalanceBackOff, BlocksUntilReachedThenForgetsOnlyThatEntry) {
  constexpr std::int64_t now = 1'700'000'000;
  const struct {
    const char* name;
    std::optional<std::int64_t> stored;
    bool blocked;
    bool kept;
  } cases[] = {
      {"no entry", std::nullopt, false, false},
      {"a second to go", now + 1, true, true},
      {"just reached", now, false, false},
      {"long past", now - 60, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserBalanceCache.clear();
    UserBalanceCache["other_user"] = now - 60;
    if (c.stored) UserBalanceCache["u1"] = *c.stored;
    EXPECT_EQ(BalanceBackOffActive("u1", now), c.blocked);
    EXPECT_EQ(UserBalanceCache.contains("u1"), c.kept);
    EXPECT_TRUE(UserBalanceCache.contains("other_user"));
  }
  UserBalanceCache.clear();
}

}  // namespace
}  // namespace tamsio::control
