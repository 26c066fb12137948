// A whole spin of the real program on a pseudo-terminal with a frozen clock,
// heard through SDL's file driver: every beep that sounds must be at the pitch
// of a slot that repeats, in the order the draws make them, and every beep that
// a later request has to wait for must play out in full. How many beeps sound
// is a matter of timing; it is printed beside what the PC's timing would give.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "reference_model.h"
#include "support/audio_file.h"
#include "support/child_process.h"
#include "support/sound_server.h"
#include "support/terminal_support.h"

extern char** environ;

namespace quintaravel::testing {
namespace {

using namespace std::chrono_literals;

constexpr double input_hz = 1193182.0;
constexpr double fast_tick_clocks = 2048.0;
constexpr double fast_tick_s = fast_tick_clocks / input_hz;
constexpr int beep_ticks = 330;  // a repeat beep of 10 clock ticks
constexpr double full_beep_s = beep_ticks * fast_tick_s;

// 07:53:08 gives the limit 201 (102 revolutions) and five slots that repeat
// three times, at two pitches: five beeps the PC must play in full, and a
// run of about five seconds.
constexpr platform::time_of_day spin_time{7, 53, 8, 0};
constexpr const char* spin_faketime = "FAKETIME=2026-01-01 07:53:08";

double pitch_of_slot(int slot) { return input_hz / static_cast<double>(1193180 / (450 * slot)); }

// A slot of one revolution that repeated at least once.
struct slot_event {
  int revolution = 0;
  int slot = 0;
  int repeats = 0;
};

std::vector<slot_event> repeating_slots(const model_spin& spin) {
  std::vector<slot_event> events;
  for (std::size_t r = 0; r < spin.revolutions.size(); ++r) {
    int slot = 7;
    int repeats = 0;
    for (const auto& tone : spin.revolutions[r].tones) {
      if (tone.second != 0) {
        ++repeats;
        continue;
      }
      // Each slot ends with its silence request.
      if (repeats > 0) events.push_back({static_cast<int>(r), slot, repeats});
      repeats = 0;
      ++slot;
    }
  }
  return events;
}

// ---------------------------------------------------------------------------
// The PC's timing, written out again: every step of the program 0.4 ms, the
// timer's channel 0 in its square-wave mode taking up a new count only at the
// end of the half-cycle under way, the driver's queue and its wait rule.
// With `host_pace` the steps keep their places on the PC's schedule, as the
// host stamps them, but a request that waits sleeps until the tick it waits
// for and goes on from there, where the PC's poll loop ran on.

struct timing_outcome {
  int sounded = 0;  // slots whose first beep started before the silence
  int full = 0;     // beeps that played all their ticks (or were cut in the last)
};

class timing_model {
 public:
  timing_model(double phase, bool host_pace, std::size_t events)
      : phase_(phase), host_pace_(host_pace), sounded_at_(events, false) {}

  void poll() {
    now_ += step_clocks;
    run_ticks();
  }

  // sound_tone(450 × slot, 10), made at the step of the redraw.
  void request(std::size_t event) {
    poll();
    while (queue_.size() >= 2 || ticks_left_ >= 2) {
      // The host sleeps until the next tick; the PC's poll loop runs on.
      if (host_pace_) {
        if (const std::optional<double> e = next_tick()) now_ = std::max(now_, *e + work_clocks);
      }
      poll();
    }
    queue_.push_back(event);
    if (!playing_) {
      playing_ = true;
      last_tick_ = now_;
      write_count(fast_count, now_);
    }
  }

  void silence() {
    run_ticks();
    stop(now_);
  }

  timing_outcome outcome() const {
    timing_outcome o;
    o.sounded = static_cast<int>(std::count(sounded_at_.begin(), sounded_at_.end(), true));
    o.full = full_;
    return o;
  }

 private:
  static constexpr double step_clocks = 0.0004 * input_hz;
  static constexpr double work_clocks = 0.000002 * input_hz;  // what a step's own work takes on the host
  static constexpr double fast_count = 2048;
  static constexpr double normal_count = 65536;

