#pragma once
// The devices on a Linux host.

#include <memory>

#include "platform/machine.h"

namespace quintaravel::platform::host {

class host_machine {
 public:
  host_machine();
  ~host_machine();
  host_machine(const host_machine&) = delete;
  host_machine& operator=(const host_machine&) = delete;

  platform::machine& machine();

 private:
  struct devices;
  std::unique_ptr<devices> devices_;
};

}  // namespace quintaravel::platform::host
