#include "platform/host/terminal/presenter.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "platform/host/cp437.h"
#include "platform/host/vga_palette.h"

namespace quintaravel::platform::host {

namespace {

// The 256-colour palette beyond its first 16: a 6 x 6 x 6 cube, then 24 greys.
constexpr rgb palette256_colour(int entry) {
  if (entry >= 232) {
    const auto grey = static_cast<std::uint8_t>(8 + 10 * (entry - 232));
    return {grey, grey, grey};
  }
  constexpr std::array<std::uint8_t, 6> levels = {0x00, 0x5F, 0x87, 0xAF, 0xD7, 0xFF};
  const int cube = entry - 16;
  return {levels[static_cast<std::size_t>(cube / 36)], levels[static_cast<std::size_t>(cube / 6 % 6)],
          levels[static_cast<std::size_t>(cube % 6)]};
}

// The first 16 entries are the user's theme's; the rest are fixed everywhere.
constexpr std::array<std::uint8_t, 16> nearest_palette256 = [] {
  std::array<std::uint8_t, 16> nearest{};
  for (std::size_t pc = 0; pc < vga_palette.size(); ++pc) {
    long best = -1;
    for (int entry = 16; entry < 256; ++entry) {
      const rgb c = palette256_colour(entry);
      const auto square = [](int d) { return static_cast<long>(d) * d; };
      const long distance = square(c.red - vga_palette[pc].red) + square(c.green - vga_palette[pc].green) +
                            square(c.blue - vga_palette[pc].blue);
      if (best < 0 || distance < best) {
        best = distance;
        nearest[pc] = static_cast<std::uint8_t>(entry);
      }
    }
  }
  return nearest;
}();

// The PC orders red and blue the other way round from ANSI.
constexpr std::array<int, 8> ansi_of_pc = {0, 4, 2, 6, 1, 5, 3, 7};

// A blank cell shows no foreground, so any pen will do for it.
constexpr std::uint8_t any_foreground = 0x10;
constexpr std::uint8_t never_shown = 0xFF;

void append_number(std::string& out, int value) {
  char digits[12];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void append_colour(std::string& out, colour_mode colours, bool foreground, int colour) {
  if (colours == colour_mode::truecolor) {
    const rgb& c = vga_palette[static_cast<std::size_t>(colour)];
    out += foreground ? "38;2;" : "48;2;";
    append_number(out, c.red);
    out += ';';
    append_number(out, c.green);
    out += ';';
    append_number(out, c.blue);
    return;
  }
  if (colours == colour_mode::palette256) {
    out += foreground ? "38;5;" : "48;5;";
    append_number(out, nearest_palette256[static_cast<std::size_t>(colour)]);
    return;
  }
  const int ansi = ansi_of_pc[static_cast<std::size_t>(colour & 7)];
  const int base = colour >= 8 ? (foreground ? 90 : 100) : (foreground ? 30 : 40);
  append_number(out, base + ansi);
}

}  // namespace

std::uint8_t palette256_entry(int pc_colour) { return nearest_palette256[static_cast<std::size_t>(pc_colour & 15)]; }

void presenter::set_colours(colour_mode colours) {
  if (colours == colours_) return;
  colours_ = colours;
  repaint_ = true;
}

void presenter::resize(int rows, int columns) {
  terminal_rows_ = std::max(rows, 1);
  terminal_columns_ = std::max(columns, 1);
  repaint_ = true;
}

presenter::shown_cell presenter::shown(cell value, bool blink_text) {
  shown_cell result{value.character, static_cast<std::uint8_t>(value.attribute & 0x0F),
                    static_cast<std::uint8_t>((value.attribute >> 4) & 0x07)};
  if ((value.attribute & 0x80) != 0 && !blink_text) result.glyph = ' ';
  if (result.glyph == 0) result.glyph = ' ';
  if (result.glyph == ' ') result.foreground = any_foreground;
  return result;
}

void presenter::set_pen(const shown_cell& value) {
  const bool foreground = value.foreground != any_foreground && value.foreground != pen_foreground_;
  const bool background = value.background != pen_background_;
  if (!foreground && !background) return;
  frame_ += "\x1b[";
  if (foreground) {
    append_colour(frame_, colours_, true, value.foreground);
    pen_foreground_ = value.foreground;
  }
  if (background) {
    if (foreground) frame_ += ';';
    append_colour(frame_, colours_, false, value.background);
    pen_background_ = value.background;
  }
  frame_ += 'm';
}

void presenter::move_to(int row, int column) {
  if (row == cursor_row_ && column == cursor_column_) return;
  frame_ += "\x1b[";
  if (row == cursor_row_ && column > cursor_column_) {
    // Forward on the same row is shorter than an absolute position.
    if (column - cursor_column_ > 1) append_number(frame_, column - cursor_column_);
    frame_ += 'C';
  } else {
    append_number(frame_, row + 1);
    frame_ += ';';
    append_number(frame_, column + 1);
    frame_ += 'H';
  }
  cursor_row_ = row;
  cursor_column_ = column;
}

void presenter::forget_terminal_state() {
  pen_foreground_ = -1;
  pen_background_ = -1;
  cursor_row_ = -1;
  cursor_column_ = -1;
}

void presenter::draw_size_note(const screen_image& image) {
  std::string note = "Quintaravel needs a terminal of ";
  append_number(note, image.columns);
  note += " x ";
  append_number(note, image.rows);
  note += "; this one is ";
  append_number(note, terminal_columns_);
  note += " x ";
  append_number(note, terminal_rows_);
  note.resize(std::min<std::size_t>(note.size(), static_cast<std::size_t>(terminal_columns_)));
  // Plain colours and reverse video, so it reads as the terminal's and not the program's.
  // The row is blank from the clear before it: no erase after the note, which
  // on a terminal exactly as wide would take the last character from under the
  // pending wrap.
  move_to(terminal_rows_ - 1, 0);
  frame_ += "\x1b[0;7m";
  frame_ += note;
  frame_ += "\x1b[0m";
  forget_terminal_state();
}

std::string_view presenter::draw(const screen_image& image, bool blink_text) {
  frame_.clear();
  const int rows = image.rows;
  const int columns = image.columns;
  const bool too_small = terminal_rows_ < rows || terminal_columns_ < columns;
  if (repaint_ || rows != shadow_rows_ || columns != shadow_columns_ || too_small != note_shown_) {
    shadow_.assign(static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns),
                   shown_cell{0, never_shown, 0});
    shadow_rows_ = rows;
    shadow_columns_ = columns;
    repaint_ = false;
    // Plain colours for the blank first, so what lies beyond the display is blank too.
    frame_ += "\x1b[?25l\x1b[0m\x1b[H\x1b[2J";
    cursor_shown_ = false;
    forget_terminal_state();
    cursor_row_ = 0;
    cursor_column_ = 0;
    note_shown_ = too_small;
    if (too_small) draw_size_note(image);
  }
  const int visible_rows = std::min(rows, too_small ? terminal_rows_ - 1 : terminal_rows_);
  const int visible_columns = std::min(columns, terminal_columns_);
  bool blinking = false;
  for (int row = 0; row < visible_rows; ++row) {
    for (int column = 0; column < visible_columns; ++column) {
      const std::size_t index = static_cast<std::size_t>(row) * static_cast<std::size_t>(columns) +
                                static_cast<std::size_t>(column);
      const cell value = image.cells[index];
      if ((value.attribute & 0x80) != 0) blinking = true;
      const shown_cell wanted = shown(value, blink_text);
      if (wanted == shadow_[index]) continue;
      if (cursor_shown_) {
        frame_ += "\x1b[?25l";
        cursor_shown_ = false;
      }
      move_to(row, column);
      set_pen(wanted);
      if (wanted.glyph >= 0x20 && wanted.glyph < 0x7F) {
        frame_ += static_cast<char>(wanted.glyph);
      } else {
        append_utf8(frame_, cp437_to_unicode(wanted.glyph));
      }
      shadow_[index] = wanted;
      // After the last column the terminal holds a pending wrap; position anew.
      if (column + 1 < terminal_columns_) {
        ++cursor_column_;
      } else {
        cursor_row_ = -1;
        cursor_column_ = -1;
      }
    }
  }
  blinking_ = blinking;

  if (image.cursor_visible()) {
    move_to(image.cursor.row, image.cursor.column);
    if (!cursor_shown_) {
      frame_ += "\x1b[?25h";
      cursor_shown_ = true;
    }
  } else if (cursor_shown_) {
    frame_ += "\x1b[?25l";
    cursor_shown_ = false;
  }
  return frame_;
}

std::string presenter::exit_sequence(const screen_image& image) {
  std::string text;
  text += "\x1b[";
  append_number(text, image.cursor.row + 1);
  text += ';';
  append_number(text, image.cursor.column + 1);
  // Below the cursor the PC's screen is blank: erased in the terminal's own
  // colours, so that the shell goes on in them on a light theme too.
  text += "H\x1b[0m\x1b[J\x1b[?25h";
  return text;
}

void presenter::handed_back() {
  forget_terminal_state();
  cursor_shown_ = true;
}

}  // namespace quintaravel::platform::host
