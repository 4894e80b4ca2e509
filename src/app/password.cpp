#include "app/password.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace tamsio::app {

namespace {

// A password is a line of text; a longer first line is no password file.
constexpr std::size_t LongestLine = 64 * 1024;

// Reads the first line; the buffer is wiped whatever happens, since it held the secret.
std::optional<std::string> firstLine(std::FILE* file) {
  std::string line;
  bool failed = false;
  for (;;) {
    const int c = std::fgetc(file);
    if (c == EOF) {
      failed = std::ferror(file) != 0;
      break;
    }
    if (c == '\n') {
      break;
    }
    if (line.size() == LongestLine) {
      failed = true;
      break;
    }
    line.push_back(static_cast<char>(c));
  }
  if (!failed && !line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  if (failed || line.empty()) {
    std::memset(line.data(), 0, line.size());
    return std::nullopt;
  }
  return line;
}

}  // namespace

std::optional<std::string> ReadPasswordFile(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) {
    return std::nullopt;
  }
  // No stdio buffer: the secret would otherwise stay behind in freed memory.
  std::setvbuf(file, nullptr, _IONBF, 0);
  std::optional<std::string> line = firstLine(file);
  std::fclose(file);
  return line;
}

void ResolvePassword(ParseResult& parsed, const std::optional<std::string>& credentialsDirectory,
                     const std::optional<std::string>& fromEnvironment) {
  const bool pwdGiven = !parsed.secrets.empty();
  if (pwdGiven) {
    return;
  }
  std::optional<std::string> file;
  if (parsed.options.pwdFile) {
    file = parsed.options.pwdFile;
  } else if (credentialsDirectory && !credentialsDirectory->empty()) {
    const std::string credential = *credentialsDirectory + "/" + PasswordCredential;
    struct stat info {};
    // The folder may carry other credentials and not this one; then the next source is asked.
    if (::stat(credential.c_str(), &info) == 0 || errno != ENOENT) {
      file = credential;
    }
  }
  if (file) {
    parsed.options.pwd = ReadPasswordFile(*file).value_or(std::string());
    return;
  }
  ApplyEnvironmentPassword(parsed, fromEnvironment);
}

}  // namespace tamsio::app
