#include "frame/keyboard_watcher.h"

namespace quintaravel::frame {

using platform::hook_verdict;

void keyboard_watcher::raise(std::atomic<bool>& request) {
  request.store(true, std::memory_order_release);
  state_.pending_hint.store(true, std::memory_order_release);
  // A paused poll sleeps on the hint.
  state_.pending_hint.notify_all();
}

hook_verdict keyboard_watcher::on_key(const platform::key_event& event) {
  const bool paused = state_.pause_active.load(std::memory_order_acquire);
  // A release falls in the same row as its press but raises a request only
  // where any key resumes a pause: the release of a control key must not act
  // again once the press has been taken (a resumed pause would end on the
  // release of Ctrl+Break).
  const bool press = !event.release;
  if (event.ctrl) {
    switch (event.scan) {
      case scan::print_screen:
        if (press) {
          raise(state_.echo_request);
          if (paused) raise(state_.pause_request);
        }
        return paused ? hook_verdict::drop : hook_verdict::pass_on;
      case scan::num_lock:
        if (press && !event.alt && !paused) raise(state_.pause_request);
        return hook_verdict::drop;
      case scan::scroll_lock:
        if (event.alt) {
          // Left to the system only where a network running under DOS 3 or
          // later may want it.
          const bool network = !paused && dos_.version().major >= 3 && dos_.network_running();
          return network ? hook_verdict::pass_on : hook_verdict::drop;
        }
        if (press) raise(paused ? state_.pause_request : state_.break_request);
        return hook_verdict::drop;
      default:
        break;
    }
  }
  switch (event.scan) {
    case scan::ctrl:
    case scan::left_shift:
    case scan::right_shift:
      return hook_verdict::pass_on;
    case scan::alt:
    case scan::insert:
    case scan::caps_lock:
    case scan::num_lock:
    case scan::scroll_lock:
      return paused ? hook_verdict::drop : hook_verdict::pass_on;
    default:
      if (!paused) return hook_verdict::pass_on;
      raise(state_.pause_request);
      return hook_verdict::drop;
  }
}

}  // namespace quintaravel::frame
