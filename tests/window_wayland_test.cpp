// The real program in its window on a Wayland-only desktop: a headless sway
// (wlroots with no hardware: WLR_BACKENDS=headless, WLR_RENDERER=pixman) that
// the test starts as an unprivileged user in a runtime folder of its own. The
// picture is read back with grim and the window is closed with swaymsg, as a
// user's compositor would.

#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/window/console_font.h"
#include "support/vga_picture.h"
#include "support/wayland_keyboard.h"

namespace quintaravel::testing {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
namespace fs = std::filesystem;

bool installed(const char* path) { return ::access(path, X_OK) == 0; }

#if defined(__SANITIZE_THREAD__)
constexpr const char* gl_driver = "/usr/lib/" QV_LIBRARY_ARCHITECTURE "/dri/swrast_dri.so";
#endif

const glyph_source& vga_glyphs() {
  static const auto loaded = [] {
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

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A child process with its environment, standard output and error to a file;
// as_user: with that user's ids (the compositor refuses to run as root).
struct child {
  pid_t pid = -1;
  int pidfd = -1;
  std::optional<int> status;

  child(std::vector<std::string> arguments, std::vector<std::string> environment, const fs::path& output,
        const passwd* as_user = nullptr) {
    std::vector<char*> argv, envp;
    for (std::string& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string out = output.string();
    const uid_t uid = as_user != nullptr ? as_user->pw_uid : 0;
    const gid_t gid = as_user != nullptr ? as_user->pw_gid : 0;
    pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::setsid();
      const int in = ::open("/dev/null", O_RDONLY);
      const int log = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
      if (in < 0 || log < 0) ::_exit(127);
      ::dup2(in, 0);
      ::dup2(log, 1);
      ::dup2(log, 2);
      if (as_user != nullptr && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) {
        ::_exit(126);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    if (pid > 0) pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  }
  ~child() {
    if (pid > 0 && !status) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (pidfd >= 0) ::close(pidfd);
  }
  child(const child&) = delete;
  child& operator=(const child&) = delete;

  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    if (status) return status;
    pollfd p{pidfd, POLLIN, 0};
    if (pidfd < 0 || ::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return {};
    int raw = 0;
    if (::waitpid(pid, &raw, 0) != pid) return {};
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return status;
  }
};

// A headless sway of the test's own.
class headless_compositor {
 public:
  headless_compositor() {
    char pattern[] = "/tmp/qv-wayland-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    runtime_ = dir_ / "runtime";
    fs::create_directory(runtime_);
    // As root, the compositor runs as nobody, which owns its runtime folder.
    if (::getuid() == 0) user_ = ::getpwnam("nobody");
    if (::getuid() == 0 && user_ == nullptr) return;
    if (user_ != nullptr && ::chown(runtime_.c_str(), user_->pw_uid, user_->pw_gid) != 0) return;
    ::chmod(runtime_.c_str(), 0700);
    ::chmod(dir_.c_str(), 0755);
    std::ofstream(dir_ / "config") << "output HEADLESS-1 resolution 1280x960\n"
                                   << "default_border none\n"
                                   << "seat * hide_cursor 1\n";
    ::chmod((dir_ / "config").c_str(), 0644);
    sway_.emplace(std::vector<std::string>{"/usr/bin/sway", "-c", (dir_ / "config").string()},
                  std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + dir_.string(),
                                           "XDG_RUNTIME_DIR=" + runtime_.string(), "WLR_BACKENDS=headless",
                                           "WLR_RENDERER=pixman", "WLR_LIBINPUT_NO_DEVICES=1"},
                  dir_ / "sway.log", user_);
    // Its socket is its first wayland-N in the folder.
    const auto deadline = steady_clock::now() + 20s;
    while (socket_.empty() && steady_clock::now() < deadline && !sway_->wait_exit(10ms)) {
      std::error_code error;
      for (const auto& entry : fs::directory_iterator(runtime_, error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("wayland-", 0) == 0 && name.find('.') == std::string::npos) socket_ = name;
      }
    }
  }
  ~headless_compositor() {
    sway_.reset();
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }

  bool started() const { return !socket_.empty(); }
  std::string log() const { return read_whole(dir_ / "sway.log"); }
  // Only WAYLAND_DISPLAY: a Wayland-only desktop. The sanitizers' own
  // settings pass through, so a finding fails the run; leaks inside the
  // system's libraries (the graphics library's among them) are no finding of
  // the program's.
  std::vector<std::string> environment() const {
    std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "HOME=" + dir_.string(),
                                            "XDG_RUNTIME_DIR=" + runtime_.string(), "WAYLAND_DISPLAY=" + socket_,
                                            "SDL_AUDIODRIVER=dummy", "TZ=UTC"};
    for (const char* name : {"UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
    }
#if defined(__SANITIZE_THREAD__)
    // The thread checker ignores what Mesa's software renderer does to its
    // own locks, and ends the process when that library is unloaded at the
    // end; loaded from the start, it stays to the end.
    if (::access(gl_driver, R_OK) == 0) environment.push_back(std::string("LD_PRELOAD=") + gl_driver);
#endif
    // The graphics library SDL takes on Wayland leaves allocations behind in
    // driver modules it has unloaded by the time the leak check runs, where no
    // suppression can name them: leaks are not looked for here (the same
    // program's are, on X11); every other finding still fails the run.
    const char* address_options = std::getenv("ASAN_OPTIONS");
    environment.push_back(std::string("ASAN_OPTIONS=") +
                          (address_options != nullptr ? address_options + std::string(":") : "") + "detect_leaks=0");
    return environment;
  }
  // The tools' environment: also the compositor's control socket, for swaymsg.
  std::vector<std::string> tool_environment() const {
    std::vector<std::string> environment = this->environment();
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(runtime_, error)) {
      if (entry.path().filename().string().rfind("sway-ipc.", 0) == 0) {
        environment.push_back("SWAYSOCK=" + entry.path().string());
      }
    }
    return environment;
  }
  // A tool of the compositor's run against it; its output.
  std::string run(std::vector<std::string> arguments) const {
    child tool(std::move(arguments), tool_environment(), dir_ / "tool.out");
    const std::optional<int> status = tool.wait_exit(10s);
    std::string out = read_whole(dir_ / "tool.out");
    fs::remove(dir_ / "tool.out");
    return status == 0 ? out : "failed: " + out;
  }
  // The whole output, as grim reads it back.
  std::optional<picture> capture() const {
    const fs::path file = dir_ / "capture.ppm";
    child grim({"/usr/bin/grim", "-t", "ppm", file.string()}, environment(), dir_ / "grim.log");
    if (grim.wait_exit(10s) != 0) return {};
    const std::string data = read_whole(file);
    fs::remove(file);
    int width = 0, height = 0, maximum = 0, used = 0;
    if (std::sscanf(data.c_str(), "P6 %d %d %d%n", &width, &height, &maximum, &used) != 3 || maximum != 255) {
      return {};
    }
    const std::size_t start = static_cast<std::size_t>(used) + 1;
    if (data.size() < start + static_cast<std::size_t>(width) * height * 3) return {};
    picture p;
    p.width = width;
    p.height = height;
    p.pixels.resize(static_cast<std::size_t>(width) * height);
    for (std::size_t i = 0; i < p.pixels.size(); ++i) {
      const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(data[start + i * 3 + k]); };
      p.pixels[i] = static_cast<std::uint32_t>(byte(0)) << 16 | static_cast<std::uint32_t>(byte(1)) << 8 | byte(2);
    }
    return p;
  }

  const fs::path& dir() const { return dir_; }
  const fs::path& runtime() const { return runtime_; }
  const passwd* user() const { return user_; }
  const std::string& socket() const { return socket_; }

 private:
  fs::path dir_, runtime_;
  const passwd* user_ = nullptr;
  std::optional<child> sway_;
  std::string socket_;
};

// Under the thread checker on a busy machine the program draws and reads its
// events several times slower, and read-backs that must catch a blink phase
// or a whole spin within its few seconds miss them: those tests are left to
// the other builds; the starts, keys and ends are checked here too.
constexpr bool slow_under_thread_checker =
#if defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

class WindowOnWayland : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/sway", "/usr/bin/grim", "/usr/bin/swaymsg"}) {
      if (!installed(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
    }
    compositor = std::make_unique<headless_compositor>();
    ASSERT_TRUE(compositor->started()) << compositor->log();
  }

  void start() {
    program.emplace(std::vector<std::string>{QUINTARAVEL_BINARY, "--window"}, compositor->environment(),
                    compositor->dir() / "program.log");
  }
  std::string said() const { return read_whole(compositor->dir() / "program.log"); }

  // Waits until the window (all of the output: sway tiles it there, with no
  // border) shows the text at the row and column.
  bool shows(int row, int column, const std::string& text, bool shown = true, std::chrono::seconds limit = 20s) {
    const auto deadline = steady_clock::now() + limit;
    while (steady_clock::now() < deadline) {
      if (program->wait_exit(0ms)) return false;
      if (const std::optional<picture> p = compositor->capture()) {
        if (shows_text(*p, view_in(p->width, p->height), row, column, text, vga_glyphs()) == shown) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // The title once it is `wanted`, or as it stands after 5 s.
  std::string wait_for_title(const std::string& wanted) {
    const auto deadline = steady_clock::now() + 5s;
    std::string title = window_title();
    while (title != wanted && steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      title = window_title();
    }
    return title;
  }
  std::string window_title() {
    const std::string tree = compositor->run({"/usr/bin/swaymsg", "-t", "get_tree"});
    return tree.find("Quintaravel (ended)") != std::string::npos ? "ended"
           : tree.find("Quintaravel") != std::string::npos       ? "running"
                                                                 : "";
  }
  std::unique_ptr<headless_compositor> compositor;
  std::optional<child> program;
};

TEST_F(WindowOnWayland, DrawsBlinksWhileItWaitsAndEnds) {
  if (slow_under_thread_checker) GTEST_SKIP() << "timed read-backs, left to the other builds";
  wayland_keyboard keyboard(compositor->runtime().string(), compositor->socket());
  ASSERT_EQ(keyboard.failure(), "");
  start();
  ASSERT_TRUE(shows(8, 24, "Quintaravel")) << said() << compositor->log();
  // The title blinks while the spin runs: its other phase shows only its
  // background. A spin lasts a few seconds, and on a busy machine the
  // read-backs may come too seldom to see a phase: then y asks for another.
  const auto title_blinks_in_this_spin = [&] {
    const auto deadline = steady_clock::now() + 10s;
    while (steady_clock::now() < deadline && !program->wait_exit(0ms)) {
      const std::optional<picture> p = compositor->capture();
      if (!p) continue;
      const screen_view view = view_in(p->width, p->height);
      if (!shows_text(*p, view, 8, 24, "Quintaravel", vga_glyphs())) return true;
      if (shows_text(*p, view, 14, 35, "Good Luck", vga_glyphs())) return false;  // the spin is over
    }
    return false;
  };
  bool blinked = title_blinks_in_this_spin();
  for (int spin = 1; spin < 5 && !blinked; ++spin) {
    ASSERT_TRUE(shows(14, 35, "Good Luck")) << said();
    ASSERT_TRUE(keyboard.tap(KEY_Y));
    ASSERT_TRUE(shows(14, 35, "Good Luck", false, 10s)) << said();
    // Cleared, then the title: from here a title unseen is its blink.
    ASSERT_TRUE(shows(8, 24, "Quintaravel")) << said();
    blinked = title_blinks_in_this_spin();
  }
  EXPECT_TRUE(blinked) << "the title never blinked";
  ASSERT_TRUE(shows(22, 25, "Do you wish to spin again? Y/N")) << said();
  EXPECT_TRUE(shows(14, 35, "Good Luck")) << said();
  // The prompt keeps blinking while the program waits for its key.
  EXPECT_TRUE(shows(22, 25, "Do you wish to spin again? Y/N", false, 5s));
  EXPECT_TRUE(shows(22, 25, "Do you wish to spin again? Y/N", true, 5s));
  compositor->run({"/usr/bin/swaymsg", "kill"});
  EXPECT_EQ(program->wait_exit(10s), 0) << said();
  EXPECT_EQ(said(), "") << "nothing on standard error";
}

TEST_F(WindowOnWayland, TheCompositorsCloseEndsTheProgram) {
  start();
  ASSERT_TRUE(shows(8, 24, "Quintaravel")) << said();
  compositor->run({"/usr/bin/swaymsg", "kill"});
  EXPECT_EQ(program->wait_exit(10s), 0) << said();
}

// The keys come from a keyboard of the test's own with the compositor's
// usual keymap, made before the program starts: the headless compositor has
// no keyboard of its own, and a client that met a seat without one binds the
// new one only when it next reads its events, which a busy machine may put
// after the first keys. (wtype, which invents a keymap of its own for every
// run and sends it before each key, crashes SDL 2.26 now and then inside
// libxkbcommon as SDL takes the new keymap; nothing of the program's is on
// that path.)
TEST_F(WindowOnWayland, YSpinsAgainNEndsAndAKeyThenCloses) {
  if (slow_under_thread_checker) GTEST_SKIP() << "timed read-backs, left to the other builds";
  wayland_keyboard keyboard(compositor->runtime().string(), compositor->socket());
  ASSERT_EQ(keyboard.failure(), "");
  start();
  ASSERT_TRUE(shows(14, 35, "Good Luck")) << said();
  ASSERT_TRUE(keyboard.tap(KEY_Y));
  // The screen is cleared for the next spin, which ends at its own prompt.
  EXPECT_TRUE(shows(14, 35, "Good Luck", false, 5s)) << "y did not spin again";
  ASSERT_TRUE(shows(14, 35, "Good Luck")) << said();
  EXPECT_EQ(window_title(), "running");
  ASSERT_TRUE(keyboard.tap(KEY_N));
  ASSERT_EQ(wait_for_title("ended"), "ended") << said();
  EXPECT_TRUE(shows(14, 35, "Good Luck")) << "the last screen stays";
  ASSERT_TRUE(keyboard.tap(KEY_X));
  EXPECT_EQ(program->wait_exit(10s), 0) << said();
  EXPECT_EQ(said(), "") << "nothing on standard error";
}

// Control with Pause breaks the spin, and a key then ends the program.
TEST_F(WindowOnWayland, CtrlPauseBreaksTheSpinAndAKeyThenEnds) {
  wayland_keyboard keyboard(compositor->runtime().string(), compositor->socket());
  ASSERT_EQ(keyboard.failure(), "");
  start();
  ASSERT_TRUE(shows(8, 24, "Quintaravel")) << said();
  ASSERT_TRUE(keyboard.tap(KEY_PAUSE, true));
  const auto reported = [&] {
    const std::optional<picture> p = compositor->capture();
    if (!p) return false;
    const screen_view view = view_in(p->width, p->height);
    // Where the spin's cursor was: row 12 or 13 in a spin, below the prompt after it.
    for (int row = 1; row <= 25; ++row) {
      if (find_text(*p, view, row, "*Break*", vga_glyphs()) != 0) return true;
    }
    return false;
  };
  const auto wait_for_report = [&](std::chrono::seconds limit) {
    const auto deadline = steady_clock::now() + limit;
    while (steady_clock::now() < deadline && !program->wait_exit(0ms)) {
      if (reported()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  // A busy machine may have ended the spin before the key came: a break
  // while the prompt waits is reported once the prompt has its key.
  bool seen = wait_for_report(3s);
  if (!seen && !program->wait_exit(0ms)) {
    ASSERT_TRUE(keyboard.tap(KEY_Y));
    seen = wait_for_report(20s);
  }
  ASSERT_TRUE(seen) << "no break report; " << said();
  // A key typed in the short delay before the report waits is emptied away.
  for (int i = 0; i < 20 && !program->wait_exit(300ms); ++i) ASSERT_TRUE(keyboard.tap(KEY_X));
  EXPECT_EQ(program->wait_exit(10s), 0) << said();
  EXPECT_EQ(said(), "") << "nothing on standard error";
}

// Many keys in a row at the prompt: Shift alone is no key of the PC's
// buffer, so the prompt still waits, and its answer is still taken.
TEST_F(WindowOnWayland, ABurstOfKeysIsTakenWithoutAFault) {
  wayland_keyboard keyboard(compositor->runtime().string(), compositor->socket());
  ASSERT_EQ(keyboard.failure(), "");
  start();
  ASSERT_TRUE(shows(14, 35, "Good Luck")) << said();
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(keyboard.tap(i % 2 == 0 ? KEY_LEFTSHIFT : KEY_RIGHTSHIFT));
  EXPECT_FALSE(program->wait_exit(500ms).has_value()) << said();
  EXPECT_EQ(window_title(), "running");
  ASSERT_TRUE(keyboard.tap(KEY_N));
  EXPECT_EQ(wait_for_title("ended"), "ended") << said();
  compositor->run({"/usr/bin/swaymsg", "kill"});
  EXPECT_EQ(program->wait_exit(10s), 0) << said();
}

// Weston, which draws no decorations of its own: nested in the test's sway
// (its Wayland backend takes sway's seat), and headless, with no seat at all.
class WindowOnWeston : public WindowOnWayland {
 protected:
  // Starts weston with these arguments, on a socket of its own; its name.
  std::string start_weston(std::vector<std::string> arguments, const std::string& socket) {
    arguments.insert(arguments.begin(), "/usr/bin/weston");
    arguments.push_back("--socket=" + socket);
    arguments.push_back("--no-config");
    std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "HOME=" + compositor->dir().string(),
                                            "XDG_RUNTIME_DIR=" + compositor->runtime().string(),
                                            "WAYLAND_DISPLAY=" + compositor->socket()};
    weston.emplace(arguments, environment, compositor->dir() / "weston.log", compositor->user());
    const auto deadline = steady_clock::now() + 20s;
    while (steady_clock::now() < deadline && !weston->wait_exit(20ms)) {
      if (fs::exists(compositor->runtime() / socket)) return socket;
    }
    return {};
  }
  std::vector<std::string> on(const std::string& socket, std::vector<std::string> more = {}) {
    std::vector<std::string> environment = compositor->environment();
    for (std::string& e : environment) {
      if (e.rfind("WAYLAND_DISPLAY=", 0) == 0) e = "WAYLAND_DISPLAY=" + socket;
    }
    environment.insert(environment.end(), more.begin(), more.end());
    return environment;
  }
  std::optional<child> weston;
};

TEST_F(WindowOnWeston, WithAndWithoutLibdecorsPluginTheWindowRunsAndEnds) {
  if (!installed("/usr/bin/weston")) GTEST_SKIP() << "weston is not installed (scripts/install-deps installs it)";
  const std::string socket = start_weston({"--backend=wayland-backend.so", "--use-pixman", "--width=1024",
                                           "--height=768"},
                                          "wayland-weston");
  ASSERT_FALSE(socket.empty()) << read_whole(compositor->dir() / "weston.log");
  // With the plugin where it is installed, and with none (the window then has
  // no decorations of its own).
  for (const bool plugin : {true, false}) {
    SCOPED_TRACE(plugin ? "libdecor's plugins as installed" : "no libdecor plugin");
    const fs::path log = compositor->dir() / (plugin ? "with.log" : "without.log");
    child run({QUINTARAVEL_BINARY, "--window"},
              on(socket, plugin ? std::vector<std::string>{} : std::vector<std::string>{"LIBDECOR_PLUGIN_DIR=/nonexistent"}),
              log);
    // A spin's time: the window opened, drew and took its first frames.
    EXPECT_FALSE(run.wait_exit(3s).has_value()) << read_whole(log);
    ::kill(run.pid, SIGTERM);
    EXPECT_EQ(run.wait_exit(10s), 0) << read_whole(log);
  }
}

TEST_F(WindowOnWeston, ADisplayWithNoSeatIsSaidAndNotCrashedOn) {
  if (!installed("/usr/bin/weston")) GTEST_SKIP() << "weston is not installed (scripts/install-deps installs it)";
  const std::string socket = start_weston({"--backend=headless-backend.so", "--use-pixman"}, "wayland-headless");
  ASSERT_FALSE(socket.empty()) << read_whole(compositor->dir() / "weston.log");
  const fs::path log = compositor->dir() / "no-seat.log";
  child run({QUINTARAVEL_BINARY, "--window"}, on(socket), log);
  EXPECT_EQ(run.wait_exit(10s), 1) << read_whole(log);
  EXPECT_NE(read_whole(log).find("no seat"), std::string::npos) << read_whole(log);
}

}  // namespace
}  // namespace quintaravel::testing
