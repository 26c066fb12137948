// The real audio path: the driver, the host's tick thread and the SDL speaker,
// heard through SDL's file driver, which writes every sample to a file at
// about the sound card's pace.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "console/tones.h"
#include "runtime/events.h"
#include "runtime/frame_state.h"
#include "platform/fake/fake_machine.h"
#include "platform/host/sdl_speaker.h"
#include "platform/host/tick_timer.h"
#include "support/eventually.h"
#include "support/sound_path.h"
#include "support/sound_server.h"

// Every allocation of the process is counted, to show that none happens while tones play.
namespace {
std::atomic<long> allocations{0};
}

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// GCC takes the free of what the operator new above gave out for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace quintaravel {
namespace {

using namespace std::chrono_literals;
using platform::host::sdl_speaker;

constexpr double fast_tick_s = 2048.0 / platform::timer_input_hz;
// A sound card's clock or a busy machine may move a change by a fraction of a
// millisecond against the host's; a beep is whole within 1 %, and a tick
// more or less is told exactly over the test double.
double heard_tolerance(double seconds) { return std::max(0.001, 0.01 * seconds); }

// The three pieces wired as the host wires them, and the waits these tests need.
struct sound_path : testing::sound_path {
  // Waits, boundedly, until the driver has stopped by itself.
  bool wait_until_played_out() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (playing()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      timer.wait_for_tick(timer.ticks_run());
    }
    return true;
  }
  // Waits for the first fast tick, which starts the first tone.
  void wait_until_sounding() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (timer.ticks_run() == 0 && std::chrono::steady_clock::now() < deadline) timer.wait_for_tick(0);
  }
};

std::string audio_file(std::string name) {
  std::replace(name.begin(), name.end(), '/', '_');
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/quintaravel_" + name + "_" + std::to_string(::getpid()) +
         ".raw";
}

using testing::read_samples;

// The threads of this process that the sound libraries started: SDL's (it
// names them), the server output's, and those that inherit the name the
// speaker gives its thread while it starts a library.
int sdl_threads() {
  std::error_code error;
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && (name.rfind("SDL", 0) == 0 || name == "sound-library" || name == "qv-pulse")) {
      ++count;
    }
  }
  return count;
}

using testing::eventually;

bool wait_for_device(const sdl_speaker& speaker, sdl_speaker::device wanted) {
  return eventually([&] { return speaker.state() == wanted; });
}

struct heard {
  std::size_t first = 0;  // first sample of sound
  std::size_t last = 0;   // last sample of sound
  std::size_t longest_gap = 0;  // longest run of near-silence inside
  double pitch = 0;
};

std::optional<heard> listen(const std::vector<float>& samples, int rate) {
  constexpr float quiet = 0.02f;
  heard h;
  bool found = false;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::fabs(samples[i]) < quiet) continue;
    if (!found) h.first = i;
    found = true;
    h.last = i;
  }
  if (!found) return std::nullopt;
  std::size_t gap = 0;
  std::optional<double> first_rise;
  double last_rise = 0;
  int rises = 0;
  for (std::size_t i = h.first; i <= h.last; ++i) {
    gap = std::fabs(samples[i]) < quiet ? gap + 1 : 0;
    h.longest_gap = std::max(h.longest_gap, gap);
    if (i > h.first && samples[i - 1] < 0 && samples[i] >= 0) {
      // Where the wave crosses zero, between the two samples.
      const double at = static_cast<double>(i - 1) + samples[i - 1] / (samples[i - 1] - samples[i]);
      if (!first_rise) first_rise = at;
      last_rise = at;
      ++rises;
    }
  }
  if (rises > 1) h.pitch = (rises - 1) / (last_rise - *first_rise) * rate;
  return h;
}

// Where the speaker is heard: SDL's file driver, or a private sound server of
// each kind, the speaker left to find it as on a desktop.
enum class heard_through { file_driver, pulseaudio, pipewire };

std::string name_of(heard_through where) {
  switch (where) {
    case heard_through::file_driver: return "file_driver";
    case heard_through::pulseaudio: return "pulseaudio";
    case heard_through::pipewire: return "pipewire";
  }
  return "";
}

