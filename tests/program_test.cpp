#include <gtest/gtest.h>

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
  explicit redirected_machine(std::string input_bytes, platform::time_of_day time = {1, 0, 0, 50}) {
    dos.redirect(platform::handle_input);
    dos.redirect(platform::handle_output);
    dos.input = std::move(input_bytes);
    clock.current = time;
  }
  int run() {
    platform::machine m = machine();
    return frame::start_program(m);
  }
};

std::string model_run(int spins, platform::time_of_day time) {
  model_generator g;
  std::string out;
  for (int i = 0; i < spins; ++i) out += model_stream(model_run_spin(g, [&] { return time; }));
  return out;
}

TEST(program, ThreeSpinsWriteExactlyTheModelStream) {
  redirected_machine m("yYn");
  EXPECT_EQ(m.run(), 0);
  EXPECT_EQ(m.dos.output, model_run(3, {1, 0, 0, 50}));
  EXPECT_EQ(m.dos.ctrl_c, 1) << "the Ctrl+C setting is given back";
}

TEST(program, EveryOtherAnswerEndsWithNothingMore) {
  const std::string one_spin = model_run(1, {1, 0, 0, 50});
  for (const std::string& answer : {std::string(1, '\0'), std::string("\xE0"), std::string("\xFD"), std::string("\xFF"),
                                   std::string("N"), std::string("\r"), std::string("nY"), std::string()}) {
    redirected_machine m(answer);
    EXPECT_EQ(m.run(), 0);
    EXPECT_EQ(m.dos.output, one_spin) << "answer " << static_cast<int>(answer.empty() ? -1 : answer[0]);
  }
}

TEST(program, EndOfInputAfterYesEndsAfterTheSecondSpin) {
  redirected_machine m("y");
  EXPECT_EQ(m.run(), 0);
  EXPECT_EQ(m.dos.output, model_run(2, {1, 0, 0, 50}));
}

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

TEST(program, NonEmptySoftwareSettingIsShownAtStartAndClearedByTheFirstSpin) {
  fake_machine m;
  m.dos.environment_entries["NO87"] = "\tyes";
  platform::machine machine = m.machine();
  frame::frame_state state;
  console::text_screen screen{m.display, m.dos, state};
  frame::program_frame frame{machine, state, screen};
  frame.start_up();
  EXPECT_TRUE(state.software_arithmetic);
  EXPECT_EQ(m.display.row_text(0).substr(0, 4), "yes ");
  EXPECT_EQ(m.display.cursor(), (platform::cursor_position{1, 0}));
  screen.clear_screen();
  EXPECT_EQ(m.display.row_text(0).substr(0, 4), "    ");
}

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
  }
  redirected_machine m("n");
  m.dos.dos_version_ = {2, 10};
  m.run();
  EXPECT_EQ(m.dos.output, model_run(1, {1, 0, 0, 50}));
}

TEST(program, RunTimeErrorOnFortyColumnsIsReportedAndEndsWithStatusZero) {
  fake_machine m({0x01, 40, 25, true});
  m.keyboard.type('n');
  platform::machine machine = m.machine();
  EXPECT_EQ(frame::start_program(machine), 0);
  EXPECT_EQ(m.dos.exit_status, 0);
  // The report follows the cursor, which the failing move left after slot 9's line end.
  EXPECT_EQ(m.display.row_text(13).substr(0, 21), "Illegal function call");
  EXPECT_EQ(m.keyboard.buffer.size(), 1u) << "the answer is never read";
  EXPECT_EQ(m.dos.ctrl_c, 1);
  EXPECT_NE(m.display.cursor_shape(), platform::cursor_shape_hidden) << "the cursor is given back";
}

TEST(program, RunTimeErrorWithRedirectedOutputGoesToTheStream) {
  redirected_machine m("n");
  m.display.reset_to({0x01, 40, 25, true});
  EXPECT_EQ(m.run(), 0);
  const std::string& out = m.dos.output;
  const std::string tail = "\r\nIllegal function call\r\n";
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  EXPECT_EQ(out.substr(0, 13), "Quintaravel\r\n");
}

