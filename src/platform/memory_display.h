#pragma once
// A display whose text memory is plain memory: the video BIOS services done
// over a cell array. The host's terminal and the test double both build on it.

#include <vector>

#include "platform/display.h"

namespace quintaravel::platform {

class memory_display : public display {
 public:
  explicit memory_display(video_mode start = {});

  video_mode mode() const override { return mode_; }
  void set_mode(std::uint8_t mode) override;
  void restore_mode(const video_mode& found) override;
  std::uint16_t cursor_shape() const override { return cursor_shape_; }
  void set_cursor_shape(std::uint16_t shape) override { cursor_shape_ = shape; }
  void set_active_page(std::uint8_t page) override { active_page_ = page; }
  void scroll_up(window area, std::uint8_t lines, std::uint8_t fill) override;
  void write_cells(std::uint8_t character, std::uint8_t attribute, std::uint16_t count) override;
  void reset_palette() override {}
  void teletype(std::uint8_t character) override;

  std::uint8_t active_page() const { return active_page_; }
  int columns() const { return mode_.columns; }
  int rows() const { return mode_.rows; }
  const cell& at(int row, int column) const { return cells_[static_cast<std::size_t>(row * mode_.columns + column)]; }

 protected:
  // Puts a mode in place without the effects a caller of set_mode would see.
  void install_mode(video_mode mode);

 private:
  video_mode mode_;
  std::vector<cell> cells_;
  std::uint16_t cursor_shape_ = 0x0607;
  std::uint8_t active_page_ = 0;
};

// Width in columns of a BIOS mode.
std::uint8_t columns_of_mode(std::uint8_t mode);

}  // namespace quintaravel::platform
