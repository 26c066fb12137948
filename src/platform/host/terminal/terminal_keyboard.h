#pragma once
// The terminal's keys: a thread that owns the terminal's input, decodes its
// bytes as they arrive into PC key presses and releases and hands them to the
// shared keyboard interrupt (the hook, then the type-ahead buffer). The same
// input carries the terminal's answers to what it is asked at start (does it
// speak the kitty keyboard protocol, does it keep a 24-bit colour), so their
// protocol is run here too.

#include <array>
#include <chrono>
#include <mutex>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "platform/host/stand_in_keys.h"
#include "platform/host/terminal/key_decoder.h"
#include "platform/host/terminal/terminal_io.h"
#include "platform/host/type_ahead.h"
#include "platform/interrupts.h"
#include "platform/keyboard.h"

namespace quintaravel::platform::host {

class terminal_keyboard final : public type_ahead_keyboard {
 public:
  terminal_keyboard(terminal_io& io, interrupt_lock& interrupts);
  ~terminal_keyboard() override;
  terminal_keyboard(const terminal_keyboard&) = delete;
  terminal_keyboard& operator=(const terminal_keyboard&) = delete;

  // Where the terminal was asked whether it takes 24-bit colour and says it
  // does: runs on the reader's thread, at most once. Set before start.
  void on_direct_colour(std::function<void()> taken) { on_direct_colour_ = std::move(taken); }
  // Starts reading; on_key runs on the reader's thread after each key the hook
  // saw, on_gone once when the terminal has gone (a hang-up, the end of its
  // input), which asks the program to end as SIGHUP does.
  void start(std::function<void()> on_key, std::function<void()> on_gone = {});
  // Stops reading and gives the keyboard protocol back for good: on_key is not
  // called once this returns.
  void stop();

  // Around a stop (SIGTSTP, SIGCONT): the terminal's keyboard protocol given back and taken again.
  void suspend();
  void resume();

 private:
  void run();
  bool read_input();
  void handle(const decoded_input& input);
  void take_replies(const std::vector<terminal_reply>& replies);
  void push_protocol();
  void pop_protocol();
  // With protocol_mutex_ held.
  void arm_exit_text();
  void take_meta();
  void give_meta_back();

  terminal_io& io_;
  std::function<void()> on_direct_colour_;
  std::function<void()> on_gone_;

  // Under the interrupt lock.
  bool stopping_ = false;

  // The kitty keyboard protocol: asked for at start, pushed where the
  // terminal speaks it, popped on every way out. Under protocol_mutex_.
  mutable std::mutex protocol_mutex_;
  bool querying_ = false;
  bool speaks_protocol_ = false;
  bool protocol_pushed_ = false;
  bool protocol_suspended_ = false;  // stopped: nothing is pushed until resumed
  bool protocol_closed_ = false;     // given back for good
  bool protocol_armed_ = false;      // the crash path pops it
  // xterm's Alt as ESC and the key (metaSendsEscape): wanted on a terminal
  // that is asked the queries, set while the program has the terminal.
  bool meta_wanted_ = false;
  bool meta_set_ = false;
  bool colours_asked_ = false;  // the reader thread's once started
  std::chrono::steady_clock::time_point query_deadline_;
  // The answer to the start-up queries' last (every terminal's device
  // attributes) has still to come: the end waits for it, so that none is left
  // for the shell. Settled once it comes or the reader has ended.
  bool answers_outstanding_ = false;
  std::chrono::steady_clock::time_point answers_asked_;
  std::condition_variable answers_settled_;

  // The reader thread's own.
  bool input_is_terminal_ = false;
  key_decoder decoder_;
  bool charset_known_ = false;  // the decoder reads the terminal's set
  stand_in_keys stand_ins_;
  decoded_input decoded_;
  std::vector<key_event> events_;
  std::vector<char> bytes_ = std::vector<char>(4096);
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::thread thread_;
};

}  // namespace quintaravel::platform::host
