// The real program in its own window on a private X server: what the window
// shows is read back from the server and held against the VGA's picture of
// the model's screen, and the keys are sent through the server as a keyboard
// sends them. A frozen clock makes the spins known in advance.

#include <X11/keysym.h>
#include <signal.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <random>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "cups/print_service.h"
#include "platform/host/window/console_font.h"
#include "reference_model.h"
#include "support/vga_picture.h"
#include "support/x_display.h"

namespace quintaravel::testing {
namespace {

using namespace std::chrono_literals;
namespace test = quintaravel::test;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

const std::string prompt = "Do you wish to spin again? Y/N";
const std::string hit_any_key = "Hit any key to return to system";

// 13:57:00 gives three short spins (limits 215, 239 and 200).
constexpr platform::time_of_day frozen_at{13, 57, 0, 0};
const std::string frozen_time = "2026-01-01 13:57:00";

// The glyphs the window draws with, read by the program's own reader from the
// same font files.
const glyph_source& vga_glyphs() {
  static const std::optional<platform::host::cp437_glyphs> loaded = [] {
    std::string error;
    return platform::host::load_cp437_glyphs(platform::host::console_font_folder(), error);
  }();
  static const glyph_source source = [](std::uint8_t code) {
    glyph_rows rows{};
    if (loaded) rows = loaded->rows[code];
    return rows;
  };
  return source;
}

// The numbers' row after a spin, cells 23 to 58: each revolution prints its
// six numbers over the last ones (" N ", in the slot's colour on black), so a
// one-digit number may leave the last digit of a longer one standing after it.
std::vector<model_cell> numbers_row(const std::vector<model_spin>& spins) {
  std::vector<model_cell> row(80, model_cell{' ', 0x07});
  for (const model_spin& spin : spins) {
    // Each spin starts on a cleared screen.
    row.assign(80, model_cell{' ', 0x07});
    for (const model_revolution& r : spin.revolutions) {
      for (int slot = 7; slot <= 12; ++slot) {
        const std::string printed = " " + std::to_string(r.numbers[slot - 7]) + " ";
        const int column = (slot - 6) * 6 + 17;
        for (std::size_t i = 0; i < printed.size(); ++i) {
          row[static_cast<std::size_t>(column - 1) + i] = {static_cast<std::uint8_t>(printed[i]),
                                                           static_cast<std::uint8_t>(slot - 6)};
        }
      }
    }
  }
  return {row.begin() + 22, row.begin() + 58};
}

std::vector<model_spin> model_spins(int count) {
  model_generator g;
  std::vector<model_spin> spins;
  for (int i = 0; i < count; ++i) spins.push_back(model_run_spin(g, [] { return frozen_at; }));
  return spins;
}

class WindowRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!x_server_installed()) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps installs it)";
    server = std::make_unique<private_x_server>();
    ASSERT_TRUE(server->started()) << server->log();
    client = std::make_unique<x_client>(server->display());
    ASSERT_TRUE(client->connected());
  }

  // Starts the program and waits for its window; the window then has the keyboard.
  void start(window_run_options options = {}) {
    run = std::make_unique<window_run>(*server, std::move(options));
    ASSERT_TRUE(wait_until([&] { return (window = client->window_of(run->pid())).has_value(); }, 10s))
        << "no window: " << run->output();
    client->focus(*window);
    const x_client::geometry g = client->geometry_of(*window);
    at = view_in(g.width, g.height);
  }

  void start_without_window(window_run_options options) {
    run = std::make_unique<window_run>(*server, std::move(options));
  }

  // Waits until the window shows the text at the row and column.
  bool wait_for_text(int row, int column, const std::string& text, std::chrono::milliseconds limit = 10s) {
    return client
        ->wait_for_picture(
            *window, [&](const picture& p) { return shows_text(p, at, row, column, text, vga_glyphs()); }, limit)
        .first;
  }
  bool at_prompt(std::chrono::milliseconds limit = 20s) {
    if (wait_for_text(14, 35, "Good Luck", limit) && wait_for_text(22, 25, prompt, 5s)) return true;
    keep_picture("no-prompt");
    return false;
  }
  // The window as it is, kept for a look at a failure.
  void keep_picture(const std::string& what) {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "." + test->name() + "-" + what + ".ppm";
    std::replace(name.begin(), name.end(), '/', '_');
    const std::filesystem::path path = std::filesystem::temp_directory_path() / name;
    client->capture(*window).save(path);
    const std::optional<int> status = run->wait_exit(0ms);
    ADD_FAILURE() << "the window's picture is in " << path.string() << "; the program "
                  << (status ? "ended with status " + std::to_string(*status) : std::string("runs"))
                  << " and wrote: " << run->output();
  }
  bool spinning(const picture& p) {
    return !shows_text(p, at, 14, 35, "Good Luck", vga_glyphs()) &&
           !shows_text(p, at, 12, 23, std::string(36, ' '), vga_glyphs());
  }
  bool wait_spinning() {
    return client->wait_for_picture(*window, [&](const picture& p) { return spinning(p); }, 10s).first;
  }

  // The numbers' row as the window shows it against the model's, pixel for pixel.
  difference numbers_against(const std::vector<model_cell>& cells) {
    const picture expected = draw_cells({cells}, vga_glyphs());
    return compare(show_part(expected, 22 * cell_width, 11 * cell_height, at), client->capture(*window));
  }

  picture numbers_now() {
    return client->capture(*window, at.x, at.y + 11 * at.height / 25, at.width, at.height / 25);
  }

  // The row of the break report ("*Break*" at the cursor, the prompt below), or 0.
  int break_report_row(const picture& p) {
    for (const int row : {12, 13}) {
      if (find_text(p, at, row, "*Break*", vga_glyphs()) != 0 &&
          shows_text(p, at, row + 1, 1, hit_any_key, vga_glyphs())) {
        return row;
      }
    }
    return 0;
  }

  // Taps the key until the program ends: a key typed during the short delay
  // before "Hit any key" waits is emptied away with the type-ahead.
  std::optional<int> tap_until_exit(unsigned long keysym, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      client->tap(keysym);
      if (const auto status = run->wait_exit(200ms)) return status;
    }
    return {};
  }

  std::unique_ptr<private_x_server> server;
  std::unique_ptr<x_client> client;
  std::unique_ptr<window_run> run;
  std::optional<x_window> window;
  screen_view at;
};

