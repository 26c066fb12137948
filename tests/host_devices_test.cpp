// The host's terminal pieces on a real pseudo-terminal: the modes, the screen
// thread, the keyboard's reader thread and the crash path.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "platform/flow.h"
#include "platform/host/terminal/terminal_keyboard.h"
#include "platform/host/terminal/raw_mode.h"
#include "platform/host/signals.h"
#include "platform/host/terminal/terminal_io.h"
#include "platform/host/terminal/terminal_screen.h"
#include "platform/memory_display.h"
#include "support/eventually.h"
#include "support/terminal_support.h"

namespace {

using namespace quintaravel::platform;
using namespace quintaravel::platform::host;
using quintaravel::testing::emulated_terminal;
using quintaravel::testing::pseudo_terminal;
using quintaravel::testing::same_modes;
using namespace std::chrono_literals;

terminal_descriptors descriptors_for(int fd) {
  return {.output_fd = fd, .input_fd = fd, .colours = {.mode = colour_mode::ansi16, .ask = false}};
}

TEST(RawMode, TakesRawModeAndGivesItBackExactlyAroundAStopToo) {
  pseudo_terminal pty;
  const termios before = pty.modes();
  ASSERT_TRUE(before.c_lflag & ECHO);
  ASSERT_TRUE(before.c_lflag & ICANON);
  {
    raw_mode modes(pty.slave());
    EXPECT_TRUE(modes.active());
    const termios raw = pty.modes();
    EXPECT_FALSE(raw.c_lflag & (ECHO | ICANON | ISIG | IEXTEN));
    EXPECT_FALSE(raw.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR));
    EXPECT_EQ(raw.c_cc[VMIN], 1);
    EXPECT_EQ(raw.c_cc[VTIME], 0);
    EXPECT_EQ(raw.c_oflag, before.c_oflag);

    modes.suspend();
    EXPECT_TRUE(same_modes(pty.modes(), before));
    modes.resume();
    EXPECT_FALSE(pty.modes().c_lflag & ECHO);
  }
  EXPECT_TRUE(same_modes(pty.modes(), before));
}

TEST(RawMode, LeavesWhatIsNoTerminalAlone) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  raw_mode modes(fds[0]);
  EXPECT_FALSE(modes.active());
  ::close(fds[0]);
  ::close(fds[1]);
}

class ScreenTest : public ::testing::Test {
 protected:
  // The emulator's view of everything written so far.
  emulated_terminal& shown(int rows = 25, int columns = 80) {
    emulator = std::make_unique<emulated_terminal>(rows, columns);
    emulator->write(pty.output());
    return *emulator;
  }
  bool wait_until(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return condition();
  }

  pseudo_terminal pty;
  memory_display display;
  std::unique_ptr<emulated_terminal> emulator;
};

TEST_F(ScreenTest, LeavesTheLastScreenOnTheNormalBufferWithTheCursorShown) {
  {
    terminal_io io(descriptors_for(pty.slave()));
    terminal_screen screen(io);
    display.text_memory()[5 * 80 + 7] = {'H', 0x1E};
    display.set_cursor_shape(cursor_shape_hidden);
    display.set_cursor({23, 0});
    screen.publish(display, true);
    screen.finish(display);
  }
  const std::string written = pty.output();
  emulated_terminal& screen = shown();
  EXPECT_FALSE(screen.alternate_screen_used);
  EXPECT_EQ(screen.glyph(5, 7), U'H');
  EXPECT_TRUE(screen.cursor_visible);
  EXPECT_EQ(screen.cursor().row, 23);
  EXPECT_EQ(screen.cursor().col, 0);
  EXPECT_EQ(written.substr(written.size() - 13), "\x1b[0m\x1b[J\x1b[?25h");
}

