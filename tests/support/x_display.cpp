/*
 * Runs the program under test on a private Xvfb server and observes it from outside as an ordinary
 * X client. The server starts as a child and reports its display number through a pipe; a client
 * connects to that name, finds the program's window, sends it keys or a close request and turns
 * its pixels into plain RGB pictures. A run starts the program, directly or through a launcher, in
 * a temporary folder with an environment built for it. Waiting rests on descriptors and deadlines.
 * The server has to outlive its clients, since Xlib by default ends the process when a connection
 * breaks.
 */
#include "support/x_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "support/child_process.h"

namespace quintaravel::testing {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

namespace {

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// mkdtemp writes the final name over the six X characters, so the pattern must be a writable
// string. An empty path means that no folder was made.
std::filesystem::path make_directory(const char* prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// The descriptor becomes readable when the process ends, so poll can wait for that with a limit.
// It does not reap: a child still needs waitpid afterwards. Negative on failure.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Waits on the process's descriptor (no polling of waitpid); whether it ended in time.
bool wait_readable(int fd, std::chrono::milliseconds limit) {
  // Fixed once, so a signal that interrupts poll does not start the whole limit again.
  const auto deadline = steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // A passed deadline is given as 0, because poll takes a negative time as no limit at all. A
    // limit of 0 therefore asks once and returns.
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count())));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

// The server's error for a window that went away under a request is no
// failure of the test: the request just finds nothing.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

bool x_server_installed() { return ::access(xvfb_path, X_OK) == 0; }

// The condition is tested before the clock, so it is tried at least once even with a limit of 0,
// and once more after the last sleep. With 12 ms and a quick condition the tries fall at about 0,
// 5, 10 and 15 ms.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// ---- private_x_server

private_x_server::private_x_server(int width, int height, sharing memory) : width_(width), height_(height) {
  if (!x_server_installed()) return;
  const std::filesystem::path dir = make_directory("qv-xvfb-");
  if (dir.empty()) return;
  log_ = dir / "xvfb.log";
  int ready[2];
  // Close-on-exec keeps both ends out of other children; the server gets the write end only as the
  // descriptor 3 passed to it below.
  if (::pipe2(ready, O_CLOEXEC) != 0) return;
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  // Dies with the test, however the test ends; the server writes its
  // display number on descriptor 3.
  std::vector<std::string> arguments = {xvfb_path, "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
  // Without the extension clients cannot share memory with the server and must send pictures over
  // the connection. In the other_user case the extension stays, but the server runs as a different
  // user from its clients; changing user needs root, so the constructor stops for anyone else.
  if (memory == sharing::none) arguments.insert(arguments.end(), {"-extension", "MIT-SHM"});
  if (memory == sharing::other_user) {
    if (::getuid() != 0) return;
    arguments.insert(arguments.begin(), {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
  }
  pid_ = start_child(child_launch(arguments)
                         .input(read_from("/dev/null"))
                         .output(write_to(log_.string(), true))
                         .errors(same_as(1))
                         .pass(ready[1], 3)
                         .dies_with_us());
  ::close(ready[1]);
  if (pid_ > 0) {
    // The server writes its display number once it takes connections.
    std::string number;
    const auto deadline = steady_clock::now() + 20s;
    // The number may come in pieces, so only the newline completes it: "1" followed by "2\n" is
    // display 12, and stopping at the first piece would name the wrong server.
    while (number.find('\n') == std::string::npos && steady_clock::now() < deadline) {
      if (!wait_readable(ready[0], std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now())))
        break;
      char buffer[32];
      const ssize_t n = ::read(ready[0], buffer, sizeof buffer);
      // The parent's write end is closed by now, so a server that dies before writing ends the
      // pipe, and the loop stops here instead of running out its 20 seconds.
      if (n <= 0) break;
      number.append(buffer, static_cast<std::size_t>(n));
    }
    // "99\n" has its newline at 2 and becomes ":99". A newline at 0 would leave no number, and the
    // display name is then not set.
    if (const auto end = number.find('\n'); end != std::string::npos && end > 0) display_ = ":" + number.substr(0, end);
  }
  ::close(ready[0]);
}

private_x_server::~private_x_server() {
  if (pid_ > 0) {
    // Opened before the signals. The number cannot pass to another process meanwhile, because an
    // ended child keeps it until waitpid below.
    const int pidfd = open_pidfd(pid_);
    ::kill(pid_, SIGTERM);
    // A server a test stopped takes the signal once it goes on.
    ::kill(pid_, SIGCONT);
    // Without a descriptor there is nothing to wait on with a limit, so the kill follows at once;
    // otherwise the server has 10 seconds to end by itself. Either way the waitpid after this has
    // an end to collect.
    if (pidfd < 0 || !wait_readable(pidfd, 10s)) ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    if (pidfd >= 0) ::close(pidfd);
  }
  if (!log_.empty()) {
    // The overload with an error code does not throw when a file cannot be removed, which matters
    // in a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(log_.parent_path(), ignored);
  }
}

std::string private_x_server::log() const { return read_whole(log_); }

// ---- picture

void picture::save(const std::filesystem::path& path) const {
  // Binary PPM: a text header, then three bytes a pixel in the order red, green, blue. The top
  // byte of a pixel is dropped, so 0x00AA5500 is written as AA 55 00.
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << width << ' ' << height << "\n255\n";
  for (const std::uint32_t p : pixels) {
    const char rgb[3] = {static_cast<char>(p >> 16), static_cast<char>(p >> 8), static_cast<char>(p)};
    out.write(rgb, 3);
  }
}

// ---- x_client

x_client::x_client(const std::string& display) {
  ::XSetErrorHandler(ignore_x_errors);
  // Null when the display cannot be opened. The methods that talk to the server need a connection
  // that opened.
  display_ = ::XOpenDisplay(display.c_str());
  int error_base = 0;
  // Damage events are numbered from a base the server chooses; -1 marks a server without the
  // extension, which wait_for_picture and count_draws test for.
  if (display_ != nullptr && ::XDamageQueryExtension(display_, &damage_event_, &error_base) == 0) damage_event_ = -1;
}

x_client::~x_client() {
  if (display_ != nullptr) ::XCloseDisplay(display_);
}

unsigned long x_client::atom(const char* name) { return ::XInternAtom(display_, name, False); }

// Looks only at the root's direct children, so it finds top-level windows that no window manager
// has put inside a frame. The server lists them from the bottom of the stack up, and the first
// match wins. The window must carry the pid in its own property and be viewable.
std::optional<x_window> x_client::window_of(pid_t pid) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (::XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count) == 0) return {};
  std::optional<x_window> found;
  const Atom pid_atom = atom("_NET_WM_PID");
  for (unsigned int i = 0; i < count && !found; ++i) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (::XGetWindowProperty(display_, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                             &after, &data) == Success &&
        data != nullptr) {
      // Xlib hands over 32-bit items as longs, also where a long has 64 bits, hence the cast to
      // unsigned long before the comparison.
      if (format == 32 && items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid &&
          viewable(children[i])) {
        found = children[i];
      }
      ::XFree(data);
    }
  }
  if (children != nullptr) ::XFree(children);
  return found;
}

