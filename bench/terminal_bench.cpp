// The real program in a pseudo-terminal, as a user watches it: how soon the
// title shows beside an empty program's start, how much memory it takes, what
// a paced spin costs on the wire and in processor time, and what waiting at
// the prompt costs with a sound device and without one.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/terminal_support.h"

extern char** environ;

namespace {

using quintaravel::testing::emulated_terminal;
using quintaravel::testing::program_session;
using quintaravel::testing::session_options;
using namespace std::chrono_literals;
using std::chrono::steady_clock;

const std::string with_device_driver = "SDL_AUDIODRIVER=disk";
const std::string into_nothing = "SDL_DISKAUDIOFILE=/dev/null";
const std::string without_device = "SDL_AUDIODRIVER=no_such_driver";

// Each thread's name and time on a processor, in ns (the scheduler's own
// count, not the 10 ms ticks of /proc/PID/stat), by thread id.
struct thread_time {
  std::string name;
  unsigned long long on_cpu_ns = 0;
};
std::map<std::string, thread_time> thread_times(pid_t pid) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  std::map<std::string, thread_time> times;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    thread_time t;
    std::ifstream comm(task.path() / "comm");
    std::ifstream stat(task.path() / "schedstat");
    if (std::getline(comm, t.name) && stat >> t.on_cpu_ns) times[task.path().filename()] = t;
  }
  return times;
}

// Time on a processor of all of a process's threads, in seconds.
double cpu_seconds(pid_t pid) {
  double total = 0;
  for (const auto& [id, t] : thread_times(pid)) total += static_cast<double>(t.on_cpu_ns) * 1e-9;
  return total;
}

// The threads whose names SDL gave them.
int sdl_threads(pid_t pid) {
  int count = 0;
  for (const auto& [id, t] : thread_times(pid)) count += t.name.rfind("SDL", 0) == 0 ? 1 : 0;
  return count;
}

// What each thread name spent between two looks; a thread that started in
// between counts from nothing, one that ended is lost with its last part.
void add_thread_times(const std::map<std::string, thread_time>& before, const std::map<std::string, thread_time>& after,
                      std::map<std::string, double>& seconds_by_name) {
  for (const auto& [id, t] : after) {
    const auto earlier = before.find(id);
    const unsigned long long from = earlier == before.end() ? 0 : earlier->second.on_cpu_ns;
    seconds_by_name[t.name] += static_cast<double>(t.on_cpu_ns - std::min(from, t.on_cpu_ns)) * 1e-9;
  }
}

// The peak resident memory so far, in MB.
double peak_mb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024;
  }
  return -1;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Exec to exit of a program with no terminal, in ms; its peak memory in MB.
struct run_figures {
  double ms = 0;
  double peak_mb = 0;
};
run_figures run_once(const char* path, const char* argument) {
  namespace t = quintaravel::testing;
  std::vector<std::string> argv = {path};
  if (argument != nullptr) argv.emplace_back(argument);
  const t::child_launch program =
      t::child_launch(argv).input(t::read_from("/dev/null")).output(t::opened("/dev/null", O_WRONLY));
  const auto began = steady_clock::now();
  run_figures figures;
  if (const pid_t pid = t::start_child(program); pid > 0) {
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    figures.ms = std::chrono::duration<double, std::milli>(steady_clock::now() - began).count();
    figures.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024;
  }
  return figures;
}

run_figures median_run(const char* path, const char* argument, int runs) {
  std::vector<double> ms, mb;
  for (int i = 0; i < runs; ++i) {
    const run_figures f = run_once(path, argument);
    ms.push_back(f.ms);
    mb.push_back(f.peak_mb);
  }
  return {median(ms), median(mb)};
}

// When the first frame with the whole title arrived, from the program's start.
double title_frame_ms(const program_session& t) {
  emulated_terminal screen(25, 80);
  for (const auto& chunk : t.written()) {
    screen.write(chunk.bytes);
    if (screen.text(8, 24, 11) == "Quintaravel") {
      return std::chrono::duration<double, std::milli>(chunk.at - t.started()).count();
    }
  }
  return -1;
}

bool title_shown(const program_session& t) { return t.text(8, 24, 11) == "Quintaravel"; }
bool summary_shown(const program_session& t) { return t.text(14, 35, 9) == "Good Luck"; }

// When an empty program's one byte reached its terminal, started as the game is.
double empty_write_ms(const char* program) {
  program_session t({.command = {program, "write"}});
  if (!t.wait_for([&] { return !t.written().empty(); }, 5s)) return -1;
  const double ms = std::chrono::duration<double, std::milli>(t.written().front().at - t.started()).count();
  t.wait_exit();
  return ms;
}

void start_figures() {
  constexpr int runs = 21;
  const run_figures empty = median_run(EMPTY_PROGRAM, nullptr, runs);
  const run_figures version = median_run(QUINTARAVEL_BINARY, "--version", runs);
  // Interleaved, so that the machine's load weighs on both alike.
  std::vector<double> frames, peaks, empty_writes, runtime_writes;
  for (int i = 0; i < 11; ++i) {
    empty_writes.push_back(empty_write_ms(EMPTY_PROGRAM));
    runtime_writes.push_back(empty_write_ms(EMPTY_CXX_PROGRAM));
    program_session t({.environment = {"COLORTERM=truecolor", with_device_driver, into_nothing}});
    if (!t.wait_for([&] { return title_shown(t); }, 5s)) {
      std::printf("no title\n");
      return;
    }
    frames.push_back(title_frame_ms(t));
    peaks.push_back(peak_mb(t.pid()));
    t.signal(SIGTERM);
    t.wait_exit();
  }
  std::printf("start, median of %d (goal: the title within 2x of an empty program's start, under 6 MB until a tone):\n",
              runs);
  std::printf("  empty program, exec to exit      %6.2f ms  %5.1f MB\n", empty.ms, empty.peak_mb);
  std::printf("  quintaravel --version            %6.2f ms  %5.1f MB  (%.2fx the empty program)\n", version.ms,
              version.peak_mb, version.ms / empty.ms);
  std::printf("in a pseudo-terminal, from the fork, median of %zu:\n", frames.size());
  std::printf("  empty program's first byte       %6.2f ms\n", median(empty_writes));
  std::printf("  the same with the C++ runtime    %6.2f ms  (%.2fx the empty program)\n", median(runtime_writes),
              median(runtime_writes) / median(empty_writes));
  std::printf("  first frame of the title         %6.2f ms  %5.1f MB peak so far  (%.2fx the empty program, "
              "%.2fx with the C++ runtime)\n",
              median(frames), median(peaks), median(frames) / median(empty_writes),
              median(frames) / median(runtime_writes));
}

