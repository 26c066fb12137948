/*
 * Settles the colour depth to draw in and whether the terminal should be asked about 24-bit colour
 * at start. user_colours gathers the environment and the terminfo entry; choose_colours ranks that
 * evidence without reading the environment itself: a recognised COLORTERM, then a direct-colour
 * entry, then signs of 256 colours.
 */
#include "platform/host/terminal/colour_depth.h"

#include <cstdlib>
#include <optional>
#include <string_view>

namespace quintaravel::platform::host {

namespace {
// The match is exact and case-sensitive; an unset, empty or unknown value gives nullopt, so the
// other evidence decides.
std::optional<colour_mode> chosen_by_user(const char* colorterm) {
  const std::string_view said = colorterm != nullptr ? colorterm : "";
  if (said == "truecolor" || said == "24bit") return colour_mode::truecolor;
  if (said == "256color") return colour_mode::palette256;
  if (said == "16color") return colour_mode::ansi16;
  return std::nullopt;
}
}  // namespace

bool inside_multiplexer(const char* tmux, const char* sty, const char* term) {
  const auto set = [](const char* value) { return value != nullptr && *value != '\0'; };
  const std::string_view name = term != nullptr ? term : "";
  // A terminal window started from inside tmux can inherit TMUX, so TERM has to agree as well.
  return (set(tmux) || set(sty)) && (name.starts_with("screen") || name.starts_with("tmux"));
}

colour_choice choose_colours(const char* colorterm, const char* term, const terminfo_colours& entry,
                             bool multiplexer) {
  if (const std::optional<colour_mode> mode = chosen_by_user(colorterm)) return {*mode, false};
  if (entry.direct) return {colour_mode::truecolor, false};
  const std::string_view name = term != nullptr ? term : "";
  // The Linux console answers no such query (it would show part of it), and
  // its 16 colours are the VGA's own.
  const bool ask = !name.starts_with("linux");
  // TERM "xterm-256color" gets the palette even when its entry was not found and colours is -1.
  if (name.ends_with("-256color") || entry.colours >= 256 || multiplexer) return {colour_mode::palette256, ask};
  return {colour_mode::ansi16, ask};
}

colour_choice user_colours() {
  const char* colorterm = std::getenv("COLORTERM");
  const char* term = std::getenv("TERM");
  // What the user chose needs no terminfo.
  const terminfo_colours entry = chosen_by_user(colorterm) ? terminfo_colours{} : read_terminfo_colours(term);
  return choose_colours(colorterm, term, entry,
                        inside_multiplexer(std::getenv("TMUX"), std::getenv("STY"), term));
}

}  // namespace quintaravel::platform::host
