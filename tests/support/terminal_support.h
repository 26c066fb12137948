#pragma once
// What the terminal tests share: a terminal emulator that reads what a
// program writes, a pseudo-terminal for the host's own pieces, and the real
// program run on a pseudo-terminal as a user's terminal would run it.

#include <sys/types.h>
#include <termios.h>
#include <vterm.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quintaravel::testing {

// Whether this build runs under a sanitizer, whose memory and time figures say nothing of the program's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool sanitized_build = true;
#else
inline constexpr bool sanitized_build = false;
#endif

struct rgb {
  int r = 0, g = 0, b = 0;
  friend bool operator==(const rgb&, const rgb&) = default;
};

// The terminal modes a test compares before and after.
bool same_modes(const termios& a, const termios& b);

// A terminal emulator over libvterm.
class emulated_terminal {
 public:
  emulated_terminal(int rows, int columns);
  ~emulated_terminal();
  emulated_terminal(const emulated_terminal&) = delete;
  emulated_terminal& operator=(const emulated_terminal&) = delete;

  void write(std::string_view bytes);
  void resize(int rows, int columns);
  VTermScreenCell at(int row, int column) const;  // 0-based
  char32_t glyph(int row, int column) const;      // 0-based
  // Row and column 1-based, as the program's texts are placed.
  std::string text(int row, int column, int length) const;
  rgb foreground(int row, int column) const;  // 1-based
  VTermPos cursor() const;
  // What the emulator answers (device attributes, cursor reports).
  std::string take_answers();

  bool cursor_visible = true;
  bool alternate_screen_used = false;

 private:
  VTerm* vt_;
  VTermScreen* screen_;
  VTermScreenCallbacks callbacks_{};
  std::string answers_;
};

// A pseudo-terminal whose screen side is read on a thread, as an emulator would.
class pseudo_terminal {
 public:
  explicit pseudo_terminal(int rows = 25, int columns = 80);
  ~pseudo_terminal();
  pseudo_terminal(const pseudo_terminal&) = delete;
  pseudo_terminal& operator=(const pseudo_terminal&) = delete;

  int slave() const { return slave_; }
  void type(std::string_view bytes) const;
  void set_size(int rows, int columns) const;
  termios modes() const;
  // Everything written to the screen so far, once what is under way has arrived.
  std::string output();
  // Waits until the output holds the text.
  bool wait_for_output(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(10));
  void close_slave();

 private:
  // Writes on the screen side, as a program would.
  void type_on_screen(std::string_view bytes) const;

  int master_ = -1;
  int slave_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::string output_;
};

// How the terminal that runs the program behaves.
struct session_options {
  std::vector<std::string> environment = {"COLORTERM=truecolor"};
  int rows = 25;
  int columns = 80;
  // Answers the keyboard protocol's query, as a terminal that speaks it does.
  bool kitty = false;
  // Answers a request for its pen (DECRQSS of SGR), as the emulator does; off
  // for a terminal that answers no such request.
  bool answers_pen = true;
  // Given instead of the emulator's own answer to that request, where not
  // empty: a terminal that keeps the pen otherwise than it was set.
  std::string pen_answer = {};
  // How long the terminal takes to answer its queries, as over a slow link.
  std::chrono::milliseconds answer_delay{0};
  // The program's controlling terminal, as the leader of its session. Off: the
  // terminal is only its standard streams, so that its end hangs nothing up
  // and what it leaves unread stays there, as for the shell it would go to.
  bool controlling_terminal = true;
  // Standard input, output and error: the terminal (-1), the given
  // descriptors, or closed (closed_descriptor).
  int standard_input = -1;
  int standard_output = -1;
  int standard_error = -1;
  // Ignored from the start, as nohup ignores SIGHUP.
  std::vector<int> ignored_signals = {};
  // Another program and its arguments, started the same way (for benchmarks); empty: this program.
  std::vector<std::string> command = {};
};

inline constexpr int closed_descriptor = -2;

// The real program on a pseudo-terminal, its screen read back through the emulator.
class program_session {
 public:
  explicit program_session(session_options options = {});
  ~program_session();
  program_session(const program_session&) = delete;
  program_session& operator=(const program_session&) = delete;

  // Feeds the emulator until the condition holds or the time is up.
  bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Feeds the emulator for a while.
  void pump(std::chrono::milliseconds length);
  void signal(int number);
  void type(std::string_view keys);
  // Alt with a letter as xterm sends it: ESC and the letter where the program
  // set metaSendsEscape, else the letter with its high bit set.
  void type_alt(char letter);
  bool meta_sends_escape() const { return meta_sends_escape_; }
  bool meta_sends_escape_set_ever() const { return meta_set_ever_; }
  void resize(int rows, int columns);
  // The exit status once the program has ended, draining what it still writes;
  // 128 + the signal for a program killed by one.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Types the key again and again until the program ends: a key typed before
  // the program waits for one (during the delay before "Hit any key to return
  // to system" waits) is emptied away with the type-ahead.
  std::optional<int> type_until_exit(std::string_view key, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Whether the process has stopped (SIGTSTP); false too once it has ended.
  bool wait_stopped(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Whether the process has not ended yet (it may be stopped).
  bool running() const;
  // Bytes typed that the program has not read yet.
  int unread_input() const;
  // Waits until the program has read everything typed.
  bool wait_input_read(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Answers still on their way (answer_delay) arrive now, as they would
  // after the program ended: what the shell would find.
  void deliver_answers();

  // The terminal goes away, as when its window is closed: nothing more is read
  // from it or typed into it.
  void hang_up();

  const emulated_terminal& screen() const { return screen_; }
  std::string text(int row, int column, int length) const { return screen_.text(row, column, length); }
  rgb foreground(int row, int column) const { return screen_.foreground(row, column); }
  VTermPos cursor() const { return screen_.cursor(); }
  pid_t pid() const { return pid_; }

  // Everything the program wrote, and when each piece arrived.
  struct chunk {
    std::chrono::steady_clock::time_point at;
    std::string bytes;
  };
  const std::vector<chunk>& written() const { return written_; }
  std::string all_written() const;
  // The keyboard protocol flags pushed and not yet popped, as a kitty terminal keeps them.
  int kitty_depth() const { return kitty_depth_; }
  bool kitty_pushed_ever() const { return kitty_pushed_ever_; }

  bool modes_restored() const;
  // Whether text written after the program comes in the terminal's own colours.
  bool pen_is_default();
  bool raw_now() const;
  std::chrono::steady_clock::time_point started() const { return started_; }

 private:
  void feed(std::string_view bytes);
  void answer_queries(std::string_view bytes);
  // The terminal's answers: at once, or after answer_delay.
  void answer(std::string bytes);
  void send_due_answers();

  session_options options_;
  int master_ = -1;
  int slave_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
  std::optional<int> exit_status_;
  termios modes_at_start_{};
  emulated_terminal screen_;
  std::vector<chunk> written_;
  struct due_answer {
    std::chrono::steady_clock::time_point at;
    std::string bytes;
  };
  std::vector<due_answer> due_answers_;
  std::string scan_;  // the tail of the output, for queries split across reads
  int kitty_depth_ = 0;
  bool meta_sends_escape_ = false;  // xterm's default
  bool meta_saved_ = false;
  bool meta_set_ever_ = false;
  bool kitty_pushed_ever_ = false;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace quintaravel::testing
