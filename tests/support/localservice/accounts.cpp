/*
 * Holds the fixed table of test accounts and finds a row by e-mail, by proxy user name or by the
 * composed user name of a dynamic line. The table is constant and lives as long as the program, so
 * the returned pointers stay valid and may be used from several threads without a lock. A null
 * pointer means that no account fits.
 */
#include "localservice/accounts.hpp"

#include "remote/codec.hpp"

#include <algorithm>
#include <array>

namespace tamsio::support {

namespace {

using enum LoginBehaviour;
using B = BalanceBehaviour;

// Rows with an empty user name shape the login answer and take any password; rows with a name of
// their own log in normally and can shape the balance answer. Keep e-mails and non-empty user
// names unique, since the lookups return the first match.
constexpr std::array accountTable{
    Account{"demo@tamsio.test", DemoPassword, DemoUserName, 1000, Normal, B::Normal, false},
    Account{"empty@tamsio.test", DemoPassword, "", 0, EmptyBody, B::Normal, true},
    Account{"html@tamsio.test", DemoPassword, "", 0, Html, B::Normal, true},
    Account{"code3@tamsio.test", DemoPassword, "", 0, Code3, B::Normal, true},
    Account{"code3nomsg@tamsio.test", DemoPassword, "", 0, Code3NoMsg, B::Normal, true},
    Account{"nodomain@tamsio.test", DemoPassword, "", 0, NoDomain, B::Normal, true},
    Account{"nouser@tamsio.test", DemoPassword, "", 0, NoUser, B::Normal, true},
    Account{"status500@tamsio.test", DemoPassword, "", 0, Status500, B::Normal, true},
    Account{"upper@tamsio.test", DemoPassword, "", 0, UpperKeys, B::Normal, true},
    Account{"stringcode@tamsio.test", DemoPassword, "", 0, StringCode, B::Normal, true},
    Account{"slow@tamsio.test", DemoPassword, "", 0, Slow, B::Normal, true},
    Account{"echo@tamsio.test", DemoPassword, "", 0, EchoBody, B::Normal, true},
    Account{"ctype@tamsio.test", DemoPassword, "", 0, EchoCtype, B::Normal, true},
    Account{"broke@tamsio.test", DemoPassword, "broke_user", 0, Normal, B::Normal, false},
    Account{"balempty@tamsio.test", DemoPassword, "balempty_user", 1000, Normal, B::EmptyBody, false},
    Account{"baljunk@tamsio.test", DemoPassword, "baljunk_user", 1000, Normal, B::Html, false},
    Account{"balcode@tamsio.test", DemoPassword, "balcode_user", 1000, Normal, B::Code2, false},
    Account{"balnofields@tamsio.test", DemoPassword, "balnofields_user", 1000, Normal, B::NoFields,
            false},
    Account{"balseq@tamsio.test", DemoPassword, "balseq_user", 1000, Normal, B::Sequence, false},
};

}  // namespace

std::span<const Account> Accounts() { return accountTable; }

const Account* FindAccountByEmail(std::string_view email) {
  auto it = std::ranges::find(accountTable, email, &Account::email);
  return it == accountTable.end() ? nullptr : &*it;
}

const Account* FindAccountByUserName(std::string_view userName) {
  // Several rows have an empty user name, so without this check an empty name, which is also what
  // the API service makes of undecodable text, would match the first of them.
  if (userName.empty()) {
    return nullptr;
  }
  auto it = std::ranges::find(accountTable, userName, &Account::userName);
  return it == accountTable.end() ? nullptr : &*it;
}

const Account* MatchDynamicUserName(std::string_view user) {
  // Pieces 10 down to 6, taken from the right: none of them can hold a hyphen.
  std::array<std::string_view, 5> tail;  // client type, ip, deduction, ip time, session id
  std::string_view rest = user;
  for (auto& piece : tail) {
    auto hyphen = rest.rfind('-');
    if (hyphen == std::string_view::npos) {
      return nullptr;
    }
    piece = rest.substr(hyphen + 1);
    rest = rest.substr(0, hyphen);
  }
  const auto& [clientType, ip, deduction, ipTime, sessionId] = tail;
  if (clientType != "2" || deduction != "1" || ipTime != "7200") {
    return nullptr;
  }
  for (const auto& account : accountTable) {
    // The hyphen after the name keeps "demo_user2-..." from matching demo_user. The size test
    // comes first so that the index stays in range.
    if (account.userName.empty() || !rest.starts_with(account.userName) ||
        rest.size() == account.userName.size() || rest[account.userName.size()] != '-') {
      continue;
    }
    // Country, city, sn and server: four pieces, three hyphens at least.
    std::string_view middle = rest.substr(account.userName.size() + 1);
    // "US-Paris-sn1-srv1" has exactly three hyphens; more are fine, as the pieces may hold their
    // own.
    if (std::ranges::count(middle, '-') < 3) {
      continue;
    }
    // The session id ties the account to the ip piece, so changing either one alone breaks the
    // match.
    std::string expected = tamsio::remote::Md5(std::string(account.userName) + std::string(ip));
    if (sessionId == expected) {
      return &account;
    }
  }
  return nullptr;
}

}  // namespace tamsio::support
