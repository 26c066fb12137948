/*
 * Installs two process-wide Xlib handlers, looked up at run time, and holds the state they work
 * from. The error handler sorts what it gets: errors of the counted display raise a counter, a
 * stale send is dropped, the rest go to the earlier handler. The handler for a broken connection
 * takes the stored callback under the mutex, runs it at most once, then parks its thread.
 */
#include "platform/host/window/x11_errors.h"

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <mutex>

#include "platform/host/library_names.h"
#include "platform/host/shared_library.h"
#include "platform/host/signals.h"

namespace quintaravel::platform::host {

namespace {

using error_handler = int (*)(Display*, XErrorEvent*);
error_handler previous_handler = nullptr;
std::atomic<bool> handler_installed{false};

// Null matches no error's display, so nothing is counted while it is set.
std::atomic<Display*> counted_display{nullptr};
std::atomic<unsigned long> counted_errors{0};

std::mutex lost_mutex;
std::function<void()> lost_callback;
bool lost_heard = false;

int pass_over_stale_wake_up(Display* display, XErrorEvent* error) {
  if (display == counted_display.load()) {
    counted_errors.fetch_add(1);
    return 0;
  }
  if (error->error_code == BadWindow && error->request_code == X_SendEvent) return 0;
  return previous_handler != nullptr ? previous_handler(display, error) : 0;
}

// Xlib ends the process when this returns, so it does not.
int display_lost(Display*) {
  std::function<void()> lost;
  bool heard_before = false;
  {
    std::scoped_lock hold(lost_mutex);
    heard_before = lost_heard;
    lost_heard = true;
    // Told once; another thread that meets the same broken connection only stays.
    if (!heard_before) lost = std::move(lost_callback);
  }
  if (!heard_before) {
    // No window to end by it (a failure's message box): nothing is left to do.
    if (!lost) end_process_now(1);
    // Called with the mutex released, so the callback may itself call on_display_lost without
    // deadlock.
    lost();
  }
  // With its signals blocked, this thread runs no handlers; signals sent to the process go to
  // other threads.
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) ::pause();
}

void* xlib() {
  // The same library SDL's X11 video opens for itself.
  static void* const library = open_shared_library(x11_soname);
  return library;
}

}  // namespace

void pass_over_stale_wake_ups() {
  // Done once: a second call would get our own handler back as the previous one, and passing an
  // error on would recurse without end.
  static const bool installed = [] {
    decltype(&::XSetErrorHandler) set_handler = nullptr;
    if (xlib() == nullptr || !bind_function(xlib(), "XSetErrorHandler", set_handler)) return false;
    previous_handler = set_handler(&pass_over_stale_wake_up);
    return true;
  }();
  handler_installed = installed;
}

void on_display_lost(std::function<void()> lost) {
  {
    std::scoped_lock hold(lost_mutex);
    lost_callback = std::move(lost);
  }
  // Later calls only swap the callback; the handler stays in place.
  static const bool installed = [] {
    decltype(&::XSetIOErrorHandler) set_handler = nullptr;
    if (xlib() == nullptr || !bind_function(xlib(), "XSetIOErrorHandler", set_handler)) return false;
    set_handler(&display_lost);
    return true;
  }();
  (void)installed;
}

bool count_errors_of(Display* display) {
  if (!handler_installed) return false;
  // Cleared before the display is set, so no error of the new connection is wiped.
  counted_errors.store(0);
  counted_display.store(display);
  return true;
}

unsigned long errors_counted() { return counted_errors.load(); }

}  // namespace quintaravel::platform::host