std::size_t bytes_until(const program_session& t, steady_clock::time_point until) {
  std::size_t bytes = 0;
  for (const auto& chunk : t.written()) {
    if (chunk.at <= until) bytes += chunk.bytes.size();
  }
  return bytes;
}

void wire_figures(const char* name, const char* colorterm) {
  program_session t({.environment = {colorterm, with_device_driver, into_nothing}});
  if (!t.wait_for([&] { return summary_shown(t); }, 30s)) {
    std::printf("%s: the spin did not end\n", name);
    return;
  }
  const steady_clock::time_point ended = steady_clock::now();
  const double spin_cpu = cpu_seconds(t.pid());
  const double spin_seconds = std::chrono::duration<double>(ended - t.started()).count();
  const std::size_t spin_bytes = bytes_until(t, ended);
  std::printf("%-13s spin %5.2f s  %7zu bytes  %6.0f bytes/s  CPU spinning %5.2f %%\n", name, spin_seconds, spin_bytes,
              static_cast<double>(spin_bytes) / spin_seconds, 100.0 * spin_cpu / spin_seconds);
  t.type("n");
  t.wait_exit();
}

// Waiting at the prompt: the device rests once the wait begins, so the
// figure is taken after a settling second.
void prompt_figures(const char* name, const std::vector<std::string>& audio) {
  std::vector<std::string> environment = {"COLORTERM=truecolor"};
  environment.insert(environment.end(), audio.begin(), audio.end());
  program_session t({.environment = environment});
  if (!t.wait_for([&] { return summary_shown(t); }, 30s)) {
    std::printf("%s: the spin did not end\n", name);
    return;
  }
  const int threads_spinning = sdl_threads(t.pid());
  t.pump(1500ms);
  const auto from = steady_clock::now();
  const double before = cpu_seconds(t.pid());
  t.pump(10s);
  const double waited = std::chrono::duration<double>(steady_clock::now() - from).count();
  std::printf("  %-26s CPU %6.3f %% over %.0f s;  SDL threads after the spin %d, at the prompt %d;  peak memory %.1f MB\n",
              name, 100.0 * (cpu_seconds(t.pid()) - before) / waited, waited, threads_spinning, sdl_threads(t.pid()),
              peak_mb(t.pid()));
  t.type("n");
  t.wait_exit();
}

// Many paced spins in one run, each spin's CPU share on its own.
void paced_spins(int spins) {
  program_session t({.environment = {"COLORTERM=truecolor", with_device_driver, into_nothing}});
  std::vector<double> shares;
  std::map<std::string, double> seconds_by_name;
  double spun = 0;
  for (int i = 0; i < spins; ++i) {
    if (i > 0) {
      t.type("y");
      if (!t.wait_for([&] { return !summary_shown(t); }, 10s)) break;
    }
    const auto from = steady_clock::now();
    const double before = cpu_seconds(t.pid());
    const auto threads_before = thread_times(t.pid());
    if (!t.wait_for([&] { return summary_shown(t); }, 30s)) break;
    const double wall = std::chrono::duration<double>(steady_clock::now() - from).count();
    shares.push_back(100.0 * (cpu_seconds(t.pid()) - before) / wall);
    add_thread_times(threads_before, thread_times(t.pid()), seconds_by_name);
    spun += wall;
  }
  t.type("n");
  t.wait_exit();
  if (shares.empty()) return;
  std::sort(shares.begin(), shares.end());
  std::printf("CPU during a paced spin over %zu spins (goal: under 2 %% in nine of ten): median %.2f %%, "
              "ninth decile %.2f %%, least %.2f %%, most %.2f %%\n",
              shares.size(), median(shares), shares[(shares.size() * 9 - 1) / 10], shares.front(), shares.back());
  std::printf("  by thread over the %.1f s of those spins:", spun);
  for (const auto& [name, seconds] : seconds_by_name) std::printf("  %s %.3f %%", name.c_str(), 100.0 * seconds / spun);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const int spins = argc > 1 ? std::atoi(argv[1]) : 20;
  start_figures();
  std::printf("a paced spin (goals: 1.6-4.8 s, under 12 KB/s in 24-bit colour and 8 KB/s in 16 colours):\n");
  wire_figures("24-bit", "COLORTERM=truecolor");
  wire_figures("256 colours", "COLORTERM=256color");
  wire_figures("16 colours", "COLORTERM=16color");
  // Terminfo read and the terminal asked, as where COLORTERM says nothing.
  wire_figures("24-bit asked", "COLORTERM=");
  std::printf("waiting at the prompt (goal: under 0.1 %% with a device and without):\n");
  prompt_figures("with a device (file driver)", {with_device_driver, into_nothing});
  prompt_figures("without a device", {without_device});
  paced_spins(spins);
}
