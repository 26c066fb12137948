// The real program, run as a user would run it with its input and output
// redirected.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string_view>
#include <sstream>
#include <thread>
#include <vector>

#include "reference_model.h"
#include "support/child_process.h"
#include "support/terminal_support.h"

extern char** environ;

namespace quintaravel::testing {
namespace {

// These runs are the program without a terminal as scripts start it; on a
// desktop they would open the window instead, so they see no display.
const bool no_display = [] {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  return true;
}();

struct run_result {
  int status = -1;
  std::string output;
  std::string errors;
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Starts the program in a session of its own: standard input opened from the
// path (after the session is made, so a terminal becomes its controlling one),
// output and error to files. 0 when it could not start.
pid_t spawn_program(const char* input, int input_flags, const std::filesystem::path& out_path,
                    const std::filesystem::path& err_path, const std::vector<std::string>& arguments,
                    const std::vector<std::string>& environment) {
  std::vector<std::string> argv = {QUINTARAVEL_BINARY};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const pid_t pid = quintaravel::testing::start_child(quintaravel::testing::child_launch(argv)
                                                          .environment(environment)
                                                          .input(quintaravel::testing::opened(input, input_flags))
                                                          .output(quintaravel::testing::write_to(out_path))
                                                          .errors(quintaravel::testing::write_to(err_path))
                                                          .new_session());
  return pid > 0 ? pid : 0;
}

// Runs the program with the given bytes on standard input, standard output
// and error to files, and the environment extended by extra.
run_result run_program(const std::string& input, const std::vector<std::string>& extra = {},
                       const char* input_path = nullptr, const std::vector<std::string>& arguments = {}) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("quintaravel-test-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
  std::filesystem::create_directories(dir);
  const auto in_path = dir / "in", out_path = dir / "out", err_path = dir / "err";
  std::ofstream(in_path, std::ios::binary) << input;

  std::vector<std::string> env_strings;
  const auto named_in_extra = [&extra](const std::string& entry) {
    const std::string name = entry.substr(0, entry.find('=') + 1);
    return std::any_of(extra.begin(), extra.end(), [&name](const std::string& e) { return e.rfind(name, 0) == 0; });
  };
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("NO87=", 0) == 0 || entry.rfind("COLORTERM=", 0) == 0 || named_in_extra(entry)) continue;
    env_strings.push_back(entry);
  }
  env_strings.insert(env_strings.end(), extra.begin(), extra.end());

  // No controlling terminal either: the program must not reach for one.
  run_result result;
  if (const pid_t pid = spawn_program(input_path ? input_path : in_path.c_str(), O_RDONLY, out_path, err_path,
                                      arguments, env_strings)) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  result.output = read_file(out_path);
  result.errors = read_file(err_path);
  std::filesystem::remove_all(dir);
  return result;
}

// Splits a stream into spins and checks each against the rules of the game;
// gives the number of spins.
int check_spins(const std::string& stream) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < stream.size()) {
    const std::size_t end = stream.find("\r\n", at);
    EXPECT_NE(end, std::string::npos) << "every line ends in CR LF";
    if (end == std::string::npos) return -1;
    lines.push_back(stream.substr(at, end - at));
    at = end + 2;
  }
  int spins = 0;
  std::size_t i = 0;
  while (i < lines.size()) {
    EXPECT_EQ(lines[i++], "Quintaravel");
    std::size_t numbers = 0;
    std::set<int> revolution;
    while (i < lines.size() && lines[i] != "Quintaravel") {
      const std::string& l = lines[i++];
      EXPECT_TRUE(l.size() == 3 || l.size() == 4) << l;
      EXPECT_EQ(l.front(), ' ');
      EXPECT_EQ(l.back(), ' ');
      const int n = std::stoi(l);
      EXPECT_GE(n, 1);
      EXPECT_LE(n, 49);
      revolution.insert(n);
      if (++numbers % 6 == 0) {
        EXPECT_EQ(revolution.size(), 6u) << "six different numbers a revolution";
        revolution.clear();
      }
    }
    EXPECT_EQ(numbers % 6, 0u);
    const auto revolutions = static_cast<int>(numbers / 6);
    EXPECT_GE(revolutions, 101);
    EXPECT_LE(revolutions, 300);
    if (i + 4 > lines.size()) {
      ADD_FAILURE() << "summary missing";
      return -1;
    }
    EXPECT_EQ(lines[i++], "Quintaravel");
    EXPECT_EQ(lines[i++], "Number of Revolutions:  " + std::to_string(revolutions + 100) + " ");
    EXPECT_EQ(lines[i++], "Good Luck");
    EXPECT_EQ(lines[i++], "Do you wish to spin again? Y/N");
    ++spins;
  }
  return spins;
}

