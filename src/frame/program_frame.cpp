#include "frame/program_frame.h"

#include <exception>
#include <string>

namespace quintaravel::frame {

namespace {
constexpr std::string_view line_end = "\r\n";
constexpr std::string_view hit_any_key = "Hit any key to return to system";

void append_hex4(std::string& out, std::uint16_t value) {
  constexpr std::string_view digits = "0123456789ABCDEF";
  for (int shift = 12; shift >= 0; shift -= 4) out += digits[(value >> shift) & 0xF];
}
}  // namespace

std::string location_part(const runtime::run_time_error& error) {
  // The file's own name only, so that where the tree was built changes nothing.
  std::string_view file = error.where().file_name();
  if (const std::size_t slash = file.find_last_of("/\\"); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (const char c : file) {
    hash ^= static_cast<std::uint8_t>(c);
    hash *= 16777619u;
  }
  std::string out = " in line No line number in module ";
  out += module_name;
  out += " at address ";
  append_hex4(out, static_cast<std::uint16_t>((hash >> 16) ^ (hash & 0xFFFF)));
  out += ':';
  append_hex4(out, static_cast<std::uint16_t>(error.where().line()));
  return out;
}

program_frame::program_frame(platform::machine& machine, runtime::frame_state& state, console::text_screen& screen)
    : machine_(machine), state_(state), screen_(screen), watcher_(state, machine.dos) {}

program_frame::~program_frame() {
  // Only when the program was left some other way than the exit sequence:
  // nothing may call into a frame that is gone.
  remove_watcher();
  remove_end_handler();
}

void program_frame::write_message(std::string_view text) {
  for (const char c : text) machine_.dos.console_output(static_cast<std::uint8_t>(c));
}

void program_frame::start_up() {
  platform::dos& dos = machine_.dos;
  // 1. The version; below 2 there is no way even to say so.
  const platform::dos_version version = dos.version();
  if (version.major < 2) {
    machine_.flow.about_to_wait();
    dos.terminate(0);
  }

  // 2. The program's memory is the host's: nothing to shrink.

  // 3. Arithmetic. Only blanks are skipped: a tab is text and is shown.
  if (const std::optional<std::string> no87 = dos.environment("NO87")) {
    state_.software_arithmetic = true;
    const std::size_t text = no87->find_first_not_of(' ');
    if (text != std::string::npos) {
      std::string shown = no87->substr(text);
      shown.append(line_end);
      (void)dos.write(platform::handle_output, shown);
    }
  }

  // 4.
  if (version.major * 100 + version.minor < 210) {
    write_message(line_end);
    write_message("Requires DOS 2.10 or later");
    write_message(line_end);
    machine_.flow.about_to_wait();
    dos.terminate(0);
  }

  // 5. The system's hooks: here, the host's request to end the program.
  runtime::frame_state& flags = state_;
  machine_.flow.set_end_handler([&flags] {
    flags.end_request.store(true, std::memory_order_release);
    flags.pending_hint.store(true, std::memory_order_release);
    flags.pending_hint.notify_all();
  });
  end_handler_taken_ = true;

  // 6. The display as found (the keyboard services are chosen by the keyboard input).
  screen_.start();

  // 7. Memory: the host grants what is asked for, so there is nothing to check.

  // 8.
  const auto redirected = [&](int handle) {
    const platform::device_information info = dos.handle_information(handle);
    return !info.device || !info.console;
  };
  state_.output_redirected = redirected(platform::handle_output);
  state_.input_redirected = redirected(platform::handle_input);

  // 9.
  saved_ctrl_c_ = dos.ctrl_c_check();
  dos.set_ctrl_c_check(0);
  ctrl_c_taken_ = true;

  // 10. The speaker off and at its normal rate; the first poll installs the watcher.
  if (tones_ != nullptr) tones_->stop_tones();
  state_.pending_hint.store(true, std::memory_order_release);
}

void program_frame::install_watcher() {
  machine_.keyboard.set_hook(&watcher_);
  watcher_installed_ = true;
}

void program_frame::remove_watcher() {
  if (!watcher_installed_) return;
  machine_.keyboard.set_hook(nullptr);
  watcher_installed_ = false;
}

void program_frame::remove_end_handler() {
  if (end_handler_taken_) {
    machine_.flow.set_end_handler({});
    end_handler_taken_ = false;
  }
}

void program_frame::take_requests() {
  if (!watcher_installed_) [[unlikely]] install_watcher();
  for (;;) {
    if (!state_.pending_hint.exchange(false, std::memory_order_acq_rel)) {
      if (!state_.pause_active.load(std::memory_order_relaxed)) break;
      // Paused: sleep until a request raises the hint; tones already queued play on.
      screen_.flush();
      machine_.flow.about_to_wait();
      state_.pending_hint.wait(false, std::memory_order_acquire);
      continue;
    }
    if (state_.end_request.load(std::memory_order_acquire)) end_on_request();
    if (state_.echo_request.exchange(false, std::memory_order_acq_rel)) {
      state_.printer_echo = !state_.printer_echo;
      if (!state_.printer_echo) machine_.printer.finish();
    } else if (state_.pause_request.exchange(false, std::memory_order_acq_rel)) {
      state_.pause_active.store(!state_.pause_active.load(std::memory_order_relaxed), std::memory_order_release);
    } else if (state_.break_request.exchange(false, std::memory_order_acq_rel)) {
      state_.break_pending = true;
      state_.pause_active.store(false, std::memory_order_release);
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

void program_frame::end_on_request() {
  state_.end = {};
  wait_for_key_ = false;
  exit_sequence();
}

void program_frame::break_end() {
  machine_.keyboard.flush();
  screen_.flush();
  write_message("*Break*");
  state_.end = {.kind = runtime::end_kind::break_end};
  exit_sequence();
}

void program_frame::report_error(const runtime::run_time_error& error) {
  try {
    screen_.flush();
  } catch (const runtime::run_time_error&) {
    // The output is what failed; the report goes out all the same.
  }
  write_message(line_end);
  write_message(runtime::error_text(error.number()));
  write_message(location_part(error));
  write_message(line_end);
  state_.end = {.kind = runtime::end_kind::error, .error = error.number()};
  exit_sequence();
}

void program_frame::prompt_and_wait() {
  write_message(line_end);
  write_message(hit_any_key);
  try {
    machine_.flow.about_to_wait();
    machine_.dos.counted_delay();
    // An end asked for during the delay spares the wait.
    if (!state_.end_request.load(std::memory_order_acquire)) {
      machine_.flow.about_to_wait();
      machine_.dos.flush_and_wait_key();
    }
  } catch (const platform::end_requested&) {
    // The host asked the program to end: the rest of the exit goes on without the key.
  }
  write_message(line_end);
}

void program_frame::exit_sequence() {
  if (!exiting_) {
    exiting_ = true;
    // 1. What the console holds, and the print job.
    try {
      screen_.flush();
    } catch (const runtime::run_time_error& error) {
      if (state_.end.kind == runtime::end_kind::none) {
        write_message(line_end);
        write_message(runtime::error_text(error.number()));
        write_message(location_part(error));
        write_message(line_end);
        state_.end = {.kind = runtime::end_kind::error, .error = error.number()};
      }
    }
    if (state_.printer_echo) machine_.printer.finish();
    // 2.
    if (tones_ != nullptr) tones_->stop_tones();
    // 3.
    if (state_.end.kind != runtime::end_kind::none && wait_for_key_ && !state_.input_redirected &&
        !state_.output_redirected) {
      prompt_and_wait();
    }
    // 4. to 7.
    screen_.hand_back();
    remove_watcher();
    if (ctrl_c_taken_) machine_.dos.set_ctrl_c_check(saved_ctrl_c_);
    remove_end_handler();
  }
  machine_.flow.about_to_wait();
  machine_.dos.terminate(0);
  std::terminate();  // not reached
}

}  // namespace quintaravel::frame
