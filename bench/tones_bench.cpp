// Figures of the speaker path on this machine: the fast tick's period and
// jitter, a beep's length and pitch as the sound card gets it (SDL's file
// driver), the CPU share while a long tone plays (the file written to disk,
// to /dev/null as a sound card takes it, and a private PulseAudio and
// PipeWire where they can be started), each thread's part of it, the sound
// card's pace and how often the tick thread woke for it, how long the end
// takes (after a long tone, a cut beep, a beep that has just played out, and
// with nothing to hear), what a beep's start and stop cost on the program's
// thread and on the others, the peak memory with audio open; and, by
// simulation of the PC's timer, how many of a spin's repeat beeps the PC let
// sound.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "console/keyboard_input.h"
#include "console/text_screen.h"
#include "console/tones.h"
#include "runtime/events.h"
#include "picker/main_loop.h"
#include "platform/fake/fake_machine.h"
#include "platform/host/sdl_speaker.h"
#include "platform/host/tick_timer.h"
#include "support/sound_path.h"
#include "support/sound_server.h"
#include "support/terminal_support.h"
#include "random/random_generator.h"

namespace {

using namespace quintaravel;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr double fast_tick_s = 2048.0 / platform::timer_input_hz;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Processor time of the calling thread, and of the whole process to the
// nanosecond (the scheduler's own counts).
double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}
// Which threads a share is counted over: the sound library's (SDL's, which
// it names, the server output's, and those that took the name the speaker
// gives its thread while a library starts; the samples are rendered there),
// this one, or the rest (the tick thread and the speaker's own).
enum class threads { all, sdl, this_one, rest };
double process_cpu_seconds(threads which = threads::all) {
  std::error_code error;
  double total = 0;
  const std::string self = std::to_string(::gettid());
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    const bool sdl = name.rfind("SDL", 0) == 0 || name == "qv-pulse" || name == "sound-library";
    const bool this_one = task.path().filename() == self;
    if ((which == threads::sdl && !sdl) || (which == threads::this_one && !this_one) ||
        (which == threads::rest && (sdl || this_one))) {
      continue;
    }
    std::ifstream stat(task.path() / "schedstat");
    unsigned long long on_cpu_ns = 0;
    if (stat >> on_cpu_ns) total += static_cast<double>(on_cpu_ns) * 1e-9;
  }
  return total;
}

// A beep started and stopped at once, as the draw's repeat beep mostly is:
// its cost on the program's thread per start and stop, and on the other
// threads (the tick thread, the speaker's) beyond what they take anyway.
void beep_cost() {
  testing::sound_path p;
  p.speaker.wait_until_ready(10s);
  p.tones.sound_tone(4500, 10);  // the tick thread is made once
  p.tones.sound_tone(0, 0);
  constexpr int rounds = 200;
  constexpr int pairs = 50;
  const auto measure = [&](bool beeps, double& on_program) {
    on_program = 0;
    const double process = process_cpu_seconds();
    const double program = thread_cpu_seconds();
    for (int r = 0; r < rounds; ++r) {
      const double from = thread_cpu_seconds();
      if (beeps) {
        for (int i = 0; i < pairs; ++i) {
          p.tones.sound_tone(4500, 10);
          p.tones.sound_tone(0, 0);
        }
      }
      on_program += thread_cpu_seconds() - from;
      // Beeps come some milliseconds apart in a spin.
      std::this_thread::sleep_for(5ms);
    }
    return (process_cpu_seconds() - process) - (thread_cpu_seconds() - program);
  };
  double clocks_only = 0, with_beeps = 0;
  const double others_idle = measure(false, clocks_only);
  const double others_beeping = measure(true, with_beeps);
  constexpr double n = rounds * pairs;
  std::printf("a beep's start and stop (%d, in runs of %d; goal under 1 us on the program's thread):\n",
              rounds * pairs, pairs);
  std::printf("  program's thread %.3f us a pair;  other threads %.3f us a pair (%.1f ms against %.1f ms without beeps)\n",
              (with_beeps - clocks_only) / n * 1e6, std::max(0.0, others_beeping - others_idle) / n * 1e6,
              others_beeping * 1e3, others_idle * 1e3);
}

