#pragma once
// Each of the host's threads carries a name, so that /proc and a profiler
// tell whose the time is.

#include <pthread.h>

namespace quintaravel::platform::host {

// At most 15 characters: the kernel keeps no more.
inline void name_this_thread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

}  // namespace quintaravel::platform::host
