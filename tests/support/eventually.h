#pragma once
// A test waits for what another thread does until it holds, boundedly: that
// thread runs in its own time, later on a busy machine.

#include <chrono>
#include <thread>

namespace quintaravel::testing {

template <class Condition>
bool eventually(Condition&& holds, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace quintaravel::testing