TEST_F(ScreenTest, KeepsToSixtyFramesASecondAndDrawsAWaitAtOnce) {
  terminal_io io(descriptors_for(pty.slave()));
  terminal_screen screen(io);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 300; ++i) {
    display.text_memory()[0] = {static_cast<std::uint8_t>('a' + i % 26), 0x07};
    screen.publish(display, false);
    std::this_thread::sleep_for(1ms);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LE(screen.frames(), static_cast<long>(seconds * 60) + 2);
  EXPECT_GE(screen.frames(), 3);

  display.text_memory()[1] = {'W', 0x07};
  const long before = screen.frames();
  screen.publish(display, true);
  ASSERT_TRUE(wait_until([&] { return screen.frames() > before; }));
  EXPECT_TRUE(pty.wait_for_output("W"));
}

TEST_F(ScreenTest, BlinksWhileTheProgramWaits) {
  terminal_io io(descriptors_for(pty.slave()));
  terminal_screen screen(io);
  display.text_memory()[0] = {'*', 0x87};
  screen.publish(display, true);
  // Shown, blanked by a later phase and shown again, with nothing published meanwhile.
  ASSERT_TRUE(wait_until([&] { return screen.frames() >= 3; }));
  const std::string written = pty.output();
  const std::size_t first = written.find('*');
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(written.find('*', first + 1), std::string::npos);
}

// The terminal's answer to the colour request may come after the first frame:
// what is shown is then drawn again at once in the new depth, with nothing
// published meanwhile.
TEST_F(ScreenTest, ANewColourDepthRepaintsWhatIsShown) {
  terminal_io io(descriptors_for(pty.slave()));
  terminal_screen screen(io);
  display.text_memory()[0] = {'c', 0x06};
  screen.publish(display, true);
  ASSERT_TRUE(wait_until([&] { return screen.frames() >= 1; }));
  ASSERT_EQ(pty.output().find("38;2;"), std::string::npos);
  screen.set_colours(colour_mode::truecolor);
  ASSERT_TRUE(wait_until([&] { return screen.frames() >= 2; }));
  EXPECT_TRUE(pty.wait_for_output("38;2;170;85;0"));
  EXPECT_EQ(shown().at(0, 0).chars[0], static_cast<std::uint32_t>('c'));
}

TEST_F(ScreenTest, ResizeRepaintsAndSuspendHandsTheTerminalBack) {
  terminal_io io(descriptors_for(pty.slave()));
  terminal_screen screen(io);
  display.text_memory()[0] = {'k', 0x07};
  display.set_cursor({4, 6});
  screen.publish(display, true);
  ASSERT_TRUE(wait_until([&] { return screen.frames() >= 1; }));
  const std::size_t first = pty.output().size();

  pty.set_size(40, 120);
  screen.resized();
  ASSERT_TRUE(wait_until([&] { return screen.frames() >= 2; }));
  const std::string after = pty.output().substr(first);
  EXPECT_NE(after.find("\x1b[2J"), std::string::npos);

  screen.suspend();
  const std::string suspended = pty.output();
  EXPECT_EQ(suspended.substr(suspended.size() - 19), "\x1b[5;7H\x1b[0m\x1b[J\x1b[?25h");
  const long frames = screen.frames();
  display.text_memory()[0] = {'m', 0x07};
  screen.publish(display, true);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(screen.frames(), frames) << "nothing drawn while stopped";
  screen.resume();
  ASSERT_TRUE(wait_until([&] { return screen.frames() > frames; }));
  EXPECT_TRUE(pty.wait_for_output("m"));
}

