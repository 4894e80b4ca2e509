/*
 * Keeps the state file in step with the running process. Restore reads it at start-up, binds the
 * saved ports and hands their counters and budgets back; Start then runs a thread that writes
 * after Changed or, at each interval, when the traffic counters have moved. Stop ends the thread
 * and writes once more. Restore must come before any write, since WriteNow replaces the file with
 * what the counters and budgets hold at that moment. mutex_ guards the two flags, while
 * writeMutex_ lets one write run at a time.
 */
#include "control/state_keeper.hpp"

#include "core/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

namespace tamsio::control {

namespace {

using core::LogLevel;

// A state file beyond this is not one of ours (65,535 ports take a few tens of MiB).
constexpr off_t LargestState = off_t{512} << 20;

long long nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "20261217T140319Z"
std::string compactUtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

enum class ReadResult { missing, read, unreadable };

// Reads the whole file without blocking on anything that is not a regular file.
ReadResult readFile(const std::string& path, std::string& text, std::string& why) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; O_NOFOLLOW makes a symbolic
  // link in the last place fail, which counts as unreadable.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) {
      return ReadResult::missing;
    }
    why = std::strerror(errno);
    return ReadResult::unreadable;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > LargestState) {
    why = S_ISREG(info.st_mode) ? "too large" : "not a regular file";
    ::close(fd);
    return ReadResult::unreadable;
  }
  text.resize(static_cast<std::size_t>(info.st_size));
  std::size_t done = 0;
  for (;;) {
    // The buffer must have room before each read, as a read of length 0 returns 0 and would look
    // like the end. A file of 10000 bytes fills the buffer, which grows to 14096; the next read
    // gives 0 and the text is cut back to 10000.
    if (done == text.size()) {
      text.resize(text.size() + 4096);
    }
    const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      why = std::strerror(errno);
      ::close(fd);
      return ReadResult::unreadable;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  text.resize(done);
  ::close(fd);
  return ReadResult::read;
}

}  // namespace

StateKeeper::StateKeeper(std::string folder, std::chrono::milliseconds interval, const core::Settings& account,
                         table::SessionMap& table, observe::Stats& stats, table::PortBudgets& budgets)
    : folder_(std::move(folder)),
      interval_(interval),
      account_(account),
      table_(table),
      stats_(stats),
      budgets_(budgets) {}

StateKeeper::~StateKeeper() { Stop(); }

// Renames the file so that the next write, which goes to the same name, does not replace its
// contents.
void StateKeeper::moveAside(const std::string& why) {
  const std::string path = folder_ + "/" + StateFileName;
  std::string aside = path + ".bad-" + compactUtcNow();
  // Nothing is deleted: a second bad file within the same second gets a number of its own.
  for (int n = 1; ::access(aside.c_str(), F_OK) == 0 && n < 1000; ++n) {
    aside = path + ".bad-" + compactUtcNow() + "-" + std::to_string(n);
  }
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    core::logLine(LogLevel::error, "state file " + path + " " + why + "; it could not be moved aside (" +
                                       std::strerror(errno) + "); starting without it");
    return;
  }
  core::logLine(LogLevel::error, "state file " + path + " " + why + "; moved aside as " + aside +
                                     "; starting without it");
}

// Returns how many ports were bound. 0 covers a missing, refused or empty file alike; the log
// tells the refused ones apart.
std::size_t StateKeeper::Restore(const table::ListenerOpener& open) {
  // The packaged unit has systemd make the folder; on the command line it may be new.
  if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) {
    core::logLine(LogLevel::error, "cannot make the state folder " + folder_ + ": " + std::strerror(errno));
    return 0;
  }
  const std::string path = folder_ + "/" + StateFileName;
  std::string text;
  std::string why;
  switch (readFile(path, text, why)) {
    case ReadResult::missing: return 0;
    case ReadResult::unreadable: moveAside("cannot be read (" + why + ")"); return 0;
    case ReadResult::read: break;
  }
  DecodedState decoded = DecodeState(text);
  if (!decoded.state) {
    moveAside("cannot be parsed (" + decoded.error + ")");
    return 0;
  }
  SavedState& state = *decoded.state;
  if (state.email != account_.Email || state.userName != account_.UserName) {
    moveAside("belongs to another account");
    return 0;
  }

  std::size_t restored = 0;
  std::set<std::int64_t> skipped;
  for (const SavedPort& saved : state.ports) {
    // The table and the counters get the same Session object. Counters are restored only after
    // Bind has succeeded, so a skipped port leaves none behind.
    auto line = std::make_shared<const table::Session>(saved.line);
    if (!table_.Bind(saved.port, line, open)) {
      skipped.insert(saved.port);
      core::logLine(LogLevel::warning, "state: port " + std::to_string(saved.port) +
                                           " cannot be listened on again (taken by another program?); its line " +
                                           saved.line.Sn + " is left out");
      continue;
    }
    stats_.RestorePort(saved.port, line, saved.counts);
    ++restored;
  }
  for (const auto& [port, bytes] : state.budgets) {
    if (!skipped.contains(port)) {
      budgets_.Set(port, bytes);
    }
  }
  // The process totals are restored whole, even when some ports were skipped.
  stats_.RestoreProcess(state.process, state.openingTimes);
  core::logLine(LogLevel::info, "state: " + std::to_string(restored) + " of " + std::to_string(state.ports.size()) +
                                    " ports restored from " + path);
  return restored;
}

