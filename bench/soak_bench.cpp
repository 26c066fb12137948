// A long redirected run of the real program: the time per spin in blocks of
// 1000 spins, so that a run that slows down as it goes shows, with the
// processor time and peak memory of the whole run.
//
//   soak_bench [spins]      (default 10000)

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/child_process.h"

// Feeds a child program a prepared file of answers, reads its output through a pipe and stamps the
// arrival of each prompt, which marks the end of a spin. At every 1000th prompt it also samples
// the child's processor time from /proc, so elapsed and CPU figures share the same block
// boundaries. Reading goes on until the pipe closes; only then is the child reaped, which yields
// the whole-run totals, and the block tables are worked out from the stored times.
extern char** environ;

namespace {

using std::chrono::steady_clock;

constexpr std::string_view prompt = "Do you wish to spin again? Y/N\r\n";
constexpr int block = 1000;

double seconds(steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }
double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// User plus system time of a running process, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself hold spaces or brackets, so counting
  // starts after the last ')'.
  const std::size_t fields_from = text.rfind(')');
  if (fields_from == std::string::npos) return 0.0;
  std::istringstream fields(text.substr(fields_from + 2));
  std::string field;
  long ticks = 0;
  // The text after ") " begins at field 3; fields 14 and 15 are user and system time in clock
  // ticks.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stol(field);
  }
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  const int spins = argc > 1 ? std::atoi(argv[1]) : 10'000;
  // This also catches an argument that is no number, for which atoi gives 0; the answer string
  // below needs spins - 1 not to be negative.
  if (spins < 1) {
    std::fprintf(stderr, "soak_bench: spins must be at least 1\n");
    return 2;
  }
  const auto in_path = std::filesystem::temp_directory_path() / ("quintaravel-soak-bench-" + std::to_string(::getpid()));
  // The first spin needs no answer, so 3 spins take "yyn".
  std::ofstream(in_path, std::ios::binary) << std::string(static_cast<std::size_t>(spins - 1), 'y') << 'n';

  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("NO87=")) env_strings.emplace_back(*e);
  }
  env_strings.emplace_back("SDL_AUDIODRIVER=disk");  // the audio path runs, into nothing
  env_strings.emplace_back("SDL_DISKAUDIOFILE=/dev/null");

  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) return 1;
  namespace t = quintaravel::testing;
  const t::child_launch program = t::child_launch({QUINTARAVEL_BINARY})
                                    .environment(env_strings)
                                    .input(t::read_from(in_path))
                                    .output(t::descriptor(output[1]))
                                    .errors(t::opened("/dev/null", O_WRONLY))
                                    .new_session();
  // Taken before the launch, so the first block's elapsed time includes the program's start-up.
  const auto started = steady_clock::now();
  const pid_t pid = t::start_child(program);
  if (pid <= 0) {
    std::fprintf(stderr, "soak_bench: cannot start %s\n", QUINTARAVEL_BINARY);
    return 1;
  }
  ::close(output[1]);

  // When each spin's prompt arrived, and the processor time at each block's end.
  std::vector<double> block_cpu;
  std::vector<steady_clock::time_point> prompts;
  prompts.reserve(static_cast<std::size_t>(spins));
  std::size_t matched = 0;  // of the prompt, across reads
  std::uint64_t bytes = 0;
  char buffer[1 << 16];
  // The pipe must be drained before waiting for the child, which would otherwise block once it was
  // full.
  for (;;) {
    const ssize_t n = ::read(output[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes += static_cast<std::uint64_t>(n);
    const auto now = steady_clock::now();
    for (ssize_t i = 0; i < n; ++i) {
      // A prompt may be split between two reads, so the match count outlives the buffer. 'D'
      // occurs only at the prompt's start, so after a mismatch the match can only restart at 0 or
      // 1.
      matched = buffer[i] == prompt[matched] ? matched + 1 : (buffer[i] == prompt[0] ? 1 : 0);
      if (matched == prompt.size()) {
        // Prompts that arrive in one read share one time.
        prompts.push_back(now);
        matched = 0;
        // The child is not yet reaped, so its /proc entry still exists even if it has already
        // exited.
        if (prompts.size() % block == 0) block_cpu.push_back(cpu_seconds(pid));
      }
    }
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const auto ended = steady_clock::now();
  ::close(output[0]);
  std::filesystem::remove(in_path);

  std::printf("A redirected run of %d spins (the real program, SDL's disk audio into /dev/null):\n", spins);
  std::printf("  exit status %d, %zu summaries, %.1f MB written, %.1f s, %.1f ms per spin\n",
              WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), prompts.size(),
              static_cast<double>(bytes) / 1e6, seconds(ended - started),
              1e3 * seconds(ended - started) / static_cast<double>(spins));
  std::printf("  CPU %.1f s user, %.1f s system (%.2f ms per spin); peak RSS %ld KiB\n", seconds(usage.ru_utime),
              seconds(usage.ru_stime), 1e3 * (seconds(usage.ru_utime) + seconds(usage.ru_stime)) / spins,
              usage.ru_maxrss);
  std::vector<double> per_spin, cpu_per_spin;
  // Only full blocks count: 2500 prompts give blocks ending at 1000 and 2000, and the last 500 are
  // left out.
  for (std::size_t end = block; end <= prompts.size(); end += block) {
    const std::size_t b = end / block - 1;
    // The second block runs from prompts[999] to prompts[1999], so consecutive blocks meet without
    // a gap.
    const auto from = b == 0 ? started : prompts[end - block - 1];
    per_spin.push_back(1e3 * seconds(prompts[end - 1] - from) / block);
    cpu_per_spin.push_back(1e3 * (block_cpu[b] - (b == 0 ? 0.0 : block_cpu[b - 1])) / block);
  }
  if (per_spin.empty()) return 0;
  std::printf("  ms per spin in blocks of %d, elapsed:", block);
  for (const double ms : per_spin) std::printf(" %.2f", ms);
  std::printf("\n  ms per spin in blocks of %d, CPU:    ", block);
  for (const double ms : cpu_per_spin) std::printf(" %.2f", ms);
  // A ratio near 1 means a steady pace, above 1 a run that slowed down; with a single block it is
  // 1.00.
  std::printf("\n  first block %.2f ms (CPU %.2f), last block %.2f ms (CPU %.2f) per spin: last / first %.2f\n",
              per_spin.front(), cpu_per_spin.front(), per_spin.back(), cpu_per_spin.back(),
              per_spin.back() / per_spin.front());
  return 0;
}
