#pragma once
// Start-up, the requests of poll_events, the three ends of the program and
// the exit sequence they share.

#include <string_view>

#include "console/text_screen.h"
#include "console/tones.h"
#include "frame/interface/events.h"
#include "frame/interface/frame_state.h"
#include "platform/machine.h"

namespace quintaravel::frame {

class program_frame final : public program_control {
 public:
  program_frame(platform::machine& machine, frame_state& state, console::text_screen& screen);
  // The speaker driver polls through the frame, so it is handed over once both exist.
  void use_tones(console::tone_driver& tones) { tones_ = &tones; }

  void take_requests() override;
  [[noreturn]] void end_program() override;
  [[noreturn]] void break_end();
  [[noreturn]] void report_error(const run_time_error& error);

  // Start-up up to the main loop; ends the program itself when it cannot go on.
  void start_up();

 private:
  [[noreturn]] void exit_sequence();
  void write_message(std::string_view text);

  platform::machine& machine_;
  frame_state& state_;
  console::text_screen& screen_;
  console::tone_driver* tones_ = nullptr;
  std::uint8_t saved_ctrl_c_ = 0;
  bool ctrl_c_taken_ = false;
  bool exiting_ = false;
};

}  // namespace quintaravel::frame