  // Channel 0: rising edges at phase_ + k × count_; a count written is taken
  // up at the end of the half-cycle under way.
  void settle(double t) {
    if (!reload_pending_ || reload_at_ > t) return;
    phase_ = reload_rising_ ? reload_at_ : reload_at_ + next_count_ / 2;
    count_ = next_count_;
    reload_pending_ = false;
  }
  void write_count(double count, double t) {
    settle(t);
    if (!reload_pending_) {
      const double half = count_ / 2;
      const double boundary = std::floor((t - phase_) / half) + 1;
      reload_at_ = phase_ + boundary * half;
      reload_rising_ = std::fmod(boundary, 2.0) == 0.0;
      reload_pending_ = true;
    }
    next_count_ = count;
  }
  static double edge_from(double phase, double count, double from) {
    return phase + std::max(0.0, std::ceil((from - phase) / count)) * count;
  }
  std::optional<double> next_tick() const {
    if (!playing_) return std::nullopt;
    const double from = last_tick_ + 1e-6;
    if (count_ == fast_count) {
      const double e = edge_from(phase_, count_, from);
      if (!reload_pending_ || e < reload_at_) return e;
    }
    if (reload_pending_ && next_count_ == fast_count) {
      const double first = reload_rising_ ? reload_at_ : reload_at_ + fast_count / 2;
      return edge_from(first, fast_count, from);
    }
    return std::nullopt;
  }

  void run_ticks() {
    for (;;) {
      const std::optional<double> e = next_tick();
      if (!e || *e > now_) return;
      last_tick_ = *e;
      settle(*e);
      tick(*e);
    }
  }

  void tick(double at) {
    if (ticks_left_ != 0) --ticks_left_;
    if (ticks_left_ != 0) return;
    if (queue_.empty()) {
      stop(at);
      return;
    }
    end_beep(at);
    sounding_ = static_cast<int>(queue_.front());
    queue_.pop_front();
    started_ = at;
    ticks_left_ = beep_ticks;
    sounded_at_[static_cast<std::size_t>(sounding_)] = true;
  }

  void end_beep(double at) {
    if (sounding_ < 0) return;
    if (at - started_ >= (beep_ticks - 1) * fast_tick_clocks) ++full_;
    sounding_ = -1;
  }

  void stop(double at) {
    end_beep(at);
    queue_.clear();
    ticks_left_ = 0;
    playing_ = false;
    write_count(normal_count, at);
  }

  double now_ = 0;
  double phase_;
  double count_ = normal_count;
  bool reload_pending_ = false;
  double reload_at_ = 0;
  bool reload_rising_ = false;
  double next_count_ = normal_count;

  bool playing_ = false;
  double last_tick_ = 0;
  std::deque<std::size_t> queue_;
  int ticks_left_ = 0;
  int sounding_ = -1;
  double started_ = 0;

  bool host_pace_;

