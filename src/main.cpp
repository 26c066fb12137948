#include <csignal>

#include "frame/start_program.h"
#include "platform/host/host_machine.h"

int main() {
  // A failed write is a device error of the program's own, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  quintaravel::platform::host::host_machine host;
  return quintaravel::frame::start_program(host.machine());
}
