#pragma once
// The user's terminal as the PC's screen and keyboard.
//
// A presenter mirrors the text memory into the terminal's normal screen: only
// cells that changed, with the VGA colours and code page 437 glyphs, and blink
// done by itself. The terminal object owns the device side: which file
// descriptors, raw mode and its exact restoration (also from fatal signals),
// the window size and when frames are drawn. The terminal keyboard decodes the
// terminal's bytes into PC keystrokes.
//
// Everything here runs on the program's thread: frames are drawn when the
// program is about to wait for a key, at most 60 a second while it works on
// the display, and at the end.

#include <termios.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/key_decoder.h"
#include "platform/keyboard.h"
#include "platform/memory_display.h"

namespace quintaravel::platform::host {

enum class colour_mode {
  ansi16,     // the terminal's own 16 colours
  truecolor,  // exact VGA colours as 24-bit values
};

// From the value of COLORTERM (nullptr when unset).
colour_mode colour_mode_for(const char* colorterm);

class presenter {
 public:
  // Takes the bytes of each frame; returns false when the terminal takes no more.
  using sink = std::function<bool(std::string_view)>;

  presenter(memory_display& display, colour_mode colours, sink out);

  // The terminal's size in rows and columns; the next frame repaints everything.
  void resize(int rows, int columns);
  // The next frame repaints everything.
  void repaint();
  // Brings the terminal up to date; blink_text: whether blinking cells show
  // their text (or only their background) in this frame.
  void draw(bool blink_text);
  // Whether the last frame held blinking cells, so that phases need frames.
  bool blinking() const { return blinking_; }
  // Cursor to the display's cursor, shown, colours reset.
  std::string exit_sequence() const;
  // A last frame with blinking text shown, then the exit sequence.
  void finish();
  // The sink failed: nothing more is drawn.
  bool broken() const { return broken_; }
  // Whether anything has been drawn yet.
  bool started() const { return started_; }

 private:
  struct shown_cell {
    std::uint8_t glyph = 0;
    std::uint8_t foreground = 0;
    std::uint8_t background = 0;
    friend bool operator==(const shown_cell&, const shown_cell&) = default;
  };
  static shown_cell shown(cell value, bool blink_text);
  void set_pen(const shown_cell& value);
  void move_to(int row, int column);
  void emit(std::string_view bytes);

  memory_display& display_;
  colour_mode colours_;
  sink out_;
  int terminal_rows_ = 25;
  int terminal_columns_ = 80;
  // What the terminal shows, cell by cell, for the display's geometry.
  std::vector<shown_cell> shadow_;
  int shadow_rows_ = 0;
  int shadow_columns_ = 0;
  bool repaint_ = true;
  bool blinking_ = false;
  bool broken_ = false;
  bool started_ = false;
  // The terminal's state as the frames left it; -1 when not known.
  int pen_foreground_ = -1;
  int pen_background_ = -1;
  bool cursor_shown_ = false;
  bool cursor_placed_ = false;  // the terminal's cursor stands at cursor_at_
  cursor_position cursor_at_;
  std::string frame_;
};

struct terminal_options {
  int output_fd = -1;  // the screen; -1 for none
  int input_fd = -1;   // the keys; -1 for none
  colour_mode colours = colour_mode::ansi16;
  int owned_fd = -1;   // opened for the terminal and closed with it
};

// The screen is standard output when it is a terminal, else /dev/tty when it
// opens; the keys come from standard input when it is a terminal, else from
// /dev/tty. Colours from COLORTERM.
terminal_options user_terminal_options();

class terminal {
 public:
  static constexpr std::chrono::milliseconds blink_phase{250};
  static constexpr std::chrono::microseconds frame_interval{16'667};

  // Puts the input into raw mode and takes the fatal signals to restore it,
  // when no other terminal object has them.
  terminal(memory_display& display, terminal_options options);
  // The last frame, the cursor shown at the display's cursor, colours reset
  // and every mode back as it was.
  ~terminal();
  terminal(const terminal&) = delete;
  terminal& operator=(const terminal&) = delete;

  bool has_screen() const { return presenter_.has_value() && !presenter_->broken(); }
  bool has_input() const { return input_fd_ >= 0; }

  void draw_now();
  // Draws when the last frame is at least frame_interval old.
  void draw_if_due();

  // Appends whatever input is waiting, without blocking; false once the input
  // has ended (hang-up, end of file, error).
  bool read_available(std::string& bytes);
  // Sleeps until input may be waiting, a blink phase or a resize needs a frame,
  // or the limit has passed.
  void wait(std::optional<std::chrono::steady_clock::duration> limit);

 private:
  void update_size();
  void publish_exit_sequence();
  bool write_all(std::string_view bytes);

  memory_display& display_;
  terminal_options options_;
  int output_fd_ = -1;
  int input_fd_ = -1;
  std::optional<presenter> presenter_;
  bool raw_ = false;
  termios saved_modes_{};
  bool owns_signals_ = false;
  int wake_read_ = -1;  // written by the resize handler so a wait ends
  bool drawing_ = false;
  std::chrono::steady_clock::time_point epoch_;
  std::chrono::steady_clock::time_point last_frame_;
};

// The BIOS keyboard over the terminal's input. Keys are read and decoded when
// the program looks at the keyboard; each press goes to the hook first (with
// the interrupt lock held), then into the 15-keystroke type-ahead buffer.
class terminal_keyboard final : public keyboard {
 public:
  terminal_keyboard(terminal& source, std::recursive_mutex& interrupt_lock);

  bool enhanced() const override { return true; }
  std::optional<keystroke> peek() override;
  // Draws the screen and waits, without spinning. When the input has ended the
  // wait ends with an Esc keystroke, so the program takes its normal way out.
  keystroke take() override;
  // Empties the buffer together with the input that has arrived.
  void flush() override;
  void set_hook(key_hook* hook) override;

 private:
  void pump();
  void deliver(const key_event& event);

  terminal& source_;
  std::recursive_mutex& interrupt_lock_;
  key_hook* hook_ = nullptr;
  key_decoder decoder_;
  std::deque<keystroke> buffer_;
  std::chrono::steady_clock::time_point last_byte_;
  std::string bytes_;
  std::vector<key_event> events_;
};

// The text memory of the host: every video service gives the terminal the
// chance of a frame, so the screen follows the program at up to 60 frames a second.
class presented_display final : public memory_display {
 public:
  using memory_display::memory_display;
  void attach(terminal* shown_on) { terminal_ = shown_on; }

  void set_mode(std::uint8_t mode) override;
  std::span<cell> text_memory() override;
  void set_cursor(cursor_position position) override;
  void set_cursor_shape(std::uint16_t shape) override;
  void scroll_up(window area, std::uint8_t lines, std::uint8_t fill) override;
  void write_cells(std::uint8_t character, std::uint8_t attribute, std::uint16_t count) override;
  void teletype(std::uint8_t character) override;

 private:
  void frame_due() {
    if (terminal_ != nullptr) terminal_->draw_if_due();
  }
  terminal* terminal_ = nullptr;
};

}  // namespace quintaravel::platform::host
