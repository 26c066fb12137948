#pragma once
// Which console this start gets, opened: the one place that knows every
// console there is.

#include <memory>
#include <string>

#include "platform/host/console_choice.h"
#include "platform/host/host_console.h"
#include "platform/host/host_dos.h"
#include "platform/host/thread_start.h"
#include "platform/interrupts.h"

namespace quintaravel::platform::host {

// The console could not be had (a window that would not open, no font for
// it); what() says why, for the user. Any other start_failure is a thread or
// a descriptor that the program cannot run without.
struct console_unavailable : start_failure {
  console_unavailable(const std::string& why, bool desktop) : start_failure(why), from_desktop(desktop) {}
  // Said on standard error first; a desktop's start also shows it in the
  // desktop's message box, since nobody reads its standard error.
  void tell_desktop() const;
  bool from_desktop;
};

struct opened_console {
  std::unique_ptr<host_console> console;
  // The program's own output is the screen being watched: the steps are paced.
  bool paced = false;
  // What the standard streams are to the program.
  console_streams streams;
};

// The console this start gets; throws console_unavailable where it cannot be
// had and the start is not to go on without it.
opened_console open_console(console_request request, interrupt_lock& interrupts);

}  // namespace quintaravel::platform::host
