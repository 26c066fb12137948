// Nothing outside the real program can hold it: a thread that cannot start is
// a device that cannot open, no descriptor left is a clean end with a clear
// line, and a sound server that stops answering never keeps the process from
// its end once the terminal is handed back.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/sound_server.h"
#include "support/error_capture.h"
#include "support/terminal_support.h"

namespace {

using quintaravel::testing::name_of;
using quintaravel::testing::program_session;
using quintaravel::testing::server_installed;
using quintaravel::testing::server_kind;
using quintaravel::testing::sound_server;
using quintaravel::testing::session_options;
using std::chrono::steady_clock;
using namespace std::chrono_literals;

bool spinning(const program_session& t) {
  return t.text(12, 23, 36).find_first_not_of(' ') != std::string::npos && t.text(14, 35, 9) != "Good Luck";
}
bool summary_shown(const program_session& t) { return t.text(14, 35, 9) == "Good Luck"; }

// A folder of the test's own, removed with it.
struct scratch {
  scratch() {
    char pattern[] = "/tmp/qv-held-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) path = pattern;
  }
  ~scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

using quintaravel::testing::error_capture;

// How one run ended, judged by what a user sees.
struct run_end {
  std::optional<int> status;
  std::string errors;
  bool terminal_restored = false;
  bool raw_at_prompt = true;  // the terminal was still the program's while it waited
};

// Runs the program to its prompt (if it gets there), answers n, and waits for its end.
run_end run_to_the_end(session_options options) {
  error_capture errors;
  options.standard_error = errors.write_end();
  run_end end;
  {
    program_session t(options);
    const bool prompt = t.wait_for([&] { return summary_shown(t) || !t.running(); }, 30s) && summary_shown(t);
    if (prompt && t.running()) {
      end.raw_at_prompt = t.raw_now();
      t.type("n");
    }
    end.status = t.wait_exit(20s);
    end.terminal_restored = t.modes_restored() && t.screen().cursor_visible && t.pen_is_default();
  }
  end.errors = errors.read_all();
  return end;
}

// Either a working program (status 0, nothing said) or a clean end with one
// line that says why (status 1); never an exception or an abort.
void expect_clean(const run_end& end, const std::string& why, const std::string& line_start) {
  ASSERT_TRUE(end.status.has_value()) << why << ": still running";
  EXPECT_TRUE(*end.status == 0 || *end.status == 1) << why << ": status " << *end.status << "\n" << end.errors;
  if (*end.status == 0) {
    EXPECT_EQ(end.errors, "") << why;
  }
  if (*end.status == 1) {
    EXPECT_EQ(end.errors.rfind("quintaravel: " + line_start, 0), 0u) << why << ": " << end.errors;
    EXPECT_EQ(std::count(end.errors.begin(), end.errors.end(), '\n'), 1) << why << ": " << end.errors;
  }
  EXPECT_EQ(end.errors.find("terminate"), std::string::npos) << why;
  EXPECT_TRUE(end.terminal_restored) << why;
  EXPECT_TRUE(end.raw_at_prompt) << why << ": the terminal was handed back while the program waited";
}

// ---- A thread that cannot start

session_options with_failing_thread(const scratch& dir, const std::string& failing) {
  session_options options;
  options.environment.push_back("LD_PRELOAD=" FAIL_THREAD_LIBRARY);
  // A sound device the run opens (its thread and SDL's), writing to a file.
  options.environment.push_back("SDL_AUDIODRIVER=disk");
  options.environment.push_back("SDL_DISKAUDIODELAY=0");
  options.environment.push_back("SDL_DISKAUDIOFILE=" + (dir.path / "audio.raw").string());
  options.environment.push_back("QV_THREAD_COUNT=" + (dir.path / "starts").string());
  if (!failing.empty()) options.environment.push_back("QV_FAIL_THREAD=" + failing);
  return options;
}

TEST(ThreadStarts, EachThreadThatCannotStartIsADeviceThatCannotOpen) {
  if (quintaravel::testing::sanitized_build) GTEST_SKIP() << "the sanitizer's runtime must come first";
  scratch counting;
  const run_end normal = run_to_the_end(with_failing_thread(counting, ""));
  expect_clean(normal, "no failure", "");
  ASSERT_EQ(normal.status, 0);
  const auto starts = static_cast<int>(std::filesystem::file_size(counting.path / "starts"));
  // The signals', the screen's, the keyboard's, the ticks' and the speaker's at least.
  ASSERT_GE(starts, 5);
  for (int n = 1; n <= starts; ++n) {
    scratch dir;
    expect_clean(run_to_the_end(with_failing_thread(dir, std::to_string(n))), "start " + std::to_string(n) + " failing",
                 "cannot start");
  }
  scratch dir;
  const run_end none = run_to_the_end(with_failing_thread(dir, "1+"));
  expect_clean(none, "no thread at all", "cannot start");
  EXPECT_EQ(none.status, 1);
}

// Every thread after the first ones (the speaker's, its sound library's, the
// ticks') fails: the program runs its spin silently and ends as asked.
TEST(ThreadStarts, WithoutThreadsForSoundAndTicksASpinStillRunsToItsPrompt) {
  if (quintaravel::testing::sanitized_build) GTEST_SKIP() << "the sanitizer's runtime must come first";
  scratch dir;
  const run_end end = run_to_the_end(with_failing_thread(dir, "4+"));
  expect_clean(end, "4+", "cannot start");
  EXPECT_EQ(end.status, 0) << end.errors;
}

// ---- Limits: no descriptor, no address space or no process left

struct limit_case {
  std::string name;
  std::string limits;  // prlimit's options
  bool another_user = false;  // run as a user of its own (the process limit does not hold for root)
};

void PrintTo(const limit_case& c, std::ostream* out) { *out << c.name; }

class Limits : public ::testing::TestWithParam<limit_case> {};

// A clean end with a line, or a working program: never a terminal handed back
// while the program still reads it, never an abort.
TEST_P(Limits, AreACleanEndWithALineOrAWorkingProgram) {
  const limit_case& c = GetParam();
  if (quintaravel::testing::sanitized_build) {
    GTEST_SKIP() << "a sanitizer's runtime needs descriptors, threads and address space of its own";
  }
  if (c.another_user && ::geteuid() != 0) GTEST_SKIP() << "only root can run the program as another user";
  session_options options;
  // A user of this run's own: the limit counts every process of the user's,
  // and the other cases (and other runs) start theirs at the same time.
  const std::string uid = std::to_string(200000 + ::getpid());
  const std::string user =
      c.another_user ? "/usr/bin/setpriv --reuid=" + uid + " --regid=" + uid + " --clear-groups " : "";
  // Only the standard three are the program's, whatever the test runner left open.
  options.command = {"/bin/bash", "-c",
                     "for fd in $(ls /proc/$$/fd); do [ \"$fd\" -gt 2 ] && eval \"exec $fd>&-\"; done; "
                     "exec /usr/bin/prlimit " + c.limits + " " + user + QUINTARAVEL_BINARY};
  options.environment.push_back("SDL_AUDIODRIVER=disk");
  options.environment.push_back("SDL_DISKAUDIODELAY=0");
  options.environment.push_back("SDL_DISKAUDIOFILE=/dev/null");
  expect_clean(run_to_the_end(options), c.name, "cannot start");
}

INSTANTIATE_TEST_SUITE_P(
    Ends, Limits,
    ::testing::Values(limit_case{"descriptors_4", "--nofile=4"}, limit_case{"descriptors_5", "--nofile=5"},
                      limit_case{"descriptors_6", "--nofile=6"}, limit_case{"descriptors_7", "--nofile=7"},
                      limit_case{"descriptors_8", "--nofile=8"}, limit_case{"descriptors_10", "--nofile=10"},
                      limit_case{"descriptors_16", "--nofile=16"},
                      limit_case{"address_space_16_mb", "--as=16777216"},
                      limit_case{"address_space_24_mb", "--as=25165824"},
                      limit_case{"address_space_40_mb", "--as=41943040"},
                      limit_case{"processes_1", "--nproc=1", true}, limit_case{"processes_2", "--nproc=2", true},
                      limit_case{"processes_3", "--nproc=3", true}, limit_case{"processes_5", "--nproc=5", true}),
    [](const ::testing::TestParamInfo<limit_case>& param) { return param.param.name; });

// ---- A sound server that stops answering

// What a client of the server, and of no other, is given; SDL on the pulse
// protocol, which both servers speak.
std::vector<std::string> sound_environment(const sound_server& server) {
  std::vector<std::string> environment = server.client_environment();
  environment.push_back("COLORTERM=truecolor");
  environment.push_back("SDL_AUDIODRIVER=pulseaudio");
  environment.push_back("PULSE_SERVER=unix:" + server.pulse_socket().string());
  return environment;
}

struct stall_case {
  std::string name;
  server_kind kind;
  bool from_the_start;  // stopped before the program starts, or mid-spin once sound plays
  int signal;           // 0: the user answers n at the prompt
  int second_signal;    // one more during the end
};

void PrintTo(const stall_case& c, std::ostream* out) { *out << c.name; }

class SoundServerStalled : public ::testing::TestWithParam<stall_case> {};

TEST_P(SoundServerStalled, NeverHoldsTheEnd) {
  const stall_case& c = GetParam();
  if (!server_installed(c.kind)) GTEST_SKIP() << name_of(c.kind) << " is not installed (scripts/install-deps installs it)";
  sound_server server(c.kind);
  ASSERT_EQ(server.failure(), "");
  if (c.from_the_start) server.stop_answering();
  program_session t({.environment = sound_environment(server)});
  ASSERT_TRUE(t.wait_for([&] { return spinning(t); }));
  if (!c.from_the_start) {
    // A few beeps in: the device is open and the server is in the middle of it.
    t.pump(600ms);
    server.stop_answering();
  }
  if (c.signal != 0) {
    t.signal(c.signal);
    if (c.second_signal != 0) t.signal(c.second_signal);
  } else {
    ASSERT_TRUE(t.wait_for([&] { return summary_shown(t); }));
    t.type("n");
  }
  const steady_clock::time_point asked = steady_clock::now();
  const std::optional<int> status = t.wait_exit(10s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - asked);
  ASSERT_TRUE(status.has_value()) << "still running with the sound server stopped";
  // Two signals sent back to back may arrive as one.
  if (c.second_signal != 0) {
    EXPECT_TRUE(*status == 0 || *status == 128 + c.second_signal) << *status;
  } else {
    EXPECT_EQ(*status, 0);
  }
  EXPECT_TRUE(t.modes_restored());
  EXPECT_TRUE(t.screen().cursor_visible);
  // The end's bound is half a second; the rest is room for a loaded machine.
  EXPECT_LT(took, 3s);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, SoundServerStalled,
    ::testing::Values(stall_case{"answer_n_stopped_mid_spin", server_kind::pulseaudio, false, 0, 0},
                      stall_case{"answer_n_stopped_from_the_start", server_kind::pulseaudio, true, 0, 0},
                      stall_case{"sigterm_mid_spin", server_kind::pulseaudio, false, SIGTERM, 0},
                      stall_case{"sighup_stopped_from_the_start", server_kind::pulseaudio, true, SIGHUP, 0},
                      stall_case{"sigquit_mid_spin", server_kind::pulseaudio, false, SIGQUIT, 0},
                      stall_case{"two_sigterms", server_kind::pulseaudio, false, SIGTERM, SIGTERM},
                      stall_case{"pipewire_answer_n_stopped_mid_spin", server_kind::pipewire, false, 0, 0},
                      stall_case{"pipewire_sigterm_stopped_from_the_start", server_kind::pipewire, true, SIGTERM, 0}),
    [](const ::testing::TestParamInfo<stall_case>& param) { return param.param.name; });

// With the server stopped, a signal during the end (the speaker's close
// waiting for the server) ends the process at once.
TEST(SoundServerStalledEnd, ASignalDuringTheEndEndsItAtOnce) {
  if (!server_installed(server_kind::pulseaudio)) GTEST_SKIP() << "pulseaudio is not installed";
  sound_server server(server_kind::pulseaudio);
  ASSERT_EQ(server.failure(), "");
  for (const int number : {SIGINT, SIGTERM}) {
    program_session t({.environment = sound_environment(server)});
    ASSERT_TRUE(t.wait_for([&] { return spinning(t); }));
    t.pump(600ms);
    server.stop_answering();
    ASSERT_TRUE(t.wait_for([&] { return summary_shown(t); }));
    t.type("n");
    // The hand-back is there: the end now waits on the speaker at most.
    ASSERT_TRUE(t.wait_for([&] { return t.modes_restored() || !t.running(); }, 10s));
    t.signal(number);
    const steady_clock::time_point asked = steady_clock::now();
    EXPECT_EQ(t.wait_exit(10s), 0) << strsignal(number);
    EXPECT_LT(steady_clock::now() - asked, 2s) << strsignal(number);
    server.answer_again();
  }
}

}  // namespace
