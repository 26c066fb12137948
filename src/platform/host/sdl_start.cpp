#include "platform/host/sdl_start.h"

namespace quintaravel::platform::host {

std::mutex& sdl_start_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace quintaravel::platform::host
