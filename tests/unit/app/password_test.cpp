/*
 * Checks how the password is found: reading the first line of a file, and choosing between flag,
 * password file, credentials folder and environment variable. ReadPasswordFile is tested on
 * regular files and pipes, and gives an empty optional when there is no usable line.
 * ResolvePassword is tested on the result of ParseOptions and writes its choice back into the
 * options. Each test works in a temporary folder of its own.
 */
#include "app/password.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace tamsio::app {
namespace {

class PasswordFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place, so it needs a writable string, and the folder's real
    // name is known only after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "tamsio-pwd-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  // Runs after a failed assertion as well, so no password files are left behind.
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Creates missing parent folders, so a name such as "credentials/password" works, and replaces a
  // file of the same name. The stream is a temporary that closes at the end of its statement, so
  // the bytes are on file before the path is returned.
  std::string write(const std::string& name, const std::string& bytes) {
    const std::filesystem::path path = folder_ / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }

  std::filesystem::path folder_;
};

TEST_F(PasswordFiles, FirstLineWithoutItsLineEnd) {
  // One line end, LF or CRLF, is removed and every other byte is kept. An empty first line counts
  // as no password even if more lines follow, and the last case is one byte over the limit of
  // 65536.
  const struct {
    const char* name;
    std::string bytes;
    std::optional<std::string> password;
  } cases[] = {
      {"line feed", "secret\n", "secret"},
      {"CRLF", "secret\r\n", "secret"},
      {"no line end", "secret", "secret"},
      {"only the first line", "secret\nsecond\n", "secret"},
      {"spaces are kept", " sec ret \n", " sec ret "},
      {"a lone CR inside is kept", "sec\rret\n", "sec\rret"},
      {"empty file", "", std::nullopt},
      {"empty first line", "\nsecret\n", std::nullopt},
      {"only CRLF", "\r\n", std::nullopt},
      {"a first line beyond 64 KiB", std::string(64 * 1024 + 1, 'x'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadPasswordFile(write("pwd", c.bytes)), c.password);
  }
  EXPECT_EQ(ReadPasswordFile((folder_ / "missing").string()), std::nullopt);
  EXPECT_EQ(ReadPasswordFile(folder_.string()), std::nullopt);  // a folder cannot be read as a file
}

// A pipe is read without blocking on a missing writer: a FIFO nobody writes gives nothing at once;
// one whose writer has written gives its line.
TEST_F(PasswordFiles, FifosAreReadWithoutWaitingForAWriter) {
  const std::string fifo = (folder_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until someone opens it for writing, which would
  // hang a start here.
  EXPECT_EQ(ReadPasswordFile(fifo), std::nullopt);

  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ASSERT_EQ(::write(ends[1], "piped\n", 6), 6);
  // The writing end is still open at this point, so a reader that waited for the end of the data
  // would never return; it has to stop at the line feed.
  EXPECT_EQ(ReadPasswordFile("/proc/self/fd/" + std::to_string(ends[0])), "piped");
  ::close(ends[0]);
  ::close(ends[1]);
}

TEST_F(PasswordFiles, PrecedenceFlagFileCredentialVariable) {
  const std::string file = write("file", "from-file\n");
  const std::string credentials = (folder_ / "credentials").string();
  write("credentials/password", "from-credential\n");
  const std::string emptyCredentials = (folder_ / "empty-credentials").string();
  write("empty-credentials/password", "");
  const std::string otherCredentials = (folder_ / "other-credentials").string();
  write("other-credentials/token", "not ours\n");
  const std::string missing = (folder_ / "missing").string();
  const std::optional<std::string> none;

  // The first source that is present decides, even if it yields nothing: an unreadable password
  // file or an empty credential leaves the password empty and doesn't fall back to the variable. A
  // credentials folder counts as present only if it holds a file named "password", so one with
  // just "token" in it, or an empty folder name, lets the variable through.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> credentialsDirectory;
    std::optional<std::string> variable;
    std::string pwd;
  } cases[] = {
      {"flag over everything", {"-pwd", "flag", "-pwd_file", file}, credentials, "variable", "flag"},
      {"flag keeps an unreadable file unread", {"-pwd", "flag", "-pwd_file", missing}, none, none, "flag"},
      {"empty flag still wins", {"-pwd=", "-pwd_file", file}, none, "variable", ""},
      {"file over credential and variable", {"-pwd_file", file}, credentials, "variable", "from-file"},
      {"unreadable file: nothing", {"-pwd_file", missing}, credentials, "variable", ""},
      {"empty file path: nothing", {"-pwd_file="}, credentials, "variable", ""},
      {"credential over variable", {}, credentials, "variable", "from-credential"},
      {"empty credential: nothing", {}, emptyCredentials, "variable", ""},
      {"folder without the credential: variable", {}, otherCredentials, "variable", "variable"},
      {"empty folder name: variable", {}, std::string(), "variable", "variable"},
      {"variable alone", {}, none, "variable", "variable"},
      {"nothing at all", {}, none, none, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParseResult parsed = ParseOptions(c.args);
    ASSERT_EQ(parsed.outcome, ParseResult::Outcome::Run);
    // The folder and the variable are passed in as arguments, so the test doesn't depend on the
    // environment it runs in.
    ResolvePassword(parsed, c.credentialsDirectory, c.variable);
    EXPECT_EQ(parsed.options.pwd, c.pwd);
  }
}

}  // namespace
}  // namespace tamsio::app