TEST(binary, PipedAnswersRunOneSpinEachAndEndWithStatusZero) {
  const struct {
    std::string input;
    int spins;
  } cases[] = {{"yYn", 3}, {"n", 1}, {"", 1}, {"y", 2}, {std::string(1, '\0'), 1}, {"\xE0y", 1}, {"\xFD", 1},
               {"\xFF", 1}, {"Yx", 2}};
  for (const auto& c : cases) {
    const run_result r = run_program(c.input);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(check_spins(r.output), c.spins) << "input of " << c.input.size() << " bytes";
    EXPECT_EQ(r.errors, "") << "nothing on standard error";
  }
}

// The sound libraries complain on the standard error stream, which is the
// user's screen, when they cannot make their folder in the home directory.
TEST(binary, TheSoundLibrariesSayNothingOnTheScreen) {
  const auto home = std::filesystem::temp_directory_path() / ("quintaravel-home-" + std::to_string(::getpid()));
  std::ofstream(home) << "a file, not a folder";
  const run_result r = run_program("yYn", {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string()});
  std::filesystem::remove(home);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(check_spins(r.output), 3);
  EXPECT_EQ(r.errors, "");
}

// The names SDL2 is loaded by, first on the library path: a library that holds
// none of its functions, and a file that is no library. Either is a machine
// without sound: the spins with their repeat beeps run whole, silent, with
// nothing to say; the window says what it could not load.
TEST(binary, AnUnusableSoundLibraryIsSilence) {
  const struct {
    const char* folder;
    bool loads;  // the stub's own start-up runs, so it was the one the program found
  } cases[] = {{"loadable", true}, {"unusable", false}};
  for (const auto& c : cases) {
    const std::string folder = std::string(STUB_LIBRARIES) + "/sdl/" + c.folder;
    const auto mark = std::filesystem::temp_directory_path() /
                      ("quintaravel-stub-" + std::to_string(::getpid()) + "-" + c.folder);
    std::filesystem::remove(mark);
    const std::vector<std::string> broken = {"LD_LIBRARY_PATH=" + folder, "STUB_LIBRARY_MARK=" + mark.string()};
    const run_result r = run_program("yYn", broken);
    EXPECT_EQ(r.status, 0) << c.folder;
    EXPECT_EQ(check_spins(r.output), 3) << c.folder;
    EXPECT_EQ(r.errors, "") << c.folder;

    const run_result window =
        run_program("yn", {broken[0], broken[1], "SDL_VIDEODRIVER=offscreen"}, nullptr, {"--window"});
    EXPECT_EQ(window.status, 1) << c.folder;
    EXPECT_EQ(window.output, "") << c.folder;
    EXPECT_EQ(window.errors.rfind("quintaravel: ", 0), 0u) << window.errors;
    EXPECT_NE(window.errors.find("libSDL2-2.0.so.0"), std::string::npos) << window.errors;
    // The window loads the library before anything else, so the stub is
    // surely what the program finds there (the sound loads it in the
    // background, and a quick redirected run may end first).
    if (c.loads) {
      EXPECT_NE(read_file(mark).find("libSDL2-2.0.so.0\n"), std::string::npos) << "the stub was never loaded";
    }
    std::filesystem::remove(mark);
  }
}

TEST(binary, InputFromANonConsoleDeviceEndsAtItsEnd) {
  const run_result r = run_program("", {}, "/dev/null");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(check_spins(r.output), 1);
}

// Where a window would open but must not: answers from a file or a pipe, or
// --terminal. These starts have no terminal and a display to open one on.
TEST(binary, ScriptsThatPipeAnswersInNeverGetAWindow) {
  // (A Wayland display: with DISPLAY set the sound library's session-bus client
  // keeps memory that a leak checker would report, which is no fault of ours.)
  const std::vector<std::string> desktop = {"WAYLAND_DISPLAY=wayland-test", "SDL_VIDEODRIVER=offscreen"};
  // A regular file as the input: the start keeps today's way, whatever the display.
  const run_result from_file = run_program("yn", desktop);
  EXPECT_EQ(from_file.status, 0);
  EXPECT_EQ(check_spins(from_file.output), 2);
  // A device as the input (a desktop's /dev/null) would open the window; --terminal never does.
  const run_result told = run_program("", desktop, "/dev/null", {"--terminal"});
  EXPECT_EQ(told.status, 0);
  EXPECT_EQ(check_spins(told.output), 1);
  EXPECT_EQ(told.errors, "");
}