// Takes the lowest viewable top-level window whose title is exactly the name; part of a title does
// not match.
std::optional<x_window> x_client::window_titled(const std::string& name) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (::XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count) == 0) return {};
  std::optional<x_window> found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    if (viewable(children[i]) && title(children[i]) == name) found = children[i];
  }
  if (children != nullptr) ::XFree(children);
  return found;
}

// Returns the first image of the property, which may hold several one after another. The icon
// stays as constructed when the property is absent or shorter than its own size claims.
x_client::icon x_client::icon_of(x_window w) {
  icon found;
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (::XGetWindowProperty(display_, w, atom("_NET_WM_ICON"), 0, 1 << 20, False, XA_CARDINAL, &type, &format, &items,
                           &after, &data) != Success ||
      data == nullptr) {
    return found;
  }
  // 32-bit items come as longs: width, height, then the pixels row by row.
  const auto* values = reinterpret_cast<const unsigned long*>(data);
  // The count is checked before the size is read from it. A 16 x 16 icon needs 2 + 256 = 258
  // items. The request above reads at most 1048576, so a 1024 x 1024 icon, needing 1048578, is not
  // returned.
  if (format == 32 && items >= 2 && items >= 2 + values[0] * values[1]) {
    found.width = static_cast<int>(values[0]);
    found.height = static_cast<int>(values[1]);
    for (unsigned long i = 0; i < values[0] * values[1]; ++i) {
      found.pixels.push_back(static_cast<std::uint32_t>(values[2 + i]));
    }
  }
  ::XFree(data);
  return found;
}

