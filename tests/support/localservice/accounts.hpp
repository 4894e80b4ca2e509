// The service's accounts: the demo account and the accounts whose only purpose is to make the
// service misbehave in one particular way, so that end-to-end tests can reach every failure path.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tamsio::support {

// How get_user_proxy_domain_by_linux answers for an account.
enum class LoginBehaviour {
  Normal,      // success; a wrong password gets code 1
  EmptyBody,   // 200 with an empty body
  Html,        // 200 with an HTML page
  Code3,       // code 3, msg "Account disabled"
  Code3NoMsg,  // code 3, no msg key
  NoDomain,    // code 0 without eu_proxy_domain
  NoUser,      // code 0 with an empty user_name
  Status500,   // status 500 with a valid success body
  UpperKeys,   // success, keys in other cases
  StringCode,  // code as the string "0"
  Slow,        // no answer for 40 s
  EchoBody,    // code 1, msg = the raw request body
  EchoCtype,   // code 1, msg = the Content-Type header
};

// How user_balance answers for an account.
enum class BalanceBehaviour {
  Normal,    // code 0 and the account's balance
  EmptyBody,
  Html,
  Code2,
  NoFields,  // {}
  Sequence,  // balance 0 on the first call since start (or reset), the account's balance afterwards
};

struct Account {
  std::string_view email;
  std::string_view password;
  std::string_view userName;
  std::int64_t balance;
  LoginBehaviour login;
  BalanceBehaviour balanceBehaviour;
  // Accounts that exist only to shape the start-up answer take any password.
  bool anyPassword;
};

inline constexpr std::string_view DemoPassword = "demo-pass";
inline constexpr std::string_view DemoUserName = "demo_user";
// Every account's node domains: the nodes listen on the loopback address.
inline constexpr std::string_view NodeDomain = "127.0.0.1";

std::span<const Account> Accounts();

const Account* FindAccountByEmail(std::string_view email);
// Only accounts that own a proxy user name (the login-shaping accounts share the demo account's).
const Account* FindAccountByUserName(std::string_view userName);

// Checks the upstream user name of a dynamic line:
//   user_name-country-city-sn-server-session_id-7200-1-ip-2
// where user_name is a known account's, session_id = md5(user_name + ip). Country, city, sn and
// server may hold hyphens of their own, so the fixed pieces are taken from the right and the
// account's name from the left; at least four pieces must lie between them. Gives the account
// or nullptr.
const Account* MatchDynamicUserName(std::string_view user);

}  // namespace tamsio::support
