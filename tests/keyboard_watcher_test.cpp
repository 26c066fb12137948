/*
 * Feeds key events to the keyboard watcher and checks two results for each: whether the key is
 * passed on or dropped, and which requests are raised in the shared frame state. The table holds
 * one row per kind of key, and the parameterized test runs each row twice, once running and once
 * paused, calling the watcher directly. The last test installs the watcher as a hook on the fake
 * keyboard instead, so that the verdict is seen through the key buffer.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/keyboard_watcher.h"
#include "platform/fake/fake_machine.h"

namespace quintaravel::testing {
namespace {

using platform::hook_verdict;
using platform::key_event;
namespace scan = frame::scan;

// Compared as a whole, so a row fails on a request raised by mistake as well as on a missing one.
struct requests {
  bool echo = false, pause = false, brk = false;
  friend bool operator==(const requests&, const requests&) = default;
};

struct outcome {
  requests raised;
  hook_verdict verdict;
};

// The last two members have defaults, no network and version 5.0, so only a row whose result
// depends on them spells them out.
struct watcher_row {
  const char* name;
  key_event event;
  outcome running, paused;
  // With Ctrl+Alt+Break while running, the network flag turns the drop into a pass at version 5.0
  // but not at 2.11. While paused the key is dropped either way.
  bool network = false;
  platform::dos_version version{5, 0};
};

constexpr hook_verdict pass = hook_verdict::pass_on;
constexpr hook_verdict drop = hook_verdict::drop;
constexpr requests none{};

key_event key(std::uint8_t code, bool ctrl, bool alt, bool release) {
  key_event event;
  event.scan = code;
  event.ctrl = ctrl;
  event.alt = alt;
  event.release = release;
  return event;
}
key_event with_ctrl(std::uint8_t code, bool alt = false, bool release = false) { return key(code, true, alt, release); }
key_event plain(std::uint8_t code, bool release = false) { return key(code, false, false, release); }

// In each row the first outcome is for the running state and the second for the paused one. Flags
// not named in an initializer stay false, so {.echo = true} also demands that neither pause nor
// brk is raised.
const watcher_row rows[] = {
    {"ctrl_prtsc", with_ctrl(scan::print_screen), {{.echo = true}, pass}, {{.echo = true, .pause = true}, drop}},
    {"ctrl_alt_prtsc", with_ctrl(scan::print_screen, true), {{.echo = true}, pass}, {{.echo = true, .pause = true}, drop}},
    {"ctrl_num_lock", with_ctrl(scan::num_lock), {{.pause = true}, drop}, {none, drop}},
    {"ctrl_alt_num_lock", with_ctrl(scan::num_lock, true), {none, drop}, {none, drop}},
    {"ctrl_break", with_ctrl(scan::scroll_lock), {{.brk = true}, drop}, {{.pause = true}, drop}},
    {"ctrl_alt_break", with_ctrl(scan::scroll_lock, true), {none, drop}, {none, drop}},
    {"ctrl_alt_break_network", with_ctrl(scan::scroll_lock, true), {none, pass}, {none, drop}, true},
    {"ctrl_alt_break_network_dos2", with_ctrl(scan::scroll_lock, true), {none, drop}, {none, drop}, true, {2, 11}},
    {"ctrl", plain(scan::ctrl), {none, pass}, {none, pass}},
    {"ctrl_released", plain(scan::ctrl, true), {none, pass}, {none, pass}},
    {"left_shift", plain(scan::left_shift), {none, pass}, {none, pass}},
    {"right_shift_with_ctrl", with_ctrl(scan::right_shift), {none, pass}, {none, pass}},
    {"alt", plain(scan::alt), {none, pass}, {none, drop}},
    {"alt_with_ctrl", with_ctrl(scan::alt, true), {none, pass}, {none, drop}},
    {"ins", plain(scan::insert), {none, pass}, {none, drop}},
    {"caps_lock", plain(scan::caps_lock), {none, pass}, {none, drop}},
    {"num_lock", plain(scan::num_lock), {none, pass}, {none, drop}},
    {"scroll_lock", plain(scan::scroll_lock), {none, pass}, {none, drop}},
    {"alt_scroll_lock", key(scan::scroll_lock, false, true, false), {none, pass}, {none, drop}},
    {"other_key", plain(0x1E), {none, pass}, {{.pause = true}, drop}},
    {"other_key_released", plain(0x1E, true), {none, pass}, {{.pause = true}, drop}},
    {"prtsc_without_ctrl", plain(scan::print_screen), {none, pass}, {{.pause = true}, drop}},
    {"ctrl_with_letter", with_ctrl(0x2E), {none, pass}, {{.pause = true}, drop}},
    {"alt_with_letter", key(0x2D, false, true, false), {none, pass}, {{.pause = true}, drop}},
    // A control key's release falls in its row but raises nothing: a resumed
    // pause must not end on the release of Ctrl+Break, echo not flip back.
    {"ctrl_prtsc_released", with_ctrl(scan::print_screen, false, true), {none, pass}, {none, drop}},
    {"ctrl_num_lock_released", with_ctrl(scan::num_lock, false, true), {none, drop}, {none, drop}},
    {"ctrl_break_released", with_ctrl(scan::scroll_lock, false, true), {none, drop}, {none, drop}},
};

class watcher_table : public ::testing::TestWithParam<watcher_row> {};

TEST_P(watcher_table, RaisesItsRequestsAndPassesOnOrDrops) {
  const watcher_row& row = GetParam();
  // Each pass builds its own machine, state and watcher. Requests stay set in the state, so
  // sharing it would let the running pass leak into the paused one.
  for (const bool paused : {false, true}) {
    platform::fake::fake_machine m;
    m.dos.network = row.network;
    m.dos.dos_version_ = row.version;
    runtime::frame_state state;
    state.pause_active = paused;
    frame::keyboard_watcher watcher{state, m.dos};
    const outcome& want = paused ? row.paused : row.running;
    EXPECT_EQ(watcher.on_key(row.event), want.verdict) << (paused ? "paused" : "running");
    const requests got{state.echo_request, state.pause_request, state.break_request};
    EXPECT_EQ(got, want.raised) << (paused ? "paused" : "running");
    // Both directions are checked: the hint must be up with any request and must stay down when
    // the key raised none.
    EXPECT_EQ(state.pending_hint.load(), want.raised != none) << "the hint goes up with any request";
    // Holds even in the paused rows that raise a pause request, such as other_key: the flag is
    // still true after the call.
    EXPECT_EQ(state.pause_active.load(), paused) << "the watcher never changes the state itself";
  }
}

INSTANTIATE_TEST_SUITE_P(rows, watcher_table, ::testing::ValuesIn(rows),
                         [](const auto& row_info) { return std::string(row_info.param.name); });

TEST(keyboard_watcher, ADroppedKeyNeverReachesTheBufferAndAPassedOneDoes) {
  platform::fake::fake_machine m;
  runtime::frame_state state;
  frame::keyboard_watcher watcher{state, m.dos};
  m.keyboard.set_hook(&watcher);
  key_event brk = with_ctrl(scan::scroll_lock);
  // The key is given a keystroke of its own, so its absence from the buffer is due to the drop and
  // not to there being nothing to store.
  brk.produces = platform::keystroke{0, 0};
  m.keyboard.press(brk);
  key_event echo = with_ctrl(scan::print_screen);
  echo.produces = platform::keystroke{0, 0x72};
  m.keyboard.press(echo);
  EXPECT_EQ(m.keyboard.buffer, (std::deque<platform::keystroke>{{0, 0x72}}));
  // Set by hand, because the watcher only raises requests. The buffer already holds the keystroke
  // of Ctrl+PrtSc, so a size still at 1 shows that 'y' was not added.
  state.pause_active = true;
  m.keyboard.type('y', 0x15);
  EXPECT_EQ(m.keyboard.buffer.size(), 1u) << "the key that resumes is dropped";
}

}  // namespace
}  // namespace quintaravel::testing