// Frames handed over at the program's pace, a blinking cell among them: the
// phases turn in those frames, with no frames of their own on top.
TEST_F(ScreenTest, BlinksWithinTheProgramsFramesAndKeepsToSixtyASecond) {
  terminal_io io(descriptors_for(pty.slave()));
  terminal_screen screen(io);
  display.text_memory()[0] = {'B', 0x87};
  const auto start = std::chrono::steady_clock::now();
  int handed_over = 0;
  for (; std::chrono::steady_clock::now() < start + 2s; ++handed_over) {
    display.text_memory()[1] = {static_cast<std::uint8_t>('a' + handed_over % 26), 0x07};
    screen.publish(display, false);
    std::this_thread::sleep_until(start + (handed_over + 1) * 16800us);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LE(screen.frames(), static_cast<long>(seconds * 60) + 2) << handed_over << " handed over";
  // Shown, hidden and shown again: about nine phases in the two seconds.
  const std::string written = pty.output();
  EXPECT_GE(std::count(written.begin(), written.end(), 'B'), 3);
}

TEST_F(ScreenTest, AStopBeforeAnyFrameWritesNothingAndOneAtTheEndNothingAfterTheHandBack) {
  terminal_io io(descriptors_for(pty.slave()));
  terminal_screen screen(io);
  // Nothing was drawn, so there is nothing to give back: the user's screen stays as it is.
  screen.suspend();
  EXPECT_EQ(pty.output(), "");
  screen.resume();

  display.text_memory()[0] = {'e', 0x1E};
  screen.publish(display, true);
  screen.finish(display);
  const std::string handed_back = pty.output();
  ASSERT_EQ(handed_back.substr(handed_back.size() - 19), "\x1b[1;1H\x1b[0m\x1b[J\x1b[?25h");
  // A stop and a continue after the end, as the signals come while the program ends.
  std::atomic<bool> returned{false};
  std::thread stop([&] {
    screen.suspend();
    screen.resume();
    returned = true;
  });
  ASSERT_TRUE(wait_until([&] { return returned.load(); })) << "a stop after the end waits for nothing";
  stop.join();
  display.text_memory()[0] = {'f', 0x1E};
  screen.publish(display, true);
  screen.resized();
  EXPECT_EQ(pty.output(), handed_back) << "nothing drawn after the hand-back";
}

// The program's thread may draw the frames it hands over itself, but an
// emulator that stops reading holds up only the drawing thread, never the
// program's.
TEST(TerminalScreen, ATerminalThatTakesNothingMoreNeverHoldsUpTheProgram) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  const int filler = ::open(::ptsname(master), O_WRONLY | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(slave, 0);
  ASSERT_GE(filler, 0);
  std::atomic<bool> reading{true};
  std::thread emulator;
  memory_display display;
  std::atomic<int> handed_over{0};
  {
    terminal_io io(descriptors_for(slave));
    terminal_screen screen(io);
    display.text_memory()[0] = {'a', 0x07};
    screen.publish(display, true);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (screen.frames() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(screen.frames(), 1);
    // The emulator stops reading; its buffers fill to the brim (the kernel
    // moves what was written on between them in the background).
    const std::string block(4096, 'x');
    for (int refused = 0; refused < 20;) {
      if (::write(filler, block.data(), block.size()) > 0) {
        refused = 0;
      } else {
        ++refused;
        std::this_thread::sleep_for(5ms);
      }
    }
    std::thread program([&] {
      for (int i = 0; i < 20; ++i) {
        display.text_memory()[1] = {static_cast<std::uint8_t>('b' + i), 0x07};
        screen.publish(display, false);
        ++handed_over;
        std::this_thread::sleep_for(20ms);
      }
    });
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while (handed_over < 20 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(handed_over.load(), 20) << "the program's thread waited for the terminal";
    // Reading again, the emulator lets every write end.
    emulator = std::thread([&] {
      char bytes[4096];
      while (reading && ::read(master, bytes, sizeof bytes) > 0) {
      }
    });
    program.join();
  }
  reading = false;
  ::close(filler);
  ::close(slave);
  emulator.join();
  ::close(master);
}

class recording_hook final : public key_hook {
 public:
  hook_verdict on_key(const key_event& event) override {
    seen.push_back(event);
    return event.produces && event.produces->character == drop ? hook_verdict::drop : hook_verdict::pass_on;
  }
  std::vector<key_event> seen;
  std::uint8_t drop = 0xFF;
};

class KeyboardTest : public ::testing::Test {
 protected:
  void SetUp() override { keys.start([this] { ++wakes; }); }
  pseudo_terminal pty;
  raw_mode modes{pty.slave()};
  terminal_io io{descriptors_for(pty.slave())};
  interrupt_lock interrupts;
  terminal_keyboard keys{io, interrupts};
  std::atomic<int> wakes{0};
};

TEST_F(KeyboardTest, TakesDecodedKeysAsTheyArrive) {
  EXPECT_TRUE(keys.enhanced());
  EXPECT_FALSE(keys.peek().has_value());
  pty.type("y\x1b[A\x03\x1b[1;5D");
  EXPECT_EQ(keys.take(), (keystroke{'y', 0x15}));
  EXPECT_EQ(keys.take(), (keystroke{0, 0x48}));
  EXPECT_EQ(keys.take(), (keystroke{0x03, 0x2E}));
  EXPECT_EQ(keys.take(), (keystroke{0, 0x73}));
  EXPECT_TRUE(quintaravel::testing::eventually([&] { return wakes.load() >= 1; })) << "the pace hears of keys";
}

TEST_F(KeyboardTest, LoneEscapeIsEscEvenWhenALetterFollowsLater) {
  pty.type("\x1b");
  EXPECT_EQ(keys.take(), (keystroke{0x1B, 0x01}));
  pty.type("\x1b");
  std::this_thread::sleep_for(200ms);
  pty.type("x");
  EXPECT_EQ(keys.take(), (keystroke{0x1B, 0x01}));
  EXPECT_EQ(keys.take(), (keystroke{'x', 0x2D}));
  pty.type("\x1bx");
  EXPECT_EQ(keys.take(), (keystroke{0, 0x2D})) << "at once, it is Alt+X";
}

TEST_F(KeyboardTest, HookSeesEveryPressFirstAndMayDropIt) {
  recording_hook hook;
  hook.drop = 'a';
  keys.set_hook(&hook);
  pty.type("ab\x1bOP");
  EXPECT_EQ(keys.take(), (keystroke{'b', 0x30}));
  EXPECT_EQ(keys.take(), (keystroke{0, 0x3B}));
  keys.set_hook(nullptr);
  {
    std::scoped_lock interrupts_off(interrupts);
    ASSERT_EQ(hook.seen.size(), 3u);
    EXPECT_EQ(hook.seen[0].scan, 0x1E);
  }
  pty.type("a");
  EXPECT_EQ(keys.take(), (keystroke{'a', 0x1E}));
}

TEST_F(KeyboardTest, KeepsFifteenOfAPasteOfTenThousand) {
  std::string paste;
  for (int i = 0; i < 10'000; ++i) paste += static_cast<char>('a' + i % 26);
  pty.type(paste);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (keys.dropped() < 10'000 - 15 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(keys.dropped(), 10'000 - 15);
  std::string taken;
  for (int i = 0; i < 15; ++i) taken += static_cast<char>(keys.take().character);
  EXPECT_EQ(taken, "abcdefghijklmno");
  EXPECT_FALSE(keys.peek().has_value());
}

TEST_F(KeyboardTest, FlushEmptiesTheBuffer) {
  recording_hook hook;
  keys.set_hook(&hook);
  pty.type("abc");
  const auto all_arrived = [&] {
    std::scoped_lock interrupts_off(interrupts);
    return hook.seen.size() == 3;
  };
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!all_arrived() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(all_arrived());
  keys.set_hook(nullptr);
  keys.flush();
  EXPECT_FALSE(keys.peek().has_value());
  pty.type("d");
  EXPECT_EQ(keys.take(), (keystroke{'d', 0x20}));
}

TEST_F(KeyboardTest, BreakFromOutsideReachesTheHookAsCtrlBreak) {
  recording_hook hook;
  keys.set_hook(&hook);
  keys.inject_break();
  keys.set_hook(nullptr);
  std::scoped_lock interrupts_off(interrupts);
  ASSERT_EQ(hook.seen.size(), 4u);
  EXPECT_EQ(hook.seen[0].scan, 0x1D);
  EXPECT_FALSE(hook.seen[0].release);
  EXPECT_EQ(hook.seen[1].scan, 0x46);
  EXPECT_TRUE(hook.seen[1].ctrl);
  EXPECT_FALSE(hook.seen[1].release);
  EXPECT_TRUE(hook.seen[2].release);
  EXPECT_EQ(hook.seen[3].scan, 0x1D);
  EXPECT_TRUE(hook.seen[3].release);
}

TEST_F(KeyboardTest, ABreakBeforeAnyHookIsHeldForTheFirstHook) {
  // SIGINT in the first milliseconds, before the program's first poll sets its hook.
  keys.inject_break();
  EXPECT_FALSE(keys.peek().has_value()) << "not a key for the program";
  recording_hook hook;
  keys.set_hook(&hook);
  keys.set_hook(nullptr);
  {
    std::scoped_lock interrupts_off(interrupts);
    ASSERT_EQ(hook.seen.size(), 4u);
    EXPECT_EQ(hook.seen[1].scan, 0x46);
    EXPECT_TRUE(hook.seen[1].ctrl);
  }
  // Held once: a second hook hears nothing more.
  recording_hook second;
  keys.set_hook(&second);
  keys.set_hook(nullptr);
  std::scoped_lock interrupts_off(interrupts);
  EXPECT_TRUE(second.seen.empty());
}

bool input_read(const pseudo_terminal& pty) {
  // The poll hands what was typed to the line discipline first, so none of it is still on its way.
  pollfd ready{pty.slave(), POLLIN, 0};
  ::poll(&ready, 1, 0);
  int unread = 0;
  return ::ioctl(pty.slave(), FIONREAD, &unread) == 0 && unread == 0;
}

TEST_F(KeyboardTest, AStopWhileTheTerminalAnswersTheQueryPushesNothingUntilTheResume) {
  // The stop comes as the terminal is being asked; its answer says it speaks the protocol.
  keys.suspend();
  ASSERT_TRUE(pty.wait_for_output("\x1b[?u\x1b[c"));
  pty.type("\x1b[?0u\x1b[?62c");
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!input_read(pty) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(input_read(pty));
  // Read after the answer, so the answer has been acted on once this arrives.
  pty.type("k");
  EXPECT_EQ(keys.take(), (keystroke{'k', 0x25}));
  EXPECT_EQ(pty.output().find("\x1b[>"), std::string::npos) << "pushed while stopped";
  keys.resume();
  EXPECT_TRUE(pty.wait_for_output("\x1b[>31u"));
  keys.stop();
  const std::string written = pty.output();
  // The protocol popped, and xterm's Alt put back.
  EXPECT_TRUE(written.ends_with("\x1b[<u\x1b[?1036r")) << written;
  // Given back for good: a resume after the end pushes nothing.
  keys.resume();
  EXPECT_EQ(pty.output(), written);
}

TEST_F(KeyboardTest, EndingTheProgramEndsAWaitForAKey) {
  std::thread ender([this] {
    std::this_thread::sleep_for(50ms);
    keys.end();
  });
  EXPECT_THROW(keys.take(), end_requested);
  ender.join();
}

TEST(Keyboard, EndedInputEndsTheWaitWithEscape) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  terminal_io io({.output_fd = -1, .input_fd = fds[0], .colours = {}});
  interrupt_lock interrupts;
  terminal_keyboard keys(io, interrupts);
  std::atomic<int> gone{0};
  keys.start({}, [&] { ++gone; });
  ASSERT_EQ(::write(fds[1], "k", 1), 1);
  ::close(fds[1]);
  EXPECT_EQ(keys.take(), (keystroke{'k', 0x25}));
  EXPECT_EQ(keys.take(), (keystroke{0x1B, 0x01}));
  EXPECT_EQ(gone.load(), 0) << "a pipe's end is not a terminal gone";
  ::close(fds[0]);
}

// A terminal hung up (its window closed): told once, as the end request SIGHUP would be.
TEST(Keyboard, ATerminalHungUpIsToldOnce) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  {
    raw_mode modes(slave);
    terminal_io io({.output_fd = -1, .input_fd = slave, .colours = {}});
    interrupt_lock interrupts;
    terminal_keyboard keys(io, interrupts);
    std::atomic<int> gone{0};
    keys.start({}, [&] {
      ++gone;
      keys.end();
    });
    ASSERT_EQ(::write(master, "k", 1), 1);
    EXPECT_EQ(keys.take(), (keystroke{'k', 0x25}));
    ::close(master);
    EXPECT_THROW(keys.take(), end_requested);
    EXPECT_EQ(gone.load(), 1);
  }
  ::close(slave);
}

// A process that crashes while the terminal is raw gives it back before it dies.
TEST(CrashPath, RestoresTheTerminalBeforeTheDefaultAction) {
  if (quintaravel::testing::sanitized_build) GTEST_SKIP() << "the sanitizer keeps the fault signals for itself";
  for (const int signal_number : {SIGSEGV, SIGABRT}) {
    SCOPED_TRACE(signal_number);
    pseudo_terminal pty;
    const termios before = pty.modes();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      signal_router signals;
      memory_display display;
      display.set_cursor({3, 4});
      terminal_io io(descriptors_for(pty.slave()));
      raw_mode modes(pty.slave());
      terminal_screen screen(io);
      screen.publish(display, true);
      while (screen.frames() == 0) std::this_thread::sleep_for(1ms);
      ::raise(signal_number);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), signal_number);
    EXPECT_TRUE(same_modes(pty.modes(), before));
    const std::string written = pty.output();
    EXPECT_EQ(written.substr(written.size() - 20), "\x18\x1b[4;5H\x1b[0m\x1b[J\x1b[?25h");
  }
}