TEST(binary, AWindowThatCannotOpenSaysWhyAndExitsOne) {
  const struct {
    std::vector<std::string> environment;
    const char* says;
  } cases[] = {
      {{}, "no display"},
      {{"SDL_VIDEODRIVER=offscreen", "QUINTARAVEL_CONSOLE_FONTS=/nonexistent"}, "console-setup-linux"},
      // The fonts are there, but not the library they are read with.
      {{"SDL_VIDEODRIVER=offscreen", "LD_LIBRARY_PATH=" STUB_LIBRARIES "/zlib/loadable"}, "cannot load libz.so.1"},
      {{"SDL_VIDEODRIVER=offscreen", "LD_LIBRARY_PATH=" STUB_LIBRARIES "/zlib/unusable"}, "cannot load libz.so.1"},
  };
  for (const auto& c : cases) {
    const run_result r = run_program("yn", c.environment, nullptr, {"--window"});
    EXPECT_EQ(r.status, 1) << c.says;
    EXPECT_EQ(r.output, "") << "the program never started: " << c.says;
    EXPECT_EQ(r.errors.rfind("quintaravel: ", 0), 0u) << r.errors;
    EXPECT_NE(r.errors.find(c.says), std::string::npos) << r.errors;
    EXPECT_EQ(r.errors.back(), '\n');
  }
}

TEST(binary, FrozenClockGivesExactlyTheModelStream) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a clock preloaded into the program cannot sit before the sanitizer's runtime";
#endif
  if (!std::filesystem::exists(FAKETIME_LIBRARY)) GTEST_SKIP() << "libfaketime is not installed";
  const std::vector<std::string> frozen = {"LD_PRELOAD=" FAKETIME_LIBRARY, "FAKETIME=2026-01-01 01:00:00",
                                           "FAKETIME_DONT_FAKE_MONOTONIC=1", "TZ=UTC"};
  model_generator g;
  std::string expected;
  for (int spin = 0; spin < 3; ++spin) {
    expected += model_stream(model_run_spin(g, [] { return platform::time_of_day{1, 0, 0, 0}; }));
  }
  const run_result r = run_program("yYn", frozen);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, expected);

  std::vector<std::string> software = frozen;
  software.push_back("NO87=  soft");
  const run_result s = run_program("yYn", software);
  EXPECT_EQ(s.output, "soft\r\n" + expected);
}

