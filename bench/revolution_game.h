#pragma once
// The game logic over a display as cheap as the host's (plain text memory,
// nothing recorded) and the real tone driver, whose timer ticks only when a
// request waits for one: for the benchmarks and the instruction count.

#include <cstdint>
#include <functional>

#include "console/keyboard_input.h"
#include "console/text_screen.h"
#include "console/tones.h"
#include "picker/main_loop.h"
#include "platform/fake/fake_machine.h"
#include "platform/memory_display.h"
#include "random/random_generator.h"
#include "runtime/events.h"

namespace quintaravel::bench {

class idle_control final : public frame::program_control {
 public:
  void take_requests() override {}
  [[noreturn]] void end_program() override { throw platform::program_exit{0}; }
};

// A timer whose ticks come only when the program waits for one, and a speaker
// that keeps nothing: the driver's own cost without the fake's records.
class waited_timer final : public platform::timer {
 public:
  void set_rate(platform::timer_rate) override {}
  void set_tick_handler(std::function<void()> h) override { handler_ = std::move(h); }
  void set_masked(bool) override {}
  void pass_on_tick() override {}
  std::uint64_t ticks_run() const override { return ticks_; }
  void wait_for_tick(std::uint64_t) override {
    ++ticks_;
    if (!handler_) return;
    const std::function<void()> running = handler_;  // the handler may remove itself
    running();
  }

 private:
  std::function<void()> handler_;
  std::uint64_t ticks_ = 0;
};

class quiet_speaker final : public platform::speaker {
 public:
  void set_square_wave_mode() override {}
  void set_divisor(std::uint16_t) override {}
  void set_gates(bool, bool) override {}
};

struct game {
  explicit game(random::arithmetic mode = random::arithmetic::extended) : random(machine.clock, mode) {
    screen.start();
    machine.clock.current = {12, 34, 56, 78};
  }
  platform::fake::fake_machine machine;
  // The host's display is this one, with a presenter that copies it once a frame.
  platform::memory_display display;
  frame::frame_state flags;
  idle_control control;
  frame::events events{flags, control, machine.flow};
  console::text_screen screen{display, machine.dos, flags};
  console::keyboard_input keys{machine.keyboard, machine.dos, events, screen};
  waited_timer timer;
  quiet_speaker speaker;
  console::speaker_tones tones{timer, speaker, machine.interrupts, events};
  random::random_generator random;
  picker::main_loop loop{events, random, screen, keys, tones};
};


}  // namespace quintaravel::bench