void StateKeeper::Start() {
  {
    std::lock_guard lock(mutex_);
    // Makes the first wait in run() return at once, so a first write does not wait for the
    // interval.
    changed_ = true;
  }
  writer_ = std::thread([this] { run(); });
}

// Only sets a flag: several calls before the thread wakes lead to one write, and a running write
// does not hold mutex_, so the caller does not wait for the disk.
void StateKeeper::Changed() noexcept {
  {
    std::lock_guard lock(mutex_);
    changed_ = true;
  }
  wake_.notify_one();
}

// Joins the thread before the last write so that no older state can follow it. A second call
// returns at once, and the write happens even if Start was never called.
void StateKeeper::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (stop_) {
      return;
    }
    stop_ = true;
  }
  wake_.notify_one();
  if (writer_.joinable()) {
    writer_.join();
  }
  WriteNow();
}

// One number that shows whether traffic has passed: 100 bytes up, 50 down and 2 openings give 152.
// It relies on counters that only grow, as opposite changes would cancel out.
std::int64_t StateKeeper::movement() const {
  const observe::CountsSnapshot process = stats_.Process();
  std::int64_t sum = process.up + process.down;
  for (const auto& byCause : process.openings) {
    for (const std::int64_t n : byCause) {
      sum += n;
    }
  }
  return sum;
}

void StateKeeper::run() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    wake_.wait_for(lock, interval_, [this] { return stop_ || changed_; });
    if (stop_) {
      return;  // Stop() writes the last state itself
    }
    const bool changed = changed_;
    // Cleared under the lock before the write, so a change that arrives during the write sets it
    // again and brings another pass.
    changed_ = false;
    lock.unlock();
    if (changed || movement() != writtenMovement_) {
      WriteNow();
    }
    lock.lock();
  }
}

core::SafeWriteResult StateKeeper::WriteNow() {
  std::lock_guard writing(writeMutex_);
  SavedState state;
  state.email = account_.Email;
  state.userName = account_.UserName;
  // Taken before the counters are read: traffic that arrives while they are gathered makes the
  // next comparison differ and is written then. Taken afterwards, it could count as written
  // without being in the file.
  const std::int64_t moved = movement();
  for (observe::PortReading& reading : stats_.Ports()) {
    SavedPort saved;
    saved.port = reading.port;
    saved.line = *reading.line;
    saved.counts = reading.counts;
    state.ports.push_back(std::move(saved));
  }
  state.budgets = budgets_.All();
  state.process = stats_.Process();
  state.openingTimes = stats_.OpeningTimes();

  core::SafeWriteResult result;
  try {
    result = core::WriteFileSafely(folder_, StateFileName, EncodeState(state, nowMillis()));
  } catch (const std::exception&) {
    result = core::SafeWriteResult{false, "encode", ENOMEM};
  }
  if (result.ok) {
    // Set only on success, so after a failure moved counters make the next interval try again.
    writtenMovement_ = moved;
    // failures_ holds the failure texts already logged, so a repeated failure is logged once until
    // a write succeeds.
    if (!failures_.empty()) {
      failures_.clear();
      core::logLine(LogLevel::info, "state file " + folder_ + "/" + StateFileName + " written again");
    }
  } else if (failures_.insert(result.text()).second) {
    core::logLine(LogLevel::error, "cannot write the state file " + folder_ + "/" + StateFileName + " (" +
                                       result.text() + "); the last whole state stays; retried at the next change");
  }
  return result;
}

}  // namespace tamsio::control