void tick_jitter() {
  platform::interrupt_lock interrupts;
  platform::host::tick_timer timer{interrupts};
  std::vector<clock_type::time_point> ran;
  std::vector<clock_type::time_point> due;
  ran.reserve(4000);
  due.reserve(4000);
  timer.set_tick_handler([&] {
    if (ran.size() == ran.capacity()) return;
    ran.push_back(clock_type::now());
    due.push_back(timer.event_time());
  });
  const double cpu = cpu_seconds();
  timer.set_rate(platform::timer_rate::fast);
  std::this_thread::sleep_for(5s);
  timer.set_rate(platform::timer_rate::normal);
  timer.set_tick_handler({});
  const double cpu_share = (cpu_seconds() - cpu) / 5 * 100;

  std::vector<double> periods;
  std::vector<double> period_error;
  std::vector<double> late;
  for (std::size_t i = 0; i < ran.size(); ++i) {
    late.push_back(std::chrono::duration<double, std::milli>(ran[i] - due[i]).count());
    if (i == 0) continue;
    const double p = std::chrono::duration<double, std::milli>(ran[i] - ran[i - 1]).count();
    periods.push_back(p);
    period_error.push_back(std::fabs(p - fast_tick_s * 1000));
  }
  std::printf("fast tick over 5 s: %zu ticks (%.0f expected)\n", ran.size(), 5 / fast_tick_s);
  std::printf("  period: median %.4f ms (goal 1.7164 ms); |period - 1.7164 ms|: median %.4f ms, p99 %.4f ms\n",
              percentile(periods, 0.5), percentile(period_error, 0.5), percentile(period_error, 0.99));
  std::printf("  CPU of the tick thread alone: %.2f %% of one core\n", cpu_share);
  std::printf("  lateness against the absolute schedule: median %.4f ms, p99 %.4f ms, max %.4f ms\n",
              percentile(late, 0.5), percentile(late, 0.99), percentile(late, 1.0));
}

// Coarse on purpose: the program does not wait on a tone that plays on.
void play_out(testing::sound_path& path) {
  while (path.playing()) std::this_thread::sleep_for(20ms);
}

long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

void heard_tone(const std::string& path) {
  const std::vector<float> s = testing::read_samples(path);
  std::size_t first = s.size();
  std::size_t last = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (std::fabs(s[i]) < 0.02f) continue;
    first = std::min(first, i);
    last = i;
  }
  if (first >= s.size()) {
    std::printf("  no sound in the file\n");
    return;
  }
  double first_rise = -1;
  double last_rise = 0;
  int rises = 0;
  for (std::size_t i = first + 1; i <= last; ++i) {
    if (s[i - 1] < 0 && s[i] >= 0) {
      const double at = static_cast<double>(i - 1) + s[i - 1] / (s[i - 1] - s[i]);
      if (first_rise < 0) first_rise = at;
      last_rise = at;
      ++rises;
    }
  }
  const double rate = 48000;
  const double length = static_cast<double>(last - first + 1) / rate;
  const double pitch = (rises - 1) / (last_rise - first_rise) * rate;
  const double want_length = 330 * fast_tick_s;
  const double want_pitch = platform::timer_input_hz / 265.0;
  std::printf("duration-10 tone of 4500 Hz from the file driver: %.4f s (%.4f s, %+.3f %%), pitch %.2f Hz (%.2f Hz, %+.4f %%)\n",
              length, want_length, (length / want_length - 1) * 100, pitch, want_pitch, (pitch / want_pitch - 1) * 100);
}

