#pragma once
// "Interrupts off": the one lock that the keyboard and timer contexts hold
// while their handlers run, and that the program takes to keep them out.
// Recursive, because a handler may call what also takes it (stop_tones from
// the tick handler).

#include <mutex>

namespace quintaravel::platform {

using interrupt_lock = std::recursive_mutex;

}  // namespace quintaravel::platform
