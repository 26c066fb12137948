// Every way out of the real program, each leaving the terminal exactly as it
// was: modes, cursor shown, colours reset, keyboard protocol popped; status 0
// and nothing on standard error unless a signal's own action is the promise.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <random>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/sound_server.h"
#include "support/error_capture.h"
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

using quintaravel::testing::error_capture;

void PrintTo(const fault_case& c, std::ostream* out) { *out << c.name; }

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

// ---- The moments of the program's own output

bool first_frame_seen(const program_session& t) { return t.all_written().find("\x1b[2J") != std::string::npos; }
// The keyboard protocol's query, then (after any colour query) the device attributes'.
bool start_up_query_seen(const program_session& t) {
  const std::string written = t.all_written();
  const std::size_t protocol = written.find("\x1b[?u");
  return protocol != std::string::npos && written.find("\x1b[c", protocol) != std::string::npos;
}
std::size_t bytes_written(const program_session& t) {
  std::size_t total = 0;
  for (const program_session::chunk& c : t.written()) total += c.bytes.size();
  return total;
}

// What the user finds: the modes, the keyboard protocol popped, the cursor
// shown, the colours the terminal's own.
void expect_terminal_whole(program_session& t) {
  EXPECT_TRUE(t.modes_restored());
  EXPECT_EQ(t.kitty_depth(), 0) << "the keyboard protocol left pushed";
  EXPECT_TRUE(t.screen().cursor_visible);
  EXPECT_TRUE(t.pen_is_default()) << "the colours left set";
}

enum class first_moment { query_sent, kitty_pushed, first_frame };

struct moment_case {
  std::string name;
  first_moment at;
  std::vector<int> signals;  // sent back to back
  bool crash = false;
};

void PrintTo(const moment_case& c, std::ostream* out) { *out << c.name; }

class FirstMoments : public ::testing::TestWithParam<moment_case> {};

