#pragma once
// The devices on a Linux host, with the user's terminal or a window of our
// own as the console.

#include <memory>
#include <stdexcept>

#include "platform/host/console_choice.h"
#include "platform/machine.h"

namespace quintaravel::platform::host {

// The console could not be had (a window that would not open, no font for
// it); what() says why, for the user.
struct console_unavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class host_machine {
 public:
  explicit host_machine(console_request request = console_request::automatic);
  ~host_machine();
  host_machine(const host_machine&) = delete;
  host_machine& operator=(const host_machine&) = delete;

  platform::machine& machine();

 private:
  struct devices;
  std::unique_ptr<devices> devices_;
};

}  // namespace quintaravel::platform::host