TEST_F(WindowRun, AFrozenSpinShowsTheModelsNumbersPixelForPixelThenYSpinsAgainAndNEnds) {
  if (sanitized) GTEST_SKIP() << "a clock preloaded into the program cannot sit before the sanitizer's runtime";
  if (!std::filesystem::exists(FAKETIME_LIBRARY)) GTEST_SKIP() << "libfaketime is not installed";
  const std::vector<model_spin> spins = model_spins(2);
  start({.frozen_time = frozen_time});
  ASSERT_TRUE(at_prompt()) << run->output();
  const difference first = numbers_against(numbers_row({spins[0]}));
  EXPECT_LE(first.largest, 2) << "at " << first.x << "," << first.y << std::hex << " expected " << first.expected
                              << " found " << first.found;
  EXPECT_TRUE(wait_for_text(10, 26, "Number of Revolutions:  " + std::to_string(spins[0].limit + 1), 1s));

  client->tap(XK_y);
  ASSERT_TRUE(wait_spinning());
  ASSERT_TRUE(at_prompt());
  const difference second = numbers_against(numbers_row({spins[0], spins[1]}));
  EXPECT_LE(second.largest, 2) << "at " << second.x << "," << second.y;

  // The end leaves the last screen in the window, the title saying so, until a key.
  client->tap(XK_n);
  ASSERT_TRUE(wait_until([&] { return client->title(*window).find("ended") != std::string::npos; }, 5s))
      << client->title(*window);
  EXPECT_TRUE(run->running());
  EXPECT_LE(numbers_against(numbers_row({spins[0], spins[1]})).largest, 2);
  client->tap(XK_space);
  EXPECT_EQ(run->wait_exit(10s), 0) << run->output();
}

TEST_F(WindowRun, AYTypedDuringASpinAnswersThePrompt) {
  if (sanitized) GTEST_SKIP() << "a clock preloaded into the program cannot sit before the sanitizer's runtime";
  if (!std::filesystem::exists(FAKETIME_LIBRARY)) GTEST_SKIP() << "libfaketime is not installed";
  const std::vector<model_spin> spins = model_spins(2);
  start({.frozen_time = frozen_time});
  ASSERT_TRUE(wait_spinning());
  client->tap(XK_y);
  // The first spin's prompt takes the y at once; the second spin's waits.
  ASSERT_TRUE(wait_for_text(10, 26, "Number of Revolutions:  " + std::to_string(spins[1].limit + 1), 20s));
  ASSERT_TRUE(at_prompt(5s));
  EXPECT_LE(numbers_against(numbers_row({spins[0], spins[1]})).largest, 2);
  client->request_close(*window);
  EXPECT_EQ(run->wait_exit(10s), 0) << run->output();
}

TEST_F(WindowRun, CtrlPauseBreaksAndAnyKeyThenEnds) {
  start();
  ASSERT_TRUE(wait_spinning());
  client->tap(XK_Pause, {XK_Control_L});
  const auto [reported, shown] =
      client->wait_for_picture(*window, [&](const picture& p) { return break_report_row(p) != 0; }, 5s);
  ASSERT_TRUE(reported);
  // The spin has stopped: the numbers stay as they are while the report waits.
  const picture numbers = numbers_now();
  EXPECT_FALSE(client->wait_for_picture(
                         *window, [&](const picture&) { return numbers_now().pixels != numbers.pixels; }, 400ms)
                   .first);
  EXPECT_TRUE(run->running());
  EXPECT_EQ(tap_until_exit(XK_x), 0) << run->output();
}

