#include "platform/host/terminal/terminal_screen.h"

#include "platform/host/signals.h"

namespace quintaravel::platform::host {

using std::chrono::steady_clock;

namespace {
// CAN first: it ends any escape sequence a frame may have left half-written.
std::string crash_text(std::string_view hand_back) {
  std::string text = "\x18";
  text += hand_back;
  return text;
}
}  // namespace

terminal_screen::terminal_screen(terminal_io& io) : io_(io), presenter_(io.colours()) {
  if (!io_.has_output()) return;
  // Armed before anything is sent to the terminal (the keyboard's queries and
  // protocol come after this), with nothing of the screen to undo yet.
  crash_restore::set_exit_text(io_.output_fd(), crash_text(""));
  epoch_ = steady_clock::now();
  last_frame_ = epoch_ - frame_interval;
  if (const std::optional<terminal_size> size = io_.size()) {
    presenter_.resize(size->rows, size->columns);
  }
  running_ = true;
  thread_ = std::thread([this] { run(); });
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
    std::scoped_lock hold(mutex_);
    if (request_ == request::finish) return;
    // A screen the program waited on is shown before anything that came after it.
    if (incoming_fresh_ && at_once_ && !at_once) return;
    incoming_.copy_from(source);
    incoming_fresh_ = true;
    at_once_ = at_once_ || at_once;
  }
  changed_.notify_all();
}

void terminal_screen::finish(display& source) {
  if (!running_) return;
  std::unique_lock hold(mutex_);
  // A stop under way is handed back whole first.
  acknowledged_.wait(hold, [this] { return request_ == request::none || stopping_; });
  if (finished_ || stopping_) return;
  incoming_.copy_from(source);
  incoming_fresh_ = true;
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
}

void terminal_screen::suspend() {
  if (!running_) return;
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
    at_once_ = true;
  }
  changed_.notify_all();
}

long terminal_screen::frames() const {
  std::scoped_lock hold(mutex_);
  return frames_;
}

bool terminal_screen::blink_text_now() const {
  return ((steady_clock::now() - epoch_) / blink_phase) % 2 == 0;
}

std::string terminal_screen::hand_back_text() const {
  return drawn_ ? presenter::exit_sequence(current_) : std::string();
}

void terminal_screen::hand_back() {
  io_.write_all(hand_back_text());
  presenter_.handed_back();
  drawn_ = false;
  // The terminal is the user's again: nothing of ours is left to undo.
  crash_restore::set_exit_text(io_.output_fd(), "");
}

// Draws outside the lock: a slow terminal must not hold up the program's thread.
void terminal_screen::draw_locked(std::unique_lock<std::mutex>& hold, bool blink_text) {
  if (incoming_fresh_) {
    std::swap(current_, incoming_);
    incoming_fresh_ = false;
  }
  const bool size_changed = resized_;
  resized_ = false;
  hold.unlock();
  if (size_changed) {
    const std::optional<terminal_size> size = io_.size();
    presenter_.resize(size ? size->rows : current_.rows, size ? size->columns : current_.columns);
  }
  const std::string_view frame = presenter_.draw(current_, blink_text);
  if (!frame.empty()) {
    // What undoes this frame is armed before the frame is sent.
    drawn_ = true;
    crash_restore::set_exit_text(io_.output_fd(), crash_text(hand_back_text()));
    io_.write_all(frame);
  }
  last_frame_ = steady_clock::now();
  hold.lock();
  ++frames_;
}

void terminal_screen::run() {
  std::unique_lock hold(mutex_);
  for (;;) {
    if (stopping_) return;
    if (request_ == request::finish) {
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
      if (incoming_fresh_) draw_locked(hold, true);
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
    const steady_clock::time_point now = steady_clock::now();
    const bool wanted = incoming_fresh_ || resized_;
    if (wanted && (at_once_ || resized_ || now >= last_frame_ + frame_interval)) {
      at_once_ = false;
      draw_locked(hold, blink_text_now());
      continue;
    }
    steady_clock::time_point wake = steady_clock::time_point::max();
    if (wanted) wake = last_frame_ + frame_interval;
    if (presenter_.blinking()) {
      const auto phase = (now - epoch_) / blink_phase;
      if ((last_frame_ - epoch_) / blink_phase != phase) {
        // A phase has turned since the last frame.
        draw_locked(hold, blink_text_now());
        continue;
      }
      const steady_clock::time_point next_phase = epoch_ + (phase + 1) * blink_phase;
      if (next_phase < wake) wake = next_phase;
    }
    if (wake == steady_clock::time_point::max()) {
      changed_.wait(hold);
    } else {
      changed_.wait_until(hold, wake);
    }
  }
}

}  // namespace quintaravel::platform::host
