#pragma once
// The VGA screen on the page's canvas, drawn as the window draws it: the
// same painter, glyphs and blink phases. A copy of the display waits here
// until the page draws it, at most once a display frame; between frames, and
// between blink phases, nothing is drawn.

#include "platform/display.h"
#include "platform/host/console_screen.h"
#include "platform/host/screen_image.h"
#include "platform/host/window/vga_picture.h"

namespace quintaravel::platform::web {

class web_screen final : public host::console_screen {
 public:
  web_screen(const host::cp437_glyphs& glyphs, double epoch) : glyphs_(glyphs), epoch_(epoch) {}

  bool shown() const override { return true; }
  void publish(display& source, bool at_once) override;

  // The display frame at `now` (ms): what changed is drawn. Returns the
  // milliseconds until the next blink phase changes the picture, or a
  // negative number when nothing on it blinks.
  double draw(double now);
  // The canvas was cleared (a new size, a lost context): all of it again.
  void redraw_all() { painter_ = {}; }

 private:
  const host::cp437_glyphs& glyphs_;
  double epoch_;
  host::screen_image image_;
  host::picture_painter painter_;
};

}  // namespace quintaravel::platform::web