// Viewable means that the window and all its ancestors are mapped. For a window that has gone the
// request fails, the error handler stays silent and the answer is false.
bool x_client::viewable(x_window w) {
  XWindowAttributes attributes{};
  return ::XGetWindowAttributes(display_, w, &attributes) != 0 && attributes.map_state == IsViewable;
}

// The position is relative to the parent, which for a top-level window without a frame is the
// screen.
x_client::geometry x_client::geometry_of(x_window w) {
  XWindowAttributes attributes{};
  if (::XGetWindowAttributes(display_, w, &attributes) == 0) return {};
  return {attributes.x, attributes.y, attributes.width, attributes.height};
}

picture x_client::capture(x_window w) {
  const geometry g = geometry_of(w);
  return capture(w, 0, 0, g.width, g.height);
}

// The server refuses a rectangle that reaches outside the window or, for a viewable one, off the
// screen. The picture then has no pixels, which is how callers recognise failure.
picture x_client::capture(x_window w, int x, int y, int width, int height) {
  picture p;
  if (width <= 0 || height <= 0) return p;
  XImage* image = ::XGetImage(display_, w, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height),
                              AllPlanes, ZPixmap);
  if (image == nullptr) return p;
  p.width = width;
  p.height = height;
  p.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  // Each channel's mask gives where it sits and how wide it is.
  const auto channel = [](unsigned long pixel, unsigned long mask) -> std::uint32_t {
    // Scales any channel width to 0-255. With the mask 0xF800 the shift is 11 and the top value
    // 31, so 31 becomes 255 and 16 becomes 131; an 8-bit channel comes out unchanged. A zero mask
    // leaves early because counting its trailing zeros is undefined.
    if (mask == 0) return 0;
    const int shift = __builtin_ctzl(mask);
    const unsigned long top = mask >> shift;
    return static_cast<std::uint32_t>(((pixel & mask) >> shift) * 255 / top);
  };
  for (int row = 0; row < height; ++row) {
    for (int column = 0; column < width; ++column) {
      const unsigned long pixel = XGetPixel(image, column, row);
      // Packed as 0x00RRGGBB, rows from the top, the layout picture::save writes out.
      p.pixels[static_cast<std::size_t>(row) * width + column] = channel(pixel, image->red_mask) << 16 |
                                                                 channel(pixel, image->green_mask) << 8 |
                                                                 channel(pixel, image->blue_mask);
    }
  }
  XDestroyImage(image);
  return p;
}

// Prefers the UTF-8 title and falls back to the older WM_NAME. The length counts 4-byte units, so
// at most 4096 bytes are read.
std::string x_client::title(x_window w) {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::string text;
  if (::XGetWindowProperty(display_, w, atom("_NET_WM_NAME"), 0, 1024, False, atom("UTF8_STRING"), &type, &format,
                           &items, &after, &data) == Success &&
      data != nullptr) {
    text.assign(reinterpret_cast<const char*>(data), items);
    ::XFree(data);
    return text;
  }
  char* name = nullptr;
  if (::XFetchName(display_, w, &name) != 0 && name != nullptr) {
    text = name;
    ::XFree(name);
  }
  return text;
}

