#include "platform/host/open_console.h"

#include "platform/host/terminal/terminal_console.h"
#include "platform/host/terminal/terminal_io.h"
#include "platform/host/window/window_console.h"

namespace quintaravel::platform::host {

void console_unavailable::tell_desktop() const {
  if (from_desktop) (void)window_console::tell_desktop(what());
}

// The one place that knows the consoles: a new one is one more branch here.
opened_console open_console(console_request request, interrupt_lock& interrupts) {
  const console_choice choice = choose_console(request);
  // The window, where it is wanted, opens first: the first frame waits for
  // nothing else (the speaker's sound device opens after it).
  if (choice.window) {
    auto window = std::make_unique<window_console>(interrupts);
    // A window that cannot open ends the start, said on standard error (and,
    // for a desktop's start, in its message box): never a process without a
    // window to be closed from.
    if (!window->failure().empty()) throw console_unavailable(window->failure(), choice.from_desktop);
    const bool paced = !(choice.keep_redirection && redirected_to_file_or_pipe(1));
    return {std::move(window), paced, {.window = true, .keep_redirection = choice.keep_redirection}};
  }
  return {std::make_unique<terminal_console>(interrupts), screen_terminal(1), {}};
}

}  // namespace quintaravel::platform::host
