// The program in a web page: the page's devices wired into one machine, the
// program run on them, and the calls the page's event handlers make.
//
// One thread, the page's own, with Asyncify: every wait of the program puts
// its stack aside and gives the browser the thread until a timer or an event
// wakes it. The game layers block where the PC blocked (a key, a tick, a
// paced step) and need no change for it. A worker would need shared memory,
// which a page has only when its server sends cross-origin isolation headers
// (not every static host can), and would have to hand the canvas, the keys
// and the audio across threads.

#include <emscripten.h>
#include <time.h>

#include <optional>
#include <string_view>

#include "frame/start_program.h"
#include "platform/host/window/console_font.h"
#include "platform/machine.h"
#include "platform/memory_display.h"
#include "platform/web/page.h"
#include "platform/web/web_devices.h"
#include "platform/web/web_flow.h"
#include "platform/web/web_keyboard.h"
#include "platform/web/web_screen.h"
#include "platform/web/web_timer.h"

namespace quintaravel::platform::web {
// Made at build time from the console font the window reads.
const host::cp437_glyphs& built_in_glyphs();
}  // namespace quintaravel::platform::web

namespace {

using namespace quintaravel::platform;
using namespace quintaravel::platform::web;

struct page_machine {
  page_machine()
      : screen(built_in_glyphs(), page_now()),
        timer(interrupts),
        flow(display, screen, timer),
        keys(interrupts, flow),
        speaker([this] {
          // A tick's change at the tick's moment, the program's at its step's.
          const std::optional<double> tick = timer.tick_moment();
          return tick ? *tick : flow.program_time();
        }),
        dos(display, printer, keys, flow),
        machine{display, keys, timer, speaker, dos, clock, printer, flow, interrupts} {
    timer.set_on_fast([this] { flow.end_batch(); });
    timer.set_waiter([this](double due) { flow.advance_to(due); });
  }

  memory_display display;
  interrupt_lock interrupts;
  web_screen screen;
  web_timer timer;
  web_flow flow;
  web_keyboard keys;
  web_speaker speaker;
  web_clock clock;
  web_printer printer;
  web_dos dos;
  quintaravel::platform::machine machine;
};

page_machine* running = nullptr;

}  // namespace

// The standard library's waits (an atomic's, as a paused program waits for
// the key that resumes it) back off through these: each gives the browser the
// thread until an event may have changed what is waited for, or for the
// back-off's length, so no wait spins while the page's clock stands still.
extern "C" int nanosleep(const struct timespec* length, struct timespec* left) {
  const double ms = static_cast<double>(length->tv_sec) * 1e3 + static_cast<double>(length->tv_nsec) / 1e6;
  if (running != nullptr) {
    running->flow.rest(ms);
  } else {
    page_wait(ms);
  }
  if (left != nullptr) *left = {};
  return 0;
}

extern "C" int sched_yield() {
  // Bounded, in case whoever yields waits for something no event brings.
  constexpr double longest_yield_ms = 250;
  if (running != nullptr) {
    running->flow.rest(longest_yield_ms);
  } else {
    page_wait(0);
  }
  return 0;
}

extern "C" {

EMSCRIPTEN_KEEPALIVE int qv_key(int usage, int pressed, int repeat, int locks, int symbol, const char* text) {
  if (running == nullptr) return 0;
  return running->keys.key(usage, pressed != 0, repeat != 0, (locks & 1) != 0, (locks & 2) != 0, symbol,
                           text != nullptr ? std::string_view(text) : std::string_view()) ? 1 : 0;
}

EMSCRIPTEN_KEEPALIVE void qv_focus_lost() {
  if (running != nullptr) running->keys.focus_lost();
}

EMSCRIPTEN_KEEPALIVE double qv_draw(double now) { return running != nullptr ? running->screen.draw(now) : -1; }

EMSCRIPTEN_KEEPALIVE void qv_redraw_all() {
  if (running != nullptr) running->screen.redraw_all();
}

EMSCRIPTEN_KEEPALIVE void qv_start_audio(int rate, int buffer_samples) {
  if (running != nullptr) running->speaker.start_audio(rate, buffer_samples);
}

EMSCRIPTEN_KEEPALIVE void qv_render(std::int16_t* out, int count) {
  if (running != nullptr) running->speaker.render(out, count);
}

}  // extern "C"

int main() {
  // Kept for the page after the end: the last screen stays and is redrawn.
  static page_machine machine;
  running = &machine;
  const int status = quintaravel::frame::start_program(machine.machine);
  machine.printer.finish();
  machine.flow.about_to_wait();
  page_ended();
  return status;
}
