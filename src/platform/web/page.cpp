#include "platform/web/page.h"

#include <emscripten.h>

// The page's half of each call; Module.page is made by page/page.js.
EM_JS(void, qv_js_time_of_day, (std::uint8_t* out), {
  const now = new Date();
  HEAPU8[out] = now.getHours();
  HEAPU8[out + 1] = now.getMinutes();
  HEAPU8[out + 2] = now.getSeconds();
  HEAPU8[out + 3] = Math.floor(now.getMilliseconds() / 10);
});

// A wait that hands the thread back to the browser: the program's stack is
// put aside (Asyncify) until the timeout or a wake.
EM_ASYNC_JS(void, qv_js_wait, (double milliseconds), {
  await new Promise(resolve => {
    let timeout = 0;
    const done = () => {
      if (timeout) clearTimeout(timeout);
      Module.qvWake = null;
      resolve();
    };
    Module.qvWake = done;
    // Whole milliseconds up: a timer takes its delay cut to whole ones, and
    // one that ends short of the deadline is a second wait for the rest.
    if (isFinite(milliseconds)) timeout = setTimeout(done, Math.max(0, Math.ceil(milliseconds)));
  });
});

EM_JS(void, qv_js_wake, (), {
  if (Module.qvWake) Module.qvWake();
});

EM_JS(void, qv_js_show, (const std::uint32_t* pixels, int width, int height, int x, int y, int w, int h), {
  Module.page.show(pixels, width, height, x, y, w, h);
});

EM_JS(void, qv_js_request_frame, (), { Module.page.requestFrame(); });

EM_JS(void, qv_js_print_job, (const char* text, std::size_t length), {
  Module.page.printJob(UTF8ToString(text, length));
});

EM_JS(void, qv_js_ended, (), { Module.page.ended(); });

namespace quintaravel::platform::web {

double page_now() { return emscripten_get_now(); }
void page_wait(double milliseconds) { qv_js_wait(milliseconds); }
void page_wake() { qv_js_wake(); }

time_of_day page_time_of_day() {
  std::uint8_t parts[4] = {};
  qv_js_time_of_day(parts);
  return {.hour = parts[0], .minute = parts[1], .second = parts[2], .hundredth = parts[3]};
}

void page_show(const std::uint32_t* pixels, int width, int height, int x, int y, int area_width, int area_height) {
  qv_js_show(pixels, width, height, x, y, area_width, area_height);
}
void page_request_frame() { qv_js_request_frame(); }
void page_print_job(const char* text, std::size_t length) { qv_js_print_job(text, length); }
void page_ended() { qv_js_ended(); }

}  // namespace quintaravel::platform::web