// The instance name comes first, the class second; both are empty when the window has no hint.
std::pair<std::string, std::string> x_client::wm_class(x_window w) {
  XClassHint hint{};
  std::pair<std::string, std::string> names;
  if (::XGetClassHint(display_, w, &hint) != 0) {
    if (hint.res_name != nullptr) names.first = hint.res_name;
    if (hint.res_class != nullptr) names.second = hint.res_class;
    ::XFree(hint.res_name);
    ::XFree(hint.res_class);
  }
  return names;
}

void x_client::resize(x_window w, int width, int height) {
  // At the screen's corner, so the whole window stays on the screen where its pixels can be read.
  ::XMoveResizeWindow(display_, w, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
  sync();
}

// The window must be viewable: the server refuses the focus otherwise, and the error handler hides
// that refusal.
void x_client::focus(x_window w) {
  ::XRaiseWindow(display_, w);
  ::XSetInputFocus(display_, w, RevertToPointerRoot, CurrentTime);
  sync();
}

// The key goes to whichever window has the focus, so focus comes first. Only the keysym's keycode
// is sent, not the level it sits on: for a capital letter Shift has to be pressed as well. The key
// stays down until release.
void x_client::press(unsigned long keysym) {
  ::XTestFakeKeyEvent(display_, ::XKeysymToKeycode(display_, keysym), True, CurrentTime);
  ::XFlush(display_);
}

void x_client::release(unsigned long keysym) {
  ::XTestFakeKeyEvent(display_, ::XKeysymToKeycode(display_, keysym), False, CurrentTime);
  ::XFlush(display_);
}

// Modifiers go up in the reverse of the order they went down, so Control and Shift around a key
// end with Shift, then Control.
void x_client::tap(unsigned long keysym, const std::vector<unsigned long>& modifiers) {
  for (const unsigned long m : modifiers) press(m);
  press(keysym);
  release(keysym);
  for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m) release(*m);
  sync();
}

// Empties the whole event queue, so several reports count as one and events of other kinds are
// discarded.
bool x_client::wait_for_damage(std::chrono::milliseconds limit) {
  bool damaged = false;
  const auto deadline = steady_clock::now() + limit;
  for (;;) {
    // This has to come before poll: events Xlib has already read into its queue no longer make the
    // connection readable, and poll would sleep although one is waiting. XPending also sends off
    // buffered requests.
    while (::XPending(display_) > 0) {
      XEvent event;
      ::XNextEvent(display_, &event);
      if (event.type == damage_event_ + XDamageNotify) damaged = true;
    }
    if (damaged) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{ConnectionNumber(display_), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
  }
}

// Looks at least once, whatever the limit. On a timeout the last picture is returned with false,
// so a test can still save what was there.
std::pair<bool, picture> x_client::wait_for_picture(x_window w, const std::function<bool(const picture&)>& condition,
                                                    std::chrono::milliseconds limit, std::optional<rectangle> part) {
  const auto deadline = steady_clock::now() + limit;
  // At this level the server reports once when damage goes from none to some, then stays silent
  // until it is subtracted. Each round must therefore subtract, or no later drawing would wake the
  // wait.
  const Damage damage = damage_event_ >= 0 ? ::XDamageCreate(display_, w, XDamageReportNonEmpty) : 0;
  std::pair<bool, picture> result;
  for (;;) {
    // Taken before the picture, so whatever is drawn after it is reported anew.
    if (damage != 0) ::XDamageSubtract(display_, damage, None, None);
    result.second = part ? capture(w, part->x, part->y, part->width, part->height) : capture(w);
    // A capture that failed never reaches the condition, which can rely on having pixels.
    if (!result.second.pixels.empty() && condition(result.second)) {
      result.first = true;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) break;
    // A look at least every 100 ms all the same: a window not yet mapped
    // reports no damage.
    wait_for_damage(std::min(left, damage != 0 ? 100ms : 10ms));
  }
  if (damage != 0) ::XDamageDestroy(display_, damage);
  sync();
  return result;
}

// Counts reports, not drawing requests: whatever is drawn between a report and its subtraction
// belongs to the same draw. With pixels given, it receives the area of each draw in order. Returns
// -1 without the Damage extension.
int x_client::count_draws(x_window w, std::chrono::milliseconds length, std::vector<long>* pixels) {
  if (damage_event_ < 0) return -1;
  const Damage damage = ::XDamageCreate(display_, w, XDamageReportNonEmpty);
  const XserverRegion parts = pixels != nullptr ? ::XFixesCreateRegion(display_, nullptr, 0) : None;
  if (pixels != nullptr) pixels->clear();
  // The server has the damage object in place before the clock starts.
  sync();
  int draws = 0;
  const auto deadline = steady_clock::now() + length;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) break;
    if (wait_for_damage(left)) {
      ++draws;
      ::XDamageSubtract(display_, damage, None, parts);
      // The subtraction has just moved the damage into parts, replacing the region of the draw
      // before, so each area is that of one draw.
      if (pixels == nullptr) continue;
      int count = 0;
      XRectangle* rectangles = ::XFixesFetchRegion(display_, parts, &count);
      long covered = 0;
      // A region's rectangles do not overlap, so their areas simply add up: 720 x 16 and 9 x 16
      // give 11520 + 144 = 11664.
      for (int i = 0; i < count; ++i) covered += static_cast<long>(rectangles[i].width) * rectangles[i].height;
      pixels->push_back(covered);
      if (rectangles != nullptr) ::XFree(rectangles);
    }
  }
  if (parts != None) ::XFixesDestroyRegion(display_, parts);
  ::XDamageDestroy(display_, damage);
  sync();
  return draws;
}

