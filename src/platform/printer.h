#pragma once
// The standard printer.

#include <string_view>

#include "platform/device_status.h"

namespace quintaravel::platform {

class printer {
 public:
  virtual ~printer() = default;
  virtual device_status write(std::string_view bytes) = 0;
  // Ends the job in progress, if any.
  virtual void finish() = 0;
};

}  // namespace quintaravel::platform
