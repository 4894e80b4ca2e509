#include "core/safe_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tamsio::core {
namespace {

namespace fs = std::filesystem;

class SafeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("tamsio-safe-" + std::to_string(::getpid()) + "-" +
               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string read(const fs::path& path) const {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path folder_;
};

// A write replaces the whole file, owner-only whatever the old file's mode, and leaves no
// temporary file behind.
TEST_F(SafeFileTest, ReplacesTheFileWholeWithModeOwnerOnly) {
  const fs::path file = folder_ / "state.json";
  { std::ofstream(file) << "an old and much longer text than the new one"; }
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(WriteFileSafely(folder_.string(), "state.json", "new").ok);
  EXPECT_EQ(read(file), "new");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(folder_ / "state.json.tmp"));
}

// Every failure names its step and leaves the old file as it was and no temporary file.
TEST_F(SafeFileTest, AFailureLeavesTheOldFileAndNamesItsStep) {
  { std::ofstream(folder_ / "state.json") << "old"; }
  fs::create_directories(folder_ / "taken");  // a folder where the file should go: the rename fails
  { std::ofstream(folder_ / "plain") << "x"; }
  const struct {
    std::string folder;
    std::string name;
    std::string step;
  } cases[] = {
      {(folder_ / "missing").string(), "state.json", "open"},
      {(folder_ / "plain").string(), "state.json", "open"},  // not a folder
      {folder_.string(), "taken", "rename"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder + "/" + c.name);
    const SafeWriteResult result = WriteFileSafely(c.folder, c.name, "new");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.step, c.step);
    EXPECT_NE(result.error, 0);
    EXPECT_EQ(result.text().rfind(c.step + ": ", 0), 0u) << result.text();
    EXPECT_FALSE(fs::exists(fs::path(c.folder) / (c.name + ".tmp")));
  }
  EXPECT_EQ(read(folder_ / "state.json"), "old");
  EXPECT_TRUE(fs::is_directory(folder_ / "taken"));
}

}  // namespace
}  // namespace tamsio::core
