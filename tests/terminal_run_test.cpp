// The real program in a real pseudo-terminal, its screen read back through a
// terminal emulator: what a user at a terminal sees.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vterm.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace {

struct rgb {
  int r, g, b;
  friend bool operator==(const rgb&, const rgb&) = default;
};

class terminal_session {
 public:
  explicit terminal_session(std::vector<std::string> env = {"COLORTERM=truecolor"}) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    ::grantpt(master_);
    ::unlockpt(master_);
    const std::string slave_name = ::ptsname(master_);
    winsize size{};
    size.ws_row = 25;
    size.ws_col = 80;
    ::ioctl(master_, TIOCSWINSZ, &size);
    slave_ = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY);
    ::tcgetattr(slave_, &modes_at_start_);

    vt_ = vterm_new(25, 80);
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_reset(screen_, 1);

    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      const int tty = ::open(slave_name.c_str(), O_RDWR);
      ::ioctl(tty, TIOCSCTTY, 0);
      ::dup2(tty, 0);
      ::dup2(tty, 1);
      ::dup2(tty, 2);
      ::setenv("TERM", "xterm-256color", 1);
      ::unsetenv("NO87");
      for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
      ::execl(QUINTARAVEL_BINARY, QUINTARAVEL_BINARY, static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~terminal_session() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    vterm_free(vt_);
    ::close(slave_);
    ::close(master_);
  }

  // Feeds the emulator until the condition holds or the time is up.
  bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (condition()) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[8192];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) return condition();
      vterm_input_write(vt_, buffer, static_cast<std::size_t>(n));
    }
  }

  void signal(int number) { ::kill(pid_, number); }
  void type(std::string_view keys) { (void)!::write(master_, keys.data(), keys.size()); }

  // The exit status once the program has ended, draining what it still writes.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      wait_for([] { return false; }, std::chrono::milliseconds(50));
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        wait_for([] { return false; }, std::chrono::milliseconds(100));
        if (!WIFEXITED(status)) return 128 + WTERMSIG(status);
        return WEXITSTATUS(status);
      }
    }
    return std::nullopt;
  }

  std::string text(int row, int column, int length) const {
    std::string out;
    for (int c = column - 1; c < column - 1 + length; ++c) {
      VTermScreenCell cell;
      vterm_screen_get_cell(screen_, VTermPos{row - 1, c}, &cell);
      out += cell.chars[0] == 0 ? ' ' : static_cast<char>(cell.chars[0]);
    }
    return out;
  }
  rgb foreground(int row, int column) const {
    VTermScreenCell cell;
    vterm_screen_get_cell(screen_, VTermPos{row - 1, column - 1}, &cell);
    vterm_screen_convert_color_to_rgb(screen_, &cell.fg);
    return {cell.fg.rgb.red, cell.fg.rgb.green, cell.fg.rgb.blue};
  }
  VTermPos cursor() const {
    VTermPos p;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &p);
    return p;
  }
  bool modes_restored() const {
    termios now{};
    ::tcgetattr(slave_, &now);
    return std::memcmp(&now.c_iflag, &modes_at_start_.c_iflag, sizeof now.c_iflag) == 0 &&
           std::memcmp(&now.c_oflag, &modes_at_start_.c_oflag, sizeof now.c_oflag) == 0 &&
           std::memcmp(&now.c_lflag, &modes_at_start_.c_lflag, sizeof now.c_lflag) == 0 &&
           std::memcmp(&now.c_cflag, &modes_at_start_.c_cflag, sizeof now.c_cflag) == 0 &&
           std::memcmp(now.c_cc, modes_at_start_.c_cc, sizeof now.c_cc) == 0;
  }
  bool raw_now() const {
    termios now{};
    ::tcgetattr(slave_, &now);
    return (now.c_lflag & (ECHO | ICANON | ISIG)) == 0 && (now.c_iflag & IXON) == 0;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
  termios modes_at_start_{};
  VTerm* vt_ = nullptr;
  VTermScreen* screen_ = nullptr;
};

const std::string prompt = "Do you wish to spin again? Y/N";

TEST(terminal_run, ShowsTheSummaryInItsColoursAndRestoresTheTerminal) {
  terminal_session t;
  ASSERT_TRUE(t.wait_for([&] { return t.text(8, 24, 11) == "Quintaravel" && t.text(14, 35, 9) == "Good Luck"; }));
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
}

TEST(terminal_run, YesSpinsAgainAndCtrlCIsAnOrdinaryAnswer) {
  terminal_session t({"COLORTERM="});
  ASSERT_TRUE(t.wait_for([&] { return t.text(14, 35, 9) == "Good Luck"; }));
  const std::string first_pick = t.text(10, 26, 30) + t.text(12, 23, 36);
  t.type("y");
  // Another spin, another count and pick (the same one both times is a chance of about one in 10^12).
  ASSERT_TRUE(t.wait_for([&] {
    return t.text(14, 35, 9) == "Good Luck" && t.text(10, 26, 30) + t.text(12, 23, 36) != first_pick;
  }));
  t.type("\x03");
  EXPECT_EQ(t.wait_exit(), 0);
  EXPECT_TRUE(t.modes_restored());
}

TEST(terminal_run, TerminationSignalRestoresTheTerminal) {
  terminal_session t;
  ASSERT_TRUE(t.wait_for([&] { return t.text(14, 35, 9) == "Good Luck"; }));
  ASSERT_TRUE(t.raw_now());
  t.signal(SIGTERM);
  EXPECT_TRUE(t.wait_exit());
  EXPECT_TRUE(t.modes_restored());
  EXPECT_EQ(t.text(14, 35, 9), "Good Luck");
}

}  // namespace