TEST_F(WindowRun, PausePausesAndAnOrdinaryKeyResumesWithoutAnsweringThePrompt) {
  start();
  ASSERT_TRUE(wait_spinning());
  client->tap(XK_Pause);
  // Paused within a step: then the numbers no longer change.
  picture held;
  ASSERT_TRUE(wait_until(
      [&] {
        const picture before = numbers_now();
        const bool same = !client->wait_for_picture(
                                      *window, [&](const picture&) { return numbers_now().pixels != before.pixels; },
                                      300ms)
                               .first;
        held = before;
        return same;
      },
      5s));
  client->tap(XK_x);
  ASSERT_TRUE(client->wait_for_picture(
                    *window, [&](const picture&) { return numbers_now().pixels != held.pixels; }, 5s)
                  .first)
      << "the spin did not go on";
  // The key that resumed is not the answer: the prompt waits.
  ASSERT_TRUE(at_prompt());
  EXPECT_TRUE(run->running());
  client->tap(XK_n);
  ASSERT_TRUE(wait_until([&] { return client->title(*window).find("ended") != std::string::npos; }, 5s));
  client->tap(XK_n);
  EXPECT_EQ(run->wait_exit(10s), 0) << run->output();
}

TEST_F(WindowRun, CtrlPrintScreenSwitchesEchoToThePrintServiceOnAndOff) {
  if (!test::print_service_installed()) GTEST_SKIP() << "cupsd is not installed (scripts/install-deps installs it)";
  test::print_service service(QV_CAPTURE_BACKEND);
  ASSERT_TRUE(service.started()) << service.error_log();
  ASSERT_TRUE(service.add_queue("echo", true));
  start({.environment = {"CUPS_SERVER=" + service.socket().string(),
                         "CUPS_SERVERROOT=" + (service.directory() / "root").string()}});
  ASSERT_TRUE(wait_spinning());
  client->tap(XK_Print, {XK_Control_L});
  // Echo on while numbers are printed, then off before the summary. The key
  // is a request the program takes at its next step; the job it opens with
  // the service shows it was taken (two requests before it would be one).
  const std::filesystem::path listing = service.directory() / "log/lpstat.out";
  const auto job_open = [&] {
    std::filesystem::remove(listing);
    return test::run_program({"/usr/bin/lpstat", "-h", service.socket().string(), "-o"}, listing) == 0 &&
           test::print_service::read_file(listing).find("echo-") != std::string::npos;
  };
  ASSERT_TRUE(wait_until(job_open, 10s)) << service.error_log();
  client->tap(XK_Print, {XK_Control_L});
  // Ctrl+Print Screen is also a key the PC keeps for the program: it answers the prompt.
  ASSERT_TRUE(wait_until([&] { return client->title(*window).find("ended") != std::string::npos; }, 20s));
  client->request_close(*window);
  EXPECT_EQ(run->wait_exit(10s), 0) << run->output();
  const std::vector<std::string> jobs = service.wait_for_jobs(1);
  ASSERT_EQ(jobs.size(), 1u) << service.error_log();
  // The numbers as printed, each line ended by CR then LF, and nothing after echo went off.
  ASSERT_FALSE(jobs[0].empty());
  EXPECT_EQ(jobs[0].find_first_not_of(" 0123456789\r\n"), std::string::npos) << jobs[0];
  EXPECT_NE(jobs[0].find(" \r\n"), std::string::npos);
  EXPECT_EQ(jobs[0].find("Good Luck"), std::string::npos);
}

// The window manager's close: the exit sequence, status 0, wherever the program is.
struct close_case {
  const char* name;
  bool pause_first;
  bool break_first;
  bool at_prompt;
  bool after_the_end = false;  // the last screen kept after n
};
void PrintTo(const close_case& c, std::ostream* out) { *out << c.name; }

class WindowClose : public WindowRun, public ::testing::WithParamInterface<close_case> {};

TEST_P(WindowClose, EndsWithStatusZero) {
  const close_case& c = GetParam();
  start();
  if (c.at_prompt) {
    ASSERT_TRUE(at_prompt());
    if (c.after_the_end) {
      client->tap(XK_n);
      ASSERT_TRUE(wait_until([&] { return client->title(*window).find("ended") != std::string::npos; }, 5s));
    }
  } else {
    ASSERT_TRUE(wait_spinning());
  }
  if (c.pause_first) client->tap(XK_Pause);
  if (c.break_first) {
    client->tap(XK_Pause, {XK_Control_L});
    ASSERT_TRUE(
        client->wait_for_picture(*window, [&](const picture& p) { return break_report_row(p) != 0; }, 5s).first);
  }
  client->request_close(*window);
  EXPECT_EQ(run->wait_exit(10s), 0) << run->output();
}

