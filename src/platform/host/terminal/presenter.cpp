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

namespace {

// "rows 1-4 and 25", "column 80": the ranges of a line of cells outside a window of it.
void append_hidden(std::string& out, const char* what, int first, int shown, int total) {
  const auto range = [&out](int from, int to) {
    append_number(out, from + 1);
    if (to > from) {
      out += '-';
      append_number(out, to + 1);
    }
  };
  out += what;
  if (total - shown > 1) out += 's';
  out += ' ';
  if (first > 0) range(0, first - 1);
  if (first + shown < total) {
    if (first > 0) out += " and ";
    range(first + shown, total - 1);
  }
}

// The first cell of a window of `shown` cells out of `total` that holds
// [low, high] where it fits (as near the start as it can), else one that ends
// at `anchor`.
int window_start(int low, int high, int anchor, int shown, int total) {
  if (shown >= total || low > high) return 0;
  const int start = high - low + 1 <= shown ? high - shown + 1 : anchor - shown + 1;
  return std::clamp(start, 0, total - shown);
}

}  // namespace

presenter::view presenter::choose_view(const screen_image& image) {
  view chosen;
  chosen.rows = std::min(image.rows, terminal_rows_);
  chosen.columns = std::min(image.columns, terminal_columns_);
  if (terminal_rows_ >= image.rows && terminal_columns_ >= image.columns) return chosen;

  // What holds text: a cell that shows more than a black blank, in the phase
  // that shows blinking text, so that the view stays put as it blinks.
  std::vector<bool>& row_used = row_used_;
  row_used.assign(static_cast<std::size_t>(image.rows), false);
  int first_used_column = image.columns;
  int last_used_column = -1;
  for (int row = 0; row < image.rows; ++row) {
    for (int column = 0; column < image.columns; ++column) {
      const shown_cell c = shown(image.cells[static_cast<std::size_t>(row * image.columns + column)], true);
      if (c.glyph == ' ' && c.background == 0) continue;
      row_used[static_cast<std::size_t>(row)] = true;
      first_used_column = std::min(first_used_column, column);
      last_used_column = std::max(last_used_column, column);
    }
  }
  // The cursor stands after the last text written: its row matters even when blank.
  const int cursor_row = std::clamp<int>(image.cursor.row, 0, image.rows - 1);
  const int cursor_column = std::clamp<int>(image.cursor.column, 0, image.columns - 1);
  int first_used_row = cursor_row;
  int last_used_row = cursor_row;
  for (int row = 0; row < image.rows; ++row) {
    if (!row_used[static_cast<std::size_t>(row)]) continue;
    first_used_row = std::min(first_used_row, row);
    last_used_row = std::max(last_used_row, row);
  }
  if (image.cursor_visible()) {
    first_used_column = std::min(first_used_column, cursor_column);
    last_used_column = std::max(last_used_column, cursor_column);
  }
  chosen.first_row = window_start(first_used_row, last_used_row, cursor_row, chosen.rows, image.rows);
  // Where the text is too wide, its left edge shows: texts are read from their start.
  chosen.first_column = window_start(first_used_column, last_used_column, first_used_column + chosen.columns - 1,
                                     chosen.columns, image.columns);

  const bool rows_hidden = first_used_row < chosen.first_row || last_used_row >= chosen.first_row + chosen.rows;
  const bool columns_hidden = last_used_column >= 0 && (first_used_column < chosen.first_column ||
                                                        last_used_column >= chosen.first_column + chosen.columns);
  if (!rows_hidden && !columns_hidden) return chosen;

  // Below the image, or a row of it that holds nothing and not the cursor.
  if (terminal_rows_ > chosen.rows) {
    chosen.note_row = terminal_rows_ - 1;
  } else {
    for (int row = chosen.rows - 1; row >= 0; --row) {
      const int image_row = chosen.first_row + row;
      if (!row_used[static_cast<std::size_t>(image_row)] && image_row != cursor_row) {
        chosen.note_row = row;
        break;
      }
    }
  }
  if (chosen.note_row < 0) return chosen;
  std::string& note = chosen.note;
  note = "Quintaravel needs ";
  append_number(note, image.columns);
  note += " x ";
  append_number(note, image.rows);
  note += ", this is ";
  append_number(note, terminal_columns_);
  note += " x ";
  append_number(note, terminal_rows_);
  note += ": ";
  if (chosen.rows < image.rows) append_hidden(note, "row", chosen.first_row, chosen.rows, image.rows);
  if (chosen.rows < image.rows && chosen.columns < image.columns) note += ", ";
  if (chosen.columns < image.columns) {
    append_hidden(note, "column", chosen.first_column, chosen.columns, image.columns);
  }
  note += " not shown";
  note.resize(std::min<std::size_t>(note.size(), static_cast<std::size_t>(terminal_columns_)));
  return chosen;
}