class audio_fixture {
 protected:
  void start(heard_through where) {
    where_ = where;
    path_ = audio_file(::testing::UnitTest::GetInstance()->current_test_info()->name());
    if (where == heard_through::file_driver) {
      ::setenv("SDL_AUDIODRIVER", "disk", 1);
      // Kept to the clock by the speaker, not by the driver's own sleep.
      ::setenv("SDL_DISKAUDIODELAY", "0", 1);
      ::setenv("SDL_DISKAUDIOFILE", path_.c_str(), 1);
      return;
    }
    server_.emplace(where == heard_through::pulseaudio ? testing::server_kind::pulseaudio
                                                       : testing::server_kind::pipewire);
    if (!server_->failure().empty()) {
      if (!testing::server_installed(server_->kind())) GTEST_SKIP() << server_->failure();
      FAIL() << server_->failure();
    }
    server_->use_in_this_process();
  }
  void finish() {
    std::remove(path_.c_str());
    server_.reset();
  }

  bool on_server() const { return where_ != heard_through::file_driver; }
  // Starts listening: a server's sink is recorded from here on.
  bool begin_listening() { return !on_server() || server_->start_recording(); }
  // Everything heard since, once the device has closed.
  std::vector<float> heard_samples() {
    if (on_server()) return server_->stop_recording();
    // At the end SDL's file is closed by a thread left to do it.
    EXPECT_TRUE(eventually([] { return sdl_threads() == 0; }));
    return read_samples(path_);
  }

  // Plays, closes the device so that everything has been heard, and listens.
  template <class Play>
  std::optional<heard> record(Play&& play) {
    int rate = 0;
    if (!begin_listening()) {
      ADD_FAILURE() << "the recording did not start";
      return std::nullopt;
    }
    {
      sound_path p;
      if (!p.speaker.wait_until_ready(10s)) {
        ADD_FAILURE() << "the sound device did not open";
        return std::nullopt;
      }
      rate = p.speaker.sample_rate();
      play(p);
      EXPECT_TRUE(p.wait_until_played_out());
      EXPECT_TRUE(p.wait_until_rendered(200ms));
      if (on_server()) {
        // What a server holds plays out before the device goes (a busy
        // machine's server runs late): the end's own wait is another test's.
        const auto played_out = [&] {
          const std::vector<float> so_far = server_->recorded();
          const std::optional<heard> h = listen(so_far, testing::sound_server::rate);
          return h && so_far.size() - h->last > testing::sound_server::rate / 10;
        };
        EXPECT_TRUE(eventually(played_out, 10s, 20ms)) << "the server played what it was given";
      }
      note_lateness(p.speaker);
    }
    rate_ = on_server() ? testing::sound_server::rate : rate;
    return listen(heard_samples(), rate_);
  }
  double seconds(const heard& h) const { return static_cast<double>(h.last - h.first + 1) / rate_; }
  // What the speaker said of its device and of changes that reached its renderer late.
  void note_lateness(const sdl_speaker& speaker, std::uint64_t late_samples_before = 0) {
    underruns_ = speaker.underruns();
    late_changes_ = speaker.late_changes();
    late_s_ = static_cast<double>(speaker.late_samples() - late_samples_before) / std::max(1, speaker.sample_rate());
  }
  // A beep heard its length within the tolerance, and within however late
  // the speaker says its changes sounded: a busy machine's tick that comes
  // later than the renderer's margin moves a start or an end by as much.
  void expect_length(const heard& h, double expected) const {
    EXPECT_GE(seconds(h), expected - heard_tolerance(expected) - late_s_) << lateness();
    EXPECT_LE(seconds(h), expected + heard_tolerance(expected) + late_s_) << lateness();
  }
  std::string lateness() const {
    return std::to_string(late_changes_) + " changes sounded " + std::to_string(late_s_ * 1000) + " ms late in all";
  }

  heard_through where_ = heard_through::file_driver;
  std::string path_;
  std::optional<testing::sound_server> server_;
  int rate_ = 0;
  // What the server said it ran short of: a busy machine's silence, shown beside a gap.
  std::uint64_t underruns_ = 0;
  // Changes the speaker could only sound late: a tick later than the margin.
  std::uint64_t late_changes_ = 0;
  double late_s_ = 0;  // how late they sounded, in all
};

// What holds wherever the speaker is heard.
class audio_everywhere : public audio_fixture, public ::testing::TestWithParam<heard_through> {
 protected:
  void SetUp() override { start(GetParam()); }
  void TearDown() override { finish(); }
};

