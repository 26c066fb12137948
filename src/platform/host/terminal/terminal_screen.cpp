#include "platform/host/terminal/terminal_screen.h"

#include <poll.h>

#include <utility>

#include "platform/host/signals.h"
#include "platform/host/thread_start.h"

namespace quintaravel::platform::host {

namespace {
// CAN first: it ends any escape sequence a frame may have left half-written.
std::string crash_text(std::string_view hand_back) {
  std::string text = "\x18";
  text += hand_back;
  return text;
}
}  // namespace

terminal_screen::terminal_screen(terminal_io& io)
    : io_(io), presenter_(io.colours(), io), schedule_(screen_clock::now(), frame_interval) {
  if (!io_.has_output()) return;
  // Armed before anything is sent to the terminal (the keyboard's queries and
  // protocol come after this), with nothing of the screen to undo yet but a
  // pen a query cut short might leave set.
  crash_restore::set_exit_text(io_.output_fd(), crash_text("\x1b[0m"));
  if (const std::optional<terminal_size> size = io_.size()) {
    presenter_.resize(size->rows, size->columns);
  }
  // Without a thread of its own the screen is drawn by the threads that ask:
  // the program's as it hands over frames, the signals' for a stop or a resize.
  threadless_ = !start_thread(thread_, "qv-screen", [this] { run(); });
  running_ = true;
}

terminal_screen::~terminal_screen() {
  {
    std::scoped_lock hold(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void terminal_screen::publish(display& source, bool at_once) {
  if (!running_) return;
  {
    std::unique_lock hold(mutex_);
    if (request_ == request::finish) return;
    if (!incoming_.offer(source, at_once)) return;
    if (threadless_) {
      // Blinking stops while the program waits: nobody is left to draw it.
      if (!suspended_ && !finished_ && !drawing_ &&
          schedule_.next(screen_clock::now(), true, at_once, presenter_.blinking(), false).draw) {
        draw_locked(hold, at_once);
      }
      return;
    }
    if (!at_once && draw_here(hold)) return;
  }
  changed_.notify_all();
}

void terminal_screen::draw_by_caller(request what) {
  std::unique_lock hold(mutex_);
  frame_done_.wait(hold, [this] { return !drawing_; });
  if (finished_) return;
  if (what == request::none) {
    if (!suspended_) draw_locked(hold);
    return;
  }
  draw_locked(hold, true);
  drawing_ = true;
  hold.unlock();
  hand_back();
  hold.lock();
  drawing_ = false;
  if (what == request::finish) {
    finished_ = true;
  } else {
    suspended_ = true;
  }
  frame_done_.notify_all();
}

bool terminal_screen::draw_here(std::unique_lock<std::mutex>& hold) {
  if (drawing_ || suspended_ || finished_ || stopping_ || request_ != request::none || resized_ || new_colours_) {
    return false;
  }
  if (!schedule_.next(screen_clock::now(), true, false, presenter_.blinking(), false).draw) return false;
  // A terminal that reads slowly holds up only the drawing thread, never the program.
  pollfd ready{io_.output_fd(), POLLOUT, 0};
  if (::poll(&ready, 1, 0) != 1 || (ready.revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) != POLLOUT) {
    return false;
  }
  draw_locked(hold);
  return true;
}

void terminal_screen::finish(display& source) {
  if (!running_) return;
  if (threadless_) {
    {
      std::scoped_lock hold(mutex_);
      incoming_.offer_last(source);
    }
    draw_by_caller(request::finish);
    return;
  }
  std::unique_lock hold(mutex_);
  // A stop under way is handed back whole first.
  acknowledged_.wait(hold, [this] { return request_ == request::none || stopping_; });
  if (finished_ || stopping_) return;
  incoming_.offer_last(source);
  request_ = request::finish;
  changed_.notify_all();
  acknowledged_.wait(hold, [this] { return finished_ || stopping_; });
}

void terminal_screen::resized() {
  {
    std::scoped_lock hold(mutex_);
    resized_ = true;
  }
  changed_.notify_all();
  if (threadless_) draw_by_caller(request::none);
}

void terminal_screen::set_colours(colour_mode colours) {
  if (!running_) return;
  {
    std::scoped_lock hold(mutex_);
    new_colours_ = colours;
  }
  changed_.notify_all();
  if (threadless_) draw_by_caller(request::none);
}

void terminal_screen::suspend() {
  if (!running_) return;
  if (threadless_) {
    {
      std::scoped_lock hold(mutex_);
      if (suspended_) return;
    }
    draw_by_caller(request::suspend);
    return;
  }
  std::unique_lock hold(mutex_);
  if (request_ == request::finish || finished_) {
    // Handed back for good, or about to be: the stop waits until it is whole.
    acknowledged_.wait(hold, [this] { return finished_ || stopping_; });
    return;
  }
  if (suspended_) return;
  request_ = request::suspend;
  changed_.notify_all();
  acknowledged_.wait(hold, [this] { return request_ == request::none || stopping_; });
}

void terminal_screen::resume() {
  {
    std::scoped_lock hold(mutex_);
    if (!suspended_ || finished_) return;
    suspended_ = false;
    // Whatever the terminal showed meanwhile is not ours to know.
    resized_ = true;
  }
  changed_.notify_all();
  if (threadless_) draw_by_caller(request::none);
}

long terminal_screen::frames() const {
  std::scoped_lock hold(mutex_);
  return frames_;
}

std::string terminal_screen::hand_back_text() const {
  return drawn_ ? presenter_.exit_sequence(current_) : std::string();
}

void terminal_screen::hand_back() {
  io_.write_all(hand_back_text());
  presenter_.handed_back();
  drawn_ = false;
  // The terminal is the user's again: nothing of ours is left to undo.
  crash_restore::set_exit_text(io_.output_fd(), "");
}

// Draws outside the lock: a slow terminal must not hold up the program's thread.
void terminal_screen::draw_locked(std::unique_lock<std::mutex>& hold, bool text_shown) {
  const std::optional<screen_clock::time_point> offered = incoming_.running_offer();
  if (incoming_.fresh()) incoming_.take(current_);
  const bool size_changed = resized_;
  resized_ = false;
  const std::optional<colour_mode> colours = std::exchange(new_colours_, std::nullopt);
  drawing_ = true;
  hold.unlock();
  if (colours) presenter_.set_colours(*colours);
  if (size_changed) {
    const std::optional<terminal_size> size = io_.size();
    presenter_.resize(size ? size->rows : current_.rows, size ? size->columns : current_.columns);
  }
  const screen_clock::time_point now = screen_clock::now();
  const std::string_view frame = presenter_.draw(current_, text_shown || schedule_.blink_at(now).text_shown);
  if (!frame.empty()) {
    // What undoes this frame is armed before the frame is sent.
    drawn_ = true;
    crash_restore::set_exit_text(io_.output_fd(), crash_text(hand_back_text()));
    io_.write_all(frame);
  }
  schedule_.drawn(now, offered.value_or(now));
  hold.lock();
  drawing_ = false;
  ++frames_;
  frame_done_.notify_all();
}

void terminal_screen::run() {
  std::unique_lock hold(mutex_);
  for (;;) {
    if (stopping_) return;
    if (drawing_) {
      // The program's thread draws a frame: the state is its until it is done.
      frame_done_.wait(hold, [this] { return !drawing_; });
      continue;
    }
    if (request_ == request::finish) {
      // The last frame shows blinking text, as the shell finds it.
      draw_locked(hold, true);
      hold.unlock();
      hand_back();
      hold.lock();
      finished_ = true;
      request_ = request::none;
      acknowledged_.notify_all();
      // Nothing more is drawn; the thread stays until the screen goes.
      changed_.wait(hold, [this] { return stopping_; });
      return;
    }
    if (request_ == request::suspend) {
      if (incoming_.fresh()) draw_locked(hold, true);
      hold.unlock();
      hand_back();
      hold.lock();
      suspended_ = true;
      request_ = request::none;
      acknowledged_.notify_all();
      continue;
    }
    if (suspended_ || io_.broken()) {
      changed_.wait(hold);
      continue;
    }
    // New colours before the first frame are only taken: that frame paints everything.
    if (new_colours_ && frames_ == 0) presenter_.set_colours(*std::exchange(new_colours_, std::nullopt));
    // Otherwise they are a repaint, at once.
    const bool recolour = new_colours_.has_value();
    const screen_clock::time_point now = screen_clock::now();
    const bool wanted = incoming_.fresh() || resized_ || recolour;
    // The terminal blinks its own cursor.
    const screen_schedule::what_next next = blink_with_frames(
        schedule_.next(now, wanted, incoming_.at_once() || resized_ || recolour, presenter_.blinking(), false), wanted,
        now, incoming_.last_offer(), frame_interval);
    if (next.draw) {
      draw_locked(hold);
      continue;
    }
    if (next.wake == screen_clock::time_point::max()) {
      changed_.wait(hold);
    } else {
      changed_.wait_until(hold, next.wake);
    }
  }
}

}  // namespace quintaravel::platform::host
