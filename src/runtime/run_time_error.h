#pragma once
// Numbered run-time errors. Operations never return failures: they throw one
// of these, and the frame reports it and ends the program.

#include <cstdint>
#include <exception>
#include <source_location>
#include <string_view>

#include "platform/device_status.h"

namespace quintaravel::runtime {

enum class error_number : std::uint8_t {
  illegal_function_call = 5,
  overflow = 6,
  out_of_memory = 7,
  subscript_out_of_range = 9,
  device_timeout = 24,
  device_fault = 25,
  out_of_paper = 27,
  device_io_error = 57,
  device_unavailable = 68,
  permission_denied = 70,
  disk_not_ready = 71,
  disk_media_error = 72,
};

// The message for a number; "Unprintable error" for one without a text.
constexpr std::string_view error_text(error_number number) {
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
  return "Unprintable error";
}

class run_time_error : public std::exception {
 public:
  explicit run_time_error(error_number number,
                          std::source_location where = std::source_location::current())
      : number_(number), where_(where) {}
  error_number number() const { return number_; }
  const std::source_location& where() const { return where_; }
  // Every text is a literal, so its view ends in a terminator.
  const char* what() const noexcept override { return error_text(number_).data(); }

 private:
  error_number number_;
  std::source_location where_;
};

[[noreturn]] inline void raise_error(error_number number,
                                     std::source_location where = std::source_location::current()) {
  throw run_time_error(number, where);
}

// The run-time error for a failed device write: by critical error code, or
// "Device I/O error" for a write that failed without one.
constexpr error_number device_error(const platform::device_status& status) {
  using platform::critical_error;
  if (!status.critical) return error_number::device_io_error;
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

}  // namespace quintaravel::runtime
