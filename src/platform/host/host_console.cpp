#include "platform/host/host_console.h"

#include "platform/host/host_machine.h"
#include "platform/host/terminal/terminal_console.h"
#include "platform/host/terminal/terminal_io.h"
#include "platform/host/window/window_console.h"

namespace quintaravel::platform::host {

// The one place that knows the consoles: a new one is one more branch here.
opened_console open_console(console_request request, interrupt_lock& interrupts) {
  const bool keep_redirection = request == console_request::window;
  const console_streams streams{.window = false, .keep_redirection = keep_redirection};
  // The window, where it is wanted, opens first: the first frame waits for
  // nothing else (the speaker's sound device opens after it).
  if (window_wanted(request)) {
    auto window = std::make_unique<window_console>(interrupts, request == console_request::automatic);
    if (window->failure().empty()) {
      const bool paced = !(keep_redirection && redirected_to_file_or_pipe(1));
      return {std::move(window), paced, {.window = true, .keep_redirection = keep_redirection}};
    }
    // Asked for, or a desktop start with no font: say why. Otherwise the
    // start goes on as one with no terminal at all.
    if (request == console_request::window || window->font_missing()) throw console_unavailable(window->failure());
  }
  return {std::make_unique<terminal_console>(interrupts), screen_terminal(1), streams};
}

}  // namespace quintaravel::platform::host
