#pragma once
// The host's threads start here. A system that gives no thread (no memory for
// its stack, a limit on processes) makes a device that cannot open, never an
// exception that ends the program: each caller says what it does without one.

#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/host/thread_name.h"

namespace quintaravel::platform::host {

// What the host could not get at start (a thread, a descriptor), so that the
// program cannot run; what() says why, for the user.
struct start_failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Starts `body` on `thread`, named `name` (at most 15 characters). False,
// with the system's reason in `why` where it is given, when no thread starts.
template <typename Body>
[[nodiscard]] bool start_thread(std::thread& thread, const char* name, Body&& body, std::string* why = nullptr) {
  try {
    thread = std::thread([name, run = std::forward<Body>(body)]() mutable {
      name_this_thread(name);
      run();
    });
    return true;
  } catch (const std::system_error& failure) {
    if (why != nullptr) *why = failure.code().message();
    return false;
  } catch (const std::bad_alloc&) {
    if (why != nullptr) *why = "out of memory";
    return false;
  }
}

// The text of a start failure for want of a thread.
inline std::string no_thread_text(const char* what, const std::string& why) {
  return std::string("cannot start ") + what + ": no thread to be had (" + why + ")";
}

}  // namespace quintaravel::platform::host
