// The terminfo library's headers define macros for every capability name
// (columns, lines, ...), so they stay in this file alone.
#include <term.h>

#include "platform/host/library_names.h"
#include "platform/host/shared_library.h"
#include "platform/host/terminal/colour_depth.h"

// The library is loaded only where COLORTERM leaves the colours open, so that
// most starts map none of it.
#define QUINTARAVEL_TERMINFO_FUNCTIONS(X) \
  X(setupterm)                            \
  X(tigetflag)                            \
  X(tigetnum)                             \
  X(tigetstr)                             \
  X(set_curterm)                          \
  X(del_curterm)

namespace quintaravel::platform::host {

namespace {

QUINTARAVEL_LIBRARY_TABLE(terminfo_functions, QUINTARAVEL_TERMINFO_FUNCTIONS);

// A string capability: neither absent (null) nor of another kind ((char*)-1).
bool has_string(const terminfo_functions& tinfo, const char* name) {
  const char* value = tinfo.tigetstr(name);
  return value != nullptr && value != reinterpret_cast<const char*>(-1);
}

}  // namespace

terminfo_colours read_terminfo_colours(const char* term) {
  terminfo_colours found;
  if (term == nullptr || *term == '\0') return found;
  // Without the library no entry is known: the terminal is asked instead.
  const terminfo_functions* const tinfo = library_table<terminfo_functions>(terminfo_soname);
  if (tinfo == nullptr) return found;
  // With a status to fill in, setupterm prints nothing; it reads the entry and
  // never writes to the descriptor, which only names the terminal.
  int status = 0;
  if (tinfo->setupterm(term, 1, &status) != 0 || status != 1) return found;
  found.found = true;
  // RGB may be given as a flag, a number of bits or a string; Tc is a flag.
  found.direct = tinfo->tigetflag("RGB") > 0 || tinfo->tigetnum("RGB") > 0 || has_string(*tinfo, "RGB") ||
                 tinfo->tigetflag("Tc") > 0;
  const int colours = tinfo->tigetnum("colors");
  found.colours = colours >= 0 ? colours : -1;
  tinfo->del_curterm(tinfo->set_curterm(nullptr));
  return found;
}

}  // namespace quintaravel::platform::host
