/*
 * Obtains the table of print functions from the library that cups_soname names.
 */
#include "platform/host/cups_library.h"

#include "platform/host/library_names.h"

namespace quintaravel::platform::host {

const cups_functions* cups_library() { return library_table<cups_functions>(cups_soname); }

}  // namespace quintaravel::platform::host