TEST(program, FailedOutputWriteIsADeviceError) {
  redirected_machine m("yyyyn");
  m.dos.output_fails_with = platform::device_status::failure();
  EXPECT_EQ(m.run(), 0);
  EXPECT_EQ(m.dos.output, "\r\nDevice I/O error\r\n");
  EXPECT_LT(m.dos.input_read, 5u) << "the program stops at the first failed write";
}

TEST(program, NormalEndLeavesTheLastScreenAndTheCursorBelowThePrompt) {
  fake_machine m;
  m.display.set_cursor_shape(0x0607);
  m.keyboard.type('x');
  platform::machine machine = m.machine();
  EXPECT_EQ(frame::start_program(machine), 0);
  EXPECT_EQ(m.display.row_text(21).substr(24, 30), "Do you wish to spin again? Y/N");
  EXPECT_EQ(m.display.cursor(), (platform::cursor_position{22, 0}));
  EXPECT_EQ(m.display.cursor_shape(), 0x0607);
  EXPECT_TRUE(m.display.modes_set.empty());
  EXPECT_EQ(m.dos.key_waits, 0);
}

// The requests that poll_events acts on, raised as the keyboard will raise them.
class requests_test : public ::testing::Test {
 protected:
  requests_test() { screen.start(); }
  void raise(std::atomic<bool>& request) {
    request.store(true);
    state.pending_hint.store(true, std::memory_order_release);
  }

  fake_machine m;
  platform::machine machine = m.machine();
  frame::frame_state state;
  console::text_screen screen{m.display, m.dos, state};
  frame::program_frame frame{machine, state, screen};
  frame::events events{state, frame, m.flow};
};

TEST_F(requests_test, NothingPendingCostsNothing) {
  events.poll_events();
  EXPECT_FALSE(state.printer_echo);
  EXPECT_FALSE(m.dos.exit_status);
}

TEST_F(requests_test, EchoRequestTogglesPrinterEcho) {
  raise(state.echo_request);
  events.poll_events();
  EXPECT_TRUE(state.printer_echo);
  raise(state.echo_request);
  events.poll_events();
  EXPECT_FALSE(state.printer_echo);
  EXPECT_EQ(m.printer.jobs_finished, 1) << "the print job ends when echo goes off";
}

TEST_F(requests_test, BreakEndsWithBreakAtTheCursor) {
  screen.clear_screen();
  screen.move_cursor(12, 1);
  screen.print_text(" 7 ");
  screen.end_line();
  m.keyboard.type('y');
  raise(state.break_request);
  EXPECT_THROW(events.poll_events(), platform::program_exit);
  EXPECT_EQ(m.dos.exit_status, 0);
  EXPECT_EQ(m.display.row_text(12).substr(0, 7), "*Break*");
  EXPECT_TRUE(m.keyboard.buffer.empty()) << "type-ahead is emptied";
  EXPECT_EQ(m.display.row_text(11).substr(0, 3), " 7 ") << "what was shown stays";
}

TEST_F(requests_test, PauseWaitsUntilTheNextRequestAndBreakWhilePausedEnds) {
  raise(state.pause_request);
  std::thread keyboard([&] {
    // Waits until the poll has taken the pause and sleeps on the hint.
    while (!state.pause_active) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    raise(state.break_request);
    state.pending_hint.notify_all();
  });
  EXPECT_THROW(events.poll_events(), platform::program_exit);
  keyboard.join();
  EXPECT_FALSE(state.pause_active);
  EXPECT_EQ(m.display.row_text(0).substr(0, 7), "*Break*");
}

TEST_F(requests_test, EchoIsTakenBeforePauseBeforeBreak) {
  raise(state.echo_request);
  raise(state.pause_request);
  raise(state.pause_request);  // still one request: a flag, not a count
  std::thread keyboard([&] {
    while (!state.pause_active) std::this_thread::yield();
    raise(state.pause_request);
    state.pending_hint.notify_all();
  });
  events.poll_events();
  keyboard.join();
  EXPECT_TRUE(state.printer_echo);
  EXPECT_FALSE(state.pause_active);
}

}  // namespace
}  // namespace quintaravel::testing
