#pragma once
// A small deterministic machine for tests: every device in memory, driven by
// a script (keys, input bytes, clock readings, ticks) and recording what the
// program did to it.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/memory_display.h"

namespace quintaravel::platform::fake {

// One ordered record of what the program did to the devices that share it.
using event_log = std::vector<std::string>;

// Counts what the program tells the host about its flow.
class fake_flow final : public program_flow {
 public:
  // The first batch is the batch set when the program starts polling.
  std::uint32_t& steps_left() override {
    if (left == 0) left = batch;
    return left;
  }
  void steps_taken() override {
    steps += batch;
    ++batches;
    if (on_batch) on_batch();
    left = batch;
  }
  void about_to_wait() override {
    ++waits;
    if (log != nullptr) log->push_back("wait");
    if (on_wait) on_wait();
  }
  void set_end_handler(std::function<void()> handler) override {
    std::scoped_lock hold(end_lock_);
    end_handler = std::move(handler);
  }
  // Asks the program to end, as a termination signal would, from any thread:
  // the handler runs and from then on the blocking calls of the fake throw
  // end_requested.
  void request_end() {
    end_was_requested.store(true);
    std::scoped_lock hold(end_lock_);
    if (end_handler) end_handler();
  }

  // Steps between calls of steps_taken; 1 sees every poll.
  std::uint32_t batch = 0xFFFF'FFFF;
  std::uint32_t left = 0;
  std::uint64_t steps = 0;
  int batches = 0;
  int waits = 0;
  std::function<void()> on_batch;
  // Runs on the program's thread right before it blocks.
  std::function<void()> on_wait;
  std::function<void()> end_handler;
  std::atomic<bool> end_was_requested{false};
  event_log* log = nullptr;

 private:
  std::mutex end_lock_;  // a handler is not replaced while it runs
};

class fake_display final : public memory_display {
 public:
  explicit fake_display(video_mode start = {}) : memory_display(start) { watch_cursor(); }
  void set_mode(std::uint8_t mode) override {
    modes_set.push_back(mode);
    if (log != nullptr) log->push_back("mode " + std::to_string(mode));
    memory_display::set_mode(mode);
  }
  void restore_mode(const video_mode& found) override {
    modes_restored.push_back(found);
    if (log != nullptr) log->push_back("restore mode " + std::to_string(found.mode) + " " + std::to_string(found.rows));
    memory_display::restore_mode(found);
  }
  void reset_palette() override { ++palette_resets; }
  void cursor_set(cursor_position position) override {
    ++cursor_updates;
    if (log != nullptr) log->push_back("cursor " + std::to_string(position.row) + "," + std::to_string(position.column));
  }
  void scroll_up(window area, std::uint8_t lines, std::uint8_t fill) override {
    if (log != nullptr) log->push_back("scroll " + std::to_string(area.top) + "-" + std::to_string(area.bottom) + " by " +
           std::to_string(lines) + " fill " + std::to_string(fill));
    memory_display::scroll_up(area, lines, fill);
  }
  void write_cells(std::uint8_t character, std::uint8_t attribute, std::uint16_t count) override {
    if (log != nullptr) log->push_back("cells " + std::to_string(character) + " " + std::to_string(attribute) + " x" + std::to_string(count));
    memory_display::write_cells(character, attribute, count);
  }
  // Starts over in another state, as a display found in that state at start.
  void reset_to(video_mode start) { install_mode(start); }

  // The characters of one row (0-based), for assertions.
  std::string row_text(int row) const;
  std::vector<std::uint8_t> modes_set;
  std::vector<video_mode> modes_restored;
  int palette_resets = 0;
  int cursor_updates = 0;
  event_log* log = nullptr;
};

// Raised when the program waits for a key the script does not have:
// the real keyboard would block for ever.
struct keyboard_script_exhausted {};

class fake_keyboard final : public keyboard {
 public:
  bool enhanced() const override { return enhanced_keyboard; }
  std::optional<keystroke> peek() override;
  keystroke take() override;
  void flush() override {
    buffer.clear();
    ++flushes;
  }
  void set_hook(key_hook* hook) override { installed_hook = hook; }

  // Types a key as the interrupt would: the hook first, then the buffer.
  void press(key_event event);
  void type(std::uint8_t character, std::uint8_t scan = 0);

  bool enhanced_keyboard = true;
  std::deque<keystroke> buffer;
  key_hook* installed_hook = nullptr;
  int flushes = 0;
  const fake_flow* flow = nullptr;  // for the end request that ends a wait
  event_log* log = nullptr;
};

// Raised when the program waits for a tick that can never come (no handler,
// or masked): the real timer would leave it waiting for ever.
struct timer_cannot_tick {};

class fake_timer final : public timer {
 public:
  explicit fake_timer(interrupt_lock& lock) : lock_(lock) {}
  void set_rate(timer_rate r) override {
    rates.push_back(r);
    rate = r;
    if (log != nullptr) log->push_back(r == timer_rate::fast ? "timer fast" : "timer normal");
  }
  void set_tick_handler(std::function<void()> h) override {
    handler = std::move(h);
    if (log != nullptr) log->push_back(handler ? "timer handler" : "timer handler removed");
  }
  void set_masked(bool m) override {
    masked = m;
    if (log != nullptr) log->push_back(m ? "timer masked" : "timer unmasked");
  }
  void pass_on_tick() override { passed_on.push_back(ticks); }
  std::uint64_t ticks_run() const override { return ticks; }
  // Runs the next tick itself, so that a waiting program stays on one thread.
  void wait_for_tick(std::uint64_t seen) override;
  // One timer interrupt, unless masked or no handler is installed.
  void tick();

