// The window as a console, on SDL's offscreen driver (no display needed):
// its thread draws what the program hands over, only when it changed, blinks
// while the program waits, turns SDL's key events into the keyboard's, and
// ends on a close request; after the end it stays until a key.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/flow.h"
#include "platform/host/window/sdl_video.h"
#include "platform/host/window/window_console.h"
#include "platform/memory_display.h"

namespace {

using namespace quintaravel::platform;
using namespace quintaravel::platform::host;
using namespace std::chrono_literals;

// Waits for a condition, at most the limit; true when it held.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class recording_hook final : public key_hook {
 public:
  hook_verdict on_key(const key_event& event) override {
    std::scoped_lock hold(mutex);
    seen.push_back(event);
    return hook_verdict::pass_on;
  }
  std::vector<key_event> events() {
    std::scoped_lock hold(mutex);
    return seen;
  }
  std::mutex mutex;
  std::vector<key_event> seen;
};

class WindowConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("SDL_VIDEODRIVER", "offscreen", 1);
    std::string error;
    sdl = load_sdl_video(error);
    ASSERT_NE(sdl, nullptr) << error;
    window = std::make_unique<window_console>(interrupts);
    ASSERT_EQ(window->failure(), "");
    window->start([this] { key_batches.fetch_add(1); }, [this] { closes.fetch_add(1); });
    ASSERT_TRUE(window->shown());
    window->keyboard().set_hook(&hook);
    display.write_cells('Q', 0x1E, 1);
  }
  void TearDown() override {
    if (window) window->keyboard().set_hook(nullptr);
    window.reset();
    ::unsetenv("SDL_VIDEODRIVER");
  }

  // As SDL's own X11 driver queues them: the key, then the text it typed, in
  // one go; false when SDL took none (it has gone).
  bool queue_key(SDL_Scancode scancode, SDL_Keycode symbol, const char* text) {
    SDL_Event events[3]{};
    events[0].type = SDL_KEYDOWN;
    events[0].key.state = SDL_PRESSED;
    events[0].key.keysym.scancode = scancode;
    events[0].key.keysym.sym = symbol;
    events[1].type = SDL_TEXTINPUT;
    std::snprintf(events[1].text.text, sizeof events[1].text.text, "%s", text);
    events[2] = events[0];
    events[2].type = SDL_KEYUP;
    events[2].key.state = SDL_RELEASED;
    return sdl->SDL_PeepEvents(events, 3, SDL_ADDEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) == 3;
  }
  void type(SDL_Scancode scancode, SDL_Keycode symbol, const char* text) {
    ASSERT_TRUE(queue_key(scancode, symbol, text));
  }
  // The first frame drawn and the window's own events after it (shown, exposed) settled.
  // Settled once `quiet` passes without a frame (shorter than a blink phase
  // where something blinks): a busy machine delivers the window's own events
  // later.
  void show_and_settle(std::chrono::nanoseconds quiet = 150ms) {
    window->publish(display, true);
    ASSERT_TRUE(eventually([&] { return window->frames() >= 1; }));
    for (int quiet_spells = 0; quiet_spells < 60; ++quiet_spells) {
      const long before = window->frames();
      std::this_thread::sleep_for(quiet);
      if (window->frames() == before) return;
    }
    FAIL() << "the window never stopped drawing";
  }
  void push(Uint32 type, Uint8 window_event = 0) {
    SDL_Event event{};
    event.type = type;
    event.window.event = window_event;
    ASSERT_EQ(sdl->SDL_PushEvent(&event), 1);
  }

  const sdl_video* sdl = nullptr;
  interrupt_lock interrupts;
  std::atomic<int> closes{0};
  std::atomic<int> key_batches{0};
  recording_hook hook;
  memory_display display;
  std::unique_ptr<window_console> window;
};

