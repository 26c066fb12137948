// The terminfo library's headers define macros for every capability name
// (columns, lines, ...), so they stay in this file alone.
#include <term.h>

#include "platform/host/terminal/colour_depth.h"

namespace quintaravel::platform::host {

namespace {
// A string capability: neither absent (null) nor of another kind ((char*)-1).
bool has_string(const char* name) {
  const char* value = tigetstr(name);
  return value != nullptr && value != reinterpret_cast<const char*>(-1);
}
}  // namespace

terminfo_colours read_terminfo_colours(const char* term) {
  terminfo_colours found;
  if (term == nullptr || *term == '\0') return found;
  // With a status to fill in, setupterm prints nothing; it reads the entry and
  // never writes to the descriptor, which only names the terminal.
  int status = 0;
  if (setupterm(term, 1, &status) != 0 || status != 1) return found;
  found.found = true;
  // RGB may be given as a flag, a number of bits or a string; Tc is a flag.
  found.direct = tigetflag("RGB") > 0 || tigetnum("RGB") > 0 || has_string("RGB") || tigetflag("Tc") > 0;
  const int colours = tigetnum("colors");
  found.colours = colours >= 0 ? colours : -1;
  TERMINAL* const entry = cur_term;
  set_curterm(nullptr);
  del_curterm(entry);
  return found;
}

}  // namespace quintaravel::platform::host
