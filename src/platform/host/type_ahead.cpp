/*
 * Turns the key events of a reader's thread into keystrokes the program can wait for. Each event
 * goes to the hook first, and a press it passes on joins a ring buffer that peek, take and flush
 * work on. The interrupt lock guards the hook, the ring and the end flags; take sleeps until
 * deliver, input_ended or end notifies it.
 */
#include "platform/host/type_ahead.h"

#include <mutex>

#include "platform/flow.h"
#include "platform/host/stand_in_keys.h"

namespace quintaravel::platform::host {

type_ahead_keyboard::type_ahead_keyboard(interrupt_lock& interrupts) : interrupts_(interrupts) {}

void type_ahead_keyboard::set_hook(key_hook* hook) {
  bool held = false;
  {
    std::scoped_lock interrupts_off(interrupts_);
    hook_ = hook;
    held = hook_ != nullptr && break_held_;
    break_held_ = false;
  }
  // Called once the block above has released the interrupt lock, since inject_break takes that
  // lock itself.
  if (held) inject_break();
}

void type_ahead_keyboard::set_on_key(std::function<void()> on_key) { on_key_ = std::move(on_key); }

void type_ahead_keyboard::deliver(const key_event& event) {
  // As the PC's interrupt: the hook and the buffer with interrupts off, as one unit.
  std::scoped_lock interrupts_off(interrupts_);
  const hook_verdict verdict = hook_ != nullptr ? hook_->on_key(event) : hook_verdict::pass_on;
  if (verdict != hook_verdict::pass_on || event.release || !event.produces) return;
  // A full buffer drops the new keystroke and keeps the older ones; the hook has seen the event by
  // then.
  if (count_ == buffer_.size()) {
    ++dropped_;
    return;
  }
  // The slot wraps: with 15 slots, head_ 13 and count_ 4, the keystroke goes to slot 2.
  buffer_[(head_ + count_) % buffer_.size()] = *event.produces;
  ++count_;
  arrived_.notify_all();
}

void type_ahead_keyboard::deliver_all(const std::vector<key_event>& events) {
  if (events.empty()) return;
  for (const key_event& event : events) deliver(event);
  if (on_key_) on_key_();
}

void type_ahead_keyboard::input_ended() {
  {
    std::scoped_lock interrupts_off(interrupts_);
    input_ended_ = true;
  }
  arrived_.notify_all();
}

void type_ahead_keyboard::inject_break() {
  {
    // Nothing would take it as a break yet (SIGINT in the first
    // milliseconds, before the first poll): the first hook will.
    std::scoped_lock interrupts_off(interrupts_);
    if (hook_ == nullptr) {
      break_held_ = true;
      return;
    }
  }
  std::vector<key_event> events;
  append_break_keys(events);
  deliver_all(events);
}

void type_ahead_keyboard::end() {
  {
    std::scoped_lock interrupts_off(interrupts_);
    ended_ = true;
  }
  arrived_.notify_all();
}

long type_ahead_keyboard::dropped() const {
  std::scoped_lock interrupts_off(interrupts_);
  return dropped_;
}

std::optional<keystroke> type_ahead_keyboard::peek() {
  std::scoped_lock interrupts_off(interrupts_);
  if (count_ == 0) return std::nullopt;
  return buffer_[head_];
}

keystroke type_ahead_keyboard::take() {
  std::unique_lock interrupts_off(interrupts_);
  arrived_.wait(interrupts_off, [this] { return count_ > 0 || ended_ || input_ended_; });
  // end() wins even over buffered keystrokes, while after input_ended() those are still handed out
  // before the Esc.
  if (ended_) throw end_requested{};
  if (count_ == 0) return {0x1B, 0x01};
  const keystroke key = buffer_[head_];
  head_ = (head_ + 1) % buffer_.size();
  --count_;
  return key;
}

void type_ahead_keyboard::flush() {
  std::scoped_lock interrupts_off(interrupts_);
  count_ = 0;
}

}  // namespace quintaravel::platform::host
