#pragma once
// The DOS services on the host: standard input and output as handles 0 and 1,
// the console as the text memory, the printer, and the keyboard wait.

#include "platform/dos.h"
#include "platform/host/pace.h"
#include "platform/keyboard.h"
#include "platform/memory_display.h"
#include "platform/printer.h"

namespace quintaravel::platform::host {

// Standard input, output and error that were closed at start are held by
// /dev/null opened so that they still fail or end as closed ones do (reads
// end, writes to standard output fail), and no descriptor the host opens
// later (the terminal, a signal descriptor) can take their numbers.
struct standard_handles {
  standard_handles();
};

// How the standard streams meet the console.
struct console_streams {
  bool window = false;            // the window is the console, not a terminal
  bool keep_redirection = false;  // and a stream that is a regular file or a pipe stays redirected
};

class host_dos final : public dos {
 public:
  host_dos(memory_display& screen, printer& standard_printer, keyboard& keys, paced_flow& flow,
           console_streams streams = {});

  dos_version version() const override { return {5, 0}; }
  // A terminal is the console; a file, a pipe or another device is not. The
  // window is the console for every stream but one that keeps its redirection.
  device_information handle_information(int handle) const override;
  std::optional<std::string> environment(std::string_view name) const override;

  // The terminal's own signal keys are off while the program runs (raw mode):
  // this is the setting the program saves and puts back.
  std::uint8_t ctrl_c_check() const override { return ctrl_c_; }
  void set_ctrl_c_check(std::uint8_t value) override { ctrl_c_ = value; }

  void console_output(std::uint8_t character) override;
  std::optional<std::uint8_t> read_input() override;
  device_status write(int handle, std::string_view bytes) override;
  void flush_and_wait_key() override;
  // A quarter of a second, about what the PC's counted loop took; an end
  // asked for meanwhile cuts it short.
  void counted_delay() override;
  // No network is ever reported: this is not a network station.
  bool network_running() const override { return false; }
  [[noreturn]] void terminate(std::uint8_t status) override;

 private:
  memory_display& screen_;
  printer& printer_;
  keyboard& keys_;
  paced_flow& flow_;
  console_streams streams_;
  bool output_is_console_;
  std::uint8_t ctrl_c_ = 1;
};

}  // namespace quintaravel::platform::host
