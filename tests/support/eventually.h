#pragma once
// A test waits for what another thread does until it holds, boundedly: that
// thread runs in its own time, later on a busy machine.

#include <chrono>
#include <thread>

namespace quintaravel::testing {

// `every`: how often it is looked at (a costly condition, less often).
template <class Condition>
bool eventually(Condition&& holds, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds every = std::chrono::milliseconds(1)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace quintaravel::testing
