#pragma once
// What the program asks of the page it runs in: its clocks, a wait that
// gives the browser the thread back, and the screen, printer and end shown
// there. The page's side of each call is in page/page.js.

#include <cstddef>
#include <cstdint>

#include "platform/clock.h"

namespace quintaravel::platform::web {

// The page's monotonic clock, in milliseconds.
double page_now();
// The browser has the thread until `milliseconds` have passed (never, for
// infinity) or page_wake is called from an event handler.
void page_wait(double milliseconds);
// Ends a page_wait under way; from an event handler.
void page_wake();
// The local time of day by the page's clock.
time_of_day page_time_of_day();

// A part of the VGA picture (0xAARRGGBB pixels, `width` x `height`) onto the canvas.
void page_show(const std::uint32_t* pixels, int width, int height, int x, int y, int area_width, int area_height);
// A frame wanted: drawn once the program waits, or at the next display
// frame when one was drawn in this one.
void page_request_frame();
// The echo session's text (UTF-8), offered to print or save.
void page_print_job(const char* text, std::size_t length);
// The program has ended.
void page_ended();

}  // namespace quintaravel::platform::web
