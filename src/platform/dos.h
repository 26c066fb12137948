#pragma once
// The DOS services the console and the frame use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/device_status.h"

namespace quintaravel::platform {

struct dos_version {
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
};

inline constexpr int handle_input = 0;
inline constexpr int handle_output = 1;
inline constexpr int handle_printer = 4;

struct device_information {
  bool device = true;    // a character device, not a file
  bool console = true;   // the console device itself
};

// Thrown by terminate; whoever started the program catches it.
struct program_exit {
  std::uint8_t status = 0;
};

class dos {
 public:
  virtual ~dos() = default;

  virtual dos_version version() const = 0;
  virtual device_information handle_information(int handle) const = 0;
  virtual std::optional<std::string> environment(std::string_view name) const = 0;

  virtual std::uint8_t ctrl_c_check() const = 0;
  virtual void set_ctrl_c_check(std::uint8_t value) = 0;

  // Direct console output: to the screen as a teletype, or to a redirected output.
  virtual void console_output(std::uint8_t character) = 0;
  // One byte of handle 0; nothing at the end of the input.
  virtual std::optional<std::uint8_t> read_input() = 0;
  // Handle 1 or handle 4 (the printer); every byte or an error.
  virtual device_status write(int handle, std::string_view bytes) = 0;

  // Empties the type-ahead buffer and waits for one keystroke, without echo.
  virtual void flush_and_wait_key() = 0;
  // The pause before "Hit any key": long enough that a key already on its way
  // when the message appears is emptied out with the type-ahead after it.
  virtual void counted_delay() = 0;

  // Whether a network is running (DOS 3 and later); asked from the keyboard
  // watcher, so it must answer at once.
  virtual bool network_running() const = 0;

  [[noreturn]] virtual void terminate(std::uint8_t status) = 0;
};

}  // namespace quintaravel::platform
