/*
 * Carries out the video services on an array of cells stored row after row, so a cell sits at row
 * * columns + column. Each mode change goes through install_mode, which blanks the cells and
 * resets the cursor. Text then arrives through write_cells, which leaves the cursor alone, or
 * teletype, which moves it and calls scroll_up at the bottom.
 */
#include "platform/memory_display.h"

#include <algorithm>

namespace quintaravel::platform {

std::uint8_t columns_of_mode(std::uint8_t mode) {
  switch (mode) {
    case 0x00: case 0x01: case 0x04: case 0x05: case 0x0D: case 0x13:
      return 40;
    default:
      return 80;
  }
}

memory_display::memory_display(video_mode start) { install_mode(start); }

void memory_display::install_mode(video_mode mode) {
  mode_ = mode;
  cells_.assign(static_cast<std::size_t>(mode.columns) * mode.rows, cell{});
  // Comes after assign, which may move the cells to new storage.
  set_text_memory(cells_);
  cursor_ = {};
}

void memory_display::set_mode(std::uint8_t mode) {
  install_mode({.mode = mode, .columns = columns_of_mode(mode), .rows = 25, .ega_or_vga = mode_.ega_or_vga});
  cursor_shape_ = 0x0607;
  active_page_ = 0;
}

void memory_display::restore_mode(const video_mode& found) {
  install_mode(found);
  cursor_shape_ = 0x0607;
  active_page_ = 0;
}

void memory_display::scroll_up(window area, std::uint8_t lines, std::uint8_t fill) {
  const int right = std::min<int>(area.right, mode_.columns - 1);
  const int bottom = std::min<int>(area.bottom, mode_.rows - 1);
  if (area.left > right || area.top > bottom) return;
  const int height = bottom - area.top + 1;
  // Zero lines clears the area, as does a count of its height or more: no row is copied and all
  // are filled. With 25 rows and 1 line, rows 1 to 24 move up to 0 to 23 and row 24 is filled.
  const int shift = (lines == 0 || lines >= height) ? height : lines;
  const auto row_start = [&](int row) { return cells_.begin() + row * mode_.columns + area.left; };
  const int width = right - area.left + 1;
  // Top down, so each row is read before it is overwritten.
  for (int row = area.top; row + shift <= bottom; ++row) {
    std::copy_n(row_start(row + shift), width, row_start(row));
  }
  for (int row = bottom - shift + 1; row <= bottom; ++row) {
    std::fill_n(row_start(row), width, cell{' ', fill});
  }
}

void memory_display::write_cells(std::uint8_t character, std::uint8_t attribute, std::uint16_t count) {
  const std::size_t start = static_cast<std::size_t>(cursor_.row) * mode_.columns + cursor_.column;
  if (start >= cells_.size()) return;
  // A run goes on into the following rows and stops at the last cell.
  const std::size_t n = std::min<std::size_t>(count, cells_.size() - start);
  std::fill_n(cells_.begin() + static_cast<std::ptrdiff_t>(start), n, cell{character, attribute});
}

void memory_display::teletype(std::uint8_t character) {
  const auto new_line = [&] {
    if (cursor_.row + 1 < mode_.rows) {
      ++cursor_.row;
      return;
    }
    // The new bottom line takes the attribute found at the cursor.
    const std::uint8_t fill = at(cursor_.row, cursor_.column).attribute;
    scroll_up({0, 0, static_cast<std::uint8_t>(mode_.rows - 1), static_cast<std::uint8_t>(mode_.columns - 1)}, 1, fill);
  };
  switch (character) {
    case '\a':
      return;
    case '\b':
      if (cursor_.column > 0) --cursor_.column;
      return;
    case '\r':
      cursor_.column = 0;
      return;
    case '\n':
      new_line();
      return;
    default:
      cells_[static_cast<std::size_t>(cursor_.row) * mode_.columns + cursor_.column].character = character;
      // The column is back at 0 before new_line runs, so a scroll takes its fill from the first
      // cell of the bottom row.
      if (++cursor_.column >= mode_.columns) {
        cursor_.column = 0;
        new_line();
      }
  }
}

}  // namespace quintaravel::platform