// What the file driver alone shows: every sample as rendered, and SDL's threads.
class audio : public audio_fixture, public ::testing::Test {
 protected:
  void SetUp() override { start(heard_through::file_driver); }
  void TearDown() override { finish(); }
};

TEST_P(audio_everywhere, ARepeatBeepSoundsItsLengthAndPitch) {
  const std::optional<heard> h = record([](sound_path& p) { p.tones.sound_tone(4500, 10); });
  ASSERT_TRUE(h);
  expect_length(*h, 330 * fast_tick_s);  // 330 fast ticks, 0.566 s
  EXPECT_NEAR(h->pitch, 1193182.0 / 265, 1193182.0 / 265 * 0.002);
  EXPECT_LT(h->longest_gap, 3u);
}

// The wave's steps as the file holds them: where each full swing from one
// level to the other falls, to a fraction of a sample. A band-limited step
// leaves the samples' sum over any stretch around it as an ideal step would,
// so a stretch from the last sample at the old level to the first at the new
// one gives the step's place: (first + last + sum / old level) / 2.
std::vector<double> swing_positions(const std::vector<float>& samples, const heard& h, float level) {
  const auto at = [&](std::size_t i, float l) { return std::fabs(samples[i] - l) < 1e-4f; };
  std::vector<double> steps;
  std::size_t i = h.first;
  while (i <= h.last && !at(i, level) && !at(i, -level)) ++i;
  if (i > h.last) return steps;
  float from = at(i, level) ? level : -level;
  for (;;) {
    while (i + 1 <= h.last && at(i + 1, from)) ++i;
    std::size_t end = i + 1;
    double sum = 0;
    while (end <= h.last && !at(end, -from)) sum += samples[end++];
    // The tone's end: a step down to silence, not a swing.
    if (end > h.last) return steps;
    sum += samples[i] + samples[end];
    steps.push_back((static_cast<double>(i + end) + sum / from) / 2);
    from = -from;
    i = end;
  }
}

// The file driver, told not to sleep, takes samples as the clock passes, as
// a sound card does: never ahead of it (a tone would be written before it is
// made), and back on it soon after falling behind.
TEST_F(audio, TheFileDriverTakesSamplesAtTheClocksRate) {
  sound_path p;
  ASSERT_TRUE(p.speaker.wait_until_ready(10s));
  const auto opened = std::chrono::steady_clock::now();
  const double rate = p.speaker.sample_rate();
  const auto buffer = static_cast<double>(p.speaker.buffer_samples());
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(100ms);
    const double rendered = static_cast<double>(p.speaker.samples_rendered());
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count();
    // The callback renders a buffer when its first sample is due.
    EXPECT_LE(rendered, elapsed * rate + 2 * buffer) << "after " << elapsed << " s";
  }
  const double behind_by = std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count() * rate;
  EXPECT_TRUE(eventually([&] { return static_cast<double>(p.speaker.samples_rendered()) >= behind_by; }))
      << "the samples due by now are taken";
}

// Between its steps the wave holds its level, and every step falls at its own
// fraction of a sample: each half-cycle is its count of timer clocks in
// samples, the odd count's high half one clock longer, and a new pitch is
// taken up at the end of the half-cycle under way.
TEST_F(audio, EveryHalfCycleOfTheWaveLastsItsClocksToAFractionOfASample) {
  const std::optional<heard> h = record([](sound_path& p) {
    p.tones.sound_tone(4500, 10);  // divisor 265
    p.wait_until_sounding();
    p.tones.sound_tone(5400, 10);  // divisor 220, without a gap
  });
  ASSERT_TRUE(h);
  const std::vector<float> samples = read_samples(path_);
  const std::vector<double> steps = swing_positions(samples, *h, 0.2f);
  ASSERT_GT(steps.size(), 10000u) << "two tones of 330 ticks at about 9 000 and 10 800 steps a second";
  const double samples_per_clock = static_cast<double>(rate_) / platform::timer_input_hz;
  // The first step of the file is a fall or a rise: which half each is follows from the first one's level.
  bool high = samples[static_cast<std::size_t>(steps[0]) - 1] < 0;  // the half after a rise is high
  std::uint16_t divisor = 265;
  int pitch_changes = 0;
  for (std::size_t k = 1; k < steps.size(); ++k) {
    const auto half = [&](unsigned count) { return (high ? (count + 1) / 2 : count / 2) * samples_per_clock; };
    const double lasted = steps[k] - steps[k - 1];
    if (divisor == 265 && std::fabs(lasted - half(265)) > 0.002 && std::fabs(lasted - half(220)) < 0.002) {
      divisor = 220;
      ++pitch_changes;
    }
    ASSERT_NEAR(lasted, half(divisor), 0.002) << "half-cycle " << k << " of divisor " << divisor
                                               << (high ? ", high" : ", low");
    high = !high;
  }
  EXPECT_EQ(pitch_changes, 1);
}