void presenter::draw_size_note() {
  // Plain colours and reverse video, so it reads as the terminal's and not the program's.
  // The row is blank from the clear before it: no erase after the note, which
  // on a terminal exactly as wide would take the last character from under the
  // pending wrap.
  move_to(view_.note_row, 0);
  frame_ += "\x1b[0;7m";
  frame_ += view_.note;
  frame_ += "\x1b[0m";
  forget_terminal_state();
}

std::string_view presenter::draw(const screen_image& image, bool blink_text) {
  frame_.clear();
  const int rows = image.rows;
  const int columns = image.columns;
  view wanted_view = choose_view(image);
  if (repaint_ || rows != shadow_rows_ || columns != shadow_columns_ || wanted_view != view_) {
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
    view_ = std::move(wanted_view);
    if (view_.note_row >= 0) draw_size_note();
    last_cells_.clear();
  }
  // A row whose cells are those of the last frame, in the same blink phase,
  // is shown as it is: a spin changes one row of the screen a frame.
  const bool rows_as_last = blink_text == last_blink_text_ && last_cells_.size() == image.cells.size();
  row_blinks_.resize(static_cast<std::size_t>(view_.rows));
  bool blinking = false;
  for (int row = 0; row < view_.rows; ++row) {
    if (row == view_.note_row) continue;
    const int image_row = view_.first_row + row;
    const std::size_t row_start = static_cast<std::size_t>(image_row) * static_cast<std::size_t>(columns) +
                                  static_cast<std::size_t>(view_.first_column);
    const auto row_cells = image.cells.begin() + static_cast<std::ptrdiff_t>(row_start);
    if (rows_as_last && std::equal(row_cells, row_cells + view_.columns,
                                   last_cells_.begin() + static_cast<std::ptrdiff_t>(row_start))) {
      blinking = blinking || row_blinks_[static_cast<std::size_t>(row)];
      continue;
    }
    bool row_blinks = false;
    for (int column = 0; column < view_.columns; ++column) {
      const std::size_t index = row_start + static_cast<std::size_t>(column);
      const cell value = image.cells[index];
      const shown_cell wanted = shown(value, blink_text);
      // A blank in a blinking colour (a screen cleared in one) blinks nothing.
      if ((value.attribute & 0x80) != 0 && wanted != shown(value, !blink_text)) row_blinks = true;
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
        frame_ += (io_ != nullptr ? io_->charset() : own_charset_).shown(wanted.glyph);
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
    row_blinks_[static_cast<std::size_t>(row)] = row_blinks;
    blinking = blinking || row_blinks;
  }
  blinking_ = blinking;
  last_cells_.assign(image.cells.begin(), image.cells.end());
  last_blink_text_ = blink_text;

  const int cursor_row = image.cursor.row - view_.first_row;
  const int cursor_column = image.cursor.column - view_.first_column;
  if (image.cursor_visible() && cursor_row >= 0 && cursor_row < view_.rows && cursor_row != view_.note_row &&
      cursor_column >= 0 && cursor_column < view_.columns) {
    move_to(cursor_row, cursor_column);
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

std::string presenter::exit_sequence(const screen_image& image) const {
  std::string text;
  const int row = std::clamp(image.cursor.row - view_.first_row, 0, std::max(view_.rows - 1, 0));
  const int column = std::clamp(image.cursor.column - view_.first_column, 0, std::max(view_.columns - 1, 0));
  // A note above the cursor goes with the program; one below it goes with the erase.
  if (view_.note_row >= 0 && view_.note_row < row) {
    text += "\x1b[";
    append_number(text, view_.note_row + 1);
    text += "H\x1b[0m\x1b[2K";
  }
  text += "\x1b[";
  append_number(text, row + 1);
  text += ';';
  append_number(text, column + 1);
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