INSTANTIATE_TEST_SUITE_P(Ways, WindowClose,
                         ::testing::Values(close_case{"DuringASpin", false, false, false},
                                           close_case{"WhilePaused", true, false, false},
                                           close_case{"AtTheBreakReport", false, true, false},
                                           close_case{"AtThePrompt", false, false, true},
                                           close_case{"AfterTheEnd", false, false, true, true}),
                         [](const ::testing::TestParamInfo<close_case>& c) { return std::string(c.param.name); });

// Ending the window in every state, many times over: each run ends with
// status 0, and nothing of Xlib's (its report of a request on a window that
// has gone) reaches standard error.
TEST_F(WindowRun, EveryEndInEveryStateLeavesStandardErrorEmpty) {
  enum class end { at_once, spinning, paused, break_report, at_the_prompt, key_after_the_end, close_after_the_end, sigterm };
  const end ends[] = {end::at_once, end::spinning,          end::paused,
                      end::break_report, end::at_the_prompt,       end::key_after_the_end,
                      end::close_after_the_end, end::sigterm};
  const int runs = sanitized ? 16 : 50;
  for (int i = 0; i < runs; ++i) {
    const end e = ends[static_cast<std::size_t>(i) % std::size(ends)];
    SCOPED_TRACE("run " + std::to_string(i) + ", end " + std::to_string(static_cast<int>(e)));
    start();
    switch (e) {
      case end::at_once: break;
      case end::spinning:
      case end::sigterm: ASSERT_TRUE(wait_spinning()); break;
      case end::paused:
        ASSERT_TRUE(wait_spinning());
        client->tap(XK_Pause);
        break;
      case end::break_report:
        ASSERT_TRUE(wait_spinning());
        client->tap(XK_Pause, {XK_Control_L});
        ASSERT_TRUE(
            client->wait_for_picture(*window, [&](const picture& p) { return break_report_row(p) != 0; }, 5s).first);
        break;
      case end::at_the_prompt: ASSERT_TRUE(at_prompt()); break;
      case end::key_after_the_end:
      case end::close_after_the_end:
        ASSERT_TRUE(at_prompt());
        client->tap(XK_n);
        ASSERT_TRUE(wait_until([&] { return client->title(*window).find("ended") != std::string::npos; }, 5s));
        break;
    }
    if (e == end::sigterm) {
      ::kill(run->pid(), SIGTERM);
    } else if (e == end::key_after_the_end) {
      client->tap(XK_Return);
    } else {
      client->request_close(*window);
    }
    EXPECT_EQ(run->wait_exit(10s), 0) << run->output();
    const std::string said = run->output();
    EXPECT_EQ(said.find("X Error"), std::string::npos) << said;
    EXPECT_EQ(said.find("BadWindow"), std::string::npos) << said;
    // (A sanitizer's build adds its report of the suppressions it used.)
    if (!sanitized) {
      EXPECT_EQ(said, "") << "standard error got it";
    }
    run.reset();
    if (::testing::Test::HasFailure()) break;
  }
}

TEST_F(WindowRun, ADesktopStartOpensTheWindowAndReadsItsKeys) {
  // No argument, no terminal, input /dev/null, output a file: as a menu starts it.
  start({.arguments = {}, .standard_output = ""});
  ASSERT_TRUE(at_prompt()) << run->output();
  client->tap(XK_n);
  ASSERT_TRUE(wait_until([&] { return client->title(*window).find("ended") != std::string::npos; }, 5s));
  client->tap(XK_Return);
  EXPECT_EQ(run->wait_exit(10s), 0) << run->output();
  EXPECT_EQ(run->output().find("Quintaravel"), std::string::npos) << "the screen went to the output: "
                                                                   << run->output();
}

// The menu's start, as a desktop's launcher makes it from the installed entry
// (quintaravel --window), with the session's output a log file (Debian's
// Xsession sends everything to ~/.xsession-errors) or a pipe: the window shows
// the screen and takes the keys; nothing of the screen goes to the log.
struct menu_case {
  const char* name;
  std::vector<std::string> launcher;
  bool log_is_a_pipe;
};
void PrintTo(const menu_case& c, std::ostream* out) { *out << c.name; }

class MenuStart : public WindowRun, public ::testing::WithParamInterface<menu_case> {};

