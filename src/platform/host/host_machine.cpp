#include "platform/host/host_machine.h"

#include <chrono>
#include <optional>

#include "platform/host/cups_printer.h"
#include "platform/host/host_clock.h"
#include "platform/host/host_console.h"
#include "platform/host/host_dos.h"
#include "platform/host/pace.h"
#include "platform/host/sdl_audio.h"
#include "platform/host/sdl_speaker.h"
#include "platform/host/signals.h"
#include "platform/host/tick_timer.h"
#include "platform/memory_display.h"

namespace quintaravel::platform::host {

namespace {

// What the print service is given at the end, the console already handed
// back, to take the last job; past it the job is left unfinished.
constexpr auto printer_grace = std::chrono::milliseconds(1000);

}  // namespace

struct host_machine::devices {
  explicit devices(console_request request) : chosen(open_console(request, interrupts)), console(*chosen.console) {
    flow.emplace(display, &console.screen(), chosen.paced);
    dos.emplace(display, printer, console.keyboard(), *flow, chosen.streams);
    machine.emplace(display, console.keyboard(), timer, speaker, *dos, clock, printer, *flow, interrupts);

    // While a tone is queued or sounding, each step's time is its own, so that a
    // beep and the silence request that follows it are as far apart as on the PC.
    flow->set_fine_steps([this] { return timer.running_fast(); });
    // Only the program's thread starts tones, so this runs there.
    timer.set_on_fast([this] { flow->end_batch(); });
    // The sound card rests while the program waits in silence.
    flow->set_wait_hooks([this] { speaker.rest(); }, [this] { speaker.wake(); });
    // The console gone (the window closed, the terminal hung up) is an end request, as SIGHUP is.
    console.start([this] { flow->interrupt(); }, [this] { end(); });
    signals.start({
        .interrupt =
            [this] {
              console.keyboard().inject_break();
              // Once the console is handed back, Ctrl+C is the shell's: end now.
              printer.cut_last_wait();
            },
        .end = [this] { end(); },
        .suspend = [this] { console.suspend(); },
        .resume = [this] { console.resume(); },
        .resize = [this] { console.resized(); },
    });
  }
  // The console is handed back first, after every thread that could draw or
  // read has stopped (a window that ended normally stays until the user lets
  // it go; signals still end that wait); then the printer has a short time
  // for its last job, which any ending signal cuts. The signals are routed to
  // the last, so none goes unanswered while the program waits.
  ~devices() {
    printer.close();
    console.finish(display, !flow->end_requested());
    printer.hand_over(printer_grace);
    signals.stop();
  }
  devices(const devices&) = delete;
  devices& operator=(const devices&) = delete;

  // A termination signal, the window closed or the terminal gone: the program
  // is asked to end, and no wait for the printer holds it.
  void end() {
    flow->request_end();
    console.keyboard().end();
    console.dismiss();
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
  opened_console chosen;
  host_console& console;
  sdl_speaker speaker{[this] { return timer.event_time(); }};
  cups_printer printer;
  host_clock clock;
  std::optional<paced_flow> flow;
  std::optional<host_dos> dos;
  std::optional<platform::machine> machine;
};

host_machine::host_machine(console_request request) {
  // Before the devices start their threads.
  send_sound_library_messages_to_the_log();
  devices_ = std::make_unique<devices>(request);
}
host_machine::~host_machine() = default;

platform::machine& host_machine::machine() { return *devices_->machine; }

}  // namespace quintaravel::platform::host
