#pragma once
// The keyboard interrupt's shared half, whatever console the keys come from:
// each key press and release is offered to the hook with the interrupt lock
// held, and what the hook passes on goes into the 15-keystroke type-ahead
// buffer, which the BIOS side (test, take, flush) reads, blocking without
// spinning. A console's reader feeds it from a thread of its own.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <vector>

#include "platform/interrupts.h"
#include "platform/keyboard.h"

namespace quintaravel::platform::host {

class type_ahead_keyboard : public keyboard {
 public:
  explicit type_ahead_keyboard(interrupt_lock& interrupts);
  ~type_ahead_keyboard() override = default;
  type_ahead_keyboard(const type_ahead_keyboard&) = delete;
  type_ahead_keyboard& operator=(const type_ahead_keyboard&) = delete;

  bool enhanced() const override { return true; }
  std::optional<keystroke> peek() override;
  // Blocks until a keystroke. When the input has ended (hang-up, end of file)
  // or there is none, the wait ends with an Esc keystroke, so the program takes
  // its normal way out; once the host asks the program to end, end_requested.
  keystroke take() override;
  void flush() override;
  void set_hook(key_hook* hook) override;

  // The reader's thread: what runs after each batch of keys the hook saw.
  void set_on_key(std::function<void()> on_key);
  // The reader's thread: the keys of one moment, in order, as one interrupt each.
  void deliver_all(const std::vector<key_event>& events);
  // No more keys will come: waits end with Esc.
  void input_ended();

  // Other host threads: the break keystroke, as SIGINT gives it. Asked for
  // before a hook is set, it is held and given to the first hook set.
  void inject_break();
  // Ends every wait for a key with end_requested.
  void end();
  // Keystrokes dropped because the buffer was full (for tests and figures).
  long dropped() const;

 protected:
  interrupt_lock& interrupts() const { return interrupts_; }

 private:
  void deliver(const key_event& event);

  interrupt_lock& interrupts_;
  std::function<void()> on_key_;

  // Under the interrupt lock.
  key_hook* hook_ = nullptr;
  std::array<keystroke, type_ahead_capacity> buffer_{};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool input_ended_ = false;
  bool ended_ = false;
  bool break_held_ = false;  // a break asked for before any hook was set
  long dropped_ = 0;
  std::condition_variable_any arrived_;
};

}  // namespace quintaravel::platform::host
