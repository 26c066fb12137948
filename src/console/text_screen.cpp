#include "console/text_screen.h"

#include <algorithm>

#include "console/number_format.h"
#include "runtime/run_time_error.h"

namespace quintaravel::console {

namespace {
constexpr std::string_view line_end = "\r\n";
constexpr std::size_t output_chunk = 4096;
}  // namespace

text_screen::text_screen(platform::display& display, platform::dos& dos, const runtime::frame_state& flags)
    : display_(display), dos_(dos), flags_(flags) {}

void text_screen::start() {
  start_mode_ = display_.mode();
  start_cursor_shape_ = display_.cursor_shape();
  started_ = true;
  const platform::video_mode m = start_mode_;
  const bool text = platform::is_text_mode(m.mode);
  const bool known_lines = m.rows == 25 || (m.ega_or_vga && (m.rows == 43 || m.rows == 50));
  if (text && known_lines) {
    width_ = m.columns;
    height_ = m.rows;
    mode_to_set_ = false;
    const platform::cursor_position at = display_.cursor();
    state.cursor_row = static_cast<std::uint8_t>(std::min<int>(at.row + 1, height_));
    state.cursor_column = static_cast<std::uint8_t>(std::min<int>(at.column + 1, width_));
  } else {
    mode_to_set_ = true;
    if (m.mode == platform::mode_monochrome_80) {
      target_mode_ = platform::mode_monochrome_80;
    } else {
      target_mode_ = m.columns == 40 ? platform::mode_text_40 : platform::mode_text_80;
    }
    // The geometry is the mode's that will be set, not the one found.
    width_ = target_mode_ == platform::mode_text_40 ? 40 : 80;
    height_ = 25;
    state.cursor_row = 1;
    state.cursor_column = 1;
  }
  held_scroll_ = state.cursor_row == height_;
  if (held_scroll_) state.cursor_row = static_cast<std::uint8_t>(height_ - 1);
  state.foreground = 7;
  state.background = 0;
  state.text_attribute = compose_attribute(7, 0);
}

void text_screen::complete_set_up() {
  set_up_ = true;
  if (mode_to_set_) {
    display_.set_mode(target_mode_);
    width_ = display_.mode().columns;
    height_ = display_.mode().rows;
  }
  if (held_scroll_) {
    display_.scroll_up({0, 0, static_cast<std::uint8_t>(height_ - 2), static_cast<std::uint8_t>(width_ - 1)}, 1,
                       state.text_attribute);
    held_scroll_ = false;
  }
  if (display_.mode().ega_or_vga) display_.reset_palette();
  display_.set_cursor_shape(platform::cursor_shape_hidden);
}

// Called where the column is a real one (a move, a clear, a new line), never
// W+1, so the display's cursor is the console's less one.
void text_screen::update_cursor() {
  display_.set_cursor(
      {static_cast<std::uint8_t>(state.cursor_row - 1), static_cast<std::uint8_t>(state.cursor_column - 1)});
}

void text_screen::clear_screen() {
  set_up_once();
  const auto last_column = static_cast<std::uint8_t>(width_ - 1);
  display_.scroll_up({0, 0, static_cast<std::uint8_t>(height_ - 2), last_column}, 0, state.text_attribute);
  // The last row lies outside the scrolling region and is blanked on its own.
  display_.set_cursor({static_cast<std::uint8_t>(height_ - 1), 0});
  display_.write_cells(' ', state.text_attribute, static_cast<std::uint16_t>(width_));
  state.cursor_row = 1;
  state.cursor_column = 1;
  update_cursor();
}

void text_screen::set_foreground(std::int16_t colour) {
  set_up_once();
  if (colour < 0 || colour > 31) runtime::raise_error(runtime::error_number::illegal_function_call);
  state.foreground = static_cast<std::uint8_t>(colour);
  state.text_attribute = compose_attribute(state.foreground, state.background);
}

void text_screen::move_cursor(std::int16_t row, std::int16_t column) {
  set_up_once();
  if (row < 1 || row > height_ || column < 1 || column > width_) {
    runtime::raise_error(runtime::error_number::illegal_function_call);
  }
  state.cursor_row = static_cast<std::uint8_t>(row);
  state.cursor_column = static_cast<std::uint8_t>(column);
  update_cursor();
}

void text_screen::new_line() {
  state.cursor_column = 1;
  if (state.cursor_row >= height_ - 1) {
    display_.scroll_up({0, 0, static_cast<std::uint8_t>(height_ - 2), static_cast<std::uint8_t>(width_ - 1)}, 1,
                       state.text_attribute);
    state.cursor_row = static_cast<std::uint8_t>(height_ - 1);
  } else {
    ++state.cursor_row;
  }
  update_cursor();
  if (flags_.printer_echo) echo(line_end);
}

void text_screen::print_text(std::string_view text) {
  print(text, std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 32; }));
}