// A signal right after the program's first output, before or right after its
// first frame: whatever it has sent by then is undone on every way out.
TEST_P(FirstMoments, LeaveTheTerminalWhole) {
  const moment_case& c = GetParam();
  if (c.crash && quintaravel::testing::sanitized_build) GTEST_SKIP() << "the sanitizer keeps the fault signals";
  error_capture errors;
  session_options options{.kitty = true};
  options.standard_error = errors.write_end();
  program_session t(options);
  const std::function<bool()> reached = [&]() -> std::function<bool()> {
    switch (c.at) {
      case first_moment::query_sent: return [&] { return start_up_query_seen(t); };
      case first_moment::kitty_pushed: return [&] { return t.kitty_pushed_ever(); };
      case first_moment::first_frame: return [&] { return first_frame_seen(t); };
    }
    return [] { return true; };
  }();
  ASSERT_TRUE(t.wait_for(reached, 10s));
  for (const int number : c.signals) t.signal(number);

  const int first = c.signals.front();
  if (first == SIGINT) {
    // The break acts at the first poll, before any spin: the numbers never show.
    ASSERT_TRUE(t.wait_for([&] { return shows(t, "*Break*") || summary_shown(t); }));
    EXPECT_TRUE(shows(t, "*Break*"));
    EXPECT_EQ(t.type_until_exit(kitty_key('x', 'x')), 0);
  } else if (first == SIGTSTP) {
    ASSERT_TRUE(t.wait_stopped());
    {
      SCOPED_TRACE("while stopped");
      expect_terminal_whole(t);
    }
    t.signal(SIGCONT);
    ASSERT_TRUE(t.wait_for([&] { return t.kitty_depth() == 1 && summary_shown(t); })) << "taken again";
    t.type(kitty_key('n', 'n'));
    EXPECT_EQ(t.wait_exit(), 0);
  } else {
    const std::optional<int> status = t.wait_exit();
    ASSERT_TRUE(status.has_value());
    if (c.crash) {
      EXPECT_EQ(*status, 128 + first);
    } else {
      // The second signal may come while the program ends, or be read first.
      EXPECT_TRUE(*status == 0 || *status == 128 + c.signals.back() || *status == 128 + first) << *status;
    }
  }
  expect_terminal_whole(t);
  if (!c.crash) {
    EXPECT_EQ(errors.read_all(), "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Start, FirstMoments,
    ::testing::Values(moment_case{"sigsegv_after_the_push", first_moment::kitty_pushed, {SIGSEGV}, true},
                      moment_case{"sigabrt_after_the_push", first_moment::kitty_pushed, {SIGABRT}, true},
                      moment_case{"sigterm_and_sighup_after_the_push", first_moment::kitty_pushed, {SIGTERM, SIGHUP}},
                      moment_case{"sigsegv_after_the_first_frame", first_moment::first_frame, {SIGSEGV}, true},
                      moment_case{"sigterm_and_sighup_after_the_first_frame", first_moment::first_frame,
                                  {SIGTERM, SIGHUP}},
                      moment_case{"sigterm_after_the_query", first_moment::query_sent, {SIGTERM}},
                      moment_case{"sigint_after_the_query", first_moment::query_sent, {SIGINT}},
                      moment_case{"sigtstp_after_the_query", first_moment::query_sent, {SIGTSTP}},
                      moment_case{"sigtstp_after_the_push", first_moment::kitty_pushed, {SIGTSTP}}),
    [](const ::testing::TestParamInfo<moment_case>& param) { return param.param.name; });

// The terminal gone (its window closed) while the program is paused and
// SIGHUP is ignored, as under nohup: its input's end is the end request.
TEST(TheTerminalGone, EndsAPausedProgramThatIgnoresSIGHUP) {
  program_session t({.ignored_signals = {SIGHUP}});
  wait_spinning(t);
  t.type("\x1e" "p");
  ASSERT_TRUE(t.wait_input_read());
  t.hang_up();
  EXPECT_EQ(t.wait_exit(15s), 0) << "still paused";
}

// ---- The attack: signals at random moments of every phase

// Single and double signals at a random moment of the start, the spin, a
// pause, the key waits and the exit sequence, in plain and kitty-speaking
// terminals. Each moment is reached by the program's own output (so many bytes
// written after a measured point), never by a guessed sleep. The seed is fixed
// and the count bounded; QUINTARAVEL_ATTACK_RUNS sets the count for a soak
// and QUINTARAVEL_ATTACK_SEED another seed. A quarter of the runs play their
// sound through a private sound server that stops answering just before the
// signal: nothing of it may hold the end.

enum class reaction { ending, double_ending, interrupt, stop, resize, crash };

struct attack_signal {
  const char* name;
  std::vector<int> numbers;
  reaction what;
};

const std::vector<attack_signal>& attack_signals() {
  static const std::vector<attack_signal> all = {
      {"sigterm", {SIGTERM}, reaction::ending},
      {"sighup", {SIGHUP}, reaction::ending},
      {"sigquit", {SIGQUIT}, reaction::ending},
      {"sigusr1", {SIGUSR1}, reaction::ending},
      {"sigalrm", {SIGALRM}, reaction::ending},
      {"sigterm_sighup", {SIGTERM, SIGHUP}, reaction::double_ending},
      {"sighup_sigterm", {SIGHUP, SIGTERM}, reaction::double_ending},
      {"sigint", {SIGINT}, reaction::interrupt},
      {"sigtstp", {SIGTSTP}, reaction::stop},
      {"sigwinch", {SIGWINCH}, reaction::resize},
      {"sigsegv", {SIGSEGV}, reaction::crash},
      {"sigabrt", {SIGABRT}, reaction::crash},
  };
  return all;
}

enum class phase { start, kitty_push, first_frame, spin, pause, prompt, break_wait, exit };
constexpr const char* phase_names[] = {"start", "kitty_push", "first_frame", "spin",
                                       "pause", "prompt",     "break_wait",  "exit"};

struct attack_run {
  int index = 0;
  bool kitty = false;
  phase at = phase::start;
  std::size_t extra_bytes = 0;  // written after the phase's measured point, before the signal
  const attack_signal* signal = nullptr;
  bool sound_stalled = false;
  std::string name;
};

void PrintTo(const attack_run& r, std::ostream* out) { *out << r.name; }

std::uint32_t attack_number(const char* variable, std::uint32_t otherwise) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0' ? static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10)) : otherwise;
}

std::vector<attack_run> attack_plan() {
  // A sanitizer's build runs fewer, and keeps the fault signals for itself.
  const std::uint32_t count =
      attack_number("QUINTARAVEL_ATTACK_RUNS", quintaravel::testing::sanitized_build ? 6 : 20);
  const std::uint32_t seed = attack_number("QUINTARAVEL_ATTACK_SEED", 1414);
  // Every phase in turn, and the signals dealt from a shuffled deck, so that
  // a short run still meets each phase and each signal.
  std::vector<const attack_signal*> deck;
  for (const attack_signal& signal : attack_signals()) {
    if (!(quintaravel::testing::sanitized_build && signal.what == reaction::crash)) deck.push_back(&signal);
  }
  std::mt19937 random(seed);
  // Drawn apart, so that the rows of a seed stay what they were.
  std::mt19937 outside(seed + 1);
  std::vector<attack_run> plan;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (i % deck.size() == 0) std::shuffle(deck.begin(), deck.end(), random);
    attack_run run;
    run.index = static_cast<int>(i);
    run.signal = deck[i % deck.size()];
    run.at = static_cast<phase>(i % std::size(phase_names));
    run.kitty = run.at == phase::kitty_push || random() % 2 == 0;
    switch (run.at) {
      case phase::start: run.extra_bytes = 1 + random() % 2500; break;
      case phase::spin: run.extra_bytes = random() % 20000; break;
      case phase::exit: run.extra_bytes = random() % 3 == 0 ? 0 : random() % 40; break;
      case phase::kitty_push:
      case phase::first_frame: run.extra_bytes = random() % 3 == 0 ? 0 : random() % 600; break;
      default: run.extra_bytes = random() % 300; break;
    }
    run.sound_stalled = outside() % 4 == 0;
    run.name = "run" + std::to_string(i) + "_" + (run.kitty ? "kitty_" : "plain_") +
               phase_names[static_cast<int>(run.at)] + "_" + std::to_string(run.extra_bytes) + "_" + run.signal->name +
               (run.sound_stalled ? "_sound_stalled" : "");
    plan.push_back(run);
  }
  return plan;
}