TEST_P(MenuStart, DrawsInTheWindowAndTakesItsKeysWhateverTheLogIs) {
  const menu_case& c = GetParam();
  if (!std::filesystem::exists("/usr/bin/" + c.launcher[0])) {
    GTEST_SKIP() << c.launcher[0] << " is not installed (scripts/install-deps installs it)";
  }
  start({.arguments = {}, .standard_output = "", .output_to_pipe = c.log_is_a_pipe, .launcher = c.launcher});
  ASSERT_TRUE(at_prompt()) << run->output();
  client->tap(XK_y);
  ASSERT_TRUE(wait_spinning()) << "y spins again";
  ASSERT_TRUE(at_prompt());
  client->tap(XK_n);
  ASSERT_TRUE(wait_until([&] { return client->title(*window).find("ended") != std::string::npos; }, 5s));
  client->tap(XK_Return);
  EXPECT_EQ(run->wait_exit(10s), 0) << run->output();
  const std::string log = c.log_is_a_pipe ? run->piped() : run->output();
  EXPECT_EQ(log.find("Good Luck"), std::string::npos) << "the screen went to the session's log: " << log;
  EXPECT_EQ(log.find("Number of Revolutions"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Launchers, MenuStart,
    ::testing::Values(menu_case{"GtkLaunchIntoALogFile", {"gtk-launch", "org.quintaravel.Quintaravel"}, false},
                      menu_case{"GtkLaunchIntoAPipe", {"gtk-launch", "org.quintaravel.Quintaravel"}, true},
                      menu_case{"GioLaunchIntoALogFile", {"gio", "launch", "{entry}"}, false}),
    [](const ::testing::TestParamInfo<menu_case>& c) { return std::string(c.param.name); });

TEST_F(WindowRun, WindowFromATerminalKeepsTheOutputsRedirection) {
  // quintaravel --window > picks.txt, typed in a terminal: the texts go to the
  // file at full speed, the keys come from the window.
  start({.arguments = {"--window"}, .standard_output = "", .in_terminal = true});
  ASSERT_TRUE(wait_until([&] { return run->output().find(prompt) != std::string::npos; }, 10s)) << run->output();
  client->tap(XK_n);
  // The window, which showed nothing, stays until a key as after any end.
  ASSERT_TRUE(wait_until([&] { return client->title(*window).find("ended") != std::string::npos; }, 5s));
  client->tap(XK_Return);
  EXPECT_EQ(run->wait_exit(10s), 0) << run->output();
  const std::string picks = run->output();
  EXPECT_NE(picks.find("Good Luck\r\n"), std::string::npos) << picks;
  EXPECT_NE(picks.find("Number of Revolutions: "), std::string::npos) << picks;
}

// A desktop's start whose window cannot open: the reason on standard error
// (the session's log) and in the desktop's message box, its lines short
// enough for a 1024-pixel screen; once the box is closed, status 1.
TEST_F(WindowRun, ADesktopStartThatCannotOpenItsWindowSaysWhyInAMessageBox) {
  // SDL draws its box with the server's core fonts.
  if (!std::filesystem::exists("/usr/share/fonts/X11/misc/fonts.dir")) {
    GTEST_SKIP() << "xfonts-base is not installed (scripts/install-deps installs it)";
  }
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    std::string environment;
    const char* says;
  } cases[] = {
      {"menu, no font", {"--window"}, "QUINTARAVEL_CONSOLE_FONTS=/nonexistent", "console-setup-linux"},
      {"no argument, no font", {}, "QUINTARAVEL_CONSOLE_FONTS=/nonexistent", "console-setup-linux"},
      {"menu, no video driver", {"--window"}, "SDL_VIDEODRIVER=nonexistent", "cannot open a window"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_without_window({.arguments = c.arguments, .environment = {c.environment}});
    std::optional<x_window> box;
    ASSERT_TRUE(wait_until([&] { return (box = client->window_titled("Quintaravel")).has_value(); }, 10s))
        << "no message box: " << run->output();
    EXPECT_TRUE(run->running()) << "the box waits for the user";
    const std::string said = run->output();
    EXPECT_EQ(said.rfind("quintaravel: ", 0), 0u) << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    const x_client::geometry g = client->geometry_of(*box);
    EXPECT_LE(g.width, 1024) << said;
    EXPECT_GT(g.width, 100);
    client->request_close(*box);
    EXPECT_EQ(run->wait_exit(10s), 1) << run->output();
    const std::string all = run->output();
    EXPECT_EQ(all.find("quintaravel: ", said.size()), std::string::npos) << "said once: " << all;
  }
}

TEST_F(WindowRun, TheWindowIsTheOneTheDesktopEntryNames) {
  start();
  // The desktop matches a running window to its entry by the window's class.
  std::ifstream entry(std::filesystem::path(QV_DESKTOP_ENTRY));
  std::string line, wm_class;
  while (std::getline(entry, line)) {
    if (line.rfind("StartupWMClass=", 0) == 0) wm_class = line.substr(15);
  }
  ASSERT_FALSE(wm_class.empty());
  EXPECT_EQ(client->wm_class(*window).second, wm_class);
  EXPECT_EQ(client->title(*window).find("Quintaravel"), 0u) << client->title(*window);
  // Its own icon, drawn from the entry's artwork (128 x 128, shown at 64):
  // clear round the monitor, the title's yellow line, the first ball's blue.
  const x_client::icon icon = client->icon_of(*window);
  ASSERT_EQ(icon.width, 64);
  ASSERT_EQ(icon.height, 64);
  const auto pixel = [&](int x, int y) { return icon.pixels[static_cast<std::size_t>(y * 64 + x)]; };
  EXPECT_EQ(pixel(0, 0) >> 24, 0u) << "the corner is clear";
  EXPECT_EQ(pixel(32, 14), 0xFFFFFF55u) << "the title's line";
  EXPECT_EQ(pixel(14, 27), 0xFF0000AAu) << "the first ball";
  EXPECT_EQ(pixel(32, 6), 0xFFC9C6B4u) << "the bezel";
  client->request_close(*window);
  EXPECT_EQ(run->wait_exit(10s), 0) << run->output();
}

TEST_F(WindowRun, TerminalNeverOpensAWindow) {
  // With no terminal and input that is no file or pipe: it runs as with
  // redirected streams and ends at the end of the input.
  start_without_window({.arguments = {"--terminal"}});
  bool window_seen = false;
  EXPECT_TRUE(wait_until(
      [&] {
        window_seen = window_seen || client->window_of(run->pid()).has_value();
        return !run->running();
      },
      10s));
  EXPECT_FALSE(window_seen);
  EXPECT_EQ(run->wait_exit(0ms), 0) << run->output();
}

// The first window on desktops of several sizes: the largest crisp 4:3 size
// in 80 % of the desktop, the picture in it at its whole-number scale and its
// smooth step, and letterboxed once the window takes another shape.
struct desktop_case {
  const char* name;
  int width, height;        // the desktop
  int window_w, window_h;   // the first window
  int resized_w, resized_h; // a shape that is not 4:3
  // The window's own pixels where the server shares memory with it, else SDL's.
  private_x_server::sharing memory = private_x_server::sharing::usual;
};
void PrintTo(const desktop_case& c, std::ostream* out) { *out << c.name; }

class WindowShape : public WindowRun, public ::testing::WithParamInterface<desktop_case> {
 protected:
  void SetUp() override {
    if (!x_server_installed()) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps installs it)";
    if (GetParam().memory == private_x_server::sharing::other_user && ::getuid() != 0) {
      GTEST_SKIP() << "only root starts a server as another user";
    }
    server = std::make_unique<private_x_server>(GetParam().width, GetParam().height, GetParam().memory);
    ASSERT_TRUE(server->started()) << server->log();
    client = std::make_unique<x_client>(server->display());
    ASSERT_TRUE(client->connected());
  }
  // The summary's steady texts, pixel for pixel: title and "Good Luck" in
  // yellow, the count's words in light red, all on black.
  int summary_difference(const picture& shown) {
    int largest = 0;
    const auto check = [&](int row, int column, const std::string& text, std::uint8_t attribute) {
      std::vector<model_cell> cells;
      for (const char c : text) cells.push_back({static_cast<std::uint8_t>(c), attribute});
      const picture expected = draw_cells({cells}, vga_glyphs());
      const difference d = compare(show_part(expected, (column - 1) * cell_width, (row - 1) * cell_height, at), shown);
      largest = std::max(largest, d.largest);
    };
    check(8, 24, "Quintaravel", 0x0E);
    check(10, 26, "Number of Revolutions: ", 0x0C);
    check(14, 35, "Good Luck", 0x0E);
    return largest;
  }
  // Whether everything outside the picture is black.
  bool black_around(const picture& shown) {
    for (int y = 0; y < shown.height; ++y) {
      for (int x = 0; x < shown.width; ++x) {
        const bool inside = x >= at.x && x < at.x + at.width && y >= at.y && y < at.y + at.height;
        if (!inside && shown.at(x, y) != 0) return false;
      }
    }
    return true;
  }
};

TEST_P(WindowShape, FirstWindowAndItsPictureThenALetterbox) {
  const desktop_case& c = GetParam();
  start();
  const x_client::geometry g = client->geometry_of(*window);
  EXPECT_EQ(g.width, c.window_w);
  EXPECT_EQ(g.height, c.window_h);
  // The summary, pixel for pixel against the model of the view.
  const auto [summary, first] = client->wait_for_picture(
      *window, [&](const picture& p) { return summary_difference(p) <= 2; }, 20s);
  EXPECT_TRUE(summary) << "largest difference " << summary_difference(first) << ": " << run->output();

  client->resize(*window, c.resized_w, c.resized_h);
  at = view_in(c.resized_w, c.resized_h);
  const auto [redrawn, shown] = client->wait_for_picture(
      *window,
      [&](const picture& p) {
        return p.width == c.resized_w && p.height == c.resized_h && summary_difference(p) <= 2 && black_around(p);
      },
      5s);
  EXPECT_TRUE(redrawn) << "largest difference " << summary_difference(shown);
  client->request_close(*window);
  EXPECT_EQ(run->wait_exit(10s), 0) << run->output();
}

INSTANTIATE_TEST_SUITE_P(Desktops, WindowShape,
                         ::testing::Values(desktop_case{"Small", 1024, 768, 720, 540, 1000, 540},
                                           desktop_case{"FullHd", 1920, 1080, 1067, 800, 1200, 800},
                                           desktop_case{"Large", 2560, 1600, 1600, 1200, 1440, 800},
                                           desktop_case{"FullHdWithoutSharedMemory", 1920, 1080, 1067, 800, 1200,
                                                        800, private_x_server::sharing::none},
                                           // The window's own memory is the user's only: this server is refused it.
                                           desktop_case{"FullHdOnAnotherUsersServer", 1920, 1080, 1067, 800, 1200,
                                                        800, private_x_server::sharing::other_user}),
                         [](const ::testing::TestParamInfo<desktop_case>& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace quintaravel::testing

namespace quintaravel::testing {
namespace {

// ---- A display that stops answering, or goes away

enum class display_fault {
  stopped_then_sigterm,
  stopped_then_sighup,
  stopped_then_sigint_sigterm,
  server_killed,
  server_terminated,
  client_killed
};
constexpr const char* fault_names[] = {"stopped_sigterm", "stopped_sighup", "stopped_sigint_sigterm",
                                       "server_killed",   "server_terminated", "client_killed"};
enum class moment { spin, at_the_prompt, ended, paused, break_wait };
constexpr const char* moment_names[] = {"spin", "prompt", "ended", "paused", "break_wait"};

class DisplayFaults : public WindowRun {
 protected:
  // Brings the program to the moment, in its window.
  void reach(moment when) {
    switch (when) {
      case moment::spin: ASSERT_TRUE(wait_spinning()); break;
      case moment::at_the_prompt: ASSERT_TRUE(at_prompt()); break;
      case moment::ended:
        ASSERT_TRUE(at_prompt());
        client->tap(XK_n);
        ASSERT_TRUE(wait_until([&] { return client->title(*window).find("ended") != std::string::npos; }, 5s));
        break;
      case moment::paused:
        ASSERT_TRUE(wait_spinning());
        client->tap(XK_Pause);
        break;
      case moment::break_wait:
        ASSERT_TRUE(wait_spinning());
        client->tap(XK_Pause, {XK_Control_L});
        ASSERT_TRUE(
            client->wait_for_picture(*window, [&](const picture& p) { return break_report_row(p) != 0; }, 5s).first);
        break;
    }
  }
  // What the display does, and the signals that follow; `settle` later for a stopped server.
  void strike(display_fault fault, std::chrono::milliseconds settle) {
    if (fault == display_fault::client_killed) {
      client->kill_client(*window);
      return;
    }
    // The test's own connection goes first: Xlib would end the test with it.
    client.reset();
    switch (fault) {
      case display_fault::stopped_then_sigterm:
      case display_fault::stopped_then_sighup:
      case display_fault::stopped_then_sigint_sigterm:
        ::kill(server->pid(), SIGSTOP);
        // The window's thread is then inside a call that the server never answers.
        std::this_thread::sleep_for(settle);
        if (fault == display_fault::stopped_then_sigint_sigterm) {
          ::kill(run->pid(), SIGINT);
          std::this_thread::sleep_for(settle);
        }
        ::kill(run->pid(), fault == display_fault::stopped_then_sighup ? SIGHUP : SIGTERM);
        break;
      case display_fault::server_killed: ::kill(server->pid(), SIGKILL); break;
      case display_fault::server_terminated: ::kill(server->pid(), SIGTERM); break;
      case display_fault::client_killed: break;
    }
  }
  // Status 0 through the exit sequence, and nothing of Xlib's on standard error.
  void expect_clean_end() {
    EXPECT_EQ(run->wait_exit(10s), 0) << run->output();
    EXPECT_EQ(run->output(), "");
    ::kill(server->pid(), SIGCONT);
  }
};

struct display_case {
  std::string name;
  moment when;
  display_fault fault;
};

void PrintTo(const display_case& c, std::ostream* out) { *out << c.name; }

class DisplayFault : public DisplayFaults, public ::testing::WithParamInterface<display_case> {};

// A stopped display is a display gone: the first ending signal ends the
// program through its exit sequence. A lost one is the window's hang-up.
// Either way status 0, and nothing of Xlib's on standard error.
TEST_P(DisplayFault, EndsThroughTheExitSequenceWithStatusZero) {
  const display_case& c = GetParam();
  start();
  reach(c.when);
  strike(c.fault, 300ms);
  expect_clean_end();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DisplayFault,
    ::testing::Values(display_case{"stopped_mid_spin_sigterm", moment::spin, display_fault::stopped_then_sigterm},
                      display_case{"stopped_at_prompt_sighup", moment::at_the_prompt, display_fault::stopped_then_sighup},
                      display_case{"stopped_ended_sigterm", moment::ended, display_fault::stopped_then_sigterm},
                      display_case{"stopped_paused_sigint_sigterm", moment::paused,
                                   display_fault::stopped_then_sigint_sigterm},
                      display_case{"server_killed_mid_spin", moment::spin, display_fault::server_killed},
                      display_case{"server_killed_at_prompt", moment::at_the_prompt, display_fault::server_killed},
                      display_case{"server_terminated_ended", moment::ended, display_fault::server_terminated},
                      display_case{"client_killed_mid_spin", moment::spin, display_fault::client_killed},
                      display_case{"client_killed_at_prompt", moment::at_the_prompt, display_fault::client_killed},
                      display_case{"client_killed_ended", moment::ended, display_fault::client_killed}),
    [](const ::testing::TestParamInfo<display_case>& param) { return param.param.name; });

// The attack's rows for the display: every fault at a random moment of every
// state, seeded. QUINTARAVEL_ATTACK_RUNS sets the count for a soak
// (scripts/attack) and QUINTARAVEL_ATTACK_SEED another seed.
struct display_attack {
  moment when;
  display_fault fault;
  std::chrono::milliseconds after;  // from reaching the moment to the fault
  std::chrono::milliseconds settle;
  std::string name;
};

void PrintTo(const display_attack& a, std::ostream* out) { *out << a.name; }

std::uint32_t attack_number(const char* variable, std::uint32_t otherwise) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0' ? static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10)) : otherwise;
}

std::vector<display_attack> display_attack_plan() {
  const std::uint32_t count = attack_number("QUINTARAVEL_ATTACK_RUNS", sanitized ? 3 : 6);
  std::mt19937 random(attack_number("QUINTARAVEL_ATTACK_SEED", 1414) + 2);
  std::vector<display_attack> plan;
  for (std::uint32_t i = 0; i < count; ++i) {
    display_attack a{};
    a.when = static_cast<moment>(i % std::size(moment_names));
    a.fault = static_cast<display_fault>(random() % std::size(fault_names));
    a.after = std::chrono::milliseconds(random() % 400);
    a.settle = std::chrono::milliseconds(random() % 300);
    a.name = "run" + std::to_string(i) + "_" + moment_names[static_cast<int>(a.when)] + "_" +
             std::to_string(a.after.count()) + "_" + fault_names[static_cast<int>(a.fault)] + "_" +
             std::to_string(a.settle.count());
    plan.push_back(a);
  }
  return plan;
}

class DisplayAttack : public DisplayFaults, public ::testing::WithParamInterface<display_attack> {};

TEST_P(DisplayAttack, NeverHoldsTheProgram) {
  const display_attack& a = GetParam();
  start();
  reach(a.when);
  std::this_thread::sleep_for(a.after);
  strike(a.fault, a.settle);
  expect_clean_end();
}

INSTANTIATE_TEST_SUITE_P(Attack, DisplayAttack, ::testing::ValuesIn(display_attack_plan()),
                         [](const ::testing::TestParamInfo<display_attack>& param) { return param.param.name; });

// ---- A thread that cannot start

// Each thread start of a window run fails in turn (the signals', the
// window's, its doorbell's, the speaker's, SDL's own): the window does not
// open and the program says why in one line (status 1), or it runs and ends
// as asked; never an uncaught exception.
TEST_F(WindowRun, EachThreadThatCannotStartIsADeviceThatCannotOpen) {
  if (sanitized) GTEST_SKIP() << "the sanitizer's runtime must come first";
  const std::filesystem::path starts = std::filesystem::temp_directory_path() / ("qv-starts-" + std::to_string(::getpid()));
  const auto run_with = [&](const std::string& failing) {
    std::vector<std::string> environment = {"LD_PRELOAD=" FAIL_THREAD_LIBRARY, "QV_THREAD_COUNT=" + starts.string()};
    if (!failing.empty()) environment.push_back("QV_FAIL_THREAD=" + failing);
    run = std::make_unique<window_run>(*server, window_run_options{.environment = environment});
    std::optional<int> status;
    // The window, or the reason why none opened (then also in the desktop's message box).
    ASSERT_TRUE(wait_until(
        [&] { return (window = client->window_of(run->pid())).has_value() || !run->output().empty() || !run->running(); },
        20s))
        << failing;
    if (window) {
      client->focus(*window);
      const x_client::geometry g = client->geometry_of(*window);
      at = view_in(g.width, g.height);
      EXPECT_TRUE(at_prompt()) << failing;
      client->request_close(*window);
    } else if (run->running()) {
      std::optional<x_window> box;
      if (wait_until([&] { return (box = client->window_titled("Quintaravel")).has_value() || !run->running(); }, 10s) &&
          box) {
        client->request_close(*box);
      }
    }
    status = run->wait_exit(20s);
    const std::string said = run->output();
    EXPECT_TRUE(status.has_value()) << failing << ": still running";
    if (status == 1) {
      EXPECT_EQ(said.rfind("quintaravel: cannot ", 0), 0u) << failing << ": " << said;
    } else {
      EXPECT_EQ(status, 0) << failing << ": " << said;
    }
    EXPECT_EQ(said.find("terminate"), std::string::npos) << failing << ": " << said;
    window.reset();
  };
  std::filesystem::remove(starts);
  run_with("");
  const auto count = static_cast<int>(std::filesystem::file_size(starts));
  EXPECT_GE(count, 3);
  for (int n = 1; n <= count; ++n) run_with(std::to_string(n));
  std::filesystem::remove(starts);
}

}  // namespace
}  // namespace quintaravel::testing