// A printed number holds no control characters, so it need not be scanned for them.
void text_screen::print_number(std::int16_t value) {
  if (has_ready_form(value)) [[likely]] {
    print(ready_form(value), true);
    return;
  }
  print(printed_form(value).view(), true);
}

void text_screen::print_number(float value) { print(printed_form(value).view(), true); }

void text_screen::print(std::string_view text, bool printable) {
  set_up_once();
  if (flags_.output_redirected) [[unlikely]] {
    print_redirected(text);
    return;
  }
  const auto length = static_cast<int>(text.size());
  // The common case first: the item fits after the cursor, so the line-fit
  // rule asks for no new line and no character wraps.
  if (printable && length <= width_ - (state.cursor_column - 1)) [[likely]] {
    put_on_line(text);
    return;
  }
  if (length > width_ - (state.cursor_column - 1) && state.cursor_column != 1) new_line();
  if (printable && length <= width_) {
    put_on_line(text);
    return;
  }
  store_by_character(text);
}

void text_screen::put_on_line(std::string_view text) {
  // One pass into the text memory, no cursor work.
  platform::cell* out = display_.text_memory().data() + (state.cursor_row - 1) * width_ + (state.cursor_column - 1);
  // Held in a local: a store through `out` could otherwise change it, so it would be read again per cell.
  const std::uint8_t attribute = state.text_attribute;
  for (const char c : text) *out++ = {static_cast<std::uint8_t>(c), attribute};
  state.cursor_column = static_cast<std::uint8_t>(state.cursor_column + text.size());
  if (flags_.printer_echo) [[unlikely]] echo(text);
}

void text_screen::print_redirected(std::string_view text) {
  const auto length = static_cast<int>(text.size());
  // An empty item never starts a line, however long the line already is.
  if (length != 0 && length > width_ - characters_since_line_end_ && characters_since_line_end_ != 0) {
    redirected_line_end();
  }
  emit(text);
  characters_since_line_end_ += length;
}

void text_screen::store_by_character(std::string_view text) {
  const std::span<platform::cell> memory = display_.text_memory();
  for (const char c : text) {
    if (state.cursor_column > width_) new_line();
    memory[static_cast<std::size_t>((state.cursor_row - 1) * width_ + (state.cursor_column - 1))] = {
        static_cast<std::uint8_t>(c), state.text_attribute};
    ++state.cursor_column;
    if (flags_.printer_echo) echo(std::string_view(&c, 1));
  }
}

void text_screen::end_line() {
  set_up_once();
  if (flags_.output_redirected) {
    redirected_line_end();
    return;
  }
  new_line();
}

void text_screen::emit(std::string_view bytes) {
  pending_output_.append(bytes);
  // A line longer than this goes out in pieces.
  if (pending_output_.size() >= output_chunk) flush();
}

// Output is held no longer than a line, so that a failed write is reported
// at the line that failed.
void text_screen::redirected_line_end() {
  emit(line_end);
  characters_since_line_end_ = 0;
  flush();
}

void text_screen::flush() {
  if (pending_output_.empty()) return;
  // Taken out first, so a failed write is reported once and not retried at exit.
  std::string bytes;
  bytes.swap(pending_output_);
  const platform::device_status status = dos_.write(platform::handle_output, bytes);
  if (!status.ok) runtime::raise_error(runtime::device_error(status));
}

void text_screen::echo(std::string_view bytes) {
  const platform::device_status status = dos_.write(platform::handle_printer, bytes);
  if (!status.ok) runtime::raise_error(runtime::device_error(status));
}

void text_screen::hand_back() {
  if (!set_up_ || !started_) return;
  // A mode found with another line count is put back with it.
  if (mode_to_set_ && display_.mode() != start_mode_) display_.restore_mode(start_mode_);
  if (display_.mode().ega_or_vga) display_.reset_palette();
  display_.set_active_page(0);
  display_.set_cursor_shape(start_cursor_shape_);
}

}  // namespace quintaravel::console
