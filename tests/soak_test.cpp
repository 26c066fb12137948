// The real program over a long run of redirected answers: every spin is
// written in full, the run ends normally, and memory does not grow with the
// number of spins.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/child_process.h"
#include "support/terminal_support.h"

extern char** environ;

namespace quintaravel::testing {
namespace {

// Follows the redirected output line by line without keeping it, checking
// each spin's shape: the title, whole revolutions of six different numbers
// from 1 to 49, and the summary whose count matches them.
class spin_checker {
 public:
  void feed(std::string_view bytes) {
    for (const char c : bytes) {
      if (c == '\n' && !line_.empty() && line_.back() == '\r') {
        line_.pop_back();
        take(line_);
        line_.clear();
      } else {
        line_ += c;
      }
    }
  }
  // Whether the stream ended right after a whole summary.
  bool ended_cleanly() const { return line_.empty() && state_ == expect::title; }
  int spins() const { return spins_; }
  const std::optional<std::string>& first_fault() const { return fault_; }

 private:
  enum class expect { title, numbers, count, luck, prompt };

  void fail(const std::string& what) {
    if (!fault_) fault_ = "spin " + std::to_string(spins_ + 1) + ": " + what;
  }

  void take(const std::string& line) {
    switch (state_) {
      case expect::title:
        if (line != "Quintaravel") fail("title expected, got '" + line + "'");
        state_ = expect::numbers;
        numbers_ = 0;
        seen_ = 0;
        return;
      case expect::numbers:
        if (line == "Quintaravel") {
          if (numbers_ % 6 != 0) fail("a revolution cut short");
          state_ = expect::count;
          return;
        }
        take_number(line);
        return;
      case expect::count: {
        const std::string wanted = "Number of Revolutions:  " + std::to_string(numbers_ / 6 + 100) + " ";
        if (line != wanted) fail("'" + wanted + "' expected, got '" + line + "'");
        const long revolutions = numbers_ / 6;
        if (revolutions < 101 || revolutions > 300) fail(std::to_string(revolutions) + " revolutions");
        state_ = expect::luck;
        return;
      }
      case expect::luck:
        if (line != "Good Luck") fail("'Good Luck' expected, got '" + line + "'");
        state_ = expect::prompt;
        return;
      case expect::prompt:
        if (line != "Do you wish to spin again? Y/N") fail("the prompt expected, got '" + line + "'");
        ++spins_;
        state_ = expect::title;
        return;
    }
  }

  void take_number(const std::string& line) {
    if ((line.size() != 3 && line.size() != 4) || line.front() != ' ' || line.back() != ' ') {
      fail("a number expected, got '" + line + "'");
      return;
    }
    const int n = std::stoi(line);
    if (n < 1 || n > 49) fail("number " + line);
    const std::uint64_t bit = 1ULL << n;
    if ((seen_ & bit) != 0) fail("repeated number " + line + " in one revolution");
    seen_ |= bit;
    if (++numbers_ % 6 == 0) seen_ = 0;
  }

  expect state_ = expect::title;
  std::string line_;
  long numbers_ = 0;
  std::uint64_t seen_ = 0;  // the numbers of the revolution so far
  int spins_ = 0;
  std::optional<std::string> fault_;
};

struct soak_result {
  int status = -1;
  long peak_rss_kib = 0;  // of the program alone
  std::string errors;
  spin_checker spins;
};

// Runs the program on answers of `spins` − 1 'y' and an 'n' from a file,
// reading its output through a pipe as it comes.
soak_result soak(int spins) {
  const auto dir = std::filesystem::temp_directory_path() / ("quintaravel-soak-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto in_path = dir / "in", err_path = dir / "err";
  std::ofstream(in_path, std::ios::binary) << std::string(static_cast<std::size_t>(spins - 1), 'y') << 'n';

  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("NO87=")) continue;
    env_strings.emplace_back(*e);
  }
  // The whole audio path runs, into nothing, the same way on every machine.
  env_strings.emplace_back("SDL_AUDIODRIVER=disk");
  env_strings.emplace_back("SDL_DISKAUDIODELAY=0");
  env_strings.emplace_back("SDL_DISKAUDIOFILE=/dev/null");

  int output[2];
  soak_result result;
  if (::pipe2(output, O_CLOEXEC) != 0) return result;
  // A session of its own: no terminal to reach for.
  const pid_t pid = testing::start_child(testing::child_launch({QUINTARAVEL_BINARY})
                                             .environment(env_strings)
                                             .input(testing::read_from(in_path))
                                             .output(testing::descriptor(output[1]))
                                             .errors(testing::write_to(err_path))
                                             .new_session());
  ::close(output[1]);
  if (pid > 0) {
    char buffer[1 << 16];
    for (;;) {
      const ssize_t n = ::read(output[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      result.spins.feed({buffer, static_cast<std::size_t>(n)});
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.peak_rss_kib = usage.ru_maxrss;
  }
  ::close(output[0]);
  std::ifstream err(err_path);
  std::ostringstream text;
  text << err.rdbuf();
  result.errors = text.str();
  std::filesystem::remove_all(dir);
  return result;
}

TEST(soak, TenThousandSpinsEndCleanlyAndKeepMemoryFlat) {
  // What a short run touches varies by a few hundred KiB from run to run
  // (the threads start in their own time); the largest of three is the base.
  // A sanitizer's own memory says nothing of the program's: there, only the
  // long run's output and status are checked.
  long short_peak = 0;
  for (int i = 0; i < (sanitized_build ? 0 : 3); ++i) {
    const soak_result short_run = soak(100);
    ASSERT_EQ(short_run.status, 0);
    ASSERT_EQ(short_run.spins.first_fault(), std::nullopt);
    ASSERT_EQ(short_run.spins.spins(), 100);
    short_peak = std::max(short_peak, short_run.peak_rss_kib);
  }

  // Under a sanitizer a tenth of the spins: every thread and path is already
  // in them, and the full run would take a quarter of an hour there.
  const int spins = sanitized_build ? 1'000 : 10'000;
  const soak_result long_run = soak(spins);
  EXPECT_EQ(long_run.status, 0);
  EXPECT_EQ(long_run.errors, "");
  EXPECT_EQ(long_run.spins.first_fault(), std::nullopt);
  EXPECT_EQ(long_run.spins.spins(), spins);
  EXPECT_TRUE(long_run.spins.ended_cleanly()) << "nothing after the last prompt";

  if (!sanitized_build) {
    // A few hundred KiB of slack for what the allocator and the threads' stacks happen to touch.
    EXPECT_LE(long_run.peak_rss_kib, short_peak + 384)
        << "peak RSS " << short_peak << " KiB for 100 spins, " << long_run.peak_rss_kib << " KiB for 10000";
  }
}

}  // namespace
}  // namespace quintaravel::testing
