#include "platform/host/cups_library.h"

namespace quintaravel::platform::host {

const cups_functions* cups_library() { return library_table<cups_functions>("libcups.so.2"); }

}  // namespace quintaravel::platform::host
