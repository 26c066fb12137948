#pragma once
// The text memory as a terminal shows it: each frame is the bytes that bring
// the terminal from what it shows to what the image holds, only the cells that
// changed, with the VGA colours and code page 437 glyphs. Blink is done here,
// by showing blinking cells' text in one phase and only their background in
// the other. Pure: an image in, bytes out.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/display.h"
#include "platform/host/screen_image.h"
#include "platform/host/terminal/colour_depth.h"
#include "platform/host/terminal/terminal_charset.h"
#include "platform/host/terminal/terminal_io.h"

namespace quintaravel::platform::host {

// The 256-colour palette's fixed entry (16-255) nearest to a PC colour.
std::uint8_t palette256_entry(int pc_colour);

class presenter {
 public:
  // Glyphs beyond ASCII in the terminal's character set.
  explicit presenter(colour_mode colours, terminal_charset charset = {})
      : colours_(colours), own_charset_(std::move(charset)) {}
  // The terminal's set, asked for when a glyph beyond ASCII is first drawn.
  presenter(colour_mode colours, const terminal_io& io) : colours_(colours), io_(&io) {}

  // Another colour depth; the next frame repaints everything in it.
  void set_colours(colour_mode colours);

  // The terminal's size in rows and columns; the next frame repaints everything.
  void resize(int rows, int columns);
  // The bytes that bring the terminal up to date; blink_text: whether blinking
  // cells show their text (or only their background) in this frame. Valid
  // until the next call.
  std::string_view draw(const screen_image& image, bool blink_text);
  // Whether the last frame held cells that look different in the blink
  // phases, so that phases need frames.
  bool blinking() const { return blinking_; }
  // Cursor to the image's cursor, colours reset, the rest of the screen from
  // the cursor on erased in the terminal's default colours (and the size note,
  // wherever it stands), the cursor shown: what the user's shell should find.
  // On a terminal smaller than the image, as the last frame placed it.
  std::string exit_sequence(const screen_image& image) const;
  // The exit sequence was written: nothing is known of the pen or cursor now.
  void handed_back();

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
  // Which part of the image a terminal smaller than it shows: the rows and
  // columns that hold text and the cursor, where they fit, else those the
  // cursor stands at the end of; and where the note of what is not shown goes,
  // on a row that holds nothing, if one is free.
  struct view {
    int first_row = 0;
    int first_column = 0;
    int rows = 25;
    int columns = 80;
    int note_row = -1;  // the terminal's row for the note; -1 for none
    std::string note;
    friend bool operator==(const view&, const view&) = default;
  };
  view choose_view(const screen_image& image);
  void draw_size_note();
  void forget_terminal_state();

  colour_mode colours_;
  terminal_charset own_charset_;
  const terminal_io* io_ = nullptr;
  int terminal_rows_ = 25;
  int terminal_columns_ = 80;
  // What the terminal shows, cell by cell, for the image's geometry.
  std::vector<shown_cell> shadow_;
  int shadow_rows_ = 0;
  int shadow_columns_ = 0;
  bool repaint_ = true;
  bool blinking_ = false;
  view view_;
  std::vector<bool> row_used_;  // choose_view's, kept so a frame allocates nothing
  // The cells of the last frame, its blink phase and, by row of the view,
  // whether the row held cells that blink; empty after a repaint.
  std::vector<cell> last_cells_;
  bool last_blink_text_ = true;
  std::vector<bool> row_blinks_;
  // The terminal's state as the frames left it; -1 when not known.
  int pen_foreground_ = -1;
  int pen_background_ = -1;
  bool cursor_shown_ = false;
  int cursor_row_ = -1;  // where the terminal's cursor stands; -1 when not known
  int cursor_column_ = -1;
  std::string frame_;
};

}  // namespace quintaravel::platform::host