// The restore is for a process about to die; each case runs in a child of its own.
template <typename Child>
int run_in_child(Child child) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    child();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// A second ending signal with no one to end the program takes the same restore as a crash.
TEST(CrashPath, IsArmedFromTheStartBeforeAnyFrame) {
  // The terminal's reader thread is running as the test forks: a sanitizer's child may not start threads then.
  if (quintaravel::testing::sanitized_build) GTEST_SKIP() << "a sanitizer's child of a threaded fork";
  pseudo_terminal pty;
  const termios before = pty.modes();
  const int status = run_in_child([&] {
    signal_router signals;
    signals.start({});
    terminal_io io(descriptors_for(pty.slave()));
    raw_mode modes(pty.slave());
    terminal_screen screen(io);
    // What the keyboard arms before it pushes its protocol.
    crash_restore::set_keyboard_exit_text("\x1b[<u");
    ::kill(::getpid(), SIGTERM);
    for (;;) ::pause();
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_TRUE(same_modes(pty.modes(), before));
  EXPECT_EQ(pty.output(), "\x18\x1b[0m\x1b[<u") << "nothing of the screen to undo, the keyboard's protocol popped";
}

TEST(CrashPath, NothingIsWrittenToTheTerminalOnceTheRestoreHasBegun) {
  if (quintaravel::testing::sanitized_build) GTEST_SKIP() << "a sanitizer's child of a threaded fork";
  pseudo_terminal pty;
  const int status = run_in_child([&] {
    memory_display display;
    display.set_cursor({3, 4});
    terminal_io io(descriptors_for(pty.slave()));
    terminal_screen screen(io);
    screen.publish(display, true);
    while (screen.frames() == 0) std::this_thread::sleep_for(1ms);
    crash_restore::restore_now();
    // What the program's threads would still do: a write, a frame, the end's hand-back.
    const bool written = io.write_all("after");
    display.text_memory()[0] = {'Z', 0x1E};
    screen.publish(display, true);
    screen.finish(display);
    ::_exit(written ? 1 : 0);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a write after the restore was taken";
  const std::string written = pty.output();
  EXPECT_EQ(written.substr(written.size() - 20), "\x18\x1b[4;5H\x1b[0m\x1b[J\x1b[?25h") << "the restore comes last";
}

}  // namespace
