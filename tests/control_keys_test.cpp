// The control keys and the signals of the real program in a pseudo-terminal:
// break, pause and the ways out, from a plain terminal's stand-ins, from a
// kitty terminal's real keys and from outside.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>

#include "support/terminal_support.h"

namespace {

using quintaravel::testing::program_session;
using quintaravel::testing::session_options;
using namespace std::chrono_literals;

const std::string hit_any_key = "Hit any key to return to system";
const std::string prompt = "Do you wish to spin again? Y/N";

bool spinning(const program_session& t) {
  return t.text(12, 23, 36).find_first_not_of(' ') != std::string::npos && t.text(14, 35, 9) != "Good Luck";
}
bool summary_shown(const program_session& t) { return t.text(14, 35, 9) == "Good Luck"; }

// The row where "*Break*" stands with the prompt at the start of the next one, or 0.
int break_report_row(const program_session& t) {
  for (int row = 1; row < 25; ++row) {
    if (t.text(row, 1, 80).find("*Break*") != std::string::npos && t.text(row + 1, 1, 31) == hit_any_key) return row;
  }
  return 0;
}

// A kitty key event: the key's code, the modifiers (1 + bits), the event type, the text typed.
std::string kitty_key(int code, int modifiers = 1, int event = 1, int text = 0) {
  std::string out = "\x1b[" + std::to_string(code) + ";" + std::to_string(modifiers) + ":" + std::to_string(event);
  if (text != 0) out += ";" + std::to_string(text);
  return out + "u";
}
constexpr int kitty_ctrl = 5, kitty_left_control = 57442, kitty_print_screen = 57361, kitty_pause = 57362,
              kitty_scroll_lock = 57359, kitty_num_lock = 57360;
std::string kitty_with_ctrl(int code) {
  return kitty_key(kitty_left_control, 1, 1) + kitty_key(code, kitty_ctrl, 1) + kitty_key(code, kitty_ctrl, 3) +
         kitty_key(kitty_left_control, kitty_ctrl, 3);
}

// The break keys of a plain terminal and of a kitty one, and the break from outside.
struct break_case {
  const char* name;
  bool kitty;
  std::string keys;  // empty: SIGINT
};

class BreakDuringASpin : public ::testing::TestWithParam<break_case> {};

TEST_P(BreakDuringASpin, StopsAtTheNextStepAndWaitsForAKeyThatIsNotBreak) {
  const break_case& c = GetParam();
  program_session t({.kitty = c.kitty});
  if (c.kitty) {
    ASSERT_TRUE(t.wait_for([&] { return t.kitty_depth() == 1; }, 5s));
  }
  ASSERT_TRUE(t.wait_for([&] { return spinning(t); }));
  if (c.keys.empty()) {
    t.signal(SIGINT);
  } else {
    t.type(c.keys);
  }
  // "*Break*" follows the cursor (on the numbers' row at a slot, or the line
  // after them), the prompt on the next line.
  ASSERT_TRUE(t.wait_for([&] { return break_report_row(t) != 0; }, 5s));
  const int row = break_report_row(t);
  EXPECT_TRUE(row == 12 || row == 13) << row;
  const std::string numbers = t.text(12, 23, 36);
  EXPECT_NE(numbers.find_first_not_of(' '), std::string::npos) << "the numbers already shown stay";
  t.pump(400ms);
  EXPECT_EQ(t.text(12, 23, 36), numbers) << "the spin stopped";
  // A break key does not answer the wait; any other key does.
  t.type(c.kitty ? kitty_with_ctrl(kitty_pause) : "\x1e" "b");
  EXPECT_FALSE(t.wait_exit(600ms).has_value());
  EXPECT_EQ(t.type_until_exit(c.kitty ? kitty_key('x', 1, 1, 'x') : "x"), 0);
  EXPECT_TRUE(t.modes_restored());
  EXPECT_EQ(t.kitty_depth(), 0);
  EXPECT_EQ(t.cursor().row, row + 1) << "CR LF after the key (rows from 0 here)";
}

INSTANTIATE_TEST_SUITE_P(
    Keys, BreakDuringASpin,
    ::testing::Values(break_case{"stand_in", false, "\x1e" "b"}, break_case{"sigint", false, ""},
                      break_case{"kitty_ctrl_pause", true, kitty_with_ctrl(kitty_pause)},
                      break_case{"kitty_ctrl_scroll_lock", true, kitty_with_ctrl(kitty_scroll_lock)}),
    [](const ::testing::TestParamInfo<break_case>& param) { return std::string(param.param.name); });

// The counted delay before "Hit any key" is there so that a key typed in the
// moment after a break cannot answer it: the type-ahead is emptied after it.
TEST(ControlKeys, AKeyTypedJustAfterABreakDoesNotAnswerHitAnyKey) {
  program_session t;
  ASSERT_TRUE(t.wait_for([&] { return spinning(t); }));
  const auto broken = std::chrono::steady_clock::now();
  t.type("\x1e" "b");
  ASSERT_TRUE(t.wait_for([&] { return break_report_row(t) != 0; }, 5s));
  t.pump(std::chrono::duration_cast<std::chrono::milliseconds>(broken + 100ms - std::chrono::steady_clock::now()));
  t.type("x");
  EXPECT_FALSE(t.wait_exit(800ms).has_value()) << "the key typed 0.1 s after the break answered";
  EXPECT_EQ(t.type_until_exit("x"), 0);
  EXPECT_TRUE(t.modes_restored());
}

TEST(ControlKeys, ABreakWhileThePromptWaitsEndsTheProgramAfterTheKeyEvenAfterY) {
  program_session t;
  // The prompt is shown (it blinks: in a phase that shows its text), so the program waits for the key.
  ASSERT_TRUE(t.wait_for([&] { return summary_shown(t) && t.text(22, 25, 30) == prompt; }));
  t.pump(100ms);
  t.type("\x1e" "b");
  t.pump(300ms);
  EXPECT_EQ(t.text(23, 1, 7), "       ") << "nothing until a key is read";
  t.type("y");
  ASSERT_TRUE(t.wait_for([&] { return t.text(23, 1, 7) == "*Break*" && t.text(24, 1, 31) == hit_any_key; }, 5s));
  EXPECT_TRUE(summary_shown(t)) << "no new spin";
  EXPECT_EQ(t.type_until_exit("n"), 0);
  EXPECT_TRUE(t.modes_restored());
}

struct pause_case {
  const char* name;
  bool kitty;
  std::string pause_keys;
  std::string resume_key;
};

class PauseDuringASpin : public ::testing::TestWithParam<pause_case> {};

TEST_P(PauseDuringASpin, FreezesTheSpinUntilAnOrdinaryKeyThatIsNotAnAnswer) {
  const pause_case& c = GetParam();
  program_session t({.kitty = c.kitty});
  if (c.kitty) {
    ASSERT_TRUE(t.wait_for([&] { return t.kitty_depth() == 1; }, 5s));
  }
  ASSERT_TRUE(t.wait_for([&] { return spinning(t); }));
  t.type(c.pause_keys);
  t.pump(100ms);
  const std::string frozen = t.text(12, 23, 36);
  t.pump(1000ms);
  EXPECT_EQ(t.text(12, 23, 36), frozen) << "the screen does not change while paused";
  EXPECT_TRUE(spinning(t));
  t.type(c.resume_key);
  ASSERT_TRUE(t.wait_for([&] { return t.text(12, 23, 36) != frozen || summary_shown(t); }, 5s));
  ASSERT_TRUE(t.wait_for([&] { return summary_shown(t); }));
  t.pump(300ms);
  EXPECT_TRUE(t.raw_now());
  EXPECT_FALSE(t.wait_exit(100ms).has_value()) << "the resuming key was not read as the answer";
  t.type(c.kitty ? kitty_key('n', 1, 1, 'n') : "n");
  EXPECT_EQ(t.wait_exit(5s), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, PauseDuringASpin,
    ::testing::Values(pause_case{"stand_in", false, "\x1e" "p", "n"},
                      pause_case{"kitty_pause", true, kitty_key(kitty_pause, 1, 1) + kitty_key(kitty_pause, 1, 3),
                                 kitty_key('n', 1, 1, 'n') + kitty_key('n', 1, 3)},
                      pause_case{"kitty_ctrl_num_lock", true, kitty_with_ctrl(kitty_num_lock),
                                 kitty_key('n', 1, 1, 'n') + kitty_key('n', 1, 3)}),
    [](const ::testing::TestParamInfo<pause_case>& param) { return std::string(param.param.name); });

TEST(ControlKeys, CtrlCaretTwiceIsAnOrdinaryKeyAndEchoKeysReachTheProgram) {
  program_session t;
  ASSERT_TRUE(t.wait_for([&] { return summary_shown(t); }));
  // Ctrl+^ Ctrl+^ is one Ctrl+^ (code 30), an answer other than Y.
  t.type("\x1e\x1e");
  EXPECT_EQ(t.wait_exit(5s), 0);
}

class EndingSignal : public ::testing::TestWithParam<int> {};

TEST_P(EndingSignal, EndsMidSpinWithoutAKeyWait) {
  program_session t({.kitty = true});
  ASSERT_TRUE(t.wait_for([&] { return t.kitty_depth() == 1 && spinning(t); }));
  t.signal(GetParam());
  EXPECT_EQ(t.wait_exit(5s), 0);
  EXPECT_TRUE(t.modes_restored());
  EXPECT_EQ(t.kitty_depth(), 0);
  EXPECT_EQ(t.all_written().find(hit_any_key), std::string::npos);
  EXPECT_TRUE(t.screen().cursor_visible);
}

INSTANTIATE_TEST_SUITE_P(Signals, EndingSignal, ::testing::Values(SIGTERM, SIGHUP, SIGQUIT),
                         [](const ::testing::TestParamInfo<int>& param) { return std::string(sigabbrev_np(param.param)); });

TEST(ControlKeys, TerminationEndsAPauseAndTheKeyWaitAtOnce) {
  {
    program_session t;
    ASSERT_TRUE(t.wait_for([&] { return spinning(t); }));
    t.type("\x1e" "p");
    t.pump(200ms);
    t.signal(SIGTERM);
    EXPECT_EQ(t.wait_exit(2s), 0);
    EXPECT_TRUE(t.modes_restored());
  }
  {
    program_session t;
    ASSERT_TRUE(t.wait_for([&] { return spinning(t); }));
    t.type("\x1e" "b");
    ASSERT_TRUE(t.wait_for([&] { return break_report_row(t) != 0; }, 5s));
    t.signal(SIGTERM);
    EXPECT_EQ(t.wait_exit(2s), 0);
    EXPECT_TRUE(t.modes_restored());
  }
}

TEST(ControlKeys, AStopHandsTheTerminalBackAndAContinueTakesItAgain) {
  program_session t({.kitty = true});
  ASSERT_TRUE(t.wait_for([&] { return t.kitty_depth() == 1 && spinning(t); }));
  t.signal(SIGTSTP);
  ASSERT_TRUE(t.wait_stopped());
  EXPECT_TRUE(t.modes_restored());
  EXPECT_EQ(t.kitty_depth(), 0);
  EXPECT_TRUE(t.screen().cursor_visible);
  t.signal(SIGCONT);
  ASSERT_TRUE(t.wait_for([&] { return t.raw_now() && t.kitty_depth() == 1; }, 5s));
  ASSERT_TRUE(t.wait_for([&] { return summary_shown(t) && t.text(22, 25, 30) == prompt; }));
  t.type(kitty_key('n', 1, 1, 'n'));
  EXPECT_EQ(t.wait_exit(5s), 0);
  EXPECT_TRUE(t.modes_restored());
}

}  // namespace
