// Every way out of the real program, each leaving the terminal exactly as it
// was: modes, cursor shown, colours reset, keyboard protocol popped; status 0
// and nothing on standard error unless a signal's own action is the promise.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "support/terminal_support.h"

namespace {

using quintaravel::testing::closed_descriptor;
using quintaravel::testing::program_session;
using quintaravel::testing::session_options;
using namespace std::chrono_literals;

bool spinning(const program_session& t) {
  return t.text(12, 23, 36).find_first_not_of(' ') != std::string::npos && t.text(14, 35, 9) != "Good Luck";
}
bool summary_shown(const program_session& t) { return t.text(14, 35, 9) == "Good Luck"; }
bool shows(const program_session& t, const std::string& text) {
  for (int row = 1; row <= 25; ++row) {
    if (t.text(row, 1, 80).find(text) != std::string::npos) return true;
  }
  return false;
}

std::string kitty_key(int code, int text) {
  return "\x1b[" + std::to_string(code) + ";1:1;" + std::to_string(text) + "u";
}

// Everything one end needs: how the program is started and what ends it.
struct fault_case {
  std::string name;
  std::function<void(session_options&)> start;   // descriptors, environment
  std::function<void(program_session&)> end;     // what the user or the system does
  int status = 0;                                // 128 + signal for a signal's default action
  bool crash = false;                            // a fault signal, which a sanitizer keeps for itself
};

// Standard error, read back after the run.
class error_capture {
 public:
  error_capture() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~error_capture() {
    for (const int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  int write_end() const { return fds_[1]; }
  std::string read_all() {
    ::close(fds_[1]);
    fds_[1] = -1;
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds_[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fds_[2];
};

class FaultMatrix : public ::testing::TestWithParam<fault_case> {};

TEST_P(FaultMatrix, EndsWithTheTerminalAsItWas) {
  const fault_case& c = GetParam();
  if (c.crash && quintaravel::testing::sanitized_build) GTEST_SKIP() << "the sanitizer keeps the fault signals";
  error_capture errors;
  session_options options{.kitty = true};
  options.standard_error = errors.write_end();
  if (c.start) c.start(options);
  std::optional<int> status;
  {
    program_session t(options);
    // Only terminals the screen is drawn on are asked for the keyboard protocol.
    c.end(t);
    status = t.wait_exit(15s);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_TRUE(t.modes_restored());
    EXPECT_EQ(t.kitty_depth(), 0);
    EXPECT_TRUE(t.screen().cursor_visible);
    EXPECT_TRUE(t.pen_is_default());
  }
  EXPECT_EQ(*status, c.status);
  EXPECT_EQ(errors.read_all(), "");
}

void wait_spinning(program_session& t) { ASSERT_TRUE(t.wait_for([&] { return spinning(t); })); }
void wait_summary(program_session& t) { ASSERT_TRUE(t.wait_for([&] { return summary_shown(t); })); }

// Opens a path for the program's standard output.
std::function<void(session_options&)> output_to(const char* path) {
  return [path](session_options& o) { o.standard_output = ::open(path, O_WRONLY | O_CLOEXEC); };
}

// A pipe whose reading end is already gone.
std::function<void(session_options&)> output_to_a_closed_pipe() {
  return [](session_options& o) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    ::close(fds[0]);
    o.standard_output = fds[1];
  };
}

std::function<void(program_session&)> signal_mid_spin(int number) {
  return [number](program_session& t) {
    wait_spinning(t);
    t.signal(number);
  };
}

// The numbers as redirected output shows them, for a run whose screen stays blank.
std::function<void(program_session&)> answer_after(std::chrono::milliseconds wait, std::string key) {
  return [wait, key](program_session& t) {
    t.pump(wait);
    t.type(key);
  };
}

INSTANTIATE_TEST_SUITE_P(
    Ends, FaultMatrix,
    ::testing::Values(
        fault_case{"normal_end", {},
                   [](program_session& run) {
                     wait_summary(run);
                     run.type(kitty_key('n', 'n'));
                   }},
        fault_case{"break_end", {},
                   [](program_session& run) {
                     wait_spinning(run);
                     run.type("\x1e" "b");
                     run.type_until_exit(kitty_key('x', 'x'));
                   }},
        fault_case{"error_end_printer_missing",
                   [](session_options& o) { o.environment.push_back("CUPS_SERVER=/nonexistent/cups.sock"); },
                   [](program_session& run) {
                     wait_spinning(run);
                     run.type("\x1e" "e");
                     ASSERT_TRUE(run.wait_for([&] { return shows(run, "Hit any key to return to system"); }, 10s));
                     run.type_until_exit(kitty_key('x', 'x'));
                   }},
        fault_case{"sigusr1", {}, signal_mid_spin(SIGUSR1)}, fault_case{"sigusr2", {}, signal_mid_spin(SIGUSR2)},
        fault_case{"sigalrm", {}, signal_mid_spin(SIGALRM)},
        fault_case{"sigsegv_from_outside", {}, signal_mid_spin(SIGSEGV), 128 + SIGSEGV, true},
        fault_case{"sigabrt_from_outside", {}, signal_mid_spin(SIGABRT), 128 + SIGABRT, true},
        fault_case{"output_to_dev_full", output_to("/dev/full"), answer_after(500ms, "n")},
        fault_case{"output_closed", [](session_options& o) { o.standard_output = closed_descriptor; },
                   answer_after(500ms, "n")},
        fault_case{"output_to_a_pipe_closed_early", output_to_a_closed_pipe(), answer_after(500ms, "n")},
        fault_case{"input_closed", [](session_options& o) { o.standard_input = closed_descriptor; },
                   [](program_session& run) { wait_summary(run); }},
        fault_case{"resized_many_times_during_a_spin", {},
                   [](program_session& run) {
                     wait_spinning(run);
                     for (int i = 0; i < 60; ++i) {
                       run.resize(i % 2 == 0 ? 20 : 30, i % 2 == 0 ? 70 : 100);
                       run.pump(10ms);
                     }
                     run.resize(25, 80);
                     wait_summary(run);
                     run.type(kitty_key('n', 'n'));
                   }},
        fault_case{"no_sound_device",
                   [](session_options& o) { o.environment.push_back("SDL_AUDIODRIVER=no_such_driver"); },
                   [](program_session& run) {
                     wait_summary(run);
                     run.type(kitty_key('n', 'n'));
                   }},
        fault_case{"unknown_terminal_type", [](session_options& o) { o.environment.push_back("TERM=no-such-term"); },
                   [](program_session& run) {
                     wait_summary(run);
                     run.type(kitty_key('n', 'n'));
                   }}),
    [](const ::testing::TestParamInfo<fault_case>& param) { return param.param.name; });

TEST(DumbTerminal, GetsTheTextAsLinesWithoutEscapeSequences) {
  program_session t({.environment = {"TERM=dumb", "COLORTERM=truecolor"}});
  ASSERT_TRUE(t.wait_for([&] { return t.all_written().find("Do you wish to spin again? Y/N") != std::string::npos; }));
  t.type("n");
  EXPECT_EQ(t.wait_exit(), 0);
  const std::string written = t.all_written();
  EXPECT_EQ(written.find('\x1b'), std::string::npos) << "no cursor addressing, no colours, no queries";
  EXPECT_EQ(written.rfind("Quintaravel", 0), 0u) << written.substr(0, 40);
  EXPECT_NE(written.find("Number of Revolutions: "), std::string::npos);
  EXPECT_TRUE(t.modes_restored());
}

}  // namespace
