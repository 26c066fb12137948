#pragma once
// The keyboard interrupt of the host: a thread that owns the terminal's input,
// decodes its bytes as they arrive into PC key presses and releases, offers
// each to the hook with the interrupt lock held, and puts what the hook passes
// on into the 15-keystroke type-ahead buffer. The BIOS side (test, take,
// flush) reads that buffer, blocking without spinning.

#include <array>
#include <chrono>
#include <mutex>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "platform/host/terminal/key_decoder.h"
#include "platform/host/stand_in_keys.h"
#include "platform/host/terminal/terminal_io.h"
#include "platform/interrupts.h"
#include "platform/keyboard.h"

namespace quintaravel::platform::host {

class terminal_keyboard final : public keyboard {
 public:
  terminal_keyboard(terminal_io& io, interrupt_lock& interrupts);
  ~terminal_keyboard() override;
  terminal_keyboard(const terminal_keyboard&) = delete;
  terminal_keyboard& operator=(const terminal_keyboard&) = delete;

  // Starts reading; on_key runs on the reader's thread after each key the hook
  // saw, on_gone once when the terminal has gone (a hang-up, the end of its
  // input), which asks the program to end as SIGHUP does.
  void start(std::function<void()> on_key, std::function<void()> on_gone = {});
  // Stops reading and gives the keyboard protocol back for good: on_key is not
  // called once this returns.
  void stop();

  bool enhanced() const override { return true; }
  std::optional<keystroke> peek() override;
  // Blocks until a keystroke. When the input has ended (hang-up, end of file)
  // or there is none, the wait ends with an Esc keystroke, so the program takes
  // its normal way out; once the host asks the program to end, end_requested.
  keystroke take() override;
  void flush() override;
  void set_hook(key_hook* hook) override;

  // Other host threads: the break keystroke, as SIGINT gives it. Asked for
  // before a hook is set, it is held and given to the first hook set.
  void inject_break();
  // Ends every wait for a key with end_requested.
  void end();
  // Around a stop (SIGTSTP, SIGCONT): the terminal's keyboard protocol given back and taken again.
  void suspend();
  void resume();

  // Keystrokes dropped because the buffer was full (for tests and figures).
  long dropped() const;

 private:
  void run();
  void deliver(const key_event& event);
  void deliver_all(const std::vector<key_event>& events);
  bool read_input();
  void handle(const decoded_input& input);
  void take_replies(const std::vector<terminal_reply>& replies);
  void push_protocol();
  void pop_protocol();

  terminal_io& io_;
  interrupt_lock& interrupts_;
  std::function<void()> on_key_;
  std::function<void()> on_gone_;
  key_hook* hook_ = nullptr;

  // Under the interrupt lock.
  std::array<keystroke, type_ahead_capacity> buffer_{};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool input_ended_ = false;
  bool ended_ = false;
  bool stopping_ = false;
  bool break_held_ = false;  // a break asked for before any hook was set
  long dropped_ = 0;
  std::condition_variable_any arrived_;

  // The kitty keyboard protocol: asked for at start, pushed where the
  // terminal speaks it, popped on every way out. Under protocol_mutex_.
  mutable std::mutex protocol_mutex_;
  bool querying_ = false;
  bool speaks_protocol_ = false;
  bool protocol_pushed_ = false;
  bool protocol_suspended_ = false;  // stopped: nothing is pushed until resumed
  bool protocol_closed_ = false;     // given back for good
  std::chrono::steady_clock::time_point query_deadline_;

  // The reader thread's own.
  bool input_is_terminal_ = false;
  key_decoder decoder_;
  stand_in_keys stand_ins_;
  decoded_input decoded_;
  std::vector<key_event> events_;
  std::vector<char> bytes_ = std::vector<char>(4096);
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::thread thread_;
};

}  // namespace quintaravel::platform::host
