#pragma once
// The video side of the PC: a text memory of character/attribute cells plus
// the few video BIOS services the console relies on.

#include <cstdint>
#include <span>

namespace quintaravel::platform {

struct cell {
  std::uint8_t character = ' ';
  std::uint8_t attribute = 0x07;
  friend bool operator==(const cell&, const cell&) = default;
};

// BIOS mode numbers the console cares about.
inline constexpr std::uint8_t mode_text_40 = 0x01;
inline constexpr std::uint8_t mode_text_80 = 0x03;
inline constexpr std::uint8_t mode_monochrome_80 = 0x07;

struct video_mode {
  std::uint8_t mode = mode_text_80;
  std::uint8_t columns = 80;
  std::uint8_t rows = 25;   // the line count of a text mode (43 and 50 on EGA/VGA)
  bool ega_or_vga = true;   // has palette registers and selectable line counts
  friend bool operator==(const video_mode&, const video_mode&) = default;
};

// 0-based, as the BIOS keeps them.
struct cursor_position {
  std::uint8_t row = 0;
  std::uint8_t column = 0;
  friend bool operator==(const cursor_position&, const cursor_position&) = default;
};

// A window of rows and columns, 0-based and inclusive, as the scroll service takes it.
struct window {
  std::uint8_t top = 0;
  std::uint8_t left = 0;
  std::uint8_t bottom = 0;
  std::uint8_t right = 0;
};

inline constexpr std::uint16_t cursor_shape_hidden = 0x2707;

inline bool is_text_mode(std::uint8_t mode) {
  return mode <= 0x03 || mode == mode_monochrome_80;
}

class display {
 public:
  display() = default;
  // A copy would point into the original's cells.
  display(const display&) = delete;
  display& operator=(const display&) = delete;
  virtual ~display() = default;

  virtual video_mode mode() const = 0;
  // Sets a 25-line mode and blanks the screen, as the BIOS does.
  virtual void set_mode(std::uint8_t mode) = 0;
  // Puts back a mode as it was found, its line count included (a 28-, 43- or
  // 50-line text mode is a mode set and a font load on the PC); blanks the screen.
  virtual void restore_mode(const video_mode& found) = 0;

  // Display page 0: rows × columns cells, row by row. Plain memory in every
  // display, reached without a call: it is written once per printed item.
  std::span<cell> text_memory() { return text_memory_; }

  // Plain state in every display, like the text memory: the console sets it
  // at every move and line end, without a call.
  cursor_position cursor() const { return cursor_; }
  void set_cursor(cursor_position position) {
    cursor_ = position;
    if (cursor_watched_) [[unlikely]] cursor_set(position);
  }
  virtual std::uint16_t cursor_shape() const = 0;
  virtual void set_cursor_shape(std::uint16_t shape) = 0;
  virtual void set_active_page(std::uint8_t page) = 0;

  // Scrolls the window up; lines == 0 blanks it. New cells get the fill attribute.
  virtual void scroll_up(window area, std::uint8_t lines, std::uint8_t fill) = 0;
  // Writes count copies of a cell from the cursor on; the cursor does not move.
  virtual void write_cells(std::uint8_t character, std::uint8_t attribute, std::uint16_t count) = 0;
  // The standard 16-colour palette and a black border.
  virtual void reset_palette() = 0;

  // Teletype output: CR, LF, backspace and bell act; scrolls the whole screen.
  virtual void teletype(std::uint8_t character) = 0;

 protected:
  // Whenever the cells move (a mode set), the display points here anew.
  void set_text_memory(std::span<cell> memory) { text_memory_ = memory; }
  // A display that records the cursor's settings (the test double) asks to
  // be told of each one.
  void watch_cursor() { cursor_watched_ = true; }
  virtual void cursor_set(cursor_position /*position*/) {}

  // Moved by the display's own services too (teletype, a mode set); those are not settings.
  cursor_position cursor_;

 private:
  std::span<cell> text_memory_;
  bool cursor_watched_ = false;
};

}  // namespace quintaravel::platform
