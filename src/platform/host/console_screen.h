#pragma once
// Where a screen is shown: the pace hands it the display from the program's
// thread, and each console's screen takes it from there.

#include "platform/display.h"

namespace quintaravel::platform::host {

class console_screen {
 public:
  virtual ~console_screen() = default;
  // Whether anything is drawn at all; nothing is handed to a screen that is not.
  virtual bool shown() const = 0;
  // A copy of the display to show. at_once: the program is about to wait, so
  // it is drawn now rather than on the frame schedule.
  virtual void publish(display& source, bool at_once) = 0;
};

}  // namespace quintaravel::platform::host
