#pragma once
// The timer interrupt on the host: a thread that runs the tick handler on an
// absolute schedule while the timer runs fast, and sleeps while it is normal.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/interrupts.h"
#include "platform/speaker.h"
#include "platform/timer.h"

namespace quintaravel::platform::host {

class tick_timer final : public timer {
 public:
  explicit tick_timer(interrupt_lock& interrupts) : interrupt_lock_(interrupts) {}
  ~tick_timer() override;
  tick_timer(const tick_timer&) = delete;
  tick_timer& operator=(const tick_timer&) = delete;

  void set_rate(timer_rate rate) override;
  void set_tick_handler(std::function<void()> handler) override;
  void set_masked(bool masked) override;

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread thread_;
  timer_rate rate_ = timer_rate::normal;
  std::function<void()> handler_;
  bool masked_ = false;
  bool stopping_ = false;
  interrupt_lock& interrupt_lock_;
};

}  // namespace quintaravel::platform::host