TEST(binary, ClosedOutputIsReportedNotACrash) {
  // /dev/full refuses every write.
  const pid_t pid = quintaravel::testing::start_child(quintaravel::testing::child_launch({QUINTARAVEL_BINARY})
                                                          .input(quintaravel::testing::read_from("/dev/null"))
                                                          .output(quintaravel::testing::opened("/dev/full", O_WRONLY))
                                                          .errors(quintaravel::testing::opened("/dev/null", O_WRONLY)));
  ASSERT_GT(pid, 0);
  const int status = quintaravel::testing::wait_for_child(pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}


// The program started as from a shell in a terminal, with the arguments given
// and standard output and error to files: the terminal is its controlling
// terminal and its standard input.
struct terminal_run {
  int status = -1;
  std::string output;
  std::string errors;
  std::string on_terminal;  // what reached the terminal's screen
  bool modes_kept = false;
};

terminal_run run_in_terminal(const std::vector<std::string>& arguments, const std::string& typed = "") {
  pseudo_terminal terminal;
  const termios before = terminal.modes();
  char slave_name[128] = {};
  // Without the terminal's name the program would be started on no terminal at all.
  if (::ttyname_r(terminal.slave(), slave_name, sizeof slave_name) != 0) {
    ADD_FAILURE() << "the pseudo-terminal has no name";
    return {};
  }
  const auto dir = std::filesystem::temp_directory_path() / ("quintaravel-args-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto out_path = dir / "out", err_path = dir / "err";

  // A terminal of the xterm family, whatever the suite was started from.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("TERM=") || std::string_view(*e).starts_with("COLORTERM=")) continue;
    env_strings.emplace_back(*e);
  }
  env_strings.emplace_back("TERM=xterm-256color");
  terminal_run result;
  if (const pid_t pid = spawn_program(slave_name, O_RDWR, out_path, err_path, arguments, env_strings)) {
    if (!typed.empty()) {
      // Typed once the program has the terminal in raw mode, as a user would.
      terminal.wait_for_output("\x1b[", std::chrono::seconds(10));
      terminal.type(typed);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  result.on_terminal = terminal.output();
  result.modes_kept = same_modes(before, terminal.modes());
  result.output = read_file(out_path);
  result.errors = read_file(err_path);
  std::filesystem::remove_all(dir);
  return result;
}

TEST(binary, HelpAndVersionAnswerWithoutTouchingTheTerminal) {
  const std::string version = "quintaravel " QUINTARAVEL_VERSION "\n";
  const struct {
    std::vector<std::string> arguments;
    bool help;
  } cases[] = {
      {{"--help"}, true},
      {{"--version"}, false},
      {{"--help", "--version"}, true},  // the first one asked for is answered
      {{"--version", "--help"}, false},
      {{"extra", "--version"}, false},
  };
  for (const auto& c : cases) {
    const terminal_run r = run_in_terminal(c.arguments);
    const std::string name = c.arguments.front() + (c.arguments.size() > 1 ? " " + c.arguments[1] : "");
    EXPECT_EQ(r.status, 0) << name;
    EXPECT_EQ(r.errors, "") << name;
    if (c.help) {
      EXPECT_EQ(r.output.rfind("Usage: quintaravel [--window | --terminal] [--help | --version]\n", 0), 0u) << name;
      for (const char* option : {"  --window    ", "  --terminal  ", "  --help      ", "  --version   "}) {
        EXPECT_NE(r.output.find(std::string("\n") + option), std::string::npos) << name << ": " << option;
      }
      EXPECT_EQ(r.output.back(), '\n');
      // Run from the build folder, the manual named is the page of the tree it was built from.
      const std::string manual = "\nThe manual: man -l ";
      const auto at = r.output.rfind(manual);
      ASSERT_NE(at, std::string::npos) << name << ": " << r.output;
      const std::string page = r.output.substr(at + manual.size(), r.output.size() - at - manual.size() - 1);
      EXPECT_TRUE(std::filesystem::equivalent(page, std::filesystem::path(QUINTARAVEL_SOURCE_DIR) / "docs/quintaravel.6"))
          << page;
    } else {
      EXPECT_EQ(r.output, version) << name;
    }
    EXPECT_EQ(r.on_terminal, "") << name << ": nothing is sent to the terminal";
    EXPECT_TRUE(r.modes_kept) << name << ": the terminal's modes are untouched";
  }
}

// The check above would hold vacuously if the program never reached the
// terminal this way; without the arguments it does.
TEST(binary, WithoutArgumentsTheSameStartTakesTheTerminal) {
  const terminal_run r = run_in_terminal({}, "n");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.on_terminal, "");
  EXPECT_EQ(check_spins(r.output), 1);
}

TEST(binary, OtherArgumentsAreIgnored) {
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"-h"}, {"-V"}, {"help"}, {"--HELP"}, {"--help=yes"}, {"--versions"},
                                             {"--", "--help"}, {"-", "--"}, {""}}) {
    const run_result r = run_program("yn", {}, nullptr, arguments);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(check_spins(r.output), 2) << arguments.front();
    EXPECT_EQ(r.errors, "");
  }
}

TEST(binary, HelpThatCannotBeWrittenFails) {
  int errors[2];
  ASSERT_EQ(::pipe(errors), 0);
  const pid_t pid = quintaravel::testing::start_child(quintaravel::testing::child_launch({QUINTARAVEL_BINARY, "--help"})
                                                          .output(quintaravel::testing::opened("/dev/full", O_WRONLY))
                                                          .errors(quintaravel::testing::descriptor(errors[1])));
  ASSERT_GT(pid, 0);
  ::close(errors[1]);
  std::string message;
  char buffer[256];
  for (ssize_t n; (n = ::read(errors[0], buffer, sizeof buffer)) > 0;) message.append(buffer, static_cast<std::size_t>(n));
  ::close(errors[0]);
  const int status = quintaravel::testing::wait_for_child(pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(message.rfind("quintaravel: standard output: ", 0), 0u) << message;
}

}  // namespace
}  // namespace quintaravel::testing
