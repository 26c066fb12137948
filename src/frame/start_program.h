#pragma once
// The program's entry over one set of devices.

#include "platform/machine.h"

namespace quintaravel::frame {

// Runs the program to its end and gives its exit status.
int start_program(platform::machine& machine);

}  // namespace quintaravel::frame
