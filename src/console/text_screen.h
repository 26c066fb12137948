#pragma once
// The text screen: cursor, colours, clearing, printing, line ends and
// scrolling over the display's text memory, or a byte stream to standard
// output when that is redirected.

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/frame_state.h"
#include "platform/display.h"
#include "platform/dos.h"

namespace quintaravel::console {

struct console_state {
  std::uint8_t cursor_row = 1;      // 1..H
  std::uint8_t cursor_column = 1;   // 1..W+1; W+1: the next character starts a new line
  std::uint8_t foreground = 7;      // 0..31; 16 and up blink
  std::uint8_t background = 0;      // 0..15
  std::uint8_t text_attribute = 0x07;
};

// blink bit, background, foreground colour.
constexpr std::uint8_t compose_attribute(std::uint8_t foreground, std::uint8_t background) {
  return static_cast<std::uint8_t>((foreground >= 16 ? 0x80 : 0) + (background % 8) * 16 + foreground % 16);
}

class text_screen {
 public:
  text_screen(platform::display& display, platform::dos& dos, const runtime::frame_state& flags);

  // Takes geometry and cursor from the display as found at start.
  void start();

  void clear_screen();
  void set_foreground(std::int16_t colour);
  void move_cursor(std::int16_t row, std::int16_t column);
  void print_text(std::string_view text);
  void print_number(std::int16_t value);
  void print_number(float value);
  void end_line();

  // Writes out what the redirected output still holds: at most the line in progress.
  void flush();
  // At the end of the program: the display as it was found, the last screen kept.
  void hand_back();

  int width() const { return width_; }
  int height() const { return height_; }

  console_state state;

 private:
  void set_up_once() {
    if (!set_up_) [[unlikely]] complete_set_up();
  }
  void complete_set_up();
  void new_line();
  void print(std::string_view text, bool printable);
  // A printable text that fits on the cursor's line from the cursor on. Kept
  // out of line: folded into print, it makes every path of print save its registers.
  [[gnu::noinline]] void put_on_line(std::string_view text);
  // Out of the way of the common path: the line that does not fit, control
  // characters, redirected output.
  [[gnu::noinline]] void store_by_character(std::string_view text);
  [[gnu::noinline]] void print_redirected(std::string_view text);
  void update_cursor();
  void emit(std::string_view bytes);   // redirected output
  void redirected_line_end();
  [[gnu::noinline]] void echo(std::string_view bytes);  // printer echo

  platform::display& display_;
  platform::dos& dos_;
  const runtime::frame_state& flags_;

  int width_ = 80;
  int height_ = 25;
  bool set_up_ = false;
  bool started_ = false;
  bool mode_to_set_ = false;
  std::uint8_t target_mode_ = platform::mode_text_80;
  bool held_scroll_ = false;
  platform::video_mode start_mode_;
  std::uint16_t start_cursor_shape_ = 0x0607;

  std::string pending_output_;         // redirected bytes not yet written
  int characters_since_line_end_ = 0;  // the redirected line-fit count
};

}  // namespace quintaravel::console
