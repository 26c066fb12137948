#pragma once
// A library opened by its run-time name when first needed, not at exec, and
// its functions looked up into typed pointers.

#include <dlfcn.h>

namespace quintaravel::platform::host {

// The library, or null when it cannot be loaded. Never closed: threads and
// handlers of its own may outlive any one user.
inline void* open_shared_library(const char* soname) { return ::dlopen(soname, RTLD_NOW | RTLD_LOCAL); }

// Points `function` at the library's symbol of that name; false when it has none.
template <class Function>
bool bind_function(void* library, const char* name, Function*& function) {
  function = reinterpret_cast<Function*>(::dlsym(library, name));
  return function != nullptr;
}

}  // namespace quintaravel::platform::host