  int full_ = 0;
  std::vector<bool> sounded_at_;
};

// The steps of one spin as the main loop and the draw take them.
timing_outcome time_spin(const model_spin& spin, const std::vector<slot_event>& events, double phase, bool host_pace) {
  timing_model m(phase, host_pace, events.size());
  for (int i = 0; i < 4; ++i) m.poll();  // clear, title, seed, limit
  std::size_t next = 0;
  for (std::size_t r = 0; r < spin.revolutions.size(); ++r) {
    m.poll();  // reseed
    m.poll();  // the draw's start
    for (int slot = 7; slot <= 12; ++slot) {
      m.poll();  // colour
      m.poll();  // first draw
      if (next < events.size() && events[next].revolution == static_cast<int>(r) && events[next].slot == slot) {
        for (int k = 0; k < events[next].repeats; ++k) {
          m.poll();  // the test that finds the repeat
          m.request(next);
        }
        ++next;
      }
      m.poll();  // the test that passes
      m.poll();  // cursor
      m.poll();  // print
      m.silence();
      m.poll();  // next slot
    }
    m.poll();  // next revolution
  }
  return m.outcome();
}

struct spread {
  double mean = 0;
  int least = 0;
  int most = 0;
};

struct timing_spread {
  spread sounded, full;
};

// Over the timer's phase at the spin's start, which nothing in the program fixes.
timing_spread time_spin_over_phases(const model_spin& spin, const std::vector<slot_event>& events, bool host_pace) {
  std::vector<timing_outcome> all;
  for (int i = 0; i < 64; ++i) all.push_back(time_spin(spin, events, i * 65536.0 / 64, host_pace));
  timing_spread s;
  const auto summarise = [&](int timing_outcome::*field) {
    spread r;
    r.least = r.most = all.front().*field;
    for (const timing_outcome& o : all) {
      r.mean += o.*field;
      r.least = std::min(r.least, o.*field);
      r.most = std::max(r.most, o.*field);
    }
    r.mean /= static_cast<double>(all.size());
    return r;
  };
  s.sounded = summarise(&timing_outcome::sounded);
  s.full = summarise(&timing_outcome::full);
  return s;
}

// The share of lone repeats (one in their slot) whose beep starts before the
// silence request, from an idle timer at any phase.
double lone_beep_share(bool host_pace) {
  int sounded = 0, runs = 0;
  for (int i = 0; i < 1024; ++i) {
    timing_model m(i * 65536.0 / 1024, host_pace, 1);
    for (int k = 0; k < 100; ++k) m.poll();
    m.poll();  // the test that finds the repeat
    m.request(0);
    for (int k = 0; k < 3; ++k) m.poll();  // the test that passes, cursor, print
    m.silence();
    sounded += m.outcome().sounded;
    ++runs;
  }
  return static_cast<double>(sounded) / runs;
}

// ---------------------------------------------------------------------------
// Listening to the file.

using testing::read_samples;

struct segment {
  std::size_t first = 0, last = 0;
  std::optional<double> pitch;  // when long enough to measure
  double seconds(int rate) const { return static_cast<double>(last - first + 1) / rate; }
};

// Where the wave rises through zero, to a fraction of a sample.
std::vector<double> rises_in(const std::vector<float>& samples, std::size_t first, std::size_t last) {
  std::vector<double> rises;
  for (std::size_t i = first + 1; i <= last; ++i) {
    if (samples[i - 1] < 0 && samples[i] >= 0) {
      rises.push_back(static_cast<double>(i - 1) + samples[i - 1] / (samples[i - 1] - samples[i]));
    }
  }
  return rises;
}

std::vector<segment> find_segments(const std::vector<float>& samples, int rate) {
  constexpr float quiet = 0.02f;
  // The wave dips near zero only where an edge falls mid-sample.
  const std::size_t join = static_cast<std::size_t>(rate / 1000);
  std::vector<segment> joined;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::fabs(samples[i]) < quiet) continue;
    if (!joined.empty() && i - joined.back().last <= join) {
      joined.back().last = i;
    } else {
      joined.push_back({i, i, std::nullopt});
    }
  }
  // The next slot's beep starts at the first tick after the silence before
  // it: on a busy machine that can be within a sample of the silence, and the
  // two beeps run together. They part where the period changes for good
  // (neighbouring slots' pitches are 9 % apart or more).
  std::vector<segment> found;
  for (const segment& run : joined) {
    const std::vector<double> rises = rises_in(samples, run.first, run.last);
    // Periods averaged over four, from the rise at k.
    const auto period_at = [&](std::size_t k) { return (rises[k + 4] - rises[k]) / 4; };
    const auto differs = [](double a, double b) { return std::fabs(a - b) > 0.04 * b; };
    std::size_t first = run.first;
    std::optional<double> period;
    for (std::size_t k = 1; k + 8 < rises.size(); ++k) {
      if (!period) period = period_at(k);
      if (differs(period_at(k), *period) && !differs(period_at(k + 4), period_at(k))) {
        const auto at = static_cast<std::size_t>(rises[k]);
        found.push_back({first, at - 1, std::nullopt});
        first = at;
        period = period_at(k + 4);
      }
    }
    found.push_back({first, run.last, std::nullopt});
  }
  for (segment& s : found) {
    const std::vector<double> rises = rises_in(samples, s.first, s.last);
    // Four periods pin the pitch to well under the 9 % between neighbouring slots.
    if (rises.size() >= 5) s.pitch = static_cast<double>(rises.size() - 1) / (rises.back() - rises.front()) * rate;
  }
  return found;
}

// The slot whose pitch this is, within 1 %, or 0.
int slot_of_pitch(double pitch) {
  for (int slot = 7; slot <= 12; ++slot) {
    if (std::fabs(pitch - pitch_of_slot(slot)) < 0.01 * pitch_of_slot(slot)) return slot;
  }
  return 0;
}

