#pragma once
// What the window tests share: a private X server (Xvfb) that the test owns
// from start to stop, a client of it that finds a program's window, reads its
// pixels back from the server and sends keys and a window manager's close
// request through it, and the real program started on that server.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct _XDisplay;  // Xlib's connection

namespace quintaravel::testing {

inline constexpr const char* xvfb_path = "/usr/bin/Xvfb";
bool x_server_installed();

// Polls the condition every few milliseconds until it holds or the time is up;
// whether it held.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// An Xvfb of the test's own on a display number that the server picks itself
// from the free ones (-displayfd), stopped with the object.
class private_x_server {
 public:
  // How the server stands to its clients' memory.
  enum class sharing {
    usual,        // it shares what they offer it (MIT-SHM, the same user)
    none,         // no MIT-SHM, as a server on another machine
    other_user,   // run as nobody (by root only): it may attach only what everyone may
  };
  explicit private_x_server(int width = 1024, int height = 768, sharing memory = sharing::usual);
  ~private_x_server();
  private_x_server(const private_x_server&) = delete;
  private_x_server& operator=(const private_x_server&) = delete;

  bool started() const { return !display_.empty(); }
  pid_t pid() const { return pid_; }
  // ":N"
  const std::string& display() const { return display_; }
  int width() const { return width_; }
  int height() const { return height_; }
  std::string log() const;

 private:
  int width_, height_;
  pid_t pid_ = -1;
  std::string display_;
  std::filesystem::path log_;
};

// A picture read from the server: 0xRRGGBB per pixel, row by row.
struct picture {
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;
  std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
  // As a binary PPM, for a look at a failure.
  void save(const std::filesystem::path& path) const;
};

using x_window = unsigned long;

// A connection to the server, as a second client beside the program's.
class x_client {
 public:
  explicit x_client(const std::string& display);
  ~x_client();
  x_client(const x_client&) = delete;
  x_client& operator=(const x_client&) = delete;

  bool connected() const { return display_ != nullptr; }
  // The mapped top-level window of the process (_NET_WM_PID), or nothing.
  std::optional<x_window> window_of(pid_t pid);
  // A mapped top-level window by its title (a message box has no _NET_WM_PID).
  std::optional<x_window> window_titled(const std::string& name);
  bool viewable(x_window w);
  struct geometry {
    int x = 0, y = 0, width = 0, height = 0;
  };
  geometry geometry_of(x_window w);
  // The window's pixels, or of a part of it.
  picture capture(x_window w);
  picture capture(x_window w, int x, int y, int width, int height);
  std::string title(x_window w);
  // _NET_WM_ICON's first picture, as 0xAARRGGBB pixels; width 0 where it has none.
  struct icon {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;
  };
  icon icon_of(x_window w);
  // WM_CLASS: instance and class.
  std::pair<std::string, std::string> wm_class(x_window w);

  // A new size for the window, as a window manager gives it (moved to the
  // screen's top left corner).
  void resize(x_window w, int width, int height);
  // Gives the window the keyboard, as a window manager does on a click.
  void focus(x_window w);
  // Keys as the keyboard sends them, through the server's test extension:
  // press and release by key symbol (XK_...).
  void press(unsigned long keysym);
  void release(unsigned long keysym);
  // Presses the modifiers in order, taps the key, releases them in reverse.
  void tap(unsigned long keysym, const std::vector<unsigned long>& modifiers = {});
  // Waits until a picture of the window (or of a part of it) meets the
  // condition, taking a new one each time the server reports the window drawn
  // (its damage); the last picture taken, and whether it met the condition.
  struct rectangle {
    int x = 0, y = 0, width = 0, height = 0;
  };
  std::pair<bool, picture> wait_for_picture(x_window w, const std::function<bool(const picture&)>& condition,
                                            std::chrono::milliseconds limit, std::optional<rectangle> part = {});
  // How many times the window was drawn over the time (each report of damage
  // once the last was taken: a frame presented, whether or not it changed),
  // and where asked, how many of its pixels each of those draws covered.
  int count_draws(x_window w, std::chrono::milliseconds length, std::vector<long>* pixels = nullptr);
  // A window manager's close (WM_DELETE_WINDOW).
  void request_close(x_window w);
  // The server drops the connection of the window's client, as xkill does.
  void kill_client(x_window w);
  // Waits until the server has taken everything sent so far.
  void sync();

 private:
  unsigned long atom(const char* name);
  // Waits for the server's next events up to the time; whether damage was among them.
  bool wait_for_damage(std::chrono::milliseconds limit);
  ::_XDisplay* display_ = nullptr;
  int damage_event_ = -1;
};

// The real program started on the server, as a desktop or a shell would.
struct window_run_options {
  std::vector<std::string> arguments = {"--window"};
  std::vector<std::string> environment = {};  // added to a small clean one
  // Standard input and output: a path, or empty for a file of the test's
  // (output only). Standard error always goes to that file. With --window a
  // file or pipe keeps its redirection, so /dev/null leaves the window both.
  std::string standard_input = "/dev/null";
  std::string standard_output = "/dev/null";
  // A session of its own, with no controlling terminal, as a desktop starts it.
  bool new_session = true;
  // Standard output (and error) a pipe whose reading end the test holds and
  // never reads while the program runs, as a session whose log is a pipe.
  bool output_to_pipe = false;
  // Started by this launcher of the desktop's (gtk-launch NAME, gio launch
  // FILE) from the desktop entry, which is put on XDG_DATA_DIRS with the
  // program on PATH; the arguments are then the entry's. "{entry}" in the
  // launcher's arguments is the entry's path.
  std::vector<std::string> launcher = {};
  // Started from a terminal: in its own session on a pseudo-terminal, its
  // controlling terminal, standard input and error, in its foreground.
  bool in_terminal = false;
  // The time of day frozen at this local time ("2026-01-01 07:53:08", in UTC).
  std::string frozen_time = {};
};

class window_run {
 public:
  window_run(const private_x_server& server, window_run_options options = {});
  ~window_run();
  window_run(const window_run&) = delete;
  window_run& operator=(const window_run&) = delete;

  pid_t pid() const { return pid_; }
  std::chrono::steady_clock::time_point started() const { return started_; }
  // The exit status once it has ended (128 + signal when killed by one).
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool running();
  std::string output() const;  // what it wrote to standard error (and output, to the test's file)
  // What it wrote into the pipe of output_to_pipe (read once it has ended).
  std::string piped();
  // The process's own figures from /proc while it runs.
  struct usage {
    double cpu_seconds = 0;  // user + system of all its threads
    long peak_kib = 0;       // VmHWM
  };
  std::optional<usage> measure() const;

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int pipe_ = -1;
  int terminal_ = -1;
  std::optional<int> status_;
  std::filesystem::path dir_;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace quintaravel::testing