// The CPU share of a 10 s tone, the threads' parts of it, and the sound
// card's pace against the clock. The environment says where it sounds.
void long_tone(const char* where) {
  std::optional<testing::sound_path> path;
  testing::sound_path& p = path.emplace();
  if (!p.speaker.wait_until_ready(10s)) {
    std::printf("10 s tone, %s: no device opened\n", where);
    return;
  }
  // The device settles first (a server's first request is a whole buffer).
  std::this_thread::sleep_for(300ms);
  const auto wall = clock_type::now();
  const auto share = [&](threads which, double before) {
    return (process_cpu_seconds(which) - before) / std::chrono::duration<double>(clock_type::now() - wall).count() *
           100;
  };
  const double cpu = process_cpu_seconds();
  const double sdl_cpu = process_cpu_seconds(threads::sdl);
  const double this_cpu = process_cpu_seconds(threads::this_one);
  const double rest_cpu = process_cpu_seconds(threads::rest);
  const std::uint64_t woken = p.timer.wakes();
  const std::uint64_t rendered = p.speaker.samples_rendered();
  p.tones.sound_tone(4500, 176.7f);  // 5830 fast ticks, 10.0 s
  // The program does not wait on a tone at all: this thread sleeps through it.
  std::this_thread::sleep_for(std::chrono::duration<double>(5830 * fast_tick_s - 0.1));
  play_out(p);
  const double wall_s = std::chrono::duration<double>(clock_type::now() - wall).count();
  const std::uint64_t buffers = (p.speaker.samples_rendered() - rendered) / std::max(1, p.speaker.buffer_samples());
  const double pace = static_cast<double>(p.speaker.samples_rendered() - rendered) / (wall_s * p.speaker.sample_rate());
  const double all = share(threads::all, cpu);
  const double sdl = share(threads::sdl, sdl_cpu);
  const double this_one = share(threads::this_one, this_cpu);
  const double rest = share(threads::rest, rest_cpu);
  std::printf("10 s tone, %s (goal under 0.5 %%): %.3f s of CPU in %.3f s, %.2f %% of one core; "
              "the tick thread woke %llu times for 5830 ticks\n",
              where, all * wall_s / 100, wall_s, all, static_cast<unsigned long long>(p.timer.wakes() - woken));
  std::printf("  of it the sound library's threads (rendering the samples) %.2f %%, %.1f buffers a second; the tick "
              "thread and the speaker's own %.2f %%, this one sleeping through the tone %.2f %%\n",
              sdl, static_cast<double>(buffers) / wall_s, rest, this_one);
  const int buffer = p.speaker.buffer_samples();
  const int rate = p.speaker.sample_rate();
  // The end renders and plays what is still to be heard: the latency, and what the device's pace lost.
  const auto ending = clock_type::now();
  path.reset();
  std::printf("  the sound card's pace against the clock: %+.2f %% (%d-sample buffers at %d Hz); the end after it "
              "took %.0f ms\n",
              (pace - 1) * 100, buffer, rate, std::chrono::duration<double, std::milli>(clock_type::now() - ending).count());
}

struct spread {
  double median, least, most;
};
spread spread_of(const std::vector<double>& v) { return {percentile(v, 0.5), percentile(v, 0.0), percentile(v, 1.0)}; }

// The speaker's ends, each over several runs: right after a beep that played
// out whole (what is left to hear of it is waited for, no more), right after
// a cut beep, and with nothing to hear for a while (no wait at all).
void ends(const char* where) {
  std::vector<double> after_beep, left_of_beep, after_cut, quiet;
  for (int run = 0; run < 7; ++run) {
    for (int kind = 0; kind < 3; ++kind) {
      std::optional<testing::sound_path> path;
      testing::sound_path& p = path.emplace();
      if (!p.speaker.wait_until_ready(10s)) {
        std::printf("the ends, %s: no device opened\n", where);
        return;
      }
      std::this_thread::sleep_for(200ms);
      p.tones.sound_tone(4500, kind == 2 ? 1 : 10);
      p.timer.wait_for_tick(0);
      if (kind == 1) p.tones.sound_tone(0, 0);  // cut at once, as the draw cuts most beeps
      play_out(p);
      if (kind == 2) std::this_thread::sleep_for(500ms);  // long heard
      p.tones.stop_tones();  // the exit sequence's silence
      const auto ending = clock_type::now();
      path.reset();
      const double ms = std::chrono::duration<double, std::milli>(clock_type::now() - ending).count();
      (kind == 0 ? after_beep : kind == 1 ? after_cut : quiet).push_back(ms);
    }
  }
  const auto line = [](const char* what, const std::vector<double>& v) {
    const spread s = spread_of(v);
    std::printf("    %-52s %5.1f / %5.1f / %5.1f ms\n", what, s.least, s.median, s.most);
  };
  std::printf("  the speaker's end, %s (min / median / max of 7):\n", where);
  line("right after a beep played out whole (heard up to its end)", after_beep);
  line("right after a cut beep", after_cut);
  line("with nothing to hear (goal under 25 ms)", quiet);
}