TEST_P(audio_everywhere, StopTonesCutsTheWaveAtOnce) {
  std::uint64_t stopped_at = 0;
  std::chrono::duration<double> late{};
  const std::optional<heard> h = record([&](sound_path& p) {
    p.tones.sound_tone(4500, 10);
    // The tone begins on tick 1; it is stopped at the first tick the handler
    // runs from tick 101 on (the timer leaves quiet ticks out).
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (p.timer.ticks_run() < 101 && std::chrono::steady_clock::now() < deadline) {
      p.timer.wait_for_tick(p.timer.ticks_run());
    }
    const auto seen_at = std::chrono::steady_clock::now();
    stopped_at = p.timer.ticks_run();
    p.tones.stop_tones();
    late = std::chrono::steady_clock::now() - seen_at;
  });
  ASSERT_TRUE(h);
  ASSERT_GE(stopped_at, 101u);
  ASSERT_LT(stopped_at, 330u);
  // Cut where the stop came: after the tick it saw, and however late this
  // thread woke or was held between the two. A tone whose first tick ran
  // later than the speaker's margin (a busy machine) starts late by the
  // excess, and the speaker says so: then only the cut is judged.
  const double cut = static_cast<double>(stopped_at) * fast_tick_s;
  if (late_changes_ == 0) {
    EXPECT_GE(seconds(*h), cut - fast_tick_s - heard_tolerance(cut));
  }
  EXPECT_LE(seconds(*h), cut + 0.010 + late.count() + heard_tolerance(cut))
      << late_changes_ << " changes sounded late";
}

TEST_P(audio_everywhere, NothingIsAllocatedWhileTonesPlay) {
  long allocated = -1;
  const std::optional<heard> h = record([&](sound_path& p) {
    // Once first, so that every path has been taken.
    p.tones.sound_tone(4500, 1);
    p.wait_until_played_out();
    const long before = allocations.load();
    p.tones.sound_tone(4500, 2);
    p.tones.sound_tone(3600, 2);
    p.tones.sound_tone(5400, 2);  // waits
    p.wait_until_played_out();
    p.tones.sound_tone(4500, 2);
    p.tones.sound_tone(0, 0);
    allocated = allocations.load() - before;
  });
  ASSERT_TRUE(h);
  EXPECT_EQ(allocated, 0);
}

// The tick the second request returns on is exact over the test double; here
// this thread may be scheduled late, and the second tone then waits for the
// tick after it was queued: the gap heard is at most that lateness.
TEST_P(audio_everywhere, TwoQueuedTonesFollowWithoutAGap) {
  std::uint64_t waited = 0;
  const std::optional<heard> h = record([&](sound_path& p) {
    p.tones.sound_tone(4500, 10);
    p.wait_until_sounding();
    p.tones.sound_tone(4500, 10);
    waited = p.timer.ticks_run() - 1;
  });
  ASSERT_TRUE(h);
  ASSERT_GE(waited, 329u) << "the second returns when the first has one tick left, not before";
  const std::size_t late = static_cast<std::size_t>(std::lround((waited - 329) * fast_tick_s * rate_));
  EXPECT_LT(h->longest_gap, 3u + late) << "no silence between them but this thread's own lateness (the server ran short "
                                        << underruns_ << " times)";
  EXPECT_GE(seconds(*h), 660 * fast_tick_s - heard_tolerance(660 * fast_tick_s) - late_s_) << "1.133 s; " << lateness();
  EXPECT_LE(seconds(*h), 660 * fast_tick_s + static_cast<double>(late) / rate_ + heard_tolerance(660 * fast_tick_s) + late_s_)
      << "1.133 s; " << lateness();
}

