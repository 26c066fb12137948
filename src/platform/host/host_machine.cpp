#include "platform/host/host_machine.h"

#include <unistd.h>

#include <chrono>

#include "platform/host/cups_printer.h"
#include "platform/host/host_clock.h"
#include "platform/host/host_dos.h"
#include "platform/host/terminal/keyboard_reader.h"
#include "platform/host/pace.h"
#include "platform/host/terminal/raw_mode.h"
#include "platform/host/sdl_speaker.h"
#include "platform/host/signals.h"
#include "platform/host/terminal/terminal_io.h"
#include "platform/host/terminal/terminal_screen.h"
#include "platform/host/tick_timer.h"
#include "platform/memory_display.h"

namespace quintaravel::platform::host {

namespace {
// What the print service is given at the end, the terminal already handed
// back, to take the last job; past it the job is left unfinished.
constexpr auto printer_grace = std::chrono::milliseconds(1000);
}  // namespace

struct host_machine::devices {
  devices() {
    // While a tone is queued or sounding, each step's time is its own, so that a
    // beep and the silence request that follows it are as far apart as on the PC.
    flow.set_fine_steps([this] { return timer.running_fast(); });
    // Only the program's thread starts tones, so this runs there.
    timer.set_on_fast([this] { flow.end_batch(); });
    keyboard.start([this] { flow.interrupt(); }, [this] { end_requested(); });
    signals.start({
        .interrupt =
            [this] {
              keyboard.inject_break();
              // Once the terminal is handed back, Ctrl+C is the shell's: end now.
              printer.cut_last_wait();
            },
        .end = [this] { end_requested(); },
        .suspend =
            [this] {
              screen.suspend();
              keyboard.suspend();
              modes.suspend();
            },
        .resume =
            [this] {
              modes.resume();
              keyboard.resume();
              screen.resume();
            },
        .resize = [this] { screen.resized(); },
    });
  }
  // The screen and the terminal are handed back first, after every thread
  // that could read or draw has stopped; then the printer has a short time
  // for its last job, which any ending signal cuts. The signals are routed to
  // the last, so none is left unanswered while the program waits.
  ~devices() {
    printer.close();
    keyboard.stop();
    screen.finish(display);
    modes.finish();
    printer.hand_over(printer_grace);
    signals.stop();
  }
  // Termination signals and the terminal's hang-up.
  void end_requested() {
    flow.request_end();
    keyboard.end();
    printer.cut_waits();
    printer.cut_last_wait();
  }
  devices(const devices&) = delete;
  devices& operator=(const devices&) = delete;

  // First, before anything opens a descriptor.
  standard_handles standard;
  // Then the signals are blocked before any thread starts, so all inherit that.
  signal_router signals;
  memory_display display;
  terminal_io io{user_terminal()};
  raw_mode modes{io.input_fd()};
  terminal_screen screen{io};
  interrupt_lock interrupts;
  tick_timer timer{interrupts};
  terminal_keyboard keyboard{io, interrupts};
  sdl_speaker speaker{[this] { return timer.event_time(); }};
  cups_printer printer;
  host_clock clock;
  // Paced where the program's own output is the screen being watched.
  paced_flow flow{display, &screen, screen_terminal(1)};
  host_dos dos{display, printer, keyboard, flow};
  platform::machine machine{display, keyboard, timer, speaker, dos, clock, printer, flow, interrupts};
};

host_machine::host_machine() : devices_(std::make_unique<devices>()) {}
host_machine::~host_machine() = default;

platform::machine& host_machine::machine() { return devices_->machine; }

}  // namespace quintaravel::platform::host
