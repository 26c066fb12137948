#pragma once
// Numbered run-time errors. Operations never return failures: they throw one
// of these, and the frame reports it and ends the program.

#include <cstdint>
#include <exception>
#include <source_location>
#include <string_view>

namespace quintaravel::frame {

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
std::string_view error_text(error_number number);

class run_time_error : public std::exception {
 public:
  explicit run_time_error(error_number number,
                          std::source_location where = std::source_location::current())
      : number_(number), where_(where) {}
  error_number number() const { return number_; }
  const std::source_location& where() const { return where_; }
  const char* what() const noexcept override;

 private:
  error_number number_;
  std::source_location where_;
};

[[noreturn]] inline void raise_error(error_number number,
                                     std::source_location where = std::source_location::current()) {
  throw run_time_error(number, where);
}

}  // namespace quintaravel::frame

namespace quintaravel::platform {
struct device_status;
}

namespace quintaravel::frame {
// The run-time error for a failed device write: by critical error code, or
// "Device I/O error" for a write that failed without one.
error_number device_error(const platform::device_status& status);
}  // namespace quintaravel::frame
