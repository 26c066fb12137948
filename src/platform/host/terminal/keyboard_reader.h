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

  // Where the terminal was asked whether it takes 24-bit colour and says it
  // does: runs on the reader's thread, at most once. Set before start.
  void on_direct_colour(std::function<void()> taken) { on_direct_colour_ = std::move(taken); }
  // Starts reading; on_key runs on the reader's thread after each key the hook saw.
  void start(std::function<void()> on_key);
  // Stops reading: on_key is not called once this returns.
  void stop();

  bool enhanced() const override { return true; }
  std::optional<keystroke> peek() override;
  // Blocks until a keystroke. When the input has ended (hang-up, end of file)
  // or there is none, the wait ends with an Esc keystroke, so the program takes
  // its normal way out; once the host asks the program to end, end_requested.
  keystroke take() override;
  void flush() override;
  void set_hook(key_hook* hook) override;

  // Other host threads: the break keystroke, as SIGINT gives it.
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
  std::function<void()> on_direct_colour_;
  key_hook* hook_ = nullptr;

  // Under the interrupt lock.
  std::array<keystroke, type_ahead_capacity> buffer_{};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool input_ended_ = false;
  bool ended_ = false;
  bool stopping_ = false;
  long dropped_ = 0;
  std::condition_variable_any arrived_;

  // The kitty keyboard protocol: asked for at start, pushed where the
  // terminal speaks it, popped on every way out. Under protocol_mutex_.
  mutable std::mutex protocol_mutex_;
  bool querying_ = false;
  bool speaks_protocol_ = false;
  bool protocol_pushed_ = false;
  bool colours_asked_ = false;  // the reader thread's once started
  std::chrono::steady_clock::time_point query_deadline_;

  // The reader thread's own.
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
