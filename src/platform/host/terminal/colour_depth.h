#pragma once
// How many colours the user's terminal shows, chosen as careful terminal
// programs choose it: what the user says in COLORTERM, what the terminfo entry
// of TERM says, and what the terminal itself answers when asked at start.

#include <string_view>

namespace quintaravel::platform::host {

enum class colour_mode {
  ansi16,      // the terminal's own 16 colours, in PC order
  palette256,  // the nearest of the 256-colour palette's fixed entries 16-255
  truecolor,   // exact VGA colours as 24-bit values
};

// What the terminfo entry of a terminal tells of its colours.
struct terminfo_colours {
  bool found = false;   // the entry exists
  bool direct = false;  // RGB or Tc: it takes 24-bit colour
  int colours = -1;     // its colors number; -1 when it has none
};

// Read through the terminfo library; writes nothing, to the terminal or anywhere.
terminfo_colours read_terminfo_colours(const char* term);

struct colour_choice {
  colour_mode mode = colour_mode::ansi16;
  // Whether the terminal is asked at start if it takes 24-bit colour: only
  // where nothing else has said so and the user has not chosen.
  bool ask = false;
};

// Whether the program runs inside tmux or GNU screen: each announces itself
// (TMUX, STY; nullptr when unset) and names its own terminal in TERM
// ("screen...", "tmux..."). Both take 256-colour SGR and map it to what the
// terminal outside them shows, whatever TERM says.
bool inside_multiplexer(const char* tmux, const char* sty, const char* term);

// From COLORTERM (nullptr when unset), TERM and its terminfo entry, and
// whether a multiplexer holds the terminal, which gets 256 colours at least.
// COLORTERM "truecolor" or "24bit" means 24-bit colour, "256color" the
// 256-colour palette and "16color" the terminal's 16: each forces that depth.
colour_choice choose_colours(const char* colorterm, const char* term, const terminfo_colours& entry,
                             bool multiplexer = false);
// The choice for the user's terminal, from the environment and terminfo.
colour_choice user_colours();

// Sent at start where the choice asks: a 24-bit foreground, a request for the
// pen as the terminal holds it (DECRQSS for SGR), and the pen reset. Its
// answer comes before that of the device attributes that follow it.
inline constexpr std::string_view direct_colour_query = "\x1b[38;2;1;2;3m\x1bP$qm\x1b\\\x1b[m";
// Whether the pen the terminal reported (its 24-bit foreground as 0xRRGGBB,
// -1 for none) shows it kept the query's colour as it was set.
constexpr bool direct_colour_kept(int reported_foreground) { return reported_foreground == 0x010203; }

}  // namespace quintaravel::platform::host
