// Where the account password comes from. First given wins:
//   1. -pwd
//   2. -pwd_file PATH: the file's first line
//   3. $CREDENTIALS_DIRECTORY/password, when the variable is set and the file exists (what a service
//      manager's credential passing puts there)
//   4. TAMSIOPROXY_PWD
// Only the chosen source is read. A chosen file that cannot be read, or whose first line is empty,
// leaves the password empty, which start-up refuses as a parameter error. Reading never waits for a
// pipe's missing writer: a FIFO nobody writes is empty at once.
#pragma once

#include "app/options.hpp"

#include <optional>
#include <string>

namespace tamsio::app {

// The variable under which a service manager names the folder of the credentials it passes.
inline constexpr const char* CredentialsDirectoryVariable = "CREDENTIALS_DIRECTORY";
// The credential's file name in that folder.
inline constexpr const char* PasswordCredential = "password";

// The first line of the file at path without its line end ("\n" or "\r\n"); nullopt when the file
// cannot be opened or read, or that line is empty. A pipe with a writer gets 5 s to give the line.
std::optional<std::string> ReadPasswordFile(const std::string& path);

// Sets parsed.options.pwd from the first source given (see above). credentialsDirectory is the
// variable's value, fromEnvironment TAMSIOPROXY_PWD's (taken out of the environment already).
void ResolvePassword(ParseResult& parsed, const std::optional<std::string>& credentialsDirectory,
                     const std::optional<std::string>& fromEnvironment);

}  // namespace tamsio::app