// Each thread of a process: its name, its time on a processor and how often
// it was put on one (each a wake-up, near enough).
struct thread_use {
  std::string name;
  unsigned long long on_cpu_ns = 0, waiting_ns = 0, runs = 0;
};
std::map<std::string, thread_use> threads_of(pid_t pid) {
  std::map<std::string, thread_use> found;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    thread_use t;
    std::ifstream comm(task.path() / "comm");
    std::ifstream stat(task.path() / "schedstat");
    if (std::getline(comm, t.name) && stat >> t.on_cpu_ns >> t.waiting_ns >> t.runs) found[task.path().filename()] = t;
  }
  return found;
}

// What each thread name used between two looks (a thread started in between from nothing).
struct use_by_name {
  std::map<std::string, double> cpu_s, runs;
  double seconds = 0;
  void add(const std::map<std::string, thread_use>& before, const std::map<std::string, thread_use>& after,
           double wall_s) {
    for (const auto& [id, t] : after) {
      const auto earlier = before.find(id);
      const thread_use from = earlier == before.end() ? thread_use{} : earlier->second;
      cpu_s[t.name] += static_cast<double>(t.on_cpu_ns - std::min(from.on_cpu_ns, t.on_cpu_ns)) * 1e-9;
      runs[t.name] += static_cast<double>(t.runs - std::min(from.runs, t.runs));
    }
    seconds += wall_s;
  }
  void print(const char* where) const {
    double cpu = 0, woken = 0;
    for (const auto& [name, v] : cpu_s) cpu += v;
    for (const auto& [name, v] : runs) woken += v;
    std::printf("  a paced spin in a terminal, %s, over %.1f s of spins: CPU %.2f %% (goal under 0.6 %%), %.0f "
                "wake-ups a second in all (goal 80 or fewer); by thread:",
                where, seconds, cpu / seconds * 100, woken / seconds);
    for (const auto& [name, v] : runs) {
      std::printf(" %s %.0f/s %.3f %%;", name.c_str(), v / seconds, cpu_s.at(name) / seconds * 100);
    }
    std::printf("\n");
  }
};

// What this machine charges for the least a paced spin does: a process that
// only sleeps to the spin's frame beat (42 steps of 0.4 ms) and writes a
// frame's bytes to a pseudo-terminal each time, read as a terminal reads it.
// No paced spin costs less; its figures below are against this one.
void machine_floor() {
  constexpr int frames = 600;
  constexpr long beat_ns = 16'800'000;
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    std::printf("  the machine's floor: no pseudo-terminal\n");
    return;
  }
  const std::string slave_name = ::ptsname(master);
  const pid_t child = ::fork();
  if (child == 0) {
    const int slave = ::open(slave_name.c_str(), O_WRONLY | O_NOCTTY);
    static const char frame[] = "\x1b[12;23H 7  12  23  31  40  49\x1b[13;1H";
    timespec at{};
    ::clock_gettime(CLOCK_MONOTONIC, &at);
    for (int i = 0; i < frames; ++i) {
      at.tv_nsec += beat_ns;
      if (at.tv_nsec >= 1'000'000'000) {
        at.tv_nsec -= 1'000'000'000;
        ++at.tv_sec;
      }
      ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
      if (::write(slave, frame, sizeof frame - 1) < 0) ::_exit(1);
    }
    ::_exit(0);
  }
  std::thread reader([master] {
    char bytes[4096];
    while (::read(master, bytes, sizeof bytes) > 0) {
    }
  });
  int status = 0;
  rusage use{};
  ::wait4(child, &status, 0, &use);
  // The child's end leaves the master's reads failing: the reader ends.
  reader.join();
  ::close(master);
  const double seconds = frames * beat_ns * 1e-9;
  const double cpu = static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
                     static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) * 1e-6;
  std::printf("  the machine's floor, a process that only wakes to a paced spin's frame beat and writes a frame to a "
              "pseudo-terminal: CPU %.2f %%, %.0f wake-ups a second\n",
              cpu / seconds * 100, static_cast<double>(use.ru_nvcsw) / seconds);
}