TEST_F(WindowConsole, DrawsWhatTheProgramHandsOverOnlyWhenItChanged) {
  display.set_cursor_shape(cursor_shape_hidden);
  // Nothing blinks: the window's own events get half a second to come.
  show_and_settle(500ms);
  const long first = window->frames();
  // The same screen again, and no blinking anywhere: nothing to draw.
  for (int i = 0; i < 5; ++i) window->publish(display, true);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(window->frames(), first);
  display.write_cells('R', 0x1E, 1);
  window->publish(display, true);
  EXPECT_TRUE(eventually([&] { return window->frames() > first; }));
}

TEST_F(WindowConsole, KeepsBlinkingWhileTheProgramWaits) {
  display.write_cells('B', 0x8E, 1);  // blinking text
  display.set_cursor_shape(cursor_shape_hidden);
  show_and_settle();
  const long first = window->frames();
  // Each 228 ms phase is a frame of its own, with nothing handed over
  // meanwhile: over six phases, six turns. A busy machine may draw a turn
  // late or let one of the window's own events draw once more, never more.
  std::this_thread::sleep_for(6 * text_blink_phase);
  const long drawn = window->frames() - first;
  EXPECT_GE(drawn, 5) << "it stopped blinking";
  EXPECT_LE(drawn, 8) << "no more than a frame a phase";
}

