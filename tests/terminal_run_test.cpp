// The real program in a real pseudo-terminal, its screen read back through a
// terminal emulator: what a user at a terminal sees.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/terminal_support.h"

namespace {

using quintaravel::testing::program_session;
using quintaravel::testing::rgb;
using quintaravel::testing::session_options;
using namespace std::chrono_literals;

const std::string prompt = "Do you wish to spin again? Y/N";

bool summary_shown(const program_session& t) { return t.text(14, 35, 9) == "Good Luck"; }
std::string pick_of(const program_session& t) { return t.text(10, 26, 30) + t.text(12, 23, 36); }

// Resident memory of a process, from the kernel's own count.
long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(terminal_run, ShowsTheSummaryInItsColoursAndRestoresTheTerminal) {
  program_session t;
  ASSERT_TRUE(t.wait_for([&] { return t.text(8, 24, 11) == "Quintaravel" && summary_shown(t); }));
  // The prompt blinks: wait for a phase that shows its text.
  ASSERT_TRUE(t.wait_for([&] { return t.text(22, 25, 30) == prompt; }));
  EXPECT_TRUE(t.raw_now());
  EXPECT_EQ(t.text(10, 26, 23), "Number of Revolutions: ");
  const int count = std::stoi(t.text(10, 49, 5));
  EXPECT_GE(count, 201);
  EXPECT_LE(count, 400);

  const rgb yellow{255, 255, 85}, light_red{255, 85, 85};
  EXPECT_EQ(t.foreground(8, 24), yellow);
  EXPECT_EQ(t.foreground(10, 26), light_red);
  EXPECT_EQ(t.foreground(14, 35), yellow);
  EXPECT_EQ(t.foreground(22, 25), yellow);
  const rgb slot_colours[6] = {{0, 0, 170}, {0, 170, 0}, {0, 170, 170}, {170, 0, 0}, {170, 0, 170}, {170, 85, 0}};
  for (int i = 0; i < 6; ++i) {
    const int column = 23 + 6 * i;
    const int n = std::stoi(t.text(12, column, 4));
    EXPECT_GE(n, 1);
    EXPECT_LE(n, 49);
    EXPECT_EQ(t.foreground(12, column + 1), slot_colours[i]) << "slot " << 7 + i;
  }

  t.type("n");
  EXPECT_EQ(t.wait_exit(), 0);
  EXPECT_TRUE(t.modes_restored());
  EXPECT_EQ(t.text(22, 25, 30), prompt) << "the last screen stays, blinking text shown";
  EXPECT_EQ(t.cursor().row, 22);
  EXPECT_EQ(t.cursor().col, 0);
  // Below the cursor the blank rows are the terminal's own again, so a shell
  // on a light theme goes on in its colours; the rows above keep the program's.
  for (int row = 22; row < 25; ++row) {
    for (const int column : {0, 40, 79}) {
      const VTermScreenCell cell = t.screen().at(row, column);
      EXPECT_TRUE(VTERM_COLOR_IS_DEFAULT_BG(&cell.bg)) << row << "," << column;
    }
  }
  const VTermScreenCell prompt_row = t.screen().at(21, 0);
  EXPECT_FALSE(VTERM_COLOR_IS_DEFAULT_BG(&prompt_row.bg));
  EXPECT_TRUE(t.pen_is_default());
}

// The colour depth each kind of terminal gets: what the user says, what
// terminfo says, and the terminal's own answer to the start-up request for its
// pen. The blinking title in yellow tells which: 24-bit #FFFF55, the
// 256-colour palette's entry 227, or the terminal's own colour 11.
struct colour_case {
  const char* name;
  std::vector<std::string> environment;
  bool answers_pen;
  int yellow;  // -1 for 24-bit, else the palette entry
  bool asked;
  std::string pen_answer = {};  // the terminal's own answer instead of the emulator's
};

class ColourDepth : public ::testing::TestWithParam<colour_case> {};

TEST_P(ColourDepth, IsWhatTheTerminalCanShow) {
  const colour_case& c = GetParam();
  // Where an answer must leave the colours as they are, the program is
  // watched until it has taken it: its answers come before the device
  // attributes, after which a kitty terminal's protocol is pushed.
  const bool settle = c.asked && c.answers_pen && c.yellow >= 0;
  program_session t(
      {.environment = c.environment, .kitty = settle, .answers_pen = c.answers_pen, .pen_answer = c.pen_answer});
  const auto yellow_title = [&] {
    if (t.text(8, 24, 11) != "Quintaravel") return false;
    const VTermScreenCell cell = t.screen().at(7, 23);
    if (c.yellow < 0) {
      return VTERM_COLOR_IS_RGB(&cell.fg) && cell.fg.rgb.red == 255 && cell.fg.rgb.green == 255 &&
             cell.fg.rgb.blue == 85;
    }
    return VTERM_COLOR_IS_INDEXED(&cell.fg) && cell.fg.indexed.idx == c.yellow;
  };
  EXPECT_TRUE(t.wait_for(yellow_title, 10s));
  if (settle) {
    ASSERT_TRUE(t.wait_for([&] { return t.kitty_pushed_ever(); }, 10s));
    // The second change of the screen seen after that is drawn by a frame
    // begun after the answer was taken: blinking text keeps it changing.
    const auto whole_text = [&] {
      std::string all;
      for (int row = 1; row <= 25; ++row) all += t.text(row, 1, 80);
      return all;
    };
    for (int change = 0; change < 2; ++change) {
      const std::string before = whole_text();
      ASSERT_TRUE(t.wait_for([&] { return whole_text() != before; }, 10s));
    }
    EXPECT_TRUE(t.wait_for(yellow_title, 10s));
  }
  t.signal(SIGTERM);
  EXPECT_EQ(t.wait_exit(), 0);
  EXPECT_EQ(t.all_written().find("\x1bP$qm") != std::string::npos, c.asked);
  // The answer is never shown.
  EXPECT_EQ(t.text(1, 1, 80).find("$r"), std::string::npos);
  EXPECT_TRUE(t.pen_is_default());
}

INSTANTIATE_TEST_SUITE_P(
    Terminals, ColourDepth,
    ::testing::Values(
        colour_case{"answer_on_256", {"TERM=xterm-256color"}, true, -1, true},
        colour_case{"answer_on_xterm", {"TERM=xterm"}, true, -1, true},
        colour_case{"no_answer_on_256", {"TERM=xterm-256color"}, false, 227, true},
        colour_case{"no_answer_on_urxvt", {"TERM=rxvt-unicode-256color", "COLORTERM=rxvt-xpm"}, false, 227, true},
        colour_case{"no_answer_on_xterm", {"TERM=xterm"}, false, 11, true},
        // A terminal that rounds the colour to its palette keeps another one,
        // and one whose pen the reset after the colour has cleared keeps none.
        colour_case{"answer_rounded_on_256", {"TERM=xterm-256color"}, true, 227, true, "\x1bP1$r0;38;2;0;0;0m\x1b\\"},
        colour_case{"answer_reset_on_xterm", {"TERM=xterm"}, true, 11, true, "\x1bP1$r38;2;1;2;3;0m\x1b\\"},
        colour_case{"colorterm_truecolor", {"TERM=xterm", "COLORTERM=truecolor"}, false, -1, false},
        colour_case{"forced_16", {"TERM=xterm-256color", "COLORTERM=16color"}, true, 11, false},
        colour_case{"forced_256", {"TERM=xterm", "COLORTERM=256color"}, true, 227, false},
        colour_case{"linux_console", {"TERM=linux"}, true, 11, false},
        // tmux and GNU screen answer no pen request, and take 256 colours whatever TERM says.
        colour_case{"tmux_as_screen", {"TERM=screen", "TMUX=/tmp/tmux-0/default,4242,0"}, false, 227, true},
        colour_case{"gnu_screen", {"TERM=screen", "STY=4242.pts-0.host"}, false, 227, true},
        colour_case{"screen_without_its_announcement", {"TERM=screen"}, false, 11, true},
        // Where terminfo says 24-bit colour, nothing is asked; a machine whose
        // terminfo library is broken or missing asks instead.
        colour_case{"terminfo_direct", {"TERM=qv-direct-tc", "TERMINFO=" TEST_TERMINFO}, false, -1, false},
        colour_case{"terminfo_rgb", {"TERM=qv-direct-rgb", "TERMINFO=" TEST_TERMINFO}, false, -1, false},
        colour_case{"terminfo_library_broken",
                    {"TERM=qv-direct-tc", "TERMINFO=" TEST_TERMINFO, "LD_LIBRARY_PATH=" STUB_LIBRARIES "/terminfo/loadable"},
                    false, 11, true},
        colour_case{"terminfo_library_unusable",
                    {"TERM=qv-direct-tc", "TERMINFO=" TEST_TERMINFO, "LD_LIBRARY_PATH=" STUB_LIBRARIES "/terminfo/unusable"},
                    true, -1, true}),
    [](const ::testing::TestParamInfo<colour_case>& param) { return std::string(param.param.name); });

// The terminfo library is mapped only by the starts that read it: those where
// COLORTERM leaves the colours open.
TEST(terminal_run, MapsTheTerminfoLibraryOnlyWhereColoursAreOpen) {
  const struct {
    const char* colorterm;
    bool terminfo;
  } cases[] = {{"COLORTERM=truecolor", false}, {"COLORTERM=", true}};
  for (const auto& c : cases) {
    program_session t({.environment = {c.colorterm, "TERM=xterm-256color"}});
    ASSERT_TRUE(t.wait_for([&] { return t.text(8, 24, 11) == "Quintaravel"; }, 10s)) << c.colorterm;
    std::ifstream maps("/proc/" + std::to_string(t.pid()) + "/maps");
    const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    EXPECT_EQ(mapped.find("/libtinfo.so") != std::string::npos, c.terminfo) << c.colorterm;
    t.signal(SIGTERM);
    EXPECT_EQ(t.wait_exit(), 0) << c.colorterm;
  }
}

// The note of a terminal too narrow for the texts, at exactly its own width
// and one less: the note cut to the width is whole.
TEST(terminal_run, TheSizeNoteIsWholeAtItsOwnWidthAndOneLess) {
  for (const int columns : {30, 29}) {
    SCOPED_TRACE(columns);
    program_session t({.rows = 24, .columns = columns});
    std::string want = "Quintaravel needs 80 x 25, this is " + std::to_string(columns) + " x 24";
    want.resize(static_cast<std::size_t>(columns));
    EXPECT_TRUE(t.wait_for([&] { return t.text(24, 1, columns) == want; }, 10s)) << t.text(24, 1, columns);
    t.signal(SIGTERM);
    EXPECT_EQ(t.wait_exit(), 0);
  }
}

// The terminal's row (1-based) that shows the text, or 0.
int row_showing(const program_session& t, const std::string& text, int rows) {
  for (int row = 1; row <= rows; ++row) {
    if (t.text(row, 1, 80).find(text) != std::string::npos) return row;
  }
  return 0;
}

// The common sizes a row or five short of the screen: every text the program
// shows is in view in every state, and no note covers anything.
enum class small_state { at_prompt, break_at_prompt, break_in_spin, error_report, pause };
struct small_case {
  const char* name;
  int rows;
  small_state state;
};

class SmallTerminal : public ::testing::TestWithParam<small_case> {};

TEST_P(SmallTerminal, ShowsEveryTextInEveryState) {
  const small_case& c = GetParam();
  // Printer echo with no print service: the error report.
  program_session t({.environment = {"COLORTERM=truecolor", "CUPS_SERVER=/nonexistent/quintaravel.sock",
                                     "CUPS_SERVERROOT=/nonexistent", "HOME=/nonexistent"},
                     .rows = c.rows});
  const auto shows = [&](const std::vector<std::string>& texts) {
    for (const std::string& text : texts) {
      if (row_showing(t, text, c.rows) == 0) return false;
    }
    return true;
  };
  const auto spinning = [&] {
    return shows({"Quintaravel"}) && row_showing(t, "Good Luck", c.rows) == 0 &&
           t.text(12, 23, 36).find_first_not_of(' ') != std::string::npos;
  };
  std::vector<std::string> texts;
  switch (c.state) {
    case small_state::at_prompt:
      texts = {"Quintaravel", "Number of Revolutions: ", "Good Luck", prompt};
      break;
    case small_state::break_at_prompt:
      ASSERT_TRUE(t.wait_for([&] { return shows({"Good Luck", prompt}); }));
      t.type("\x1e" "b");
      t.pump(100ms);
      t.type("y");
      texts = {"Quintaravel", "Number of Revolutions: ", "Good Luck", prompt, "*Break*",
               "Hit any key to return to system"};
      break;
    case small_state::break_in_spin:
      ASSERT_TRUE(t.wait_for(spinning));
      t.type("\x1e" "b");
      texts = {"Quintaravel", "*Break*", "Hit any key to return to system"};
      break;
    case small_state::error_report:
      ASSERT_TRUE(t.wait_for(spinning));
      t.type("\x1e" "e");
      texts = {"Quintaravel", "Device unavailable in line", "Hit any key to return to system"};
      break;
    case small_state::pause:
      ASSERT_TRUE(t.wait_for(spinning));
      t.type("\x1e" "p");
      t.pump(300ms);
      texts = {"Quintaravel"};
      break;
  }
  // Blinking texts show in one phase of two.
  EXPECT_TRUE(t.wait_for([&] { return shows(texts); }, 15s)) << t.text(1, 1, 80);
  t.pump(300ms);
  for (int row = 1; row <= c.rows; ++row) {
    EXPECT_EQ(t.text(row, 1, 80).find("needs 80 x 25"), std::string::npos) << "a note on row " << row;
  }
  if (c.state == small_state::pause) {
    const std::string numbers = t.text(12, 1, 80);
    EXPECT_NE(numbers.find_first_not_of(' '), std::string::npos);
    t.pump(300ms);
    EXPECT_EQ(t.text(12, 1, 80), numbers) << "paused";
    t.signal(SIGTERM);
    EXPECT_EQ(t.wait_exit(), 0);
  } else {
    EXPECT_EQ(t.type_until_exit("x"), 0);
  }
  EXPECT_TRUE(t.modes_restored());
  EXPECT_TRUE(t.pen_is_default());
  for (int row = 1; row <= c.rows; ++row) {
    EXPECT_EQ(t.text(row, 1, 80).find("needs 80 x 25"), std::string::npos) << "a note left on row " << row;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, SmallTerminal,
    ::testing::Values(small_case{"prompt_24", 24, small_state::at_prompt},
                      small_case{"break_at_prompt_24", 24, small_state::break_at_prompt},
                      small_case{"break_in_spin_24", 24, small_state::break_in_spin},
                      small_case{"error_report_24", 24, small_state::error_report},
                      small_case{"pause_24", 24, small_state::pause},
                      small_case{"prompt_20", 20, small_state::at_prompt},
                      small_case{"break_at_prompt_20", 20, small_state::break_at_prompt},
                      small_case{"break_in_spin_20", 20, small_state::break_in_spin},
                      small_case{"error_report_20", 20, small_state::error_report},
                      small_case{"pause_20", 20, small_state::pause}),
    [](const ::testing::TestParamInfo<small_case>& param) { return std::string(param.param.name); });

TEST(terminal_run, ASpinCanBeWatched) {
  program_session t;
  std::set<std::string> numbers_seen;
  int captures_with_title = 0;
  const auto start = std::chrono::steady_clock::now();
  bool prompt_early = false;
  ASSERT_TRUE(t.wait_for([&] {
    if (summary_shown(t)) return true;
    if (t.text(22, 25, 30) == prompt) prompt_early = true;
    const std::string numbers = t.text(12, 23, 36);
    if (numbers.find_first_not_of(' ') != std::string::npos) {
      numbers_seen.insert(numbers);
      // The title blinks while the numbers turn: it shows in at least some captures.
      if (t.text(8, 24, 11) == "Quintaravel") ++captures_with_title;
    }
    return false;
  }));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_FALSE(prompt_early);
  EXPECT_GE(numbers_seen.size(), 60u) << "distinct frames of the numbers";
  EXPECT_GT(captures_with_title, 0);
  // 101 to 300 revolutions at a PC's pace, with room for a slow machine.
  EXPECT_GE(seconds, 1.2);
  EXPECT_LE(seconds, 15.0);
  t.type("n");
  EXPECT_EQ(t.wait_exit(), 0);
}

TEST(terminal_run, AKeyTypedDuringASpinAnswersThePromptTheMomentItAppears) {
  program_session t({.environment = {"COLORTERM="}});
  ASSERT_TRUE(t.wait_for([&] { return t.text(12, 23, 36).find_first_not_of(' ') != std::string::npos; }));
  ASSERT_FALSE(summary_shown(t));
  t.type("y");
  // The first spin ends, and the second begins on a cleared screen at once.
  ASSERT_TRUE(t.wait_for([&] { return summary_shown(t); }));
  std::string first_pick = pick_of(t);
  ASSERT_TRUE(t.wait_for([&] { return !summary_shown(t); }, 2s)) << "the y waited for the prompt and answered it";
  t.type("n");
  ASSERT_TRUE(t.wait_for([&] { return summary_shown(t); }));
  EXPECT_NE(pick_of(t), first_pick);
  EXPECT_EQ(t.wait_exit(5s), 0) << "the n ended it with nothing waiting";
  EXPECT_TRUE(t.modes_restored());
}

TEST(terminal_run, CtrlCAndALoneEscAreOrdinaryAnswers) {
  for (const std::string key : {"\x03", "\x1b"}) {
    program_session t({.environment = {"COLORTERM="}});
    ASSERT_TRUE(t.wait_for([&] { return summary_shown(t); }));
    t.type(key);
    EXPECT_EQ(t.wait_exit(5s), 0);
    EXPECT_TRUE(t.modes_restored());
  }
}

TEST(terminal_run, APasteOfTenThousandKeysKeepsMemoryFlat) {
  program_session t;
  ASSERT_TRUE(t.wait_for([&] { return t.text(12, 23, 36).find_first_not_of(' ') != std::string::npos; }));
  // The sound device opens in the background at start: its libraries are in before the paste.
  t.pump(700ms);
  const long before = resident_kib(t.pid());
  // Ctrl+Up: a key the prompt passes over, so the buffer drains without ending the run.
  std::string paste;
  for (int i = 0; i < 10'000; ++i) paste += "\x1b[1;5A";
  t.type(paste);
  ASSERT_TRUE(t.wait_for([&] { return summary_shown(t); }));
  t.pump(300ms);
  const long after = resident_kib(t.pid());
  if (!quintaravel::testing::sanitized_build) {
    EXPECT_LT(after - before, 1024) << before << " KiB before, " << after << " KiB after";
  }
  EXPECT_TRUE(t.raw_now()) << "still waiting at the prompt";
  t.type("n");
  EXPECT_EQ(t.wait_exit(), 0);
}

TEST(terminal_run, ASmallTerminalSaysSoUntilItIsLargeEnough) {
  // Narrower than the texts: their left edges show, and the note says the rest does not.
  program_session t({.rows = 20, .columns = 30});
  ASSERT_TRUE(t.wait_for([&] { return t.text(20, 1, 30).find("80 x 25") != std::string::npos; }));
  t.resize(25, 80);
  ASSERT_TRUE(t.wait_for([&] { return t.text(22, 25, 30) == prompt; }));
  EXPECT_EQ(t.text(20, 1, 80).find("80 x 25"), std::string::npos);
  t.type("n");
  EXPECT_EQ(t.wait_exit(), 0);
}

// A dumb terminal gets the program's lines as they are: CR LF, not the
// CR CR LF that the terminal's own CR before each LF would make of them; its
// output processing is back afterwards.
TEST(terminal_run, ADumbTerminalReceivesExactlyTheProgramsBytes) {
  program_session t({.environment = {"TERM=dumb"}});
  ASSERT_TRUE(t.wait_for([&] { return t.all_written().find(prompt) != std::string::npos; }));
  ASSERT_TRUE(t.raw_now());
  t.type("n");
  EXPECT_EQ(t.wait_exit(), 0);
  const std::string written = t.all_written();
  EXPECT_EQ(written.find("\r\r"), std::string::npos);
  EXPECT_EQ(written.rfind("Quintaravel", 0), 0u);
  std::size_t line_ends = 0;
  for (std::size_t at = written.find('\n'); at != std::string::npos; at = written.find('\n', at + 1)) {
    EXPECT_TRUE(at > 0 && written[at - 1] == '\r') << "a bare LF at " << at;
    ++line_ends;
  }
  EXPECT_GE(line_ends, 4u);
  EXPECT_TRUE(t.modes_restored());
}

// A terminal that answers the start-up queries 150 ms late, as over a slow
// link, and a program that ends before that: the end reads the answers and
// drops them, so that none is left for the shell to read.
TEST(terminal_run, NoAnswerToTheStartUpQueriesIsLeftForTheShell) {
  struct end_case {
    int signal;  // 0: the answer n at the prompt
    std::chrono::milliseconds after;
  };
  std::vector<end_case> cases;
  for (const int number : {SIGTERM, SIGHUP, SIGQUIT}) {
    for (const auto after : {1ms, 3ms, 10ms, 20ms}) cases.push_back({number, after});
  }
  cases.push_back({0, 0ms});
  for (const bool kitty : {false, true}) {
    for (const end_case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "signal " << c.signal << " at " << c.after.count() << " ms"
                                        << (kitty ? ", kitty" : ""));
      // No COLORTERM: the pen is asked for too.
      program_session t(
          {.environment = {"TERM=xterm"}, .kitty = kitty, .answer_delay = 150ms, .controlling_terminal = false});
      if (c.signal != 0) {
        // Counted from the program's first output: its queries.
        ASSERT_TRUE(t.wait_for([&] { return !t.written().empty(); }));
        std::this_thread::sleep_until(t.written().front().at + c.after);
        t.signal(c.signal);
      } else {
        ASSERT_TRUE(t.wait_for([&] { return summary_shown(t); }));
        t.type("n");
      }
      ASSERT_EQ(t.wait_exit(), 0);
      const bool asked = t.all_written().find("\x1b[c") != std::string::npos;
      // What is left comes to the shell's terminal, in its own modes: echoed
      // (as "^[[?62;c" on a command line), or read as typed.
      const std::size_t at_exit = t.all_written().size();
      t.deliver_answers();
      t.pump(100ms);
      EXPECT_EQ(t.all_written().substr(at_exit), "") << (asked ? "asked" : "ended before asking");
      EXPECT_TRUE(t.modes_restored());
    }
  }
}

TEST(terminal_run, TerminationSignalRestoresTheTerminal) {
  program_session t;
  ASSERT_TRUE(t.wait_for([&] { return summary_shown(t); }));
  ASSERT_TRUE(t.raw_now());
  t.signal(SIGTERM);
  EXPECT_TRUE(t.wait_exit());
  EXPECT_TRUE(t.modes_restored());
  EXPECT_EQ(t.text(14, 35, 9), "Good Luck");
}

}  // namespace

namespace {

// A kitty key event: the key's code, the modifiers (1 + bits), the event type, the text typed.
std::string kitty_key(int code, int modifiers = 1, int event = 1, int text = 0) {
  std::string out = "\x1b[" + std::to_string(code) + ";" + std::to_string(modifiers) + ":" + std::to_string(event);
  if (text != 0) out += ";" + std::to_string(text);
  return out + "u";
}

// Over a slow link (a remote shell) the answers come a round trip later,
// and a busy machine may read them later still: both are taken.
TEST(terminal_run, TheKittyProtocolIsPushedWhenTheAnswersComeLate) {
  for (const auto delay : {0ms, 300ms}) {
    SCOPED_TRACE(::testing::Message() << "answers " << delay.count() << " ms late");
    program_session t({.kitty = true, .answer_delay = delay});
    EXPECT_TRUE(t.wait_for([&] { return t.kitty_depth() == 1; }, 5s)) << "pushed after the query";
    t.signal(SIGTERM);
    EXPECT_EQ(t.wait_exit(), 0);
    EXPECT_EQ(t.kitty_depth(), 0) << "popped at the end";
  }
}

TEST(terminal_run, SpeaksTheKittyKeyboardProtocolWhereTheTerminalDoes) {
  program_session t({.kitty = true});
  ASSERT_TRUE(t.wait_for([&] { return t.kitty_depth() == 1; }, 5s)) << "pushed after the query";
  ASSERT_TRUE(t.wait_for([&] { return summary_shown(t); }));
  // y pressed and released: typed text keeps its code.
  t.type(kitty_key('y', 1, 1, 'y') + kitty_key('y', 1, 3));
  ASSERT_TRUE(t.wait_for([&] { return !summary_shown(t); }, 5s));
  ASSERT_TRUE(t.wait_for([&] { return summary_shown(t); }));
  // Shift+n, as the protocol reports it: N is any other key, and ends the run.
  t.type(kitty_key(57441, 1, 1) + kitty_key('n', 2, 1, 'N') + kitty_key('n', 2, 3) + kitty_key(57441, 2, 3));
  EXPECT_EQ(t.wait_exit(5s), 0);
  EXPECT_TRUE(t.kitty_pushed_ever());
  EXPECT_EQ(t.kitty_depth(), 0) << "popped at the end";
  EXPECT_TRUE(t.modes_restored());
  // The terminal's answers never reach the screen.
  EXPECT_EQ(t.text(1, 1, 80).find('u'), std::string::npos);
}

TEST(terminal_run, APlainTerminalIsNotAskedToPushAnything) {
  program_session t;
  ASSERT_TRUE(t.wait_for([&] { return summary_shown(t); }));
  EXPECT_FALSE(t.kitty_pushed_ever());
  t.type("n");
  EXPECT_EQ(t.wait_exit(), 0);
}

// xterm's Alt: set to send ESC and the key while the program has the
// terminal, so that Alt+x is the PC's Alt+X (ø, as xterm sends it otherwise,
// is not in the code page); given back on every way out.
TEST(terminal_run, XtermsAltSendsEscWhileTheProgramRunsAndIsGivenBack) {
  const auto at_prompt = [](program_session& t) {
    return t.wait_for([&] { return summary_shown(t) && t.text(22, 25, 30) == prompt; });
  };
  {
    program_session t;
    ASSERT_TRUE(at_prompt(t));
    EXPECT_TRUE(t.meta_sends_escape());
    // Stopped, the terminal has its own setting; continued, the program's again.
    t.signal(SIGTSTP);
    ASSERT_TRUE(t.wait_stopped());
    t.pump(100ms);
    EXPECT_FALSE(t.meta_sends_escape());
    t.signal(SIGCONT);
    ASSERT_TRUE(t.wait_for([&] { return t.meta_sends_escape(); }, 5s));
    t.type_alt('x');
    EXPECT_EQ(t.wait_exit(5s), 0) << "Alt+x answered";
    EXPECT_FALSE(t.meta_sends_escape());
    EXPECT_TRUE(t.modes_restored());
  }
  // Ended by a signal, and by a crash.
  std::vector<int> endings = {SIGTERM};
  if (!quintaravel::testing::sanitized_build) endings.push_back(SIGSEGV);
  for (const int number : endings) {
    SCOPED_TRACE(number);
    program_session t;
    ASSERT_TRUE(t.wait_for([&] { return t.meta_sends_escape(); }, 5s));
    t.signal(number);
    EXPECT_TRUE(t.wait_exit().has_value());
    EXPECT_TRUE(t.meta_sends_escape_set_ever());
    EXPECT_FALSE(t.meta_sends_escape());
    EXPECT_TRUE(t.modes_restored());
  }
}

TEST(terminal_run, TheKittyProtocolIsPoppedOnATerminationSignal) {
  program_session t({.kitty = true});
  ASSERT_TRUE(t.wait_for([&] { return t.kitty_depth() == 1; }, 5s));
  t.signal(SIGTERM);
  EXPECT_TRUE(t.wait_exit());
  EXPECT_EQ(t.kitty_depth(), 0);
  EXPECT_TRUE(t.modes_restored());
}

}  // namespace
