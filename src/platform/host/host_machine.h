#pragma once
// The devices on a Linux host, with the user's terminal or a window of our
// own as the console.

#include <chrono>
#include <memory>

#include "platform/host/console_choice.h"
#include "platform/host/open_console.h"
#include "platform/machine.h"

namespace quintaravel::platform::host {

class host_machine {
 public:
  explicit host_machine(console_request request = console_request::automatic);
  // The console is handed back first; the process then ends within
  // end_bound whatever a device's close waits for (a stopped sound server or
  // display): a close not done by then is left, and the process ends
  // (status 0) without it. Any ending signal meanwhile ends it at once.
  ~host_machine();
  static constexpr auto end_bound = std::chrono::milliseconds(500);
  host_machine(const host_machine&) = delete;
  host_machine& operator=(const host_machine&) = delete;

  platform::machine& machine();

 private:
  struct devices;
  std::unique_ptr<devices> devices_;
};

}  // namespace quintaravel::platform::host
