#pragma once
// The page's smaller devices: DOS over the canvas screen, the page's local
// clock, the printer as print jobs offered to the user, the speaker as
// changes for the page's audio.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/dos.h"
#include "platform/keyboard.h"
#include "platform/host/square_wave.h"
#include "platform/memory_display.h"
#include "platform/printer.h"
#include "platform/speaker.h"
#include "platform/web/web_flow.h"

namespace quintaravel::platform::web {

// The canvas is the console for every handle; there is no input to redirect.
class web_dos final : public dos {
 public:
  web_dos(memory_display& screen, printer& standard_printer, keyboard& keys, web_flow& flow)
      : screen_(screen), printer_(standard_printer), keys_(keys), flow_(flow) {}

  dos_version version() const override { return {5, 0}; }
  device_information handle_information(int /*handle*/) const override { return {.device = true, .console = true}; }
  // A page has no environment.
  std::optional<std::string> environment(std::string_view /*name*/) const override { return std::nullopt; }
  std::uint8_t ctrl_c_check() const override { return ctrl_c_; }
  void set_ctrl_c_check(std::uint8_t value) override { ctrl_c_ = value; }
  void console_output(std::uint8_t character) override { screen_.teletype(character); }
  std::optional<std::uint8_t> read_input() override { return std::nullopt; }
  device_status write(int handle, std::string_view bytes) override;
  void flush_and_wait_key() override;
  void counted_delay() override;
  bool network_running() const override { return false; }
  [[noreturn]] void terminate(std::uint8_t status) override { throw program_exit{status}; }

 private:
  memory_display& screen_;
  printer& printer_;
  keyboard& keys_;
  web_flow& flow_;
  std::uint8_t ctrl_c_ = 1;
};

class web_clock final : public clock {
 public:
  time_of_day now() override;
};

// Each echo session is one job: its text, in Unicode, offered to the user
// to print or save when the session ends.
class web_printer final : public printer {
 public:
  device_status write(std::string_view bytes) override;
  void finish() override;

 private:
  std::string job_;
};

// Channel 2 and the speaker gates as changes stamped with their moment, for
// the renderer that the page's audio runs once the user has let it start.
class web_speaker final : public speaker {
 public:
  explicit web_speaker(std::function<double()> moment) : moment_(std::move(moment)) {}

  void set_square_wave_mode() override;
  void set_divisor(std::uint16_t divisor) override;
  void set_gates(bool gate, bool data) override;
  void start_square_wave() override;

  // The page's audio has started at this rate: the wave from here on.
  void start_audio(int rate, int buffer_samples);
  // The next samples, for the page's audio.
  void render(std::int16_t* out, int count);

 private:
  void push(host::wave_change::kind what, std::uint16_t value);

  std::function<double()> moment_;
  host::wave_settings set_;
  host::wave_changes changes_;
  std::unique_ptr<host::square_wave_renderer> renderer_;
};

}  // namespace quintaravel::platform::web