  timer_rate rate = timer_rate::normal;
  std::vector<timer_rate> rates;
  std::function<void()> handler;
  bool masked = false;
  std::uint64_t ticks = 0;                 // ticks the handler ran
  std::vector<std::uint64_t> passed_on;    // the number of each tick passed on (1 is the first)
  std::function<void()> on_wait;           // runs at each wait, before its tick
  std::function<void()> after_tick;        // runs after each tick the handler ran
  event_log* log = nullptr;                // its settings, not its ticks

 private:
  interrupt_lock& lock_;
};

class fake_speaker final : public speaker {
 public:
  struct event {
    enum kind { divisor, gates, square_wave_mode } what;
    std::uint16_t value;  // the divisor, or bit 0 gate | bit 1 data
  };
  void set_square_wave_mode() override {
    events.push_back({event::square_wave_mode, 0});
    if (log != nullptr) log->push_back("speaker square wave");
  }
  void set_divisor(std::uint16_t d) override {
    events.push_back({event::divisor, d});
    if (log != nullptr) log->push_back("speaker divisor " + std::to_string(d));
  }
  void set_gates(bool gate, bool data) override {
    const auto bits = static_cast<std::uint16_t>((gate ? 1 : 0) | (data ? 2 : 0));
    events.push_back({event::gates, bits});
    if (log != nullptr) {
      log->push_back(bits == 3 ? "speaker on" : bits == 0 ? "speaker off" : "speaker gates " + std::to_string(bits));
    }
  }
  // The divisor sounding after all the events so far, or 0 when silent.
  std::uint16_t sounding() const;
  std::vector<event> events;
  event_log* log = nullptr;
};

class fake_printer final : public printer {
 public:
  device_status write(std::string_view bytes) override;
  void finish() override { ++jobs_finished; }
  std::string printed;
  std::optional<device_status> fail_with;  // every write fails this way while set
  int jobs_finished = 0;
};

class fake_clock final : public clock {
 public:
  // Each reading takes the next scripted time; the last one repeats.
  time_of_day now() override;
  std::deque<time_of_day> script;
  time_of_day current{};
  int readings = 0;
};

class fake_dos final : public dos {
 public:
  fake_dos(memory_display& screen, printer& standard_printer, keyboard& keys)
      : screen_(screen), printer_(standard_printer), keys_(keys) {}

  dos_version version() const override { return dos_version_; }
  device_information handle_information(int handle) const override;
  std::optional<std::string> environment(std::string_view name) const override;
  std::uint8_t ctrl_c_check() const override { return ctrl_c; }
  void set_ctrl_c_check(std::uint8_t value) override { ctrl_c = value; }
  void console_output(std::uint8_t character) override;
  std::optional<std::uint8_t> read_input() override;
  device_status write(int handle, std::string_view bytes) override;
  // Empties the type-ahead, runs during_key_wait, then takes the key it left
  // (if none, it returns as if one had been pressed).
  void flush_and_wait_key() override;
  void counted_delay() override;
  bool network_running() const override { return network; }
  [[noreturn]] void terminate(std::uint8_t status) override;

  // Redirects a handle (0 or 1) to a file.
  void redirect(int handle) { redirected[handle] = true; }

  dos_version dos_version_{5, 0};
  std::map<int, bool> redirected;
  std::map<std::string, std::string, std::less<>> environment_entries;
  std::uint8_t ctrl_c = 1;
  std::string input;            // what handle 0 holds when redirected
  std::size_t input_read = 0;
  std::string output;           // what reached handle 1 (redirected or not)
  std::optional<device_status> output_fails_with;
  int key_waits = 0;
  int counted_delays = 0;
  bool network = false;
  std::function<void()> during_key_wait;
  std::function<void()> during_delay;
  std::vector<keystroke> key_wait_answers;
  std::optional<std::uint8_t> exit_status;
  const fake_flow* flow = nullptr;
  event_log* log = nullptr;

 private:
  memory_display& screen_;
  printer& printer_;
  keyboard& keys_;
};

class fake_machine {
 public:
  explicit fake_machine(video_mode start = {}) : display(start) {
    keyboard.flow = &flow;
    dos.flow = &flow;
  }
  // Every device writes into one log from here on.
  void record_into(event_log& log) {
    display.log = &log;
    keyboard.log = &log;
    flow.log = &log;
    dos.log = &log;
    timer.log = &log;
    speaker.log = &log;
  }
  platform::machine machine() {
    return {display, keyboard, timer, speaker, dos, clock, printer, flow, interrupts};
  }

  interrupt_lock interrupts;
  fake_display display;
  fake_keyboard keyboard;
  fake_timer timer{interrupts};
  fake_speaker speaker;
  fake_printer printer;
  fake_clock clock;
  fake_flow flow;
  fake_dos dos{display, printer, keyboard};
};

}  // namespace quintaravel::platform::fake
