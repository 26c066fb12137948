#pragma once
// The devices on a Linux host, with the user's terminal or a window of our
// own as the console.

#include <memory>
#include <stdexcept>
#include <string>

#include "platform/host/console_choice.h"
#include "platform/machine.h"

namespace quintaravel::platform::host {

// The console could not be had (a window that would not open, no font for
// it); what() says why, for the user.
struct console_unavailable : std::runtime_error {
  console_unavailable(const std::string& why, bool desktop) : std::runtime_error(why), from_desktop(desktop) {}
  // Said on standard error first; a desktop's start also shows it in the
  // desktop's message box, since nobody reads its standard error.
  void tell_desktop() const;
  bool from_desktop;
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