// Sends the message a window manager sends for its close button. The program decides what to do
// with it, so its end has to be waited for separately.
void x_client::request_close(x_window w) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = w;
  event.xclient.message_type = atom("WM_PROTOCOLS");
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(atom("WM_DELETE_WINDOW"));
  event.xclient.data.l[1] = CurrentTime;
  ::XSendEvent(display_, w, False, NoEventMask, &event);
  sync();
}

// The server cuts the connection of the client that owns the window; the process gets no signal
// and sees only the broken connection.
void x_client::kill_client(x_window w) {
  ::XKillClient(display_, w);
  sync();
}

// Returns once the server has handled the requests sent so far, not once the program has reacted
// to them. False keeps the queued events, so damage reports are not lost here.
void x_client::sync() { ::XSync(display_, False); }

// ---- window_run

window_run::window_run(const private_x_server& server, window_run_options options) {
  dir_ = make_directory("qv-window-");
  const std::string output = (dir_ / "output").string();
  // Built from nothing, so the tester's own settings do not leak in. PATH has to stay in front:
  // the launcher branch writes its own over the first entry.
  std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "HOME=" + dir_.string(), "DISPLAY=" + server.display(),
                                          "TZ=UTC", "SDL_AUDIODRIVER=dummy"};
  if (!options.frozen_time.empty()) {
    environment.push_back("LD_PRELOAD=" FAKETIME_LIBRARY);
    environment.push_back("FAKETIME=" + options.frozen_time);
    // Only the calendar time is frozen; the monotonic clock runs on, so timers and waits in the
    // program still end.
    environment.push_back("FAKETIME_DONT_FAKE_MONOTONIC=1");
  }
  // The sanitizers' own settings pass through, so a finding fails the run;
  // leaks inside the system's libraries are no finding of the program's.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
  }
  const char* leak_options = std::getenv("LSAN_OPTIONS");
  environment.push_back(std::string("LSAN_OPTIONS=") + (leak_options != nullptr ? leak_options + std::string(":") : "") +
                        "suppressions=" QV_SYSTEM_LEAKS);
  // The test's own settings win over these.
  std::erase_if(environment, [&](const std::string& setting) {
    // The name is compared together with its equals sign, so "PATH=" is not displaced by a setting
    // such as "PATHEXT=". The default goes before the test's setting is added, which keeps one
    // value per name.
    const std::string name = setting.substr(0, setting.find('=') + 1);
    return std::any_of(options.environment.begin(), options.environment.end(),
                       [&](const std::string& own) { return own.starts_with(name); });
  });
  environment.insert(environment.end(), options.environment.begin(), options.environment.end());
  std::vector<std::string> arguments = {QUINTARAVEL_BINARY};
  arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
  const bool launched = !options.launcher.empty();
  if (launched) {
    // The entry as it is installed, found where a desktop looks for it, and
    // the program by the name the entry gives.
    const std::filesystem::path share = dir_ / "share";
    const std::filesystem::path entry = share / "applications" / std::filesystem::path(QV_DESKTOP_ENTRY_FILE).filename();
    std::filesystem::create_directories(entry.parent_path());
    std::filesystem::create_directories(dir_ / "bin");
    std::filesystem::copy_file(QV_DESKTOP_ENTRY_FILE, entry);
    std::filesystem::create_symlink(QUINTARAVEL_BINARY, dir_ / "bin" / "quintaravel");
    // The folder with the link comes first, so the entry's command name finds the binary under
    // test before an installed one.
    environment[0] = "PATH=" + (dir_ / "bin").string() + ":/usr/bin:/bin";
    environment.push_back("XDG_DATA_DIRS=" + share.string());
    environment.push_back("XDG_DATA_HOME=" + (dir_ / "data").string());
    environment.push_back("XDG_CONFIG_HOME=" + (dir_ / "config").string());
    environment.push_back("XDG_CACHE_HOME=" + (dir_ / "cache").string());
    // No session bus: the launchers start the program themselves.
    environment.push_back("DBUS_SESSION_BUS_ADDRESS=disabled:");
    arguments = options.launcher;
    for (std::string& a : arguments) {
      // Only an argument that is exactly the placeholder is replaced, not one that contains it.
      if (a == "{entry}") a = entry.string();
    }
    // The launcher ends at once; the program it started is then the test's
    // child (a subreaper's), so its status can be read all the same.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
  const std::string standard_output = options.standard_output.empty() ? output : options.standard_output;
  int piped[2] = {-1, -1};
  if (options.output_to_pipe && ::pipe2(piped, O_CLOEXEC) != 0) return;
  std::string terminal_name;
  if (options.in_terminal) {
    // O_NOCTTY keeps the test process from taking the new terminal as its own controlling one. The
    // other side can be opened only after grantpt and unlockpt.
    terminal_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal_ < 0 || ::grantpt(terminal_) != 0 || ::unlockpt(terminal_) != 0) return;
    terminal_name = ::ptsname(terminal_);
  }

  // A bare name is taken from /usr/bin, not looked up in PATH; an absolute path stays as it is.
  const std::string program = arguments[0][0] == '/' ? arguments[0] : "/usr/bin/" + arguments[0];
  started_ = steady_clock::now();
  // A session of its own has no controlling terminal: /dev/tty does not open;
  // in a terminal, the terminal opened first becomes its controlling one.
  child_launch launch(arguments);
  // A terminal forces a new session, because only a session leader without a controlling terminal
  // can acquire one by opening it.
  launch.program(program).environment(environment).new_session(options.new_session || options.in_terminal).dies_with_us();
  // Opened for writing too, since the error output below shares this descriptor in a terminal.
  launch.input(options.in_terminal ? opened(terminal_name, O_RDWR) : read_from(options.standard_input));
  // Standard output goes to the pipe or a file even when the program runs in a terminal; only
  // input and errors use the terminal then.
  launch.output(options.output_to_pipe ? descriptor(piped[1]) : write_to(standard_output, true));
  if (options.output_to_pipe) {
    launch.errors(same_as(1));
  } else {
    launch.errors(options.in_terminal ? same_as(0) : write_to(output, true));
  }
  const pid_t child = start_child(launch);
  if (piped[1] >= 0) ::close(piped[1]);
  pipe_ = piped[0];
  if (child < 0) return;
  if (!launched) {
    pid_ = child;
    pidfd_ = open_pidfd(pid_);
    return;
  }
  // The launcher's own end, then the program it left behind.
  int status = 0;
  const int launcher = open_pidfd(child);
  // The launcher has to end first: only then does the program it started pass to this process as
  // its new parent.
  const bool ended = launcher >= 0 && wait_readable(launcher, 20s);
  if (launcher >= 0) ::close(launcher);
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return;
  }
  ::waitpid(child, &status, 0);
  const std::string parent = std::to_string(::getpid());
  std::error_code error;
  const auto deadline = steady_clock::now() + 10s;
  // Repeated, because the program may not yet have been handed over or may not yet run its own
  // binary when the launcher ends.
  while (pid_ < 0 && steady_clock::now() < deadline) {
    for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
      std::ifstream stat(process.path() / "stat");
      std::string line;
      std::getline(stat, line);
      // The command name may itself hold spaces and brackets, so the last bracket ends it: "812
      // (my) app) S 640 812" leaves "S 640 812", and the parent is 640.
      const std::size_t close = line.rfind(')');
      // The line must begin with the folder's own name, which drops entries that are no process
      // and /proc/self, whose line starts with a number.
      if (close == std::string::npos || line.compare(0, line.find(' '), process.path().filename().string()) != 0) {
        continue;
      }
      // "pid (comm) state ppid ..."
      std::istringstream rest(line.substr(close + 2));
      std::string state, ppid;
      rest >> state >> ppid;
      std::error_code unreadable;
      // The link in /proc names the real file, so the expected path is resolved as well; starting
      // through the symbolic link still matches.
      if (ppid == parent && std::filesystem::read_symlink(process.path() / "exe", unreadable) ==
                                std::filesystem::canonical(QUINTARAVEL_BINARY, unreadable)) {
        pid_ = std::stoi(process.path().filename().string());
        break;
      }
    }
    if (pid_ < 0) std::this_thread::sleep_for(10ms);
  }
  if (pid_ > 0) pidfd_ = open_pidfd(pid_);
}

