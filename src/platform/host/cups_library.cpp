#include "platform/host/cups_library.h"

#include "platform/host/shared_library.h"

namespace quintaravel::platform::host {

const cups_functions* cups_library() {
  static const cups_functions* const loaded = []() -> const cups_functions* {
    void* library = open_shared_library("libcups.so.2");
    if (library == nullptr) return nullptr;
    static cups_functions functions;
    bool complete = true;
#define QUINTARAVEL_CUPS_BIND(name) complete = bind_function(library, #name, functions.name) && complete;
    QUINTARAVEL_CUPS_FUNCTIONS(QUINTARAVEL_CUPS_BIND)
#undef QUINTARAVEL_CUPS_BIND
    return complete ? &functions : nullptr;
  }();
  return loaded;
}

}  // namespace quintaravel::platform::host
