// The real program in its own window on a private X server, as a desktop
// starts it: how soon the window shows its first screen, how often it draws
// during a spin and at the prompt (each draw as the X server reports it), what
// it costs in processor time, and its peak memory.

#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/window/console_font.h"
#include "support/vga_picture.h"
#include "support/x_display.h"

namespace {

using namespace quintaravel::testing;
using namespace std::chrono_literals;
using std::chrono::steady_clock;

const glyph_source& vga_glyphs() {
  static const auto loaded = [] {
    std::string error;
    return quintaravel::platform::host::load_cp437_glyphs(quintaravel::platform::host::console_font_folder(), error);
  }();
  static const glyph_source source = [](std::uint8_t code) {
    glyph_rows rows{};
    if (loaded) rows = loaded->rows[code];
    return rows;
  };
  return source;
}

double ms_between(steady_clock::time_point a, steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Processor time of any process by its pid, in seconds: all its threads.
double cpu_seconds_of(pid_t pid) {
  double total = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream stat(task.path() / "schedstat");
    unsigned long long on_cpu_ns = 0;
    if (stat >> on_cpu_ns) total += static_cast<double>(on_cpu_ns) * 1e-9;
  }
  return total;
}

// The window at a size: the first window on the desktop, or that window
// made as large as the desktop (as full screen makes it).
struct window_size {
  int desktop_width, desktop_height;
  bool fill_desktop;
};

// A second of a spin: the program's and the X server's processor time, in percent of a core.
struct spin_second {
  double program = 0, server = 0;
};

// A second of the spin with nobody looking: reading pictures back would cost
// the server more than the program's drawing.
std::optional<spin_second> quiet_second(const window_run& run, const private_x_server& server) {
  const auto program_from = run.measure();
  const double server_from = cpu_seconds_of(server.pid());
  const steady_clock::time_point from = steady_clock::now();
  std::this_thread::sleep_for(1000ms);
  const auto program_to = run.measure();
  const double server_to = cpu_seconds_of(server.pid());
  const double seconds = ms_between(from, steady_clock::now()) / 1000.0;
  if (!program_from || !program_to) return std::nullopt;
  return spin_second{100.0 * (program_to->cpu_seconds - program_from->cpu_seconds) / seconds,
                     100.0 * (server_to - server_from) / seconds};
}

// Spins after the first, each answered y at its prompt, a second of each.
constexpr int spins_after_the_first = 3;

bool measure(const private_x_server& server, bool at_prompt, const window_size& size,
             std::vector<spin_second>& seconds) {
  x_client client(server.display());
  // As a menu starts it: no argument, no terminal, input /dev/null, output a file.
  window_run run(server, {.arguments = {}, .standard_output = ""});
  std::optional<x_window> window;
  if (!wait_until([&] { return (window = client.window_of(run.pid())).has_value(); }, 10s)) {
    std::printf("no window: %s\n", run.output().c_str());
    return false;
  }
  const steady_clock::time_point mapped = steady_clock::now();
  if (size.fill_desktop) {
    client.resize(*window, size.desktop_width, size.desktop_height);
    wait_until([&] { return client.geometry_of(*window).width == size.desktop_width; }, 5s);
  }
  const x_client::geometry g = client.geometry_of(*window);
  const screen_view at = view_in(g.width, g.height);
  const auto shows = [&](int row, int column, const std::string& text) {
    return [&, row, column, text](const picture& p) { return shows_text(p, at, row, column, text, vga_glyphs()); };
  };
  // The first screen: the title, blinking (its first phase shows it).
  if (!client.wait_for_picture(*window, shows(8, 24, "Quintaravel"), 5s).first) {
    std::printf("no first screen\n");
    return false;
  }
  const steady_clock::time_point first_frame = steady_clock::now();
  const std::optional<spin_second> quiet = quiet_second(run, server);

  // A second of the spin, counted draw by draw.
  const auto counting_from = steady_clock::now();
  std::vector<long> spin_pixels;
  const int spin_draws = client.count_draws(*window, 1000ms, &spin_pixels);
  // The median: the screen's change as a spin starts or ends is a draw or two of the whole.
  std::sort(spin_pixels.begin(), spin_pixels.end());
  const long pixels_a_draw = spin_pixels.empty() ? 0 : spin_pixels[spin_pixels.size() / 2];
  const double spin_draw_rate = spin_draws / (ms_between(counting_from, steady_clock::now()) / 1000.0);

  if (!client.wait_for_picture(*window, shows(14, 35, "Good Luck"), 20s).first) {
    std::printf("the spin did not end\n");
    return false;
  }
  const steady_clock::time_point summary = steady_clock::now();
  const auto spin_end = run.measure();
  if (!quiet || !spin_end) return false;
  seconds.push_back(*quiet);
  const double spin_seconds = ms_between(first_frame, summary) / 1000.0;
  std::printf("%4dx%-4d start to window %5.1f ms, to first screen %5.1f ms  spin %4.2f s  draws %4.1f/s  CPU "
              "spinning %4.2f %% (X server %4.2f %%)  pixels a draw %6ld  peak memory %5.1f MB",
              g.width, g.height, ms_between(run.started(), mapped), ms_between(run.started(), first_frame),
              spin_seconds, spin_draw_rate, quiet->program, quiet->server,
              pixels_a_draw, spin_end->peak_kib / 1024.0);
  if (at_prompt) {
    const auto before = run.measure();
    const auto from = steady_clock::now();
    const int draws = client.count_draws(*window, 10s);
    const double waited = ms_between(from, steady_clock::now()) / 1000.0;
    const auto after = run.measure();
    if (before && after) {
      std::printf("  at the prompt: draws %4.1f/s  CPU %5.3f %%  peak memory %5.1f MB", draws / waited,
                  100.0 * (after->cpu_seconds - before->cpu_seconds) / waited, after->peak_kib / 1024.0);
    }
  }
  std::printf("\n");
  client.focus(*window);
  for (int spin = 0; spin < spins_after_the_first; ++spin) {
    client.tap(XK_y);
    // Into the spin, past its start.
    std::this_thread::sleep_for(600ms);
    const std::optional<spin_second> again = quiet_second(run, server);
    // A spin shorter than that is not counted.
    const bool spun_through = !shows(14, 35, "Good Luck")(client.capture(*window));
    if (again && spun_through) seconds.push_back(*again);
    if (!client.wait_for_picture(*window, shows(14, 35, "Good Luck"), 20s).first) {
      std::printf("the spin did not end\n");
      return false;
    }
  }
  client.tap(XK_n);
  wait_until([&] { return client.title(*window).find("ended") != std::string::npos; }, 5s);
  client.tap(XK_space);
  run.wait_exit(10s);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  std::printf("The program in its window on Xvfb, which gives no refresh rate, so the window takes 60 Hz\n"
              "(goals: first screen under 100 ms, draws at most the display's rate spinning and about 4.4/s at\n"
              "the prompt, CPU under 5 %% spinning and 0.5 %% at the prompt; at 4096x2304 under 3 %% and under\n"
              "1 %% for the X server; peak memory under 48 MB). Pixels a draw: the median of the window's\n"
              "pixels that a draw of the spin covers, as the X server reports them.\n");
  // The first window on a 1024x768 desktop, on a 4K one, and a window as
  // large as a 4096x2304 desktop.
  const window_size sizes[] = {{1024, 768, false}, {3840, 2160, false}, {4096, 2304, true}};
  for (const window_size& size : sizes) {
    private_x_server server(size.desktop_width, size.desktop_height);
    if (!server.started()) {
      std::printf("Xvfb did not start (scripts/install-deps installs it): %s\n", server.log().c_str());
      return 1;
    }
    std::vector<spin_second> seconds;
    for (int i = 0; i < runs; ++i) {
      if (!measure(server, i == 0, size, seconds)) return 1;
    }
    const auto spread = [&](double spin_second::*figure) {
      std::vector<double> v;
      for (const spin_second& s : seconds) v.push_back(s.*figure);
      std::sort(v.begin(), v.end());
      char text[64];
      std::snprintf(text, sizeof text, "%.2f / %.2f / %.2f %%", v.front(), v[v.size() / 2], v.back());
      return std::string(text);
    };
    if (!seconds.empty()) {
      std::printf("          CPU spinning over %zu seconds of %d spins each (min / median / max): the program %s, "
                  "the X server %s\n",
                  seconds.size(), 1 + spins_after_the_first, spread(&spin_second::program).c_str(),
                  spread(&spin_second::server).c_str());
    }
  }
}
