#include "platform/host/host_machine.h"

#include <chrono>
#include <optional>

#include "platform/host/cups_printer.h"
#include "platform/host/host_clock.h"
#include "platform/host/open_console.h"
#include "platform/host/host_dos.h"
#include "platform/host/pace.h"
#include "platform/host/sdl_audio.h"
#include "platform/host/sdl_speaker.h"
#include "platform/host/signals.h"
#include "platform/host/tick_timer.h"
#include "platform/host/tone_timing.h"
#include "platform/memory_display.h"

namespace quintaravel::platform::host {

namespace {

// What the print service is given at the end, the console already handed
// back, to take the last job; past it the job is left unfinished. Within the
// end's bound, with room for the devices' own closes after it.
constexpr auto printer_grace = std::chrono::milliseconds(400);

}  // namespace

struct host_machine::devices {
  explicit devices(console_request request) : chosen(open_console(request, interrupts)), console(*chosen.console) {
    flow.emplace(display, &console.screen(), chosen.paced);
    dos.emplace(display, printer, console.keyboard(), *flow, chosen.streams);
    machine.emplace(display, console.keyboard(), timer, speaker, *dos, clock, printer, *flow, interrupts);

    tie_tone_timing(*flow, timer, speaker);
    // The console gone (the window closed, the terminal hung up) is an end request, as SIGHUP is.
    console.start([this] { flow->interrupt(); }, [this] { end(); });
    signals.start({
        .interrupt =
            [this] {
              console.keyboard().inject_break();
              // The break is taken at the next step, not after the print service's timeout.
              printer.cut_start_wait();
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
  // it go; signals still end that wait; a display that does not answer is
  // one gone). From there the end is bounded: the printer has a short time
  // for its last job while the speaker renders out and closes; what has not
  // closed by the bound is left as it is and the process ends without it.
  // The signals are routed to the last, so none goes unanswered meanwhile.
  ~devices() {
    printer.close();
    console.finish(display, !flow->end_requested());
    const auto deadline = std::chrono::steady_clock::now() + host_machine::end_bound;
    signals.end_within(host_machine::end_bound);
    speaker.begin_close();
    printer.hand_over(printer_grace);
    if (!speaker.closed_by(deadline) || console.held()) {
      // A sound server or a display holds a thread of ours: nothing is left
      // to wait for that the user could see or hear.
      end_process_now(0);
    }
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
  sdl_speaker speaker{speaker_clock(timer)};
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
