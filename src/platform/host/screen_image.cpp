/*
 * Takes a full copy of a display in one call.
 */
#include "platform/host/screen_image.h"

namespace quintaravel::platform::host {

void screen_image::copy_from(display& source) {
  const video_mode mode = source.mode();
  rows = mode.rows;
  columns = mode.columns;
  const std::span<cell> memory = source.text_memory();
  // Sized by the display's text memory, not by rows times columns.
  cells.assign(memory.begin(), memory.end());
  cursor = source.cursor();
  cursor_shape = source.cursor_shape();
}

}  // namespace quintaravel::platform::host
