/*
 * Plays the devices from memory: keys, input bytes and clock readings come from fields the test
 * fills, and results are left in fields it can read. A wait does not sleep; it takes a buffered
 * key, runs the next tick itself or throws. Output through fake_dos goes to the printer, to the
 * screen as teletype, or to a string when redirected.
 */
#include "platform/fake/fake_machine.h"

namespace quintaravel::platform::fake {

std::string fake_display::row_text(int row) const {
  std::string text;
  for (int column = 0; column < columns(); ++column) text += static_cast<char>(at(row, column).character);
  return text;
}

std::optional<keystroke> fake_keyboard::peek() {
  if (buffer.empty()) return std::nullopt;
  return buffer.front();
}

keystroke fake_keyboard::take() {
  // An end request wins over a key that is already buffered.
  if (flow != nullptr && flow->end_was_requested.load()) throw end_requested{};
  if (buffer.empty()) throw keyboard_script_exhausted{};
  const keystroke k = buffer.front();
  buffer.pop_front();
  if (log != nullptr) log->push_back("take " + std::to_string(k.character) + "," + std::to_string(k.scan));
  return k;
}

void fake_keyboard::press(key_event event) {
  // The hook sees releases and keys without a keystroke too, and a key it drops never reaches the
  // buffer. When the buffer is full, the key is lost.
  if (installed_hook != nullptr && installed_hook->on_key(event) == hook_verdict::drop) return;
  if (!event.release && event.produces && buffer.size() < type_ahead_capacity) buffer.push_back(*event.produces);
}

void fake_keyboard::type(std::uint8_t character, std::uint8_t scan) {
  press({.scan = scan, .produces = keystroke{character, scan}});
}

void fake_timer::tick() {
  std::scoped_lock hold(lock_);
  if (masked || !handler) return;
  // Counted before the handler runs, so a pass_on_tick during the first tick records 1.
  ++ticks;
  // A copy: the handler may remove itself.
  const std::function<void()> running = handler;
  running();
  if (after_tick) after_tick();
}

void fake_timer::wait_for_tick(std::uint64_t seen) {
  // With seen 4 and 5 ticks run, there is nothing to wait for. With 4 run, on_wait may bring the
  // fifth tick itself; the second check then keeps a sixth from running.
  if (ticks > seen) return;
  if (on_wait) on_wait();
  if (ticks > seen) return;
  if (masked || !handler) throw timer_cannot_tick{};
  tick();
}

std::uint16_t fake_speaker::sounding() const {
  std::uint16_t divisor = 0;
  bool counting = false;
  bool on = false;
  // Replays the events in order. Mode, divisor 1000, gates 3 gives 1000; one more mode event gives
  // 0 until a divisor is loaded again, and so do gates other than 3.
  for (const event& e : events) {
    switch (e.what) {
      case event::square_wave_mode: counting = false; break;
      case event::divisor: divisor = e.value; counting = true; break;
      case event::gates: on = e.value == 3; break;
    }
  }
  return on && counting ? divisor : 0;
}

device_status fake_printer::write(std::string_view bytes) {
  if (fail_with) return *fail_with;
  printed.append(bytes);
  return device_status::success();
}

time_of_day fake_clock::now() {
  ++readings;
  // With two scripted times the third reading repeats the second; with no script the first reading
  // is current as set, midnight by default.
  if (!script.empty()) {
    current = script.front();
    script.pop_front();
  }
  return current;
}

device_information fake_dos::handle_information(int handle) const {
  const auto it = redirected.find(handle);
  // A handle without an entry, or with a false one, counts as the console.
  if (it != redirected.end() && it->second) return {.device = false, .console = false};
  return {.device = true, .console = true};
}

std::optional<std::string> fake_dos::environment(std::string_view name) const {
  const auto it = environment_entries.find(name);
  if (it == environment_entries.end()) return std::nullopt;
  return it->second;
}

void fake_dos::console_output(std::uint8_t character) {
  if (handle_information(handle_output).console) {
    screen_.teletype(character);
  } else {
    output.push_back(static_cast<char>(character));
  }
}

std::optional<std::uint8_t> fake_dos::read_input() {
  if (input_read >= input.size()) return std::nullopt;
  return static_cast<std::uint8_t>(input[input_read++]);
}

device_status fake_dos::write(int handle, std::string_view bytes) {
  if (handle == handle_printer) return printer_.write(bytes);
  if (output_fails_with) return *output_fails_with;
  if (handle_information(handle_output).console) {
    for (const char c : bytes) screen_.teletype(static_cast<std::uint8_t>(c));
  } else {
    output.append(bytes);
  }
  return device_status::success();
}

void fake_dos::flush_and_wait_key() {
  ++key_waits;
  if (log != nullptr) log->push_back("key wait");
  // Flushed before the callback, so only a key typed during the wait can answer it. An end request
  // made there is checked before that key is taken.
  keys_.flush();
  if (during_key_wait) during_key_wait();
  if (flow != nullptr && flow->end_was_requested.load()) throw end_requested{};
  if (keys_.peek()) key_wait_answers.push_back(keys_.take());
}

void fake_dos::counted_delay() {
  ++counted_delays;
  if (log != nullptr) log->push_back("delay");
  if (during_delay) during_delay();
}

void fake_dos::terminate(std::uint8_t status) {
  // Stored before the throw, so a test can still read the status after the program has unwound.
  exit_status = status;
  throw program_exit{status};
}

}  // namespace quintaravel::platform::fake