TEST_P(audio_everywhere, ARestSoundsNothingAndTheToneAfterItKeepsItsPlace) {
  const std::optional<heard> h = record([](sound_path& p) {
    // A clock tick's tone marks where the rest begins: long enough to be
    // heard even where its start and its end both reach the renderer late.
    p.tones.sound_tone(4500, 1);
    p.tones.sound_tone(0, 10);
    p.tones.sound_tone(4500, 10);
  });
  ASSERT_TRUE(h);
  const double rest = static_cast<double>(h->longest_gap) / rate_;
  // The program's rest is never shortened and its tone never early, wherever
  // it is heard. A server that ran short played silence of its own, which
  // lengthens what it played then, and a server's own late cycle on a busy
  // machine may hold back what follows by up to a quantum (1024 samples)
  // without telling the client. The file driver renders every sample as the
  // program placed it: there it is exact. A change that reached the renderer
  // late (the speaker says by how much) moves the rest's start or its end.
  const std::string late = lateness();
  EXPECT_GE(seconds(*h), 693 * fast_tick_s - heard_tolerance(693 * fast_tick_s) - late_s_) << late;
  EXPECT_GE(rest, 330 * fast_tick_s - heard_tolerance(330 * fast_tick_s) - late_s_) << "the rest, unheard; " << late;
  if (underruns_ == 0) {
    const double server_slack = on_server() ? 1024.0 / testing::sound_server::rate : 0.0;
    EXPECT_LE(seconds(*h), 693 * fast_tick_s + heard_tolerance(693 * fast_tick_s) + server_slack + late_s_) << late;
    EXPECT_LE(rest, 330 * fast_tick_s + heard_tolerance(330 * fast_tick_s) + server_slack + late_s_)
        << "the rest, unheard; " << late;
  }
}

TEST_P(audio_everywhere, TheDeviceRestsWhileTheProgramWaitsInSilenceAndRunsAgainWhenItGoesOn) {
  sound_path p;
  ASSERT_TRUE(p.speaker.wait_until_ready(10s));
  EXPECT_TRUE(eventually([] { return sdl_threads() > 0; }));
  p.speaker.rest();
  ASSERT_TRUE(wait_for_device(p.speaker, sdl_speaker::device::resting));
  EXPECT_EQ(sdl_threads(), 0) << "no thread of SDL's wakes while the program waits";
  p.speaker.wake();
  ASSERT_TRUE(wait_for_device(p.speaker, sdl_speaker::device::open)) << "running again before the next tone";
  EXPECT_TRUE(eventually([] { return sdl_threads() > 0; }));
}

TEST_P(audio_everywhere, AToneSoundingAsTheProgramStartsToWaitPlaysOnWhole) {
  ASSERT_TRUE(begin_listening());
  {
    sound_path p;
    ASSERT_TRUE(p.speaker.wait_until_ready(10s));
    rate_ = on_server() ? testing::sound_server::rate : p.speaker.sample_rate();
    p.tones.sound_tone(4500, 10);
    p.wait_until_sounding();
    p.speaker.rest();  // a pause while the beep sounds
    ASSERT_TRUE(p.wait_until_played_out());
    ASSERT_TRUE(wait_for_device(p.speaker, sdl_speaker::device::resting)) << "the device rests once the tone is over";
    note_lateness(p.speaker);
  }
  const std::optional<heard> h = listen(heard_samples(), rate_);
  ASSERT_TRUE(h);
  expect_length(*h, 330 * fast_tick_s);
}

// A beep that plays out just before the end, the speaker going right after
// it: the end renders and plays what is still to be heard, and only that.
TEST_P(audio_everywhere, ABeepThatEndsJustBeforeTheEndIsHeardWhole) {
  ASSERT_TRUE(begin_listening());
  {
    sound_path p;
    ASSERT_TRUE(p.speaker.wait_until_ready(10s));
    rate_ = on_server() ? testing::sound_server::rate : p.speaker.sample_rate();
    p.tones.sound_tone(4500, 10);
    ASSERT_TRUE(p.wait_until_played_out());
    // The exit sequence's silence, and the end at once: the close says when it is done.
    p.tones.stop_tones();
    p.speaker.begin_close();
    EXPECT_TRUE(p.speaker.closed_by(std::chrono::steady_clock::now() + 10s));
    note_lateness(p.speaker);
  }
  const std::optional<heard> h = listen(heard_samples(), rate_);
  ASSERT_TRUE(h);
  expect_length(*h, 330 * fast_tick_s);
  EXPECT_LT(h->longest_gap, 3u);
}

