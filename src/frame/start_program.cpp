/*
 * Builds the program's parts over one machine, runs start-up and then the spin loop, and turns a
 * thrown program_exit into the exit status. The shared state links the steps: the arithmetic mode
 * and the key source are set from it after start-up. A run-time error or an end request goes to
 * the frame first.
 */
#include "frame/start_program.h"

#include "console/keyboard_input.h"
#include "console/text_screen.h"
#include "console/tones.h"
#include "runtime/events.h"
#include "frame/program_frame.h"
#include "picker/main_loop.h"
#include "random/random_generator.h"

namespace quintaravel::frame {

namespace {

// Every record of the run, wired together once.
struct program {
  explicit program(platform::machine& m)
      : machine(m),
        screen(m.display, m.dos, state),
        frame(m, state, screen),
        poll(state, frame, m.flow),
        tones(m.timer, m.speaker, m.interrupts, poll),
        keys(m.keyboard, m.dos, poll, screen),
        random(m.clock),
        loop(poll, random, screen, keys, tones) {
    // The tones need poll and poll needs the frame, so the frame can get its tones only once all
    // three are built.
    frame.use_tones(tones);
  }

  platform::machine& machine;
  runtime::frame_state state;
  console::text_screen screen;
  program_frame frame;
  runtime::events poll;
  console::speaker_tones tones;
  console::keyboard_input keys;
  random::random_generator random;
  picker::main_loop loop;
};

}  // namespace

int start_program(platform::machine& machine) {
  try {
    program p(machine);
    // The error report runs inside this try, so an end request thrown during the report still
    // reaches end_on_request.
    try {
      try {
        p.frame.start_up();
        if (p.state.software_arithmetic) p.random.set_mode(random::arithmetic::software);
        p.keys.start(p.state.input_redirected);
        p.loop.run_main_loop();
      } catch (const runtime::run_time_error& error) {
        p.frame.report_error(error);
      }
    } catch (const platform::end_requested&) {
      // Out of a key wait: the host asked the program to end.
      p.frame.end_on_request();
    }
  } catch (const platform::program_exit& exit) {
    return exit.status;
  }
  return 0;
}

}  // namespace quintaravel::frame
