#pragma once
// Start-up, the requests of poll_events, the three ends of the program and
// the exit sequence they share.

#include <string_view>

#include "console/text_screen.h"
#include "console/tones.h"
#include "runtime/events.h"
#include "runtime/frame_state.h"
#include "frame/keyboard_watcher.h"
#include "platform/machine.h"

namespace quintaravel::frame {

// The module name and the text around the address in a run-time error report.
inline constexpr std::string_view module_name = "VORDEL  ";

// " in line No line number in module VORDEL   at address SSSS:OOOO": the
// address names the raising site, SSSS from its source file's name and OOOO
// its line, so the same fault always reads the same.
std::string location_part(const runtime::run_time_error& error);

class program_frame final : public runtime::program_control {
 public:
  program_frame(platform::machine& machine, runtime::frame_state& state, console::text_screen& screen);
  ~program_frame() override;
  program_frame(const program_frame&) = delete;
  program_frame& operator=(const program_frame&) = delete;

  // The speaker driver polls through the frame, so it is handed over once both exist.
  void use_tones(console::tone_driver& tones) { tones_ = &tones; }

  void take_requests() override;
  [[noreturn]] void end_program() override;
  [[noreturn]] void break_end();
  [[noreturn]] void report_error(const runtime::run_time_error& error);
  // The host asked the program to end: the exit sequence, no message and no key wait.
  [[noreturn]] void end_on_request();

  // Start-up up to the main loop; ends the program itself when it cannot go on.
  void start_up();

 private:
  [[noreturn]] void exit_sequence();
  void prompt_and_wait();
  void write_message(std::string_view text);
  void install_watcher();
  void remove_watcher();
  void remove_end_handler();

  platform::machine& machine_;
  runtime::frame_state& state_;
  console::text_screen& screen_;
  console::tone_driver* tones_ = nullptr;
  keyboard_watcher watcher_;
  std::uint8_t saved_ctrl_c_ = 0;
  bool ctrl_c_taken_ = false;
  bool end_handler_taken_ = false;
  bool watcher_installed_ = false;
  bool exiting_ = false;
  bool wait_for_key_ = true;  // cleared when the host asks the program to end
};

}  // namespace quintaravel::frame
