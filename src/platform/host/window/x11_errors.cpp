#include "platform/host/window/x11_errors.h"

#include <X11/Xlib.h>
#include <X11/Xproto.h>

#include "platform/host/shared_library.h"

namespace quintaravel::platform::host {

namespace {

using error_handler = int (*)(Display*, XErrorEvent*);
error_handler previous_handler = nullptr;

int pass_over_stale_wake_up(Display* display, XErrorEvent* error) {
  if (error->error_code == BadWindow && error->request_code == X_SendEvent) return 0;
  return previous_handler != nullptr ? previous_handler(display, error) : 0;
}

}  // namespace

void pass_over_stale_wake_ups() {
  static const bool installed = [] {
    // The same library SDL's X11 video opens for itself.
    void* xlib = open_shared_library("libX11.so.6");
    decltype(&::XSetErrorHandler) set_handler = nullptr;
    if (xlib == nullptr || !bind_function(xlib, "XSetErrorHandler", set_handler)) return false;
    previous_handler = set_handler(&pass_over_stale_wake_up);
    return true;
  }();
  (void)installed;
}

}  // namespace quintaravel::platform::host