// Frames handed over at the program's pace, blinking text and the cursor
// among them: the phases turn in those frames, with no frames of their own on
// top, so the window keeps to its display's 60 a second.
TEST_F(WindowConsole, BlinksWithinTheProgramsFramesAndKeepsToSixtyASecond) {
  display.write_cells('B', 0x8E, 1);
  // Settled between two of the cursor's turns.
  show_and_settle(cursor_blink_phase / 2);
  const long first = window->frames();
  const auto start = std::chrono::steady_clock::now();
  int handed_over = 0;
  for (; std::chrono::steady_clock::now() < start + 2s; ++handed_over) {
    display.text_memory()[1] = {static_cast<std::uint8_t>('a' + handed_over % 26), 0x07};
    window->publish(display, false);
    std::this_thread::sleep_until(start + (handed_over + 1) * 16800us);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long drawn = window->frames() - first;
  EXPECT_LE(drawn, static_cast<long>(seconds * 60) + 2) << handed_over << " handed over";
  EXPECT_GE(drawn, 2) << "nothing was drawn";
}

TEST_F(WindowConsole, KeysTypedInTheWindowReachTheHookAndTheBuffer) {
  type(SDL_SCANCODE_Y, 'y', "y");
  const keystroke key = window->keyboard().take();
  EXPECT_EQ(key, (keystroke{'y', 0x15}));
  ASSERT_TRUE(eventually([&] { return hook.events().size() >= 2; }));
  const std::vector<key_event> seen = hook.events();
  EXPECT_FALSE(seen[0].release);
  EXPECT_TRUE(seen[1].release) << "the release reaches the hook too";
  EXPECT_EQ(seen[1].scan, 0x15);
  EXPECT_GE(key_batches.load(), 1) << "the host hears of the keys, to end a sleep of the pace";
}

TEST_F(WindowConsole, AClosingBeforeTheHostIsWiredIsHeardWhenItIs) {
  window.reset();
  interrupt_lock other;
  window_console early(other);
  ASSERT_EQ(early.failure(), "");
  push(SDL_WINDOWEVENT, SDL_WINDOWEVENT_CLOSE);
  // The close has been handled once the window has let itself go.
  std::atomic<int> heard{0};
  early.finish(display, true);
  early.start({}, [&heard] { heard.fetch_add(1); });
  EXPECT_EQ(heard.load(), 1);
}

TEST_F(WindowConsole, LosingTheFocusReleasesCtrl) {
  SDL_Event ctrl{};
  ctrl.type = SDL_KEYDOWN;
  ctrl.key.state = SDL_PRESSED;
  ctrl.key.keysym.scancode = SDL_SCANCODE_LCTRL;
  ASSERT_EQ(sdl->SDL_PushEvent(&ctrl), 1);
  push(SDL_WINDOWEVENT, SDL_WINDOWEVENT_FOCUS_LOST);
  ASSERT_TRUE(eventually([&] { return hook.events().size() >= 2; }));
  const std::vector<key_event> seen = hook.events();
  EXPECT_EQ(seen.back().scan, 0x1D);
  EXPECT_TRUE(seen.back().release);
}

TEST_F(WindowConsole, ClosingTheWindowAsksTheProgramToEndOnce) {
  push(SDL_WINDOWEVENT, SDL_WINDOWEVENT_CLOSE);
  push(SDL_QUIT);
  ASSERT_TRUE(eventually([&] { return closes.load() >= 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(closes.load(), 1) << "the close and SDL's quit after it are one request";
  // The end after a close does not linger: there is nobody to look.
  window->finish(display, false);
  EXPECT_FALSE(window->shown());
}

TEST_F(WindowConsole, AfterANormalEndTheLastScreenStaysUntilAKey) {
  std::atomic<bool> finished{false};
  std::thread user([&] {
    // Keys pressed while the program ends, until the window has gone (or the time is up).
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!finished.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      // Once the window has gone SDL takes no more, which is no fault.
      (void)queue_key(SDL_SCANCODE_N, 'n', "n");
    }
    if (!finished.load()) window->dismiss();
  });
  const auto start = std::chrono::steady_clock::now();
  window->finish(display, true);
  finished.store(true);
  user.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "a key let the window go";
  EXPECT_FALSE(window->shown());
  EXPECT_FALSE(window->keyboard().peek().has_value()) << "the key that let it go is nobody's answer";
}

TEST_F(WindowConsole, WithoutAFontTheWindowSaysSoAndNeverOpens) {
  window.reset();
  ::setenv("QUINTARAVEL_CONSOLE_FONTS", "/nonexistent", 1);
  interrupt_lock other;
  window_console none(other);
  ::unsetenv("QUINTARAVEL_CONSOLE_FONTS");
  EXPECT_NE(none.failure().find("console-setup-linux"), std::string::npos) << none.failure();
  EXPECT_FALSE(none.shown());
  EXPECT_EQ(none.keyboard().take(), (keystroke{0x1B, 0x01})) << "its keyboard has ended";
}

// The desktop's message box takes its lines as given: they are cut at spaces
// to fit, and a word longer than a line (a path) is cut where the line ends.
TEST(WindowMessage, LinesAreCutAtSpacesToTheWidth) {
  struct wrap_case {
    std::string text;
    std::size_t width;
    std::string wrapped;
  };
  const wrap_case cases[] = {
      {"short", 20, "short"},
      {"one two three four", 9, "one two\nthree\nfour"},
      {"exactly nine", 7, "exactly\nnine"},
      {"line\nbreaks kept", 40, "line\nbreaks kept"},
      {"see /usr/share/consolefonts/x.psf now", 10, "see\n/usr/share\n/consolefo\nnts/x.psf\nnow"},
      {"", 10, ""},
  };
  for (const wrap_case& c : cases) {
    EXPECT_EQ(window_console::wrap(c.text, c.width), c.wrapped) << c.text;
  }
  const std::string reason =
      "Quintaravel cannot open its window: no 8x16 console font with a Unicode table in /usr/share/consolefonts "
      "(install Debian's console-setup-linux, or name a folder of them in QUINTARAVEL_CONSOLE_FONTS)";
  const std::string wrapped = window_console::wrap(reason, 56);
  std::size_t longest = 0, start = 0;
  for (std::size_t end = 0; end <= wrapped.size(); ++end) {
    if (end == wrapped.size() || wrapped[end] == '\n') {
      longest = std::max(longest, end - start);
      start = end + 1;
    }
  }
  EXPECT_LE(longest, 56u) << wrapped;
  std::string words = wrapped;
  std::replace(words.begin(), words.end(), '\n', ' ');
  EXPECT_EQ(words, reason) << "nothing lost or added but the breaks";
}

}  // namespace
