#pragma once
// The game logic over a display as cheap as the host's (plain text memory,
// nothing recorded) and the real tone driver, whose timer ticks only when a
// request waits for one: for the benchmarks and the instruction count.

#include <cstdint>
#include <functional>
#include <utility>

#include "console/keyboard_input.h"
#include "console/text_screen.h"
#include "console/tones.h"
#include "picker/main_loop.h"
#include "platform/fake/fake_machine.h"
#include "platform/memory_display.h"
#include "random/random_generator.h"
#include "runtime/events.h"

namespace quintaravel::bench {

class idle_control final : public runtime::program_control {
 public:
  void take_requests() override {}
  [[noreturn]] void end_program() override { throw platform::program_exit{0}; }
};

// A timer whose ticks come only when the program waits for one, and a speaker
// that keeps nothing: the driver's own cost without the fake's records. Like
// the host's timer it leaves out the ticks the handler calls quiet, which then
// pass at once at the next wait.
class waited_timer final : public platform::timer {
 public:
  void set_rate(platform::timer_rate) override {}
  void set_tick_handler(std::function<void()> h) override {
    if (running_) {
      // The handler is replacing itself: the running one must stay intact until it returns.
      next_handler_ = std::move(h);
      handler_changed_ = true;
      return;
    }
    install(std::move(h));
  }
  void set_masked(bool) override {}
  void pass_on_tick() override {}
  void fold_quiet_ticks(std::uint32_t count) override { quiet_ahead_ = count; }
  std::uint32_t take_folded_ticks() override { return std::exchange(folded_, 0); }
  std::uint64_t ticks_run() const override { return ticks_; }
  void wait_for_tick(std::uint64_t) override {
    folded_ += quiet_ahead_;
    ticks_ += quiet_ahead_ + 1;
    quiet_ahead_ = 0;
    if (!handler_) return;
    running_ = true;
    handler_();
    running_ = false;
    if (handler_changed_) {
      handler_changed_ = false;
      install(std::move(next_handler_));
    }
  }

 private:
  void install(std::function<void()> h) {
    handler_ = std::move(h);
    if (!handler_) quiet_ahead_ = 0;
  }

  std::function<void()> handler_;
  std::function<void()> next_handler_;  // set by the handler while it ran
  bool running_ = false;
  bool handler_changed_ = false;
  std::uint64_t ticks_ = 0;
  std::uint32_t quiet_ahead_ = 0;  // the handler's last word
  std::uint32_t folded_ = 0;       // left out, not yet taken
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
  runtime::frame_state flags;
  idle_control control;
  runtime::events events{flags, control, machine.flow};
  console::text_screen screen{display, machine.dos, flags};
  console::keyboard_input keys{machine.keyboard, machine.dos, events, screen};
  waited_timer timer;
  quiet_speaker speaker;
  console::speaker_tones tones{timer, speaker, machine.interrupts, events};
  random::random_generator random;
  picker::main_loop loop{events, random, screen, keys, tones};
};


}  // namespace quintaravel::bench
