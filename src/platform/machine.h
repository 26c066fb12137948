/*
 * Gathers references to one set of devices so they can be handed around together; it owns none of
 * them, so whoever builds it keeps them alive for as long as it is used.
 */
#pragma once
// One set of devices: the host's or the test double's.

#include "platform/clock.h"
#include "platform/display.h"
#include "platform/dos.h"
#include "platform/flow.h"
#include "platform/interrupts.h"
#include "platform/keyboard.h"
#include "platform/printer.h"
#include "platform/speaker.h"
#include "platform/timer.h"

namespace quintaravel::platform {

struct machine {
  platform::display& display;
  platform::keyboard& keyboard;
  platform::timer& timer;
  platform::speaker& speaker;
  platform::dos& dos;
  platform::clock& clock;
  platform::printer& printer;
  platform::program_flow& flow;
  platform::interrupt_lock& interrupts;
};

}  // namespace quintaravel::platform
