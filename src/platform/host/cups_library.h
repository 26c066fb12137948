#pragma once
// libcups, loaded by the printer thread when echo first prints, so that a
// run that never prints maps none of it. Every function the printer calls
// is listed once below as a pointer of the library's own declared type; to
// call another, add its name to the list.

#include <cups/cups.h>

#include "platform/host/shared_library.h"

#define QUINTARAVEL_CUPS_FUNCTIONS(X) \
  X(cupsServer)                       \
  X(cupsEncryption)                   \
  X(cupsSetPasswordCB2)               \
  X(cupsGetNamedDest)                 \
  X(cupsFreeDests)                    \
  X(cupsCreateJob)                    \
  X(cupsStartDocument)                \
  X(cupsWriteRequestData)             \
  X(cupsFinishDocument)               \
  X(cupsDoRequest)                    \
  X(cupsLastError)                    \
  X(httpConnect2)                     \
  X(httpSetTimeout)                   \
  X(httpFlushWrite)                   \
  X(httpClose)                        \
  X(ippNewRequest)                    \
  X(ippDelete)                        \
  X(ippPort)

namespace quintaravel::platform::host {

QUINTARAVEL_LIBRARY_TABLE(cups_functions, QUINTARAVEL_CUPS_FUNCTIONS);

// libcups.so.2, loaded by the first call (concurrent calls wait for it).
// Null when the library or one of the functions is missing: no printer.
const cups_functions* cups_library();

}  // namespace quintaravel::platform::host
