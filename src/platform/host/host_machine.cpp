#include "platform/host/host_machine.h"

#include <unistd.h>

#include <chrono>
#include <optional>

#include "platform/host/cups_printer.h"
#include "platform/host/host_clock.h"
#include "platform/host/host_dos.h"
#include "platform/host/pace.h"
#include "platform/host/sdl_audio.h"
#include "platform/host/sdl_speaker.h"
#include "platform/host/signals.h"
#include "platform/host/terminal/keyboard_reader.h"
#include "platform/host/terminal/raw_mode.h"
#include "platform/host/terminal/terminal_io.h"
#include "platform/host/terminal/terminal_screen.h"
#include "platform/host/tick_timer.h"
#include "platform/host/window/window_console.h"
#include "platform/memory_display.h"

namespace quintaravel::platform::host {

namespace {

// What the print service is given at the end, the console already handed
// back, to take the last job; past it the job is left unfinished.
constexpr auto printer_grace = std::chrono::milliseconds(1000);

// The user's terminal as the console: its descriptors, modes, screen and keys.
struct terminal_console {
  explicit terminal_console(interrupt_lock& interrupts) : keyboard{io, interrupts} {
    keyboard.on_direct_colour([this] { screen.set_colours(colour_mode::truecolor); });
  }
  terminal_io io{user_terminal()};
  raw_mode modes{io.input_fd()};
  terminal_screen screen{io};
  terminal_keyboard keyboard;
};

}  // namespace

struct host_machine::devices {
  explicit devices(console_request request)
      : choice(choose_console(request)), keep_redirection(choice.keep_redirection), window(open_window(choice)) {
    // A window that cannot open ends the start, said on standard error (and,
    // for a desktop's start, in its message box): never a process without a
    // window to be closed from.
    if (window && !window->failure().empty()) throw console_unavailable(window->failure(), choice.from_desktop);
    if (!window) terminal.emplace(interrupts);
    keyboard = window ? &window->keyboard() : static_cast<type_ahead_keyboard*>(&terminal->keyboard);
    screen = window ? static_cast<console_screen*>(&*window) : &terminal->screen;
    // Paced where the program's own output is the screen being watched.
    const bool paced = window ? !(keep_redirection && redirected_to_file_or_pipe(1)) : screen_terminal(1);
    flow.emplace(display, screen, paced);
    dos.emplace(display, printer, *keyboard, *flow,
                console_streams{.window = window.has_value(), .keep_redirection = keep_redirection});
    machine.emplace(display, *keyboard, timer, speaker, *dos, clock, printer, *flow, interrupts);

    // While a tone is queued or sounding, each step's time is its own, so that a
    // beep and the silence request that follows it are as far apart as on the PC.
    flow->set_fine_steps([this] { return timer.running_fast(); });
    // Only the program's thread starts tones, so this runs there.
    timer.set_on_fast([this] { flow->end_batch(); });
    // The sound card rests while the program waits in silence.
    flow->set_wait_hooks([this] { speaker.rest(); }, [this] { speaker.wake(); });
    if (terminal) {
      // The terminal gone is an end request, as SIGHUP is.
      terminal->keyboard.start([this] { flow->interrupt(); }, [this] { end(); });
    } else {
      window->start([this] { flow->interrupt(); }, [this] { end(); });
    }
    signals.start({
        .interrupt =
            [this] {
              keyboard->inject_break();
              // Once the console is handed back, Ctrl+C is the shell's: end now.
              printer.cut_last_wait();
            },
        .end = [this] { end(); },
        .suspend =
            [this] {
              if (!terminal) return;
              terminal->screen.suspend();
              terminal->keyboard.suspend();
              terminal->modes.suspend();
            },
        .resume =
            [this] {
              if (!terminal) return;
              terminal->modes.resume();
              terminal->keyboard.resume();
              terminal->screen.resume();
            },
        .resize =
            [this] {
              if (terminal) terminal->screen.resized();
            },
    });
  }
  // The console is handed back first, after every thread that could draw or
  // read has stopped (a window that ended normally stays until the user lets
  // it go; signals still end that wait); then the printer has a short time
  // for its last job, which any ending signal cuts. The signals are routed to
  // the last, so none goes unanswered while the program waits.
  ~devices() {
    printer.close();
    if (window) window->finish(display, !flow->end_requested());
    if (terminal) {
      terminal->keyboard.stop();
      terminal->screen.finish(display);
      terminal->modes.finish();
    }
    printer.hand_over(printer_grace);
    signals.stop();
  }
  devices(const devices&) = delete;
  devices& operator=(const devices&) = delete;

  // The window, where it is wanted, opens first: the first frame waits for
  // nothing else (the speaker's sound device opens after it).
  std::optional<window_console> open_window(const console_choice& wanted) {
    if (!wanted.window) return std::nullopt;
    return std::optional<window_console>(std::in_place, interrupts);
  }

  // A termination signal, the window closed or the terminal gone: the program
  // is asked to end, and no wait for the printer holds it.
  void end() {
    flow->request_end();
    keyboard->end();
    if (window) window->dismiss();
    printer.cut_waits();
    printer.cut_last_wait();
  }

  // First, before anything opens a descriptor.
  standard_handles standard;
  // Then the signals are blocked before any thread starts, so all inherit that.
  signal_router signals;
  memory_display display;
  interrupt_lock interrupts;
  tick_timer timer{interrupts};
  console_choice choice;
  bool keep_redirection;
  // One of the two consoles.
  std::optional<window_console> window;
  std::optional<terminal_console> terminal;
  sdl_speaker speaker{[this] { return timer.event_time(); }};
  cups_printer printer;
  host_clock clock;
  type_ahead_keyboard* keyboard = nullptr;
  console_screen* screen = nullptr;
  std::optional<paced_flow> flow;
  std::optional<host_dos> dos;
  std::optional<platform::machine> machine;
};

void console_unavailable::tell_desktop() const {
  if (from_desktop) (void)window_console::tell_desktop(what());
}

host_machine::host_machine(console_request request) {
  // Before the devices start their threads.
  send_sound_library_messages_to_the_log();
  devices_ = std::make_unique<devices>(request);
}
host_machine::~host_machine() = default;

platform::machine& host_machine::machine() { return *devices_->machine; }

}  // namespace quintaravel::platform::host