class SignalAttack : public ::testing::TestWithParam<attack_run> {};

TEST_P(SignalAttack, LeavesTheTerminalWhole) {
  const attack_run& run = GetParam();
  using quintaravel::testing::server_kind;
  std::optional<quintaravel::testing::sound_server> sound;
  error_capture errors;
  session_options options{.kitty = run.kitty};
  options.standard_error = errors.write_end();
  if (run.sound_stalled) {
    if (!quintaravel::testing::server_installed(server_kind::pulseaudio)) GTEST_SKIP() << "pulseaudio is not installed";
    sound.emplace(server_kind::pulseaudio);
    ASSERT_EQ(sound->failure(), "");
    for (const std::string& setting : sound->client_environment()) options.environment.push_back(setting);
    options.environment.push_back("SDL_AUDIODRIVER=pulseaudio");
    options.environment.push_back("PULSE_SERVER=unix:" + sound->pulse_socket().string());
  }
  program_session t(options);
  const std::string key_x = run.kitty ? kitty_key('x', 'x') : "x";
  // From a measured point, so many more bytes of the program's own output.
  const auto after_more_bytes = [&](std::chrono::milliseconds limit) {
    const std::size_t target = bytes_written(t) + run.extra_bytes;
    t.wait_for([&] { return bytes_written(t) >= target; }, limit);
  };
  switch (run.at) {
    case phase::start:
      t.wait_for([&] { return bytes_written(t) >= run.extra_bytes; }, 5s);
      break;
    case phase::kitty_push:
      ASSERT_TRUE(t.wait_for([&] { return t.kitty_pushed_ever(); }, 10s));
      after_more_bytes(2s);
      break;
    case phase::first_frame:
      ASSERT_TRUE(t.wait_for([&] { return first_frame_seen(t); }, 10s));
      after_more_bytes(2s);
      break;
    case phase::spin:
      wait_spinning(t);
      after_more_bytes(5s);
      break;
    case phase::pause:
      wait_spinning(t);
      t.type("\x1e" "p");
      ASSERT_TRUE(t.wait_input_read());
      after_more_bytes(2s);
      break;
    case phase::prompt:
      wait_summary(t);
      after_more_bytes(2s);
      break;
    case phase::break_wait:
      wait_spinning(t);
      t.type("\x1e" "b");
      ASSERT_TRUE(t.wait_for([&] { return shows(t, "Hit any key to return to system"); }));
      after_more_bytes(2s);
      break;
    case phase::exit:
      wait_summary(t);
      t.type(run.kitty ? kitty_key('n', 'n') : "n");
      ASSERT_TRUE(t.wait_input_read());
      after_more_bytes(500ms);
      break;
  }
  if (sound) sound->stop_answering();
  for (const int number : run.signal->numbers) t.signal(number);

  std::optional<int> status;
  switch (run.signal->what) {
    case reaction::ending:
    case reaction::double_ending:
    case reaction::crash:
      status = t.wait_exit(15s);
      break;
    case reaction::interrupt:
    case reaction::resize:
      // A break (or nothing): the key wait that follows, or the prompt, ends it.
      status = t.type_until_exit(key_x, 30s);
      break;
    case reaction::stop:
      if (t.wait_stopped(5s)) {
        SCOPED_TRACE("while stopped");
        expect_terminal_whole(t);
        t.signal(SIGCONT);
      }
      status = t.type_until_exit(key_x, 30s);
      break;
  }
  ASSERT_TRUE(status.has_value()) << "still running";
  const int first = run.signal->numbers.front();
  const int last = run.signal->numbers.back();
  switch (run.signal->what) {
    case reaction::crash:
      // Unless it came after the handlers were given back at the very end.
      EXPECT_TRUE(*status == 128 + first || (run.at == phase::exit && *status == 0)) << *status;
      break;
    case reaction::double_ending:
      EXPECT_TRUE(*status == 0 || *status == 128 + first || *status == 128 + last) << *status;
      break;
    default:
      EXPECT_EQ(*status, 0);
      break;
  }
  expect_terminal_whole(t);
  if (run.signal->what != reaction::crash) {
    EXPECT_EQ(errors.read_all(), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Attack, SignalAttack, ::testing::ValuesIn(attack_plan()),
                         [](const ::testing::TestParamInfo<attack_run>& param) { return param.param.name; });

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