// Whether the segments can be laid on the slot events in order: a full beep
// only where a request could have waited (two or more repeats), a short one
// only where none had to (one or two), each at its slot's pitch, and no slot
// of three or more repeats, where a request always waits, left unheard.
bool segments_fit(const std::vector<segment>& segments, const std::vector<int>& full_beeps,
                  const std::vector<slot_event>& events) {
  const std::size_t n = segments.size(), m = events.size();
  // fits[i][j]: segments from i on fit the events from j on.
  std::vector<std::vector<char>> fits(n + 1, std::vector<char>(m + 1, 0));
  fits[n][m] = 1;
  for (std::size_t j = m; j-- > 0;) fits[n][j] = fits[n][j + 1] && events[j].repeats < 3;
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      const slot_event& e = events[j];
      const segment& s = segments[i];
      const bool pitch_fits = !s.pitch || slot_of_pitch(*s.pitch) == e.slot;
      const bool kind_fits = full_beeps[i] > 0 ? e.repeats >= 2 && full_beeps[i] <= std::max(1, e.repeats - 2)
                                               : e.repeats <= 2;
      const bool take = pitch_fits && kind_fits && fits[i + 1][j + 1];
      const bool skip = e.repeats < 3 && fits[i][j + 1];
      fits[i][j] = take || skip;
    }
  }
  return fits[0][0] != 0;
}

bool is_subsequence(const std::vector<int>& part, const std::vector<int>& whole) {
  std::size_t at = 0;
  for (const int v : whole) {
    if (at < part.size() && part[at] == v) ++at;
  }
  return at == part.size();
}

// Where the program is heard: SDL's file driver, or a private sound server
// that the program finds as on a desktop, its sink's monitor recorded.
enum class heard_through { file_driver, pulseaudio, pipewire };

