// A paced spin of the real program in a pseudo-terminal, as a user watches
// it: how long it lasts, what it costs on the wire and in processor time, and
// how soon the first frame comes.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/terminal_support.h"

namespace {

using quintaravel::testing::program_session;
using quintaravel::testing::session_options;
using namespace std::chrono_literals;
using std::chrono::steady_clock;

// Time on a processor of all of a process's threads, in seconds, to the
// nanosecond (the scheduler's own count, not the 10 ms ticks of /proc/PID/stat).
double cpu_seconds(pid_t pid) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  double total = 0;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream stat(task.path() / "schedstat");
    unsigned long long on_cpu_ns = 0;
    if (stat >> on_cpu_ns) total += static_cast<double>(on_cpu_ns) * 1e-9;
  }
  return total;
}

std::size_t bytes_until(const program_session& t, steady_clock::time_point until) {
  std::size_t bytes = 0;
  for (const auto& chunk : t.written()) {
    if (chunk.at <= until) bytes += chunk.bytes.size();
  }
  return bytes;
}

void measure(const char* name, const char* colorterm, bool wait_at_prompt) {
  program_session t({.environment = {colorterm}});
  const auto summary = [&] { return t.text(14, 35, 9) == "Good Luck"; };
  if (!t.wait_for([&] { return !t.written().empty(); }, 5s)) {
    std::printf("%s: no frame\n", name);
    return;
  }
  const double first_frame_ms =
      std::chrono::duration<double, std::milli>(t.written().front().at - t.started()).count();
  if (!t.wait_for(summary, 30s)) {
    std::printf("%s: the spin did not end\n", name);
    return;
  }
  const steady_clock::time_point ended = steady_clock::now();
  const double spin_cpu = cpu_seconds(t.pid());
  const double spin_seconds = std::chrono::duration<double>(ended - t.started()).count();
  const std::size_t spin_bytes = bytes_until(t, ended);
  std::printf("%-13s first frame %6.1f ms  spin %5.2f s  %7zu bytes  %6.0f bytes/s  CPU spinning %5.2f %%",
              name, first_frame_ms, spin_seconds, spin_bytes, static_cast<double>(spin_bytes) / spin_seconds,
              100.0 * spin_cpu / spin_seconds);
  if (wait_at_prompt) {
    const auto waiting_from = steady_clock::now();
    const double before = cpu_seconds(t.pid());
    t.pump(10s);
    const double waited = std::chrono::duration<double>(steady_clock::now() - waiting_from).count();
    std::printf("  CPU at the prompt %5.3f %%", 100.0 * (cpu_seconds(t.pid()) - before) / waited);
  }
  std::printf("\n");
  t.type("n");
  t.wait_exit();
}

}  // namespace

int main(int argc, char** argv) {
  const int spins = argc > 1 ? std::atoi(argv[1]) : 3;
  std::printf("A paced spin in a pseudo-terminal (goals: spin 1.6-4.8 s, under 12 KB/s in 24-bit colour and\n"
              "8 KB/s in 16 colours, CPU under 3 %% spinning and 0.2 %% waiting, first frame under 30 ms)\n");
  for (int i = 0; i < spins; ++i) {
    measure("24-bit", "COLORTERM=truecolor", i == 0);
    measure("256 colours", "COLORTERM=256color", false);
    measure("16 colours", "COLORTERM=16color", false);
    // Terminfo read and the terminal asked, as where COLORTERM says nothing.
    measure("24-bit asked", "COLORTERM=", false);
  }
}