// Returns what is in the pipe now without waiting. Reading consumes it, so a later call gives only
// newer text. Both the end of the pipe and an empty one stop the loop.
std::string window_run::piped() {
  std::string text;
  if (pipe_ < 0) return text;
  ::fcntl(pipe_, F_SETFL, O_NONBLOCK);
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(pipe_, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

window_run::~window_run() {
  // A stored status means the process is already reaped and its number may belong to another, so
  // it must not be signalled.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (pidfd_ >= 0) ::close(pidfd_);
  if (pipe_ >= 0) ::close(pipe_);
  if (terminal_ >= 0) ::close(terminal_);
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

// The status can be collected from the system only once, so it is kept and later calls return it.
// Empty when the program has not ended in time or there is no process to wait for.
std::optional<int> window_run::wait_exit(std::chrono::milliseconds limit) {
  if (status_) return status_;
  if (pid_ <= 0 || pidfd_ < 0 || !wait_readable(pidfd_, limit)) return {};
  int status = 0;
  if (::waitpid(pid_, &status, 0) != pid_) return {};
  // As a shell reports it: an exit with 3 gives 3, an end by SIGKILL (9) gives 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return status_;
}

// Not a pure question: when the program has ended, this reaps it and stores its status.
bool window_run::running() { return !status_ && !wait_exit(0ms); }

// Holds the error output as well, unless a pipe or terminal takes it. With another file named for
// standard output, only the errors are here.
std::string window_run::output() const { return read_whole(dir_ / "output"); }

// Needs a program not yet reaped, as its /proc entries go with it. The processor time sums the
// threads alive now; those that have ended no longer count.
std::optional<window_run::usage> window_run::measure() const {
  if (pid_ <= 0 || status_) return {};
  usage u;
  // The scheduler's own count per thread, to the nanosecond.
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", error)) {
    std::ifstream stat(task.path() / "schedstat");
    unsigned long long on_cpu_ns = 0;
    if (stat >> on_cpu_ns) u.cpu_seconds += static_cast<double>(on_cpu_ns) * 1e-9;
  }
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The 6 skips "VmHWM:", and atol passes over the blanks, so "VmHWM:    5120 kB" gives 5120.
    if (line.rfind("VmHWM:", 0) == 0) u.peak_kib = std::atol(line.c_str() + 6);
  }
  return u;
}

}  // namespace quintaravel::testing
