/*
 * Runs the program on a fake machine and checks what it leaves behind: the screen or the output
 * bytes, the exit status, and the machine settings it took and gave back. Most of the first tests
 * call start_program, which returns only when the program has ended, so a test that must act
 * midway does it from hooks the fake machine calls. Redirected runs can be compared byte for byte
 * with a stream the reference model makes from the same clock reading. The requests_test fixture
 * starts the frame by hand instead, then presses keys or raises requests and polls, and an end
 * shows as a thrown program_exit. The last tests check the order of the exit steps and the text
 * that names where an error was raised.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <regex>
#include <thread>

#include "console/tones.h"
#include "frame/program_frame.h"
#include "frame/start_program.h"
#include "platform/fake/fake_machine.h"
#include "reference_model.h"

namespace quintaravel::testing {
namespace {

using platform::fake::fake_machine;

// A machine whose standard input and output are files.
struct redirected_machine : fake_machine {
  // The input holds one byte for each answer at the prompt. The clock is set to a known time
  // because the numbers depend on it: a test that compares with model_run must give both the same
  // time.
  explicit redirected_machine(std::string input_bytes, platform::time_of_day time = {1, 0, 0, 50}) {
    dos.redirect(platform::handle_input);
    dos.redirect(platform::handle_output);
    dos.input = std::move(input_bytes);
    clock.current = time;
  }
  // The device bundle is a named local, so it stays alive for the whole call.
  int run() {
    platform::machine m = machine();
    return frame::start_program(m);
  }
};

// Builds the expected output of a run. One generator serves all the spins, so a second spin
// carries on from the first instead of starting afresh, while the clock reads the same time at
// every spin.
std::string model_run(int spins, platform::time_of_day time) {
  model_generator g;
  std::string out;
  for (int i = 0; i < spins; ++i) out += model_stream(model_run_spin(g, [&] { return time; }));
  return out;
}

// The first spin needs no answer, so three bytes make three spins: y starts the second, Y the
// third, and n ends the program.
TEST(program, ThreeSpinsWriteExactlyTheModelStream) {
  redirected_machine m("yYn");
  EXPECT_EQ(m.run(), 0);
  EXPECT_EQ(m.dos.output, model_run(3, {1, 0, 0, 50}));
  EXPECT_EQ(m.dos.ctrl_c, 1) << "the Ctrl+C setting is given back";
}

// Anything but a yes ends the program after the first spin. The zero byte is built with a length
// because a plain literal would give an empty string, which is the separate last case: end of
// input. The answer nY shows that the Y after a refusal starts nothing.
TEST(program, EveryOtherAnswerEndsWithNothingMore) {
  const std::string one_spin = model_run(1, {1, 0, 0, 50});
  for (const std::string& answer : {std::string(1, '\0'), std::string("\xE0"), std::string("\xFD"), std::string("\xFF"),
                                   std::string("N"), std::string("\r"), std::string("nY"), std::string()}) {
    redirected_machine m(answer);
    EXPECT_EQ(m.run(), 0);
    EXPECT_EQ(m.dos.output, one_spin) << "answer " << static_cast<int>(answer.empty() ? -1 : answer[0]);
  }
}

// The only byte starts the second spin. The prompt after it meets the end of the input, which
// counts as a no and does not leave the program waiting.
TEST(program, EndOfInputAfterYesEndsAfterTheSecondSpin) {
  redirected_machine m("y");
  EXPECT_EQ(m.run(), 0);
  EXPECT_EQ(m.dos.output, model_run(2, {1, 0, 0, 50}));
}

// An empty or all-blank NO87 shows nothing. Any other value is written first, without its leading
// blanks and with a line end, so "  on" puts "on" and a line end ahead of the stream. The spins
// after it must match the model either way, at both ends of the day and at a time in between.
TEST(program, SoftwareArithmeticGivesTheSameGame) {
  const struct {
    const char* value;
    std::string shown;
  } cases[] = {{"", ""}, {"   ", ""}, {"  on", "on\r\n"}, {"1", "1\r\n"}};
  for (const auto& c : cases) {
    for (const platform::time_of_day time : {platform::time_of_day{0, 0, 0, 0}, platform::time_of_day{23, 59, 59, 99},
                                             platform::time_of_day{18, 12, 16, 5}}) {
      redirected_machine m("yn", time);
      m.dos.environment_entries["NO87"] = c.value;
      EXPECT_EQ(m.run(), 0);
      EXPECT_EQ(m.dos.output, c.shown + model_run(2, time)) << "NO87=" << c.value;
    }
  }
}

// The frame is started by hand so that the screen can be looked at between start-up and the first
// spin, which would clear it.
TEST(program, SoftwareSettingSkipsOnlyBlanksAndIsClearedByTheFirstSpin) {
  const struct {
    const char* value;
    std::string shown;  // the start of row 1 after start-up
  } cases[] = {{"  yes", "yes "}, {"\tyes", "\tyes"}, {" \t x", "\t x "}};
  // Only spaces are skipped, and only up to the first other character. From space, tab, space, x
  // the first space goes and the tab stays, so the row starts with tab, space, x and one blank of
  // the empty row.
  for (const auto& c : cases) {
    fake_machine m;
    m.dos.environment_entries["NO87"] = c.value;
    platform::machine machine = m.machine();
    runtime::frame_state state;
    console::text_screen screen{m.display, m.dos, state};
    frame::program_frame frame{machine, state, screen};
    frame.start_up();
    EXPECT_TRUE(state.software_arithmetic);
    EXPECT_EQ(m.display.row_text(0).substr(0, 4), c.shown) << "NO87=" << c.value;
    EXPECT_EQ(m.display.cursor(), (platform::cursor_position{1, 0}));
    // Stands in for the clearing that the first spin does.
    screen.clear_screen();
    EXPECT_EQ(m.display.row_text(0).substr(0, 4), "    ");
  }
}

// Version 1.10 ends without a word, while 2.0 and 2.9 give the message. The minor number is
// compared as a number, so 9 is below 10 and 2.9 is too old.
TEST(program, OldDosVersionsEndAtStart) {
  const struct {
    std::uint8_t major, minor;
    std::string output;
  } cases[] = {{1, 10, ""}, {2, 0, "\r\nRequires DOS 2.10 or later\r\n"}, {2, 9, "\r\nRequires DOS 2.10 or later\r\n"}};
  for (const auto& c : cases) {
    redirected_machine m("n");
    m.dos.dos_version_ = {c.major, c.minor};
    EXPECT_EQ(m.run(), 0);
    EXPECT_EQ(m.dos.output, c.output);
    EXPECT_EQ(m.dos.input_read, 0u);
    // The fake's setting is 1 until start-up changes it to 0, so 1 here means the version check
    // came before anything was taken.
    EXPECT_EQ(m.dos.ctrl_c, 1) << "nothing was taken";
    EXPECT_FALSE(m.flow.end_handler) << "nothing was taken";
    EXPECT_EQ(m.flow.waits, 1) << "the host shows the message before the end";
  }
  // The lowest version accepted runs a normal game, which fixes the limit from the other side.
  redirected_machine m("n");
  m.dos.dos_version_ = {2, 10};
  m.run();
  EXPECT_EQ(m.dos.output, model_run(1, {1, 0, 0, 50}));
}

// The first row (0-based) that starts with the text, or -1.
int row_starting(const platform::fake::fake_display& display, std::string_view text) {
  // The text must begin in column 0. The spin prompt, which starts at column 24, would not be
  // found by its words alone.
  for (int row = 0; row < display.rows(); ++row) {
    if (display.row_text(row).starts_with(text)) return row;
  }
  return -1;
}

// The whole location must match, not just a part of it. Only the last four hex digits are
// captured, and the location_part test reads them back as a number.
const std::regex location_form(" in line No line number in module VORDEL   at address [0-9A-F]{4}:([0-9A-F]{4})");

// A 40-column screen is too narrow for the game's layout, so a cursor move fails in the middle of
// the first spin and gives a real run-time error.
TEST(program, RunTimeErrorOnFortyColumnsIsReportedWithThePromptAndEndsWithStatusZero) {
  fake_machine m({0x01, 40, 25, true});
  // The n is typed before the program starts and the q only once the key wait has begun. Seeing q
  // as the answer proves that the n was thrown away first.
  m.keyboard.type('n');
  m.dos.during_key_wait = [&] { m.keyboard.type('q'); };
  platform::machine machine = m.machine();
  EXPECT_EQ(frame::start_program(machine), 0);
  EXPECT_EQ(m.dos.exit_status, 0);
  // The report follows the cursor, which the failing move left after slot 9's line end;
  // the teletype wraps the long line at 40 columns.
  const std::string report = m.display.row_text(13) + m.display.row_text(14) + m.display.row_text(15);
  // The message takes 21 characters and the location 63, together 84. At 40 columns that fills
  // rows 13 and 14 and puts four characters on row 15, which is why three rows are joined above
  // and the prompt must stand below row 15.
  EXPECT_EQ(report.substr(0, 21), "Illegal function call");
  std::smatch match;
  const std::string location = report.substr(21, 63);
  EXPECT_TRUE(std::regex_match(location, match, location_form)) << location;
  const int prompt = row_starting(m.display, "Hit any key to return to system");
  EXPECT_GT(prompt, 15);
  EXPECT_EQ(m.display.cursor(), (platform::cursor_position{static_cast<std::uint8_t>(prompt + 1), 0}))
      << "a line end after the key";
  EXPECT_EQ(m.dos.counted_delays, 1);
  EXPECT_EQ(m.dos.key_waits, 1);
  EXPECT_EQ(m.dos.key_wait_answers, (std::vector<platform::keystroke>{{'q', 0}}))
      << "the type-ahead is emptied first: the answer typed ahead does not end the wait";
  EXPECT_EQ(m.dos.ctrl_c, 1);
  EXPECT_NE(m.display.cursor_shape(), platform::cursor_shape_hidden) << "the cursor is given back";
  EXPECT_EQ(m.keyboard.installed_hook, nullptr);
}

// The same failure with the output in a file: the report goes into the stream between line ends,
// and there is neither a delay nor a key wait, as nobody may be there to press a key.
TEST(program, RunTimeErrorWithRedirectedOutputGoesToTheStreamWithoutAWait) {
  redirected_machine m("n");
  // The constructor of redirected_machine takes no video mode, so the narrow screen is set
  // afterwards.
  m.display.reset_to({0x01, 40, 25, true});
  EXPECT_EQ(m.run(), 0);
  const std::string& out = m.dos.output;
  const std::string head = "\r\nIllegal function call";
  // Searched from the end, because the report is the last thing written and the text before it is
  // the game's own output.
  const std::size_t at = out.rfind(head);
  ASSERT_NE(at, std::string::npos);
  const std::string location = out.substr(at + head.size());
  // Without two characters left, the subtraction in the next check would wrap around and substr
  // would throw.
  ASSERT_GE(location.size(), 2u);
  EXPECT_EQ(location.substr(location.size() - 2), "\r\n");
  EXPECT_TRUE(std::regex_match(location.substr(0, location.size() - 2), location_form)) << location;
  EXPECT_EQ(out.substr(0, 13), "Quintaravel\r\n");
  EXPECT_EQ(m.dos.key_waits, 0);
  EXPECT_EQ(m.dos.counted_delays, 0);
}

// The report stands at the very start of the output, so nothing of the title was kept before it.
// The four yes answers left unread show that the failure ends the program and is not passed over.
TEST(program, FailedOutputWriteIsADeviceErrorAtTheFirstLine) {
  redirected_machine m("yyyyn");
  m.dos.output_fails_with = platform::device_status::failure();
  m.clock.current = {1, 0, 0, 50};
  EXPECT_EQ(m.run(), 0);
  EXPECT_EQ(m.dos.output.substr(0, 18), "\r\nDevice I/O error");
  EXPECT_EQ(m.dos.input_read, 0u) << "the program stops at the title, the first line written";
  EXPECT_EQ(m.clock.readings, 0) << "not a step later";
}

TEST(program, NormalEndLeavesTheLastScreenAndTheCursorBelowThePrompt) {
  fake_machine m;
  // A shape of the test's own, set before the start, so that the check at the end can tell a
  // restored cursor from a default one.
  m.display.set_cursor_shape(0x0607);
  m.keyboard.type('x');
  platform::machine machine = m.machine();
  EXPECT_EQ(frame::start_program(machine), 0);
  EXPECT_EQ(m.display.row_text(21).substr(24, 30), "Do you wish to spin again? Y/N");
  EXPECT_EQ(m.display.row_text(22), std::string(80, ' ')) << "nothing more is written";
  EXPECT_EQ(m.display.cursor(), (platform::cursor_position{22, 0}));
  EXPECT_EQ(m.display.cursor_shape(), 0x0607);
  EXPECT_TRUE(m.display.modes_set.empty());
  EXPECT_EQ(m.dos.key_waits, 0);
  EXPECT_EQ(m.dos.counted_delays, 0);
  EXPECT_EQ(m.keyboard.installed_hook, nullptr);
  EXPECT_FALSE(m.flow.end_handler);
}

// Builds a key event, by default a plain press that puts nothing in the keyboard buffer. A key
// that should reach the buffer must be given the keystroke it produces.
platform::key_event key(std::uint8_t scan, bool ctrl = false, bool alt = false, bool release = false,
                        std::optional<platform::keystroke> produces = std::nullopt) {
  platform::key_event event;
  event.scan = scan;
  event.ctrl = ctrl;
  event.alt = alt;
  event.release = release;
  event.produces = produces;
  return event;
}
// Break is Ctrl with Scroll Lock and pause is Ctrl with Num Lock. Neither carries a keystroke, so
// tests can expect an empty buffer after them; Ctrl with Print Screen does carry one.
const platform::key_event ctrl_break = key(frame::scan::scroll_lock, true);
const platform::key_event ctrl_num_lock = key(frame::scan::num_lock, true);
const platform::key_event ctrl_print_screen = key(frame::scan::print_screen, true, false, false, platform::keystroke{0, 0x72});
// The scan code is 0x1E whichever letter is asked for, so a matching release must use 0x1E too.
platform::key_event letter(char c) { return key(0x1E, false, false, false, platform::keystroke{static_cast<std::uint8_t>(c), 0x1E}); }

TEST(program, BreakDuringTheRevolutionsEndsAtTheNextStepWithThePrompt) {
  fake_machine m;
  // With batches of one, on_batch can count single polls, which puts the break at an exact step of
  // the spin.
  m.flow.batch = 1;
  int polls = 0;
  m.flow.on_batch = [&] {
    // Well into the first revolutions, after slot 9 of the first one is shown.
    if (++polls == 30) m.keyboard.press(ctrl_break);
  };
  m.dos.during_key_wait = [&] {
    m.keyboard.press(ctrl_break);  // does not answer
    m.keyboard.type('k');
  };
  platform::fake::event_log log;
  m.record_into(log);
  platform::machine machine = m.machine();
  EXPECT_EQ(frame::start_program(machine), 0);
  EXPECT_EQ(polls, 30) << "no poll after the break";
  EXPECT_NE(m.display.row_text(11).substr(22, 13), std::string(13, ' ')) << "the numbers shown stay";
  EXPECT_EQ(m.display.row_text(12).substr(0, 8), "*Break* ") << "at the cursor, below the last number";
  EXPECT_EQ(m.display.row_text(13).substr(0, 32), "Hit any key to return to system ");
  EXPECT_EQ(m.display.cursor(), (platform::cursor_position{14, 0}));
  EXPECT_EQ(m.dos.key_wait_answers, (std::vector<platform::keystroke>{{'k', 0}}));
  EXPECT_GE(m.keyboard.flushes, 2) << "the type-ahead is emptied at the break and before the wait";
  // The delay, the key wait and the end each come after the host was told.
  const std::vector<std::string> tail(log.end() - 6, log.end());
  // The last six entries fix the order of the exit: the host is told before the delay, before the
  // key wait and before the end. In "take 107,0", 107 is the code of k and 0 its scan code.
  EXPECT_EQ(tail, (std::vector<std::string>{"wait", "delay", "wait", "key wait", "take 107,0", "wait"}));
  EXPECT_EQ(m.dos.exit_status, 0);
  EXPECT_EQ(m.dos.ctrl_c, 1);
  EXPECT_EQ(m.keyboard.installed_hook, nullptr);
}

TEST(program, BreakWhileThePromptWaitsTakesTheKeyThenEndsEvenAfterYes) {
  fake_machine m;
  int reads = 0;
  m.flow.on_wait = [&] {
    // The prompt's wait is the first one, and the exit brings more. The counter lets only the
    // first act, so break and y are pressed once, and the test of key_waits keeps out the waits
    // after the key wait.
    if (m.dos.key_waits == 0 && reads++ == 0) {
      // The prompt is waiting for its key.
      m.keyboard.press(ctrl_break);
      m.keyboard.type('y', 0x15);
    }
  };
  platform::machine machine = m.machine();
  EXPECT_EQ(frame::start_program(machine), 0);
  EXPECT_TRUE(m.keyboard.buffer.empty()) << "the Y was read as the answer";
  EXPECT_EQ(m.display.row_text(21).substr(24, 30), "Do you wish to spin again? Y/N") << "no new spin";
  EXPECT_EQ(m.display.row_text(22).substr(0, 7), "*Break*");
  EXPECT_EQ(m.display.row_text(23).substr(0, 31), "Hit any key to return to system");
  EXPECT_EQ(m.dos.key_waits, 1);
}

// The y that ends the pause must not stay in the buffer. If it did, the prompt would take it as a
// yes, a new spin would start, and the count of three waits would not hold.
TEST(program, APauseDuringTheSpinIsResumedByAKeyThatNeverAnswers) {
  fake_machine m;
  m.flow.batch = 1;
  int polls = 0;
  m.flow.on_batch = [&] {
    if (++polls == 100) m.keyboard.press(ctrl_num_lock);
  };
  int waits = 0;
  m.flow.on_wait = [&] {
    if (++waits == 1) {
      EXPECT_EQ(polls, 100) << "frozen at the next step";
      m.keyboard.press(key(0x15, false, false, false, platform::keystroke{'y', 0x15}));  // resumes
    } else if (waits == 2) {
      m.keyboard.type('n', 0x31);  // the prompt's answer
    }
  };
  platform::machine machine = m.machine();
  EXPECT_EQ(frame::start_program(machine), 0);
  EXPECT_EQ(waits, 3) << "the pause, the prompt and the end: the y did not start a new spin";
  EXPECT_EQ(m.dos.key_waits, 0) << "a normal end";
}

// Redirecting either the input or the output is enough to drop the delay and the key wait. Where
// the message goes depends on the output alone: to the file if that is redirected, otherwise to
// the screen.
TEST(program, RedirectedBreakWritesBreakAfterWhatWasHeldAndDoesNotWait) {
  for (const int handle : {platform::handle_input, platform::handle_output}) {
    fake_machine m;
    m.dos.redirect(handle);
    m.dos.input = "y";
    m.flow.batch = 1;
    int polls = 0;
    m.flow.on_batch = [&] {
      if (++polls == 10) m.keyboard.press(ctrl_break);
    };
    platform::machine machine = m.machine();
    EXPECT_EQ(frame::start_program(machine), 0);
    if (handle == platform::handle_output) {
      EXPECT_EQ(m.dos.output.substr(0, 13), "Quintaravel\r\n");
      // A line end and "*Break*" make nine characters, and they are the very last ones, so no
      // prompt follows them.
      EXPECT_EQ(m.dos.output.substr(m.dos.output.size() - 9), "\r\n*Break*");
    } else {
      EXPECT_GE(row_starting(m.display, "*Break* "), 0);
    }
    EXPECT_EQ(row_starting(m.display, "Hit any key"), -1);
    EXPECT_EQ(m.dos.key_waits, 0);
    EXPECT_EQ(m.dos.counted_delays, 0);
  }
}

TEST(program, EndRequestWhileThePromptWaitsEndsWithoutAMessageOrWait) {
  fake_machine m;
  m.flow.on_wait = [&] {
    // The hook can be called again while the program ends, so the request is made only the first
    // time.
    if (!m.flow.end_was_requested) m.flow.request_end();
  };
  platform::machine machine = m.machine();
  EXPECT_EQ(frame::start_program(machine), 0);
  EXPECT_EQ(m.display.row_text(21).substr(24, 30), "Do you wish to spin again? Y/N");
  EXPECT_EQ(m.display.row_text(22), std::string(80, ' '));
  EXPECT_EQ(m.dos.key_waits, 0);
  EXPECT_EQ(m.dos.ctrl_c, 1);
  EXPECT_EQ(m.keyboard.installed_hook, nullptr);
  EXPECT_FALSE(m.flow.end_handler);
  EXPECT_NE(m.display.cursor_shape(), platform::cursor_shape_hidden);
}

// A tone driver that only counts being silenced.
class counting_tones final : public console::tone_driver {
 public:
  void sound_tone(std::int16_t, float) override {}
  void stop_tones() override { ++stops; }
  int stops = 0;
};

// The frame over the fake machine, started up, with the real watcher.
class requests_test : public ::testing::Test {
 protected:
  // The tones are handed over before start_up because start_up silences them, which is the first
  // stop counted. The cursor shape is set before it too, as that is the shape expect_ended wants
  // back.
  requests_test() {
    frame.use_tones(tones);
    m.display.set_cursor_shape(0x0607);
    frame.start_up();
  }
  // Raises a request without a key, as a watcher would. The request is stored before the hint, and
  // the release order lets a poll that acquires the hint see it; a raised hint without its request
  // could be used up for nothing. The notify wakes a poll that sleeps in a pause.
  void raise(std::atomic<bool>& request) {
    request.store(true);
    state.pending_hint.store(true, std::memory_order_release);
    state.pending_hint.notify_all();
  }
  // The first poll installs the watcher.
  void first_poll() {
    // Tests that press keys call this first, since no watcher sees a key until the hook is in
    // place.
    ASSERT_EQ(m.keyboard.installed_hook, nullptr);
    events.poll_events();
    ASSERT_NE(m.keyboard.installed_hook, nullptr);
  }
  // What must hold after an end of whatever kind: status zero, and the keyboard hook, the end
  // handler, the Ctrl+C setting and the cursor shape all given back. The stops are checked as a
  // minimum, since silencing more than once does no harm.
  void expect_ended() {
    EXPECT_EQ(m.dos.exit_status, 0);
    EXPECT_EQ(m.keyboard.installed_hook, nullptr);
    EXPECT_FALSE(m.flow.end_handler);
    EXPECT_EQ(m.dos.ctrl_c, 1);
    EXPECT_EQ(m.display.cursor_shape(), 0x0607);
    EXPECT_GE(tones.stops, 2) << "once at start, once at the end";
  }

  // The order matters: members are built from top to bottom, and each one here takes those above
  // it by reference.
  fake_machine m;
  platform::machine machine = m.machine();
  runtime::frame_state state;
  console::text_screen screen{m.display, m.dos, state};
  frame::program_frame frame{machine, state, screen};
  runtime::events events{state, frame, m.flow};
  counting_tones tones;
};

TEST_F(requests_test, StartUpTakesItsHooksAndArmsTheFirstPoll) {
  EXPECT_EQ(m.dos.ctrl_c, 0);
  EXPECT_TRUE(m.flow.end_handler);
  EXPECT_EQ(tones.stops, 1);
  EXPECT_TRUE(state.pending_hint) << "armed";
  first_poll();
  // With no request waiting, a further poll neither tells the host of a wait nor ends the program.
  events.poll_events();
  EXPECT_EQ(m.flow.waits, 0);
  EXPECT_FALSE(m.dos.exit_status);
}

TEST_F(requests_test, EchoKeyTogglesPrinterEchoAndIsPassedOn) {
  first_poll();
  m.keyboard.press(ctrl_print_screen);
  events.poll_events();
  EXPECT_TRUE(state.printer_echo);
  m.keyboard.press(key(frame::scan::print_screen, true, false, true));  // its release does not act again
  events.poll_events();
  EXPECT_TRUE(state.printer_echo);
  m.keyboard.press(ctrl_print_screen);
  events.poll_events();
  EXPECT_FALSE(state.printer_echo);
  EXPECT_EQ(m.printer.jobs_finished, 1) << "the print job ends when echo goes off";
  // Two presses each brought a keystroke, and the release between them brought none, which makes
  // two.
  EXPECT_EQ(m.keyboard.buffer.size(), 2u) << "the keystroke goes on to the keyboard";
}

// Echo is still on when the program ends, so the end itself must close the job. Otherwise the text
// printed last would be left in an open job.
TEST_F(requests_test, PrintJobIsFinishedAtTheEnd) {
  first_poll();
  m.keyboard.press(ctrl_print_screen);
  events.poll_events();
  EXPECT_THROW(frame.end_program(), platform::program_exit);
  EXPECT_EQ(m.printer.jobs_finished, 1);
  expect_ended();
}

TEST_F(requests_test, BreakEndsWithBreakAtTheCursorThenThePrompt) {
  first_poll();
  screen.clear_screen();
  // Cursor positions count from 1 and row_text from 0, so the number stands in row_text(11). The
  // line end then moves the cursor to the row where "*Break*" is expected.
  screen.move_cursor(12, 1);
  screen.print_text(" 7 ");
  screen.end_line();
  m.keyboard.type('y');
  m.keyboard.press(ctrl_break);
  EXPECT_THROW(events.poll_events(), platform::program_exit);
  EXPECT_EQ(m.display.row_text(12).substr(0, 7), "*Break*");
  EXPECT_EQ(m.display.row_text(13).substr(0, 31), "Hit any key to return to system");
  EXPECT_TRUE(m.keyboard.buffer.empty()) << "type-ahead is emptied";
  EXPECT_EQ(m.display.row_text(11).substr(0, 3), " 7 ") << "what was shown stays";
  expect_ended();
}

// Both keys have Ctrl held as well, so it is Alt alone that makes the watcher pass them over.
TEST_F(requests_test, BreakAndPauseWithAltDoNothing) {
  first_poll();
  m.keyboard.press(key(frame::scan::scroll_lock, true, true));
  m.keyboard.press(key(frame::scan::num_lock, true, true));
  events.poll_events();
  EXPECT_FALSE(m.dos.exit_status);
  EXPECT_EQ(m.flow.waits, 0) << "not paused";
  EXPECT_TRUE(m.keyboard.buffer.empty());
}

TEST_F(requests_test, PauseIsResumedByAnOrdinaryKeyThatIsNeverRead) {
  first_poll();
  m.keyboard.press(ctrl_num_lock);
  // The hook runs inside the paused poll, on this same thread. The key has to come from here: once
  // the poll sleeps, nothing else in this test could wake it.
  m.flow.on_wait = [&] {
    EXPECT_TRUE(state.pause_active);
    m.keyboard.press(letter('y'));
  };
  events.poll_events();
  EXPECT_FALSE(state.pause_active);
  EXPECT_EQ(m.flow.waits, 1) << "told the host once, then slept";
  EXPECT_TRUE(m.keyboard.buffer.empty()) << "the key that resumed is dropped";
  // Its release, once running again, is an ordinary release.
  m.keyboard.press(key(0x1E, false, false, true));
  events.poll_events();
  EXPECT_EQ(m.flow.waits, 1);
}

TEST_F(requests_test, PauseKeyAgainWhilePausedDoesNotResumeButBreakDoesWithoutEnding) {
  first_poll();
  m.keyboard.press(ctrl_num_lock);
  int wakes = 0;
  m.flow.on_wait = [&] {
    ++wakes;
    // A second pause key and its release must leave the hint down, for raising it would wake the
    // poll. The break after them is then the only thing that ends the pause, and it is used up by
    // doing so.
    m.keyboard.press(ctrl_num_lock);
    m.keyboard.press(key(frame::scan::num_lock, true, false, true));
    EXPECT_FALSE(state.pending_hint) << "nothing to wake the poll";
    m.keyboard.press(ctrl_break);
  };
  events.poll_events();
  EXPECT_EQ(wakes, 1);
  EXPECT_FALSE(state.pause_active);
  // The release of Break comes once running again, and must not end the program.
  m.flow.on_wait = nullptr;
  m.keyboard.press(key(frame::scan::scroll_lock, true, false, true));
  events.poll_events();
  EXPECT_FALSE(m.dos.exit_status);
  EXPECT_TRUE(m.keyboard.buffer.empty());
}

// The echo key does both jobs at once here. Its keystroke is dropped, unlike in the running
// program, where it goes on to the buffer.
TEST_F(requests_test, EchoKeyWhilePausedTogglesEchoAndResumes) {
  first_poll();
  m.keyboard.press(ctrl_num_lock);
  m.flow.on_wait = [&] { m.keyboard.press(ctrl_print_screen); };
  events.poll_events();
  EXPECT_TRUE(state.printer_echo);
  EXPECT_FALSE(state.pause_active);
  EXPECT_TRUE(m.keyboard.buffer.empty()) << "not passed on while paused";
}

// The break is taken last and stops the taking: the echo and pause raised
// with it are taken first. Which of those two goes first cannot be seen: each
// only turns a flag, and neither acts until no request is left.
TEST_F(requests_test, EchoAndPauseRaisedWithABreakAreTakenBeforeIt) {
  // The requests are raised directly so that all three are waiting when a single poll begins.
  first_poll();
  raise(state.echo_request);
  raise(state.pause_request);
  raise(state.break_request);
  EXPECT_THROW(events.poll_events(), platform::program_exit);
  EXPECT_TRUE(state.printer_echo) << "echo was taken";
  EXPECT_FALSE(state.pause_request) << "the pause was taken";
  EXPECT_FALSE(state.pause_active) << "and the break ended it";
  EXPECT_EQ(m.display.row_text(0).substr(0, 7), "*Break*");
  EXPECT_EQ(m.flow.waits, 3) << "no wait in the pause: the delay, the key and the end";
}

// The keyboard on a thread of its own, as the host's is: the paused poll must
// sleep and wake on the hint.
TEST_F(requests_test, PausedPollSleepsUntilAKeyOnAnotherThread) {
  first_poll();
  std::promise<void> paused;
  // A promise can be set only once, so this also relies on the pause telling the host a single
  // time.
  m.flow.on_wait = [&] { paused.set_value(); };
  m.keyboard.press(ctrl_num_lock);
  std::thread keyboard([&] {
    ASSERT_EQ(paused.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    m.keyboard.press(ctrl_break);  // resumes, does not end
  });
  events.poll_events();
  keyboard.join();
  EXPECT_FALSE(state.pause_active);
  EXPECT_FALSE(m.dos.exit_status);
}

TEST_F(requests_test, EndRequestFromAnotherThreadEndsAPauseAtOnce) {
  first_poll();
  std::promise<void> paused;
  bool told = false;
  m.flow.on_wait = [&] {
    // The first call finds false and goes on to set the promise. The exit tells the host again,
    // and those calls must return here, because setting the promise twice would throw.
    if (std::exchange(told, true)) return;
    paused.set_value();
  };
  m.keyboard.press(ctrl_num_lock);
  std::thread host([&] {
    ASSERT_EQ(paused.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    m.flow.request_end();
  });
  EXPECT_THROW(events.poll_events(), platform::program_exit);
  host.join();
  EXPECT_EQ(m.dos.key_waits, 0) << "no key wait";
  EXPECT_EQ(m.display.row_text(0), std::string(80, ' ')) << "no message";
  expect_ended();
}

TEST_F(requests_test, EndRequestWhileRunningEndsAtTheNextPoll) {
  first_poll();
  m.flow.request_end();
  EXPECT_THROW(events.poll_events(), platform::program_exit);
  EXPECT_EQ(m.dos.key_waits, 0);
  expect_ended();
}

// The key wait has begun, so it is counted, but it ends without an answer. The message takes row 0
// and the prompt row 1, so the line end after the prompt leaves the cursor on row 2.
TEST_F(requests_test, EndRequestDuringTheKeyWaitEndsIt) {
  first_poll();
  m.dos.during_key_wait = [&] { m.flow.request_end(); };
  m.keyboard.press(ctrl_break);
  EXPECT_THROW(events.poll_events(), platform::program_exit);
  EXPECT_EQ(m.dos.key_waits, 1);
  EXPECT_TRUE(m.dos.key_wait_answers.empty());
  EXPECT_EQ(m.display.cursor(), (platform::cursor_position{2, 0})) << "the prompt's line is ended";
  expect_ended();
}

// The delay comes before the key wait, so a request made during it is seen in time and the wait is
// never entered.
TEST_F(requests_test, EndRequestDuringTheDelaySparesTheKeyWait) {
  first_poll();
  m.dos.during_delay = [&] { m.flow.request_end(); };
  m.keyboard.press(ctrl_break);
  EXPECT_THROW(events.poll_events(), platform::program_exit);
  EXPECT_EQ(m.dos.counted_delays, 1);
  EXPECT_EQ(m.dos.key_waits, 0);
  expect_ended();
}

TEST_F(requests_test, ErrorWithoutATextIsUnprintable) {
  first_poll();
  // Number 1 has no message of its own, which brings out the general text.
  EXPECT_THROW(frame.report_error(runtime::run_time_error(static_cast<runtime::error_number>(1))),
               platform::program_exit);
  // The report begins with a line end, so on a fresh screen it stands on row 1, where "*Break*"
  // would stand on row 0. Its 17 characters and the 63 of the location fill the 80 columns
  // exactly.
  const std::string report = m.display.row_text(1);
  EXPECT_EQ(report.substr(0, 17), "Unprintable error");
  EXPECT_GT(row_starting(m.display, "Hit any key to return to system"), 1);
  expect_ended();
}

// The exit over the real speaker driver, with a beep sounding when the end
// comes: the speaker falls silent and the timer is normal again before "Hit
// any key" pauses and waits, so no beep sounds on into the prompt.
TEST(exit_order, TheSpeakerIsSilencedBeforeTheKeyWait) {
  // Each way to end gets a machine of its own, so that a beep or a log entry from one case cannot
  // reach the next.
  struct end_case {
    const char* name;
    std::function<void(frame::program_frame&, runtime::events&, fake_machine&)> end;
  };
  const end_case cases[] = {
      {"break", [](frame::program_frame&, runtime::events& events, fake_machine& m) {
         m.keyboard.press(ctrl_break);
         events.poll_events();
       }},
      {"run-time error", [](frame::program_frame& frame, runtime::events&, fake_machine&) {
         frame.report_error(runtime::run_time_error(runtime::error_number::overflow));
       }},
  };
  for (const end_case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_machine m;
    platform::machine machine = m.machine();
    runtime::frame_state state;
    console::text_screen screen{m.display, m.dos, state};
    frame::program_frame frame{machine, state, screen};
    runtime::events events{state, frame, m.flow};
    console::speaker_tones tones{m.timer, m.speaker, m.interrupts, events};
    frame.use_tones(tones);
    frame.start_up();
    // Installs the watcher, without which the break case would press a key that nobody sees.
    events.poll_events();
    tones.sound_tone(4500, 10);
    m.timer.tick();
    ASSERT_EQ(m.speaker.sounding(), 265) << "the beep sounds";
    // The log is attached only once the beep sounds. It therefore holds the exit alone, and a
    // "speaker on" in it would mean that a tone was started again.
    platform::fake::event_log log;
    m.record_into(log);
    m.dos.during_key_wait = [&] { m.keyboard.type('k'); };
    EXPECT_THROW(c.end(frame, events, m), platform::program_exit);

    // Gives the place of the first such entry, or the length of the log if there is none.
    const auto at = [&](std::string_view entry) {
      return static_cast<long>(std::find(log.begin(), log.end(), entry) - log.begin());
    };
    const long end = static_cast<long>(log.size());
    // Both entries must be there before the order is compared. A missing "delay" would be placed
    // at the end of the log, and every comparison with it would pass without proving anything.
    ASSERT_LT(at("delay"), end);
    ASSERT_LT(at("key wait"), end);
    EXPECT_LT(at("speaker off"), at("delay"));
    EXPECT_LT(at("timer normal"), at("delay"));
    EXPECT_LT(at("timer handler removed"), at("delay"));
    EXPECT_EQ(std::count(log.begin(), log.end(), "speaker on"), 0);
    EXPECT_EQ(m.speaker.sounding(), 0);
    EXPECT_EQ(m.dos.key_wait_answers, (std::vector<platform::keystroke>{{'k', 0}}));
  }
}

TEST(location_part, NamesTheRaisingSiteTheSameWayEachTime) {
  // An error keeps the place where it is constructed. Both calls construct it inside this lambda
  // and so share one place, while c is constructed on a line of its own and must read differently.
  const auto raised_here = [] { return runtime::run_time_error(runtime::error_number::overflow); };
  const runtime::run_time_error a = raised_here();
  const runtime::run_time_error b = raised_here();
  const runtime::run_time_error c(runtime::error_number::overflow);
  EXPECT_EQ(frame::location_part(a), frame::location_part(b));
  EXPECT_NE(frame::location_part(a), frame::location_part(c));
  std::smatch match;
  const std::string text = frame::location_part(a);
  ASSERT_TRUE(std::regex_match(text, match, location_form)) << text;
  // The captured digits are hexadecimal: 012C, for example, reads back as 300.
  EXPECT_EQ(std::stoi(match[1].str(), nullptr, 16), static_cast<int>(a.where().line())) << "the offset is the line";
}

}  // namespace
}  // namespace quintaravel::testing