class spin_audio : public ::testing::TestWithParam<heard_through> {
 protected:
  void TearDown() override {
    server_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // The folder for this test's files, and the sound device ready to hear.
  void prepare(const char* name) {
    dir_ = std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    if (GetParam() == heard_through::file_driver) return;
    server_.emplace(GetParam() == heard_through::pulseaudio ? server_kind::pulseaudio : server_kind::pipewire);
    if (!server_->failure().empty()) {
      if (!server_installed(server_->kind())) GTEST_SKIP() << server_->failure();
      FAIL() << server_->failure();
    }
  }
  // What the program is given to be heard there (SDL left to choose its
  // driver for a server, as on a desktop).
  std::vector<std::string> sound_environment() const {
    if (!server_) return {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIODELAY=0", "SDL_DISKAUDIOFILE=" + (dir_ / "speaker.raw").string()};
    std::vector<std::string> env = server_->client_environment();
    env.push_back("SDL_AUDIODRIVER");  // unset
    return env;
  }
  bool start_listening() { return !server_ || server_->start_recording(); }
  // Everything heard, once the program has ended.
  std::vector<float> heard() { return server_ ? server_->stop_recording() : read_samples(dir_ / "speaker.raw"); }

  std::filesystem::path dir_;
  std::optional<sound_server> server_;
};

std::string name_of(heard_through where) {
  switch (where) {
    case heard_through::file_driver: return "file_driver";
    case heard_through::pulseaudio: return "pulseaudio";
    case heard_through::pipewire: return "pipewire";
  }
  return "";
}

INSTANTIATE_TEST_SUITE_P(heard, spin_audio,
                         ::testing::Values(heard_through::file_driver, heard_through::pulseaudio,
                                           heard_through::pipewire),
                         [](const ::testing::TestParamInfo<heard_through>& where) { return name_of(where.param); });

TEST_P(spin_audio, TheRepeatBeepsOfAFrozenSpinSoundAtTheirSlotsPitchAndWaitedBeepsPlayInFull) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a clock preloaded into the program cannot sit before the sanitizer's runtime";
#endif
  if (!std::filesystem::exists(FAKETIME_LIBRARY)) GTEST_SKIP() << "libfaketime is not installed";

  model_generator g;
  const model_spin spin = model_run_spin(g, [] { return spin_time; });
  const std::vector<slot_event> events = repeating_slots(spin);
  std::vector<int> waited_slots;  // in order: the slots where a request must wait
  bool repeats_differ = false;
  for (const slot_event& e : events) {
    ASSERT_LE(e.repeats, 3) << "the time was chosen for beeps of one length";
    if (e.repeats == 3) waited_slots.push_back(e.slot);
  }
  for (const model_revolution& r : spin.revolutions) {
    repeats_differ = repeats_differ || r.redraws != spin.revolutions.front().redraws;
  }
  ASSERT_EQ(spin.limit, 201);
  ASSERT_EQ(waited_slots.size(), 5u);
  ASSERT_NE(std::count(waited_slots.begin(), waited_slots.end(), waited_slots.front()),
            static_cast<long>(waited_slots.size()))
      << "full beeps at more than one pitch";
  // Only the time is frozen: the low byte of the generator runs on, so revolutions differ.
  EXPECT_TRUE(repeats_differ);

  prepare("quintaravel-spin-audio");
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;

  session_options options;
  options.environment = {"COLORTERM=truecolor", "LD_PRELOAD=" FAKETIME_LIBRARY, spin_faketime,
                         "FAKETIME_DONT_FAKE_MONOTONIC=1", "TZ=UTC"};
  for (const std::string& e : sound_environment()) options.environment.push_back(e);
  constexpr int rate = 48000;
  ASSERT_TRUE(start_listening());
  {
    program_session session(options);
    ASSERT_TRUE(session.wait_for([&] { return session.text(14, 35, 9) == "Good Luck"; }, 120s))
        << "the summary never came";
    EXPECT_EQ(session.text(10, 26, 28), "Number of Revolutions:  202 ");
    // At the prompt, and at the end, the speaker renders what it was given
    // before the device closes: the file is whole when the program has ended.
    session.type("n");
    ASSERT_EQ(session.wait_exit(), std::optional<int>(0));
  }

  const std::vector<float> samples = heard();
  ASSERT_FALSE(samples.empty()) << "nothing was heard";
  const std::vector<segment> segments = find_segments(samples, rate);

  std::vector<int> full_beeps;  // per segment: how many beeps it plays in full
  int recorded_full = 0;
  std::vector<int> full_slots;
  for (const segment& s : segments) {
    const double length = s.seconds(rate);
    const int beeps = length >= 0.5 * full_beep_s ? static_cast<int>(std::lround(length / full_beep_s)) : 0;
    full_beeps.push_back(beeps);
    recorded_full += beeps;
    if (s.pitch) {
      const int slot = slot_of_pitch(*s.pitch);
      EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const slot_event& e) { return e.slot == slot; }))
          << "a beep at " << *s.pitch << " Hz, " << length * 1000 << " ms long, at sample " << s.first
                         << ": no slot that repeats sounds there";
      if (beeps > 0) full_slots.push_back(slot);
    } else {
      EXPECT_EQ(beeps, 0);
    }
    if (beeps > 0) {
      // 330 ticks, or cut in the last one by the silence request that followed
      // the wait; the next beep starts without a gap and is cut by it, which a
      // busy machine may leave sounding for a little while.
      EXPECT_GE(length, beeps * (beep_ticks - 1) * fast_tick_s * 0.995) << "a full beep cut short";
      EXPECT_LE(length, beeps * full_beep_s * 1.05) << "a full beep of " << length * 1000 << " ms";
    }
  }
  // Where a request has to wait, the beep before it plays in full; where two
  // repeats come, the timing may make the second wait too.
  EXPECT_TRUE(is_subsequence(waited_slots, full_slots))
      << "the slots of full beeps do not hold, in order, every slot where a request must wait";
  EXPECT_TRUE(segments_fit(segments, full_beeps, events))
      << "the beeps heard do not follow the slots that repeat, in order";

  const timing_spread pc = time_spin_over_phases(spin, events, false);
  const timing_spread host = time_spin_over_phases(spin, events, true);
  const auto line = [](const char* who, const spread& sounded, const spread& full) {
    std::printf("%-22s sounded %5.1f (%d to %d)   in full %4.1f (%d to %d)\n", who, sounded.mean, sounded.least,
                sounded.most, full.mean, full.least, full.most);
  };
  std::printf("repeat beeps of the spin at 07:53:08: %zu slots repeat, %zu of them three times\n", events.size(),
              waited_slots.size());
  for (const segment& s : segments) {
    std::printf("  heard at %7.3f s for %7.2f ms, %s\n", static_cast<double>(s.first) / rate, s.seconds(rate) * 1000,
                s.pitch ? (std::to_string(std::lround(*s.pitch)) + " Hz").c_str() : "too short for a pitch");
  }
  std::printf("a lone beep starts before its silence: %.1f %% on the PC's timing, %.1f %% at the host's pace\n",
              100 * lone_beep_share(false), 100 * lone_beep_share(true));
  line("the PC's timing:", pc.sounded, pc.full);
  line("the host's pace:", host.sounded, host.full);
  std::printf("%-22s sounded %5zu            in full %4d\n", "recorded:", segments.size(), recorded_full);
  RecordProperty("pc_sounded_mean", std::to_string(pc.sounded.mean));
  RecordProperty("pc_full_mean", std::to_string(pc.full.mean));
  RecordProperty("recorded_sounded", std::to_string(segments.size()));
  RecordProperty("recorded_full", std::to_string(recorded_full));
}