// The real program's end in a terminal: from the last key to the process's
// exit, typed at once at the prompt (the sound device still open, the last
// beeps of the spin long heard) and after a second there (the device closed).
void program_ends(const char* where, const std::vector<std::string>& sound) {
  std::vector<double> at_once, later;
  use_by_name spins;
  for (int run = 0; run < 3; ++run) {
    for (const bool wait : {false, true}) {
      testing::session_options options;
      options.environment.insert(options.environment.end(), sound.begin(), sound.end());
      testing::program_session session(options);
      // The spin from its title on (the start is not the spin's).
      if (!session.wait_for([&] { return session.text(8, 24, 12) != "            "; }, 60s)) {
        std::printf("  %s: the spin did not start\n", where);
        return;
      }
      const auto began = clock_type::now();
      const auto before = threads_of(session.pid());
      if (!session.wait_for([&] { return session.text(14, 35, 9) == "Good Luck"; }, 60s)) {
        std::printf("  %s: the spin did not end\n", where);
        return;
      }
      spins.add(before, threads_of(session.pid()), std::chrono::duration<double>(clock_type::now() - began).count());
      if (wait) std::this_thread::sleep_for(1s);
      std::atomic<bool> ended{false};
      clock_type::time_point exited;
      const auto typed = clock_type::now();
      session.type("n");
      // The exit as it happens, left unreaped so that the session still finds
      // it; the terminal goes on answering meanwhile.
      std::thread watch([&, pid = session.pid()] {
        siginfo_t info{};
        ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
        exited = clock_type::now();
        ended.store(true);
      });
      while (!ended.load()) session.pump(1ms);
      watch.join();
      (wait ? later : at_once).push_back(std::chrono::duration<double, std::milli>(exited - typed).count());
      session.wait_exit();
    }
  }
  spins.print(where);
  const spread a = spread_of(at_once), b = spread_of(later);
  std::printf("  the program's end in a terminal, %s, from the last key to the exit (min / median / max of %zu; goal "
              "under 25 ms): typed at once at the prompt %.1f / %.1f / %.1f ms, after a second there %.1f / %.1f / %.1f ms\n",
              where, at_once.size(), a.least, a.median, a.most, b.least, b.median, b.most);
}

// Where the speaker is heard, beyond the file driver: a private server of
// each kind, where it can be started.
void on_servers() {
  for (const testing::server_kind kind : {testing::server_kind::pulseaudio, testing::server_kind::pipewire}) {
    testing::sound_server server(kind);
    if (!server.failure().empty()) {
      std::printf("a private %s: %s\n", testing::name_of(kind), server.failure().c_str());
      continue;
    }
    server.use_in_this_process();
    const std::string where = std::string("a private ") + testing::name_of(kind) + " (null sink)";
    long_tone(where.c_str());
    ends(where.c_str());
    std::vector<std::string> sound = server.client_environment();
    sound.push_back("SDL_AUDIODRIVER");  // unset: the program finds the server as on a desktop
    program_ends(where.c_str(), sound);
  }
}

