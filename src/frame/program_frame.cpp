#include "frame/program_frame.h"

#include <exception>

namespace quintaravel::frame {

namespace {
constexpr std::string_view line_end = "\r\n";
}

program_frame::program_frame(platform::machine& machine, frame_state& state, console::text_screen& screen)
    : machine_(machine), state_(state), screen_(screen) {}

void program_frame::write_message(std::string_view text) {
  for (const char c : text) machine_.dos.console_output(static_cast<std::uint8_t>(c));
}

void program_frame::start_up() {
  platform::dos& dos = machine_.dos;
  const platform::dos_version version = dos.version();
  if (version.major < 2) dos.terminate(0);

  if (const std::optional<std::string> no87 = dos.environment("NO87")) {
    state_.software_arithmetic = true;
    const std::size_t text = no87->find_first_not_of(" \t");
    if (text != std::string::npos) {
      std::string shown = no87->substr(text);
      shown.append(line_end);
      (void)dos.write(platform::handle_output, shown);
    }
  }

  if (version.major * 100 + version.minor < 210) {
    write_message(line_end);
    write_message("Requires DOS 2.10 or later");
    write_message(line_end);
    dos.terminate(0);
  }

  const auto redirected = [&](int handle) {
    const platform::device_information info = dos.handle_information(handle);
    return !info.device || !info.console;
  };
  state_.output_redirected = redirected(platform::handle_output);
  state_.input_redirected = redirected(platform::handle_input);

  saved_ctrl_c_ = dos.ctrl_c_check();
  dos.set_ctrl_c_check(0);
  ctrl_c_taken_ = true;

  screen_.start();
  if (tones_ != nullptr) tones_->stop_tones();
}

void program_frame::take_requests() {
  for (;;) {
    if (!state_.pending_hint.exchange(false, std::memory_order_acquire)) {
      if (!state_.pause_active) break;
      // Paused: sleep until the keyboard raises the hint again.
      state_.pending_hint.wait(false, std::memory_order_acquire);
      continue;
    }
    if (state_.echo_request.exchange(false)) {
      state_.printer_echo = !state_.printer_echo;
      if (!state_.printer_echo) machine_.printer.finish();
    } else if (state_.pause_request.exchange(false)) {
      state_.pause_active = !state_.pause_active;
    } else if (state_.break_request.exchange(false)) {
      state_.break_pending = true;
      state_.pause_active = false;
      break;
    } else {
      continue;
    }
    state_.pending_hint.store(true, std::memory_order_release);
  }
  if (state_.break_pending) {
    state_.break_pending = false;
    break_end();
  }
}

void program_frame::end_program() {
  state_.end = {};
  exit_sequence();
}

void program_frame::break_end() {
  machine_.keyboard.flush();
  screen_.flush();
  write_message("*Break*");
  state_.end = {.kind = end_kind::break_end};
  exit_sequence();
}

void program_frame::report_error(const run_time_error& error) {
  try {
    screen_.flush();
  } catch (const run_time_error&) {
    // The output is what failed; the report goes out all the same.
  }
  write_message(line_end);
  write_message(error_text(error.number()));
  write_message(line_end);
  state_.end = {.kind = end_kind::error, .error = error.number()};
  exit_sequence();
}

void program_frame::exit_sequence() {
  if (!exiting_) {
    exiting_ = true;
    try {
      screen_.flush();
    } catch (const run_time_error& error) {
      if (state_.end.kind == end_kind::none) {
        write_message(line_end);
        write_message(error_text(error.number()));
        write_message(line_end);
        state_.end = {.kind = end_kind::error, .error = error.number()};
      }
    }
    if (tones_ != nullptr) tones_->stop_tones();
    if (state_.printer_echo) machine_.printer.finish();
    screen_.hand_back();
    machine_.keyboard.set_hook(nullptr);
    if (ctrl_c_taken_) machine_.dos.set_ctrl_c_check(saved_ctrl_c_);
  }
  machine_.dos.terminate(0);
  std::terminate();  // not reached
}

}  // namespace quintaravel::frame
