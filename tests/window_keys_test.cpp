// The window's keys: SDL's key events and text as the PC keyboard's presses
// and releases, with the BIOS's keystrokes, for any layout.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/host/window/window_keys.h"

namespace {

using namespace quintaravel::platform;
using namespace quintaravel::platform::host;

// One thing the user did: a key down or up (with the text it typed), or text alone.
struct act {
  SDL_Scancode scancode = SDL_SCANCODE_UNKNOWN;  // UNKNOWN: text alone
  // Meaningful for a key act only: text alone has no press or release, and run() does not read it
  // there.
  bool pressed = true;
  // UTF-8, as SDL delivers it: an accented letter is two bytes here but a single code page
  // character in the keystroke expected.
  std::string text;
  // What the layout calls the key, while the scancode is its place. Both count with Ctrl: the
  // place Q with the symbol 'a' must give character 0x01 but scan code 0x10.
  SDL_Keycode symbol = SDLK_UNKNOWN;
  // The table sets this only for Num Lock. Shift, Ctrl and Alt are pressed by acts of their own,
  // so their state has to be remembered from one key event to the next.
  std::uint16_t modifiers = KMOD_NONE;
  // True for the presses SDL repeats while a key stays down. down() leaves it false, so the case
  // of a held key writes its act out in full.
  bool repeat = false;
};
// A fresh press. The text stays empty for a key that types nothing, such as a function key, a dead
// key or a letter under Ctrl.
act down(SDL_Scancode s, std::string text = "", SDL_Keycode symbol = SDLK_UNKNOWN, std::uint16_t mod = KMOD_NONE) {
  return {s, true, std::move(text), symbol, mod, false};
}
act up(SDL_Scancode s) { return {s, false, "", SDLK_UNKNOWN, KMOD_NONE, false}; }
// The unknown scancode is what sends this act to text() instead of key() in run().
act typed(std::string text) { return {SDL_SCANCODE_UNKNOWN, true, std::move(text), SDLK_UNKNOWN, KMOD_NONE, false}; }

// An expected press. No keystroke (nullopt) means the press buffers nothing, which differs from a
// keystroke with character 0: F1 expects {0, 0x3B}, Shift expects none.
key_event make(std::uint8_t scan, std::optional<keystroke> produces, bool ctrl = false, bool alt = false) {
  return {.scan = scan, .release = false, .ctrl = ctrl, .alt = alt, .produces = produces};
}
// An expected release, which never produces a keystroke. The flags are those held just before the
// event, so Ctrl's own release carries ctrl while its own press does not.
key_event brk(std::uint8_t scan, bool ctrl = false, bool alt = false) {
  return {.scan = scan, .release = true, .ctrl = ctrl, .alt = alt, .produces = std::nullopt};
}

// Plays the acts in order and gathers all the events they cause. The keys come by reference and
// keep what is held, so a second run() on the same object goes on where the first stopped.
std::vector<key_event> run(window_keys& keys, const std::vector<act>& acts) {
  std::vector<key_event> out;
  for (const act& a : acts) {
    if (a.scancode == SDL_SCANCODE_UNKNOWN) {
      keys.text(a.text, out);
    } else {
      // The text goes in with the key that typed it, so one event can carry both the scan code and
      // the character.
      keys.key({.scancode = a.scancode, .symbol = a.symbol, .pressed = a.pressed, .repeat = a.repeat,
                .modifiers = a.modifiers},
               a.text, out);
    }
  }
  return out;
}

// Turns events into one line of text, so that two lists compare as strings and a mismatch can be
// read. A press of A becomes "down 30 -> 97/30; " and its release "up 30; ".
std::string describe(const std::vector<key_event>& events) {
  std::string text;
  for (const key_event& e : events) {
    // The numbers are decimal: 0x1D reads as 29. Each choice needs its parentheses, since + binds
    // tighter than ?:.
    text += (e.release ? "up " : "down ") + std::to_string(e.scan) + (e.ctrl ? " ctrl" : "") + (e.alt ? " alt" : "");
    // The character is written as a number, so 0 and control codes show up too. Without a
    // keystroke there is no arrow, which keeps "nothing buffered" apart from "-> 0/59".
    if (e.produces) text += " -> " + std::to_string(e.produces->character) + "/" + std::to_string(e.produces->scan);
    text += "; ";
  }
  return text;
}

// One row of the table: what the user does and the exact events that must follow, in order.
struct key_case {
  const char* name;
  std::vector<act> acts;
  // Not one event for each act: pressing Pause gives four and letting it go none, a text of two
  // characters gives two, and a media key gives none.
  std::vector<key_event> expected;
};

// The table of cases, built at the first call and kept for the rest of the run, so the reference
// stays valid. As a worked row, Alt with keypad 1, 3, 0 gives three presses that buffer nothing,
// then Alt's release, and only after it a press with scan code 0 and character 130.
const std::vector<key_case>& cases() {
  static const std::vector<key_case> all = {
      {"a letter, press and release",
       {down(SDL_SCANCODE_A, "a", 'a'), up(SDL_SCANCODE_A)},
       {make(0x1E, keystroke{'a', 0x1E}), brk(0x1E)}},
      {"Shift is a key of its own, and the text is the shifted one",
       {down(SDL_SCANCODE_LSHIFT), down(SDL_SCANCODE_1, "!", '1'), up(SDL_SCANCODE_1), up(SDL_SCANCODE_LSHIFT)},
       {make(0x2A, std::nullopt), make(0x02, keystroke{'!', 0x02}), brk(0x02), brk(0x2A)}},
      {"a German layout's Y sits where the US Z is: the place gives the scan code",
       {down(SDL_SCANCODE_Z, "y", 'y')},
       {make(0x2C, keystroke{'y', 0x2C})}},
      {"a dead key types nothing, the next key its accented letter",
       {down(SDL_SCANCODE_APOSTROPHE, "", SDLK_UNKNOWN), down(SDL_SCANCODE_E, "\xC3\xA9", 'e')},
       {make(0x28, std::nullopt), make(0x12, keystroke{0x82, 0x12})}},
      {"a character the code page lacks is not typed",
       {down(SDL_SCANCODE_E, "\xE2\x82\xAC", 'e')},
       {make(0x12, std::nullopt)}},
      {"an input method's text comes with no key",
       {typed("\xC3\xBC" "a")},
       {make(0, keystroke{0x81, 0}), make(0, keystroke{'a', 0})}},
      {"keys without text give code 0 and the scan code",
       {down(SDL_SCANCODE_F1), down(SDL_SCANCODE_UP), down(SDL_SCANCODE_DELETE), down(SDL_SCANCODE_F12)},
       {make(0x3B, keystroke{0, 0x3B}), make(0x48, keystroke{0, 0x48}), make(0x53, keystroke{0, 0x53}),
        make(0x58, keystroke{0, 0x86})}},
      {"F11 and F12 have codes of their own, with Shift, Ctrl and Alt too",
       {down(SDL_SCANCODE_F11), up(SDL_SCANCODE_F11), down(SDL_SCANCODE_LSHIFT), down(SDL_SCANCODE_F12),
        up(SDL_SCANCODE_LSHIFT), down(SDL_SCANCODE_RCTRL), down(SDL_SCANCODE_F11), up(SDL_SCANCODE_RCTRL),
        down(SDL_SCANCODE_LALT), down(SDL_SCANCODE_F12)},
       {make(0x57, keystroke{0, 0x85}), brk(0x57), make(0x2A, std::nullopt), make(0x58, keystroke{0, 0x88}),
        brk(0x2A), make(0x1D, std::nullopt), make(0x57, keystroke{0, 0x89}, true), brk(0x1D, true),
        make(0x38, std::nullopt), make(0x58, keystroke{0, 0x8C}, false, true)}},
      {"Enter, Esc, Backspace and Tab are the BIOS's own",
       {down(SDL_SCANCODE_RETURN), down(SDL_SCANCODE_ESCAPE), down(SDL_SCANCODE_BACKSPACE), down(SDL_SCANCODE_TAB)},
       {make(0x1C, keystroke{0x0D, 0x1C}), make(0x01, keystroke{0x1B, 0x01}), make(0x0E, keystroke{0x08, 0x0E}),
        make(0x0F, keystroke{0x09, 0x0F})}},
      {"Ctrl is known as held, and goes by the letter the layout types",
       {down(SDL_SCANCODE_LCTRL), down(SDL_SCANCODE_C, "", 'c'), down(SDL_SCANCODE_Q, "", 'a'),
        down(SDL_SCANCODE_LEFT), up(SDL_SCANCODE_LCTRL)},
       {make(0x1D, std::nullopt), make(0x2E, keystroke{0x03, 0x2E}, true), make(0x10, keystroke{0x01, 0x10}, true),
        make(0x4B, keystroke{0, 0x73}, true), brk(0x1D, true)}},
      {"Alt with a key gives code 0 and the key's place, whatever text came",
       {down(SDL_SCANCODE_LALT), down(SDL_SCANCODE_X, "x", 'x'), down(SDL_SCANCODE_2, "2", '2'), down(SDL_SCANCODE_F4)},
       {make(0x38, std::nullopt), make(0x2D, keystroke{0, 0x2D}, false, true),
        make(0x03, keystroke{0, 0x79}, false, true), make(0x3E, keystroke{0, 0x6B}, false, true)}},
      {"AltGr that types a character types it",
       {down(SDL_SCANCODE_RALT), down(SDL_SCANCODE_Q, "@", 'q')},
       {make(0x38, std::nullopt), make(0x10, keystroke{'@', 0x10}, false, true)}},
      {"Pause sends make and break at once as Ctrl with Num Lock, and nothing when let go",
       {down(SDL_SCANCODE_PAUSE), up(SDL_SCANCODE_PAUSE)},
       {make(0x1D, std::nullopt), make(0x45, std::nullopt, true), brk(0x45, true), brk(0x1D, true)}},
      {"Ctrl+Pause is Break",
       {down(SDL_SCANCODE_RCTRL), down(SDL_SCANCODE_PAUSE), up(SDL_SCANCODE_PAUSE), up(SDL_SCANCODE_RCTRL)},
       {make(0x1D, std::nullopt), make(0x46, std::nullopt, true), brk(0x46, true), brk(0x1D, true)}},
      {"Print Screen buffers 72h only with Ctrl",
       {down(SDL_SCANCODE_PRINTSCREEN), up(SDL_SCANCODE_PRINTSCREEN), down(SDL_SCANCODE_LCTRL),
        down(SDL_SCANCODE_PRINTSCREEN)},
       {make(0x37, std::nullopt), brk(0x37), make(0x1D, std::nullopt), make(0x37, keystroke{0, 0x72}, true)}},
      {"Ctrl+Alt+Print Screen buffers nothing",
       {down(SDL_SCANCODE_LCTRL), down(SDL_SCANCODE_LALT), down(SDL_SCANCODE_PRINTSCREEN)},
       {make(0x1D, std::nullopt), make(0x38, std::nullopt, true), make(0x37, std::nullopt, true, true)}},
      {"Scroll Lock and Num Lock are keys with releases",
       {down(SDL_SCANCODE_SCROLLLOCK), up(SDL_SCANCODE_SCROLLLOCK), down(SDL_SCANCODE_NUMLOCKCLEAR)},
       {make(0x46, std::nullopt), brk(0x46), make(0x45, std::nullopt)}},
      {"the keypad: digits with Num Lock on, cursor keys with it off",
       {down(SDL_SCANCODE_KP_1, "1", SDLK_KP_1, KMOD_NUM), down(SDL_SCANCODE_KP_1, "", SDLK_END),
        down(SDL_SCANCODE_KP_ENTER), down(SDL_SCANCODE_KP_PLUS, "+", SDLK_KP_PLUS, KMOD_NUM)},
       {make(0x4F, keystroke{'1', 0x4F}), make(0x4F, keystroke{0, 0x4F}), make(0x1C, keystroke{0x0D, 0xE0}),
        make(0x4E, keystroke{'+', 0x4E})}},
      {"Alt and keypad digits enter a code, typed when Alt is let go",
       {down(SDL_SCANCODE_LALT), down(SDL_SCANCODE_KP_1, "", SDLK_UNKNOWN, KMOD_NUM),
        down(SDL_SCANCODE_KP_3, "", SDLK_UNKNOWN, KMOD_NUM), down(SDL_SCANCODE_KP_0, "", SDLK_UNKNOWN, KMOD_NUM),
        up(SDL_SCANCODE_LALT)},
       {make(0x38, std::nullopt), make(0x4F, std::nullopt, false, true), make(0x51, std::nullopt, false, true),
        make(0x52, std::nullopt, false, true), brk(0x38, false, true), make(0, keystroke{130, 0})}},
      {"Alt and keypad 0 alone enter nothing, not a NUL",
       {down(SDL_SCANCODE_LALT), down(SDL_SCANCODE_KP_0, "", SDLK_UNKNOWN, KMOD_NUM), up(SDL_SCANCODE_LALT)},
       {make(0x38, std::nullopt), make(0x52, std::nullopt, false, true), brk(0x38, false, true)}},
      {"Ctrl+Alt and keypad digits enter no code",
       {down(SDL_SCANCODE_LCTRL), down(SDL_SCANCODE_LALT), down(SDL_SCANCODE_KP_6, "", SDLK_UNKNOWN, KMOD_NUM),
        down(SDL_SCANCODE_KP_5, "", SDLK_UNKNOWN, KMOD_NUM), up(SDL_SCANCODE_LALT), up(SDL_SCANCODE_LCTRL)},
       {make(0x1D, std::nullopt), make(0x38, std::nullopt, true), make(0x4D, std::nullopt, true, true),
        make(0x4C, std::nullopt, true, true), brk(0x38, true, true), brk(0x1D, true)}},
      {"a key held down repeats its press, as the PC's typematic does",
       {down(SDL_SCANCODE_B, "b", 'b'), {SDL_SCANCODE_B, true, "b", 'b', KMOD_NONE, true}, up(SDL_SCANCODE_B)},
       {make(0x30, keystroke{'b', 0x30}), make(0x30, keystroke{'b', 0x30}), brk(0x30)}},
      {"the Windows keys and media keys are none of the PC's",
       {down(SDL_SCANCODE_LGUI), down(SDL_SCANCODE_AUDIOMUTE), down(SDL_SCANCODE_F13)},
       {}},
  };
  return all;
}

TEST(WindowKeys, SdlKeysBecomeThePcKeyboardsPressesAndReleases) {
  for (const key_case& c : cases()) {
    // New for each case: several cases end with Ctrl or Alt still down, which would otherwise mark
    // the events of the next one.
    window_keys keys;
    const std::vector<key_event> got = run(keys, c.acts);
    // An EXPECT, not an ASSERT, so one failing case does not hide those after it; the name tells
    // which it was.
    EXPECT_EQ(describe(got), describe(c.expected)) << c.name;
  }
}

// A combination typed on ordinary keys can stand in for a PC key: here two strokes in a row must
// come out as the press that Ctrl+Pause gives.
TEST(WindowKeys, TheStandInsWorkInTheWindowToo) {
  window_keys keys;
  // Ctrl+^ on a US keyboard is Ctrl+6; then b is break.
  const std::vector<key_event> got =
      run(keys, {down(SDL_SCANCODE_LCTRL), down(SDL_SCANCODE_6, "", '6'), up(SDL_SCANCODE_6), up(SDL_SCANCODE_LCTRL),
                 down(SDL_SCANCODE_B, "b", 'b'), up(SDL_SCANCODE_B)});
  bool broke = false;
  for (const key_event& e : got) {
    // The keystroke is tested for first, because an empty optional must not be read.
    EXPECT_FALSE(e.produces && e.produces->character == 'b') << "the b is taken into the stand-in: " << describe(got);
    if (e.scan == 0x46 && e.ctrl && !e.release) broke = true;
  }
  EXPECT_TRUE(broke) << describe(got);
}

TEST(WindowKeys, LosingTheFocusReleasesEveryHeldKeyModifiersLast) {
  window_keys keys;
  // Only the state this leaves matters, three keys down, so the events are dropped.
  run(keys, {down(SDL_SCANCODE_LCTRL), down(SDL_SCANCODE_LALT), down(SDL_SCANCODE_K, "", 'k')});
  std::vector<key_event> out;
  keys.focus_lost(out);
  // The flags follow the order of release: K and Ctrl go while both modifiers are down, and Alt
  // goes last with alt alone, because Ctrl is up by then.
  EXPECT_EQ(describe(out), describe({brk(0x25, true, true), brk(0x1D, true, true), brk(0x38, false, true)}));
  // A modifier still counted as held would turn the next plain letter into a Ctrl or Alt
  // combination.
  EXPECT_FALSE(keys.held(SDL_SCANCODE_LCTRL));
  EXPECT_FALSE(keys.held(SDL_SCANCODE_LALT));
  // Back in the window, a key is a plain key again.
  EXPECT_EQ(describe(run(keys, {down(SDL_SCANCODE_K, "k", 'k')})), describe({make(0x25, keystroke{'k', 0x25})}));
  // A code half entered with Alt is dropped, not typed by the release.
  run(keys, {down(SDL_SCANCODE_LALT), down(SDL_SCANCODE_KP_6, "", SDLK_UNKNOWN, KMOD_NUM)});
  // Events are appended, so the releases from the first loss of focus are removed before the
  // second is looked at.
  out.clear();
  keys.focus_lost(out);
  // A typed code would arrive as a press with scan code 0, so it is enough that nothing here is a
  // press.
  for (const key_event& e : out) EXPECT_TRUE(e.release) << describe(out);
}

TEST(WindowKeys, AltEnterIsTheWindowsOwnPressAndRelease) {
  window_keys keys;
  // Alt itself does go to the PC; only the Enter that follows is kept from it.
  run(keys, {down(SDL_SCANCODE_LALT)});
  const window_key enter{.scancode = SDL_SCANCODE_RETURN, .symbol = SDLK_RETURN, .pressed = true, .repeat = false,
                         .modifiers = KMOD_LALT};
  // True means the window keeps the event, and it must then not be passed to key() as well.
  EXPECT_TRUE(keys.take_for_window(enter));
  // The PC never saw Enter go down: losing the focus lets go of Alt alone,
  // and no release of Enter ends a pause.
  std::vector<key_event> out;
  keys.focus_lost(out);
  EXPECT_EQ(describe(out), describe({brk(0x38, false, true)}));
  // Alt has to be pressed again, since losing the focus let go of it.
  run(keys, {down(SDL_SCANCODE_LALT)});
  EXPECT_TRUE(keys.take_for_window(enter));
  window_key released = enter;
  released.pressed = false;
  // The release is claimed like its press; otherwise the PC would see a key go up that never went
  // down.
  EXPECT_TRUE(keys.take_for_window(released));
  const window_key plain_enter{.scancode = SDL_SCANCODE_RETURN, .symbol = SDLK_RETURN, .pressed = true,
                               .repeat = false, .modifiers = KMOD_NONE};
  // A separate object, because Alt is still held in the first one.
  window_keys fresh;
  EXPECT_FALSE(fresh.take_for_window(plain_enter)) << "Enter alone is the PC's";
}

}  // namespace