void audio_figures() {
  const std::string path = std::string("/tmp/quintaravel_bench_") + std::to_string(::getpid()) + ".raw";
  ::setenv("SDL_AUDIODRIVER", "disk", 1);
  ::setenv("SDL_DISKAUDIOFILE", path.c_str(), 1);
  {
    testing::sound_path p;
    if (!p.speaker.wait_until_ready(10s) || p.speaker.sample_rate() != 48000) {
      std::printf("the file driver did not open at 48 kHz\n");
      return;
    }
    p.tones.sound_tone(4500, 10);
    play_out(p);
    p.wait_until_rendered(std::chrono::duration<double>(0.2));
  }
  // SDL's file is closed by a thread left to do it at the end.
  std::this_thread::sleep_for(300ms);
  heard_tone(path);
  std::remove(path.c_str());

  beep_cost();
  long_tone(("SDL's file driver writing a file in /tmp"));
  std::remove(path.c_str());
  // A sound card takes the samples without storing them: the file driver's
  // pace and hand-off alone.
  ::setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
  long_tone("SDL's file driver writing to /dev/null");
  ends("SDL's file driver");
  machine_floor();
  program_ends("SDL's file driver", {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=/dev/null"});
  std::printf("peak memory with audio open: %.1f MB\n", static_cast<double>(peak_kib()) / 1024);
  on_servers();
}

// ---- The PC's own figure: a simulated timer on the PC's schedule, one step
// of the program every 0.4 ms, and the real driver and draw above it.

constexpr double step_clocks = 0.0004 * platform::timer_input_hz;

class simulated_timer final : public platform::timer {
 public:
  void set_rate(platform::timer_rate rate) override {
    channel_.write_count(rate == platform::timer_rate::fast ? platform::host::channel_schedule::fast_count
                                                            : platform::host::channel_schedule::normal_count,
                         now());
  }
  void set_tick_handler(std::function<void()> h) override { handler_ = std::move(h); }
  void set_masked(bool) override {}
  void pass_on_tick() override {}
  std::uint64_t ticks_run() const override { return ticks_; }
  void wait_for_tick(std::uint64_t) override {
    const auto edge = handler_ ? channel_.next_fast_edge(now() + 1) : std::nullopt;
    if (!edge) throw std::runtime_error("no tick to wait for");
    advance(static_cast<double>(*edge - now()));
  }
  // Time passes: the fast ticks due run on the way.
  void advance(double clocks) {
    const double until = now_ + clocks;
    for (;;) {
      const auto edge = handler_ ? channel_.next_fast_edge(now() + 1) : std::nullopt;
      if (!edge || static_cast<double>(*edge) > until) break;
      now_ = static_cast<double>(*edge);
      ++ticks_;
      const std::function<void()> running = handler_;
      running();
    }
    now_ = until;
  }
  platform::host::channel_schedule::clocks now() const {
    return static_cast<platform::host::channel_schedule::clocks>(now_);
  }

 private:
  platform::host::channel_schedule channel_;
  std::function<void()> handler_;
  double now_ = 0;
  std::uint64_t ticks_ = 0;
};

// Notes when each record starts and how long it sounds.
class beep_log final : public platform::speaker {
 public:
  explicit beep_log(const simulated_timer& timer) : timer_(timer) {}
  void set_square_wave_mode() override {}
  void set_divisor(std::uint16_t) override {
    end();
    started_at_ = timer_.now();
    ++started;
    sounding_ = true;
  }
  void set_gates(bool gate, bool) override {
    if (!gate) end();
  }
  int started = 0;
  int full = 0;
  double heard_clocks = 0;

 private:
  void end() {
    if (!sounding_) return;
    sounding_ = false;
    const auto lasted = timer_.now() - started_at_;
    heard_clocks += static_cast<double>(lasted);
    // The waiting request returns with one tick left, and the silence may come before that tick ends.
    if (lasted >= 329 * 2048) ++full;
  }
  const simulated_timer& timer_;
  platform::host::channel_schedule::clocks started_at_ = 0;
  bool sounding_ = false;
};

class stepping_control final : public runtime::program_control {
 public:
  stepping_control(runtime::frame_state& state, simulated_timer& timer) : state_(state), timer_(timer) {
    state_.pending_hint.store(true);
  }
  void take_requests() override {
    timer_.advance(step_clocks);
    state_.pending_hint.store(true);
  }
  [[noreturn]] void end_program() override { throw platform::program_exit{0}; }

 private:
  runtime::frame_state& state_;
  simulated_timer& timer_;
};

class counted_tones final : public console::tone_driver {
 public:
  explicit counted_tones(console::tone_driver& driver) : driver_(driver) {}
  void sound_tone(std::int16_t frequency, float duration) override {
    if (duration != 0) {
      ++requests;
      ++in_slot_;
    } else {
      if (in_slot_ >= 2) ++doubles;
      if (in_slot_ >= 3) ++triples;
      in_slot_ = 0;
    }
    driver_.sound_tone(frequency, duration);
  }
  void stop_tones() override { driver_.stop_tones(); }
  int requests = 0;
  int doubles = 0;  // slots with two repeats or more
  int triples = 0;  // slots with three or more

 private:
  console::tone_driver& driver_;
  int in_slot_ = 0;
};

void pc_beeps() {
  platform::fake::fake_machine machine;
  simulated_timer timer;
  beep_log speaker{timer};
  runtime::frame_state flags;
  stepping_control control{flags, timer};
  runtime::events events{flags, control, machine.flow};
  console::text_screen screen{machine.display, machine.dos, flags};
  console::keyboard_input keys{machine.keyboard, machine.dos, events, screen};
  console::speaker_tones driver{timer, speaker, machine.interrupts, events};
  counted_tones tones{driver};
  random::random_generator random{machine.clock};
  picker::main_loop loop{events, random, screen, keys, tones};
  screen.start();

  std::mt19937 times(12345);
  constexpr int spins = 400;
  double revolutions = 0;
  for (int spin = 0; spin < spins; ++spin) {
    // Each spin at another time of day, and another phase of the normal clock.
    machine.clock.current = {static_cast<std::uint8_t>(times() % 24), static_cast<std::uint8_t>(times() % 60),
                             static_cast<std::uint8_t>(times() % 60), static_cast<std::uint8_t>(times() % 100)};
    timer.advance(static_cast<double>(times() % 65536));
    loop.spin();
    revolutions += loop.state.revolution_limit - 99;
  }
  std::printf("the PC's repeat beeps (simulated: %d spins, %.0f revolutions, one step each 0.4 ms):\n", spins,
              revolutions);
  std::printf("  per spin: %.2f requests, %.3f started before their silence (%.2f %%), %.3f heard in full;"
              " %.2f ms of sound\n",
              tones.requests / double(spins), speaker.started / double(spins),
              100.0 * speaker.started / tones.requests, speaker.full / double(spins),
              speaker.heard_clocks / platform::timer_input_hz * 1000 / spins);
  std::printf("  per spin: %.3f slots with two repeats or more, %.3f with three or more\n", tones.doubles / double(spins),
              tones.triples / double(spins));
}

}  // namespace

int main(int argc, char** argv) {
  // Only the program's ends, through the file driver and the servers.
  if (argc > 1 && std::string(argv[1]) == "ends") {
    machine_floor();
    program_ends("SDL's file driver", {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=/dev/null"});
    for (const testing::server_kind kind : {testing::server_kind::pulseaudio, testing::server_kind::pipewire}) {
      testing::sound_server server(kind);
      if (!server.failure().empty()) continue;
      std::vector<std::string> sound = server.client_environment();
      sound.push_back("SDL_AUDIODRIVER");
      program_ends((std::string("a private ") + testing::name_of(kind)).c_str(), sound);
    }
    return 0;
  }
  pc_beeps();
  tick_jitter();
  audio_figures();
  return 0;
}