// Redirected, the program runs at full speed: after the spin's last waited
// beep the rest of it and the end take well under the speaker's latency, so
// a device closed at once would lose the end of that beep.
TEST_P(spin_audio, TheLastWaitedBeepBeforeTheEndIsHeardWhole) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a clock preloaded into the program cannot sit before the sanitizer's runtime";
#endif
  if (!std::filesystem::exists(FAKETIME_LIBRARY)) GTEST_SKIP() << "libfaketime is not installed";
  model_generator g;
  const model_spin spin = model_run_spin(g, [] { return spin_time; });
  int last_waited_slot = 0;
  for (const slot_event& e : repeating_slots(spin)) {
    if (e.repeats == 3) last_waited_slot = e.slot;
  }
  ASSERT_NE(last_waited_slot, 0);

  prepare("quintaravel-last-beep");
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
  const std::filesystem::path in = dir_ / "in", out = dir_ / "out";
  std::ofstream(in, std::ios::binary) << 'n';

  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    if (v.starts_with("NO87=") || v.starts_with("SDL_") || v.starts_with("LD_PRELOAD=") ||
        v.starts_with("PULSE_") || v.starts_with("XDG_") || v.starts_with("HOME=") || v.starts_with("PIPEWIRE_")) {
      continue;
    }
    env_strings.emplace_back(v);
  }
  for (const std::string& v : {std::string("LD_PRELOAD=" FAKETIME_LIBRARY), std::string(spin_faketime),
                               std::string("FAKETIME_DONT_FAKE_MONOTONIC=1"), std::string("TZ=UTC")}) {
    env_strings.push_back(v);
  }
  for (const std::string& v : sound_environment()) {
    if (v.find('=') != std::string::npos) env_strings.push_back(v);
  }
  ASSERT_TRUE(start_listening());
  // A session of its own: no terminal to reach for.
  ASSERT_EQ(testing::run_child(testing::child_launch({QUINTARAVEL_BINARY})
                                   .environment(env_strings)
                                   .input(testing::read_from(in))
                                   .output(testing::write_to(out))
                                   .errors(testing::opened("/dev/null", O_WRONLY))
                                   .new_session()),
            0);

  constexpr int rate = 48000;
  const std::vector<float> samples = heard();
  const std::vector<segment> segments = find_segments(samples, rate);
  const segment* last_full = nullptr;
  for (const segment& s : segments) {
    if (s.seconds(rate) >= 0.5 * full_beep_s) last_full = &s;
  }
  ASSERT_NE(last_full, nullptr) << "no beep was heard in full";
  ASSERT_TRUE(last_full->pitch);
  EXPECT_EQ(slot_of_pitch(*last_full->pitch), last_waited_slot);
  // Played out to the tick on which the waiting request came, and cut by the silence right after it.
  EXPECT_GE(last_full->seconds(rate), (beep_ticks - 1) * fast_tick_s * 0.995)
      << "the last beep ends " << last_full->seconds(rate) * 1000 << " ms after it began";
  EXPECT_LE(last_full->seconds(rate), full_beep_s * 1.05);
}

}  // namespace
}  // namespace quintaravel::testing
