#include "platform/web/web_screen.h"

#include <cmath>

#include "platform/host/screen_timing.h"
#include "platform/web/page.h"

namespace quintaravel::platform::web {

namespace {

constexpr double milliseconds(std::chrono::nanoseconds length) { return static_cast<double>(length.count()) / 1e6; }

// Until the next multiple of `phase` after `since`.
double to_next_phase(double since, double phase) { return (std::floor(since / phase) + 1) * phase - since; }

}  // namespace

void web_screen::publish(display& source, bool /*at_once*/) {
  // The page draws at most once a display frame: a copy waiting is replaced.
  image_.copy_from(source);
  page_request_frame();
}

double web_screen::draw(double now) {
  const double since = now - epoch_;
  const double text_phase = milliseconds(host::text_blink_phase);
  const double cursor_phase = milliseconds(host::cursor_blink_phase);
  const host::blink_state blink{.text_shown = static_cast<long long>(since / text_phase) % 2 == 0,
                                .cursor_shown = static_cast<long long>(since / cursor_phase) % 2 == 0};
  // Each run of changed cells on its own, as the window sends them: a frame
  // is its numbers and the cursor's cell, not the rectangle round them.
  if (!painter_.paint(image_, glyphs_, blink).empty()) {
    const host::vga_picture& picture = painter_.picture();
    for (const host::pixel_rect& area : painter_.changed_areas()) {
      page_show(picture.pixels.data(), picture.width, picture.height, area.x, area.y, area.width, area.height);
    }
  }
  double next = -1;
  if (host::has_blinking_text(image_, glyphs_)) next = to_next_phase(since, text_phase);
  if (image_.cursor_visible()) {
    const double cursor = to_next_phase(since, cursor_phase);
    next = next < 0 ? cursor : std::min(next, cursor);
  }
  return next;
}

}  // namespace quintaravel::platform::web
