/*
 * Maps a failed device operation to an error number, and an error number to the message shown for
 * it. device_error picks the number from a device status; error_text words it, and what() returns
 * the same words as a C string. Nothing here keeps state.
 */
#include "frame/run_time_error.h"

namespace quintaravel::frame {

std::string_view error_text(error_number number) {
  switch (number) {
    case error_number::illegal_function_call: return "Illegal function call";
    case error_number::overflow: return "Overflow";
    case error_number::out_of_memory: return "Out of memory";
    case error_number::subscript_out_of_range: return "Subscript out of range";
    case error_number::device_timeout: return "Device timeout";
    case error_number::device_fault: return "Device fault";
    case error_number::out_of_paper: return "Out of paper";
    case error_number::device_io_error: return "Device I/O error";
    case error_number::device_unavailable: return "Device unavailable";
    case error_number::permission_denied: return "Permission denied";
    case error_number::disk_not_ready: return "Disk not ready";
    case error_number::disk_media_error: return "Disk-media error";
  }
  // Reached by a value outside the cases above; with no default label, compilers can warn when a
  // new enumerator lacks its text.
  return "Unprintable error";
}

// data() is null-terminated only because error_text returns views of whole string literals; a view
// of a built string could dangle here.
const char* run_time_error::what() const noexcept { return error_text(number_).data(); }

}  // namespace quintaravel::frame

#include "platform/device_status.h"

namespace quintaravel::frame {

error_number device_error(const platform::device_status& status) {
  using platform::critical_error;
  // Must come first: the switch below dereferences critical.
  if (!status.critical) return error_number::device_io_error;
  // Outranks the critical code: not_ready with a sharing violation gives permission_denied, not
  // disk_not_ready.
  if (status.sharing_violation) return error_number::permission_denied;
  switch (*status.critical) {
    case critical_error::write_protected: return error_number::permission_denied;
    case critical_error::unknown_unit: return error_number::device_unavailable;
    case critical_error::not_ready: return status.disk ? error_number::disk_not_ready : error_number::device_timeout;
    case critical_error::unknown_media:
      return status.disk ? error_number::disk_media_error : error_number::device_io_error;
    case critical_error::out_of_paper: return error_number::out_of_paper;
    case critical_error::write_fault: return error_number::device_fault;
    default: return error_number::device_io_error;
  }
}

}  // namespace quintaravel::frame