// The server killed while tones play: they go on unheard with their timing,
// and once it is back, the next time the program goes on after a wait it is
// heard again.
TEST_P(audio_everywhere, AServerKilledMidRunIsSilenceAndHeardAgainOnceItIsBack) {
  if (!on_server()) GTEST_SKIP() << "a server's";
  sound_path p;
  ASSERT_TRUE(p.speaker.wait_until_ready(10s));
  server_->kill();
  p.tones.sound_tone(4500, 10);
  p.wait_until_sounding();
  p.tones.sound_tone(4500, 10);
  EXPECT_GE(p.timer.ticks_run() - 1, 329u) << "the second waits for the first, heard or not";
  ASSERT_TRUE(p.wait_until_played_out());
  // The prompt: the device closes while the program waits.
  p.speaker.rest();
  ASSERT_TRUE(wait_for_device(p.speaker, sdl_speaker::device::resting));
  ASSERT_TRUE(server_->restart()) << server_->failure();
  ASSERT_TRUE(begin_listening());
  p.speaker.wake();
  ASSERT_TRUE(p.speaker.wait_until_ready(10s)) << "the server is found again";
  rate_ = testing::sound_server::rate;
  const std::uint64_t late_before = p.speaker.late_samples();
  p.tones.sound_tone(5400, 10);
  ASSERT_TRUE(p.wait_until_played_out());
  ASSERT_TRUE(p.wait_until_rendered(300ms));
  note_lateness(p.speaker, late_before);
  const std::optional<heard> h = listen(heard_samples(), rate_);
  ASSERT_TRUE(h) << "nothing heard after the restart";
  expect_length(*h, 330 * fast_tick_s);
  EXPECT_NEAR(h->pitch, 1193182.0 / 220, 1193182.0 / 220 * 0.002);
}

INSTANTIATE_TEST_SUITE_P(heard, audio_everywhere,
                         ::testing::Values(heard_through::file_driver, heard_through::pulseaudio,
                                           heard_through::pipewire),
                         [](const ::testing::TestParamInfo<heard_through>& where) { return name_of(where.param); });

// A driver that does not exist, and whatever the machine has (CI has no sound card).
class audio_without_a_device : public ::testing::TestWithParam<const char*> {};

TEST_P(audio_without_a_device, PlaysSilentlyWithTheSameTimingAndSaysNothing) {
  if (GetParam() != nullptr) {
    ::setenv("SDL_AUDIODRIVER", GetParam(), 1);
  } else {
    ::unsetenv("SDL_AUDIODRIVER");
  }
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  std::uint64_t waited = 0;
  std::chrono::duration<double> lasted{};
  bool played_out = false;
  bool opened = true;
  {
    sound_path p;
    opened = p.speaker.wait_until_ready(10s);
    const auto start = std::chrono::steady_clock::now();
    p.tones.sound_tone(4500, 10);
    p.wait_until_sounding();
    p.tones.sound_tone(4500, 10);
    waited = p.timer.ticks_run() - 1;
    lasted = std::chrono::steady_clock::now() - start;
    played_out = p.wait_until_played_out();
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  if (GetParam() != nullptr) {
    EXPECT_FALSE(opened);
    EXPECT_EQ(sdl_threads(), 0) << "no thread of SDL's stays behind a failed open";
  }
  // The ticks keep the sound card's time without one: 329 of them waited, and never sooner than they take.
  EXPECT_GE(waited, 329u);
  EXPECT_GE(lasted.count(), 328 * fast_tick_s);
  EXPECT_TRUE(played_out);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
}

INSTANTIATE_TEST_SUITE_P(drivers, audio_without_a_device, ::testing::Values("no_such_driver", "dummy", nullptr),
                         [](const ::testing::TestParamInfo<const char*>& driver) {
                           if (driver.param == nullptr) return std::string("default_driver");
                           return std::string(std::string(driver.param) == "dummy" ? "dummy_driver" : "unknown_driver");
                         });

}  // namespace
}  // namespace quintaravel
