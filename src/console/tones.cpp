#include "console/tones.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "runtime/events.h"
#include "runtime/run_time_error.h"

namespace quintaravel::console {

namespace {

using runtime::error_number;

constexpr std::uint16_t max_count = 65535;
// Divisors are worked out with this constant, not the timer's exact input rate.
constexpr std::int32_t divisor_base = 1193180;
// 1193180 / 65535: a rate far above hearing, so the record is a rest.
constexpr std::uint16_t rest_divisor = 18;

// Nearest whole number, halves to the even neighbour.
// The nearest whole number, halves to even, of a value that is not negative:
// above 2^52 every double is whole, below it adding 2^52 leaves no fraction and
// the default rounding picks the even neighbour. No call into the maths
// library on the draw's path. (A value that is not a number stays one.)
double to_whole(double value) {
  constexpr double whole_from = 0x1p52;
  return value < whole_from ? (value + whole_from) - whole_from : value;
}

}  // namespace

void tone_queue::put(std::uint8_t byte) {
  block_[write_] = byte;
  write_ = (write_ + 1) % ring_bytes;
  ++used_;
}

std::uint8_t tone_queue::get() {
  const std::uint8_t byte = block_[read_];
  read_ = (read_ + 1) % ring_bytes;
  --used_;
  return byte;
}

bool tone_queue::push(const tone_record& record) {
  if (!has_room()) return false;
  put(record.kind);
  put(static_cast<std::uint8_t>(record.length & 0xFF));
  put(static_cast<std::uint8_t>(record.length >> 8));
  put(static_cast<std::uint8_t>(record.divisor & 0xFF));
  put(static_cast<std::uint8_t>(record.divisor >> 8));
  return true;
}

std::optional<tone_record> tone_queue::pop() {
  if (used_ < record_bytes) return std::nullopt;
  tone_record record;
  record.kind = get();
  record.length = get();
  record.length = static_cast<std::uint16_t>(record.length | get() << 8);
  record.divisor = get();
  record.divisor = static_cast<std::uint16_t>(record.divisor | get() << 8);
  return record;
}

speaker_tones::speaker_tones(platform::timer& timer, platform::speaker& speaker,
                             platform::interrupt_lock& interrupts, runtime::events& events)
    : timer_(timer), speaker_(speaker), interrupts_(interrupts), events_(events),
      handler_([this] { fast_tick_handler(); }) {}

speaker_tones::~speaker_tones() {
  std::scoped_lock interrupts_off(interrupts_);
  if (state.tones_playing) stop_tones();
}

void speaker_tones::mask_timer(bool masked) {
  state.timer_masked = masked;
  timer_.set_masked(masked);
}

void speaker_tones::sound_tone(std::int16_t frequency, float duration) {
  if (std::signbit(duration)) runtime::raise_error(error_number::illegal_function_call);
  if (duration == 0.0f) {
    stop_tones();
    return;
  }
  queue_tone(frequency, duration);
}

// Out of line: the draw asks for silence six times a revolution and for a tone
// about once in three, so the silence is the path to keep short.
void speaker_tones::queue_tone(std::int16_t frequency, float duration) {
  // Beyond 2^31, and for a value that is not a number, the request is refused the same way.
  if (!(to_whole(duration) <= max_count)) runtime::raise_error(error_number::illegal_function_call);
  // Exact in double: a single times 22.
  const double n = std::min<double>(to_whole(22.0 * static_cast<double>(duration)), max_count);
  if (n == 0.0) return;

  // Waits until at most one tone is queued and the one sounding is in its
  // last tick, so the next record is queued in time to follow without a gap.
  // The PC's program looked between two ticks; here it may look a tick or
  // more late, and then goes on as it would have at the tick it missed.
  state.room_was_seen.store(false, std::memory_order_relaxed);
  for (;;) {
    events_.poll_events();
    // Read before the counters: a tick that changes them after this cannot be missed.
    const std::uint64_t seen = timer_.ticks_run();
    if ((state.pending_tones.load(std::memory_order_acquire) < 2 &&
         state.ticks_left.load(std::memory_order_acquire) < 2) ||
        state.room_was_seen.load(std::memory_order_acquire)) {
      break;
    }
    timer_.wait_for_tick(seen);
  }

  std::uint16_t divisor = rest_divisor;
  if (frequency != 0) {
    if (frequency < 37) runtime::raise_error(error_number::illegal_function_call);
    divisor = static_cast<std::uint16_t>(divisor_base / frequency);
  }
  const auto whole = static_cast<std::uint32_t>(n);
  const tone_record record{.kind = 1,
                           .length = static_cast<std::uint16_t>(std::min<std::uint32_t>(whole + whole / 2, max_count)),
                           .divisor = divisor};

  for (;;) {
    std::unique_lock interrupts_off(interrupts_);
    const std::uint64_t seen = timer_.ticks_run();
    if (state.queue.push(record)) {
      state.pending_tones.fetch_add(1, std::memory_order_release);
      // Started in the same spell with interrupts off: no tick could come between.
      start_driver();
      return;
    }
    // A full queue: the next tick that takes a record out makes room.
    interrupts_off.unlock();
    timer_.wait_for_tick(seen);
  }
}

// With the interrupt lock held.
void speaker_tones::start_driver() {
  mask_timer(true);
  if (!state.tones_playing) {
    state.tones_playing = true;
    state.devices_at_rest.store(false, std::memory_order_relaxed);
    timer_.set_tick_handler(handler_);
    timer_.set_rate(platform::timer_rate::fast);
    speaker_.start_square_wave();
  }
  mask_timer(false);
}

void speaker_tones::stop_tones() {
  // The draw asks for silence after every number. Where the last stop left the
  // speaker off, the handler out and the timer normal, and no start since, the
  // queue and its counters are still empty and no tick can run: nothing to do.
  if (state.devices_at_rest.load(std::memory_order_acquire)) [[likely]] return;
  stop_devices();
}

void speaker_tones::stop_devices() {
  std::scoped_lock interrupts_off(interrupts_);
  const bool was_masked = state.timer_masked;
  mask_timer(true);
  state.pending_tones.store(0, std::memory_order_release);
  state.ticks_left.store(0, std::memory_order_release);
  state.tones_playing = false;
  state.queue.clear();
  speaker_.set_gates(false, false);
  timer_.set_tick_handler({});
  timer_.set_rate(platform::timer_rate::normal);
  // Quiet ticks the timer left out before the stop still count for the clock's divider.
  state.tick_divider = static_cast<std::uint8_t>(state.tick_divider - 8 * timer_.take_folded_ticks());
  mask_timer(was_masked);
  state.devices_at_rest.store(true, std::memory_order_release);
}

// Runs with the interrupt lock held, from the timer.
void speaker_tones::fast_tick_handler() {
  std::uint16_t left = state.ticks_left.load(std::memory_order_relaxed);
  // Ticks the timer left out as quiet (below): each only counted down.
  if (const std::uint32_t folded = timer_.take_folded_ticks(); folded != 0) {
    left = static_cast<std::uint16_t>(left - folded);
    state.ticks_left.store(left, std::memory_order_release);
    state.tick_divider = static_cast<std::uint8_t>(state.tick_divider - 8 * folded);
  }
  if (left != 0) {
    --left;
    state.ticks_left.store(left, std::memory_order_release);
  }
  if (left == 0) {
    if (const std::optional<tone_record> record = state.queue.pop()) {
      if (record->kind != 0) state.pending_tones.fetch_sub(1, std::memory_order_release);
      state.ticks_left.store(record->length, std::memory_order_release);
      speaker_.set_divisor(record->divisor);
    } else {
      stop_tones();
    }
  }
  if (state.pending_tones.load(std::memory_order_relaxed) < 2 && state.ticks_left.load(std::memory_order_relaxed) < 2) {
    state.room_was_seen.store(true, std::memory_order_release);
  }
  state.tick_divider = static_cast<std::uint8_t>(state.tick_divider - 8);
  if (state.tick_divider == 0) timer_.pass_on_tick();
  if (state.tones_playing) {
    timer_.fold_quiet_ticks(quiet_ticks_ahead(state.ticks_left.load(std::memory_order_relaxed), state.tick_divider));
  }
}

// The ticks after this one that change nothing the program can observe: the
// sounding record keeps two ticks or more (the wait of sound_tone looks for
// fewer) and none of them is passed on to the normal clock.
std::uint32_t quiet_ticks_ahead(std::uint16_t ticks_left, std::uint8_t tick_divider) {
  if (ticks_left < 3) return 0;
  const std::uint32_t to_pass_on = tick_divider == 0 ? 32u : tick_divider / 8u;
  return std::min<std::uint32_t>(ticks_left - 2u, to_pass_on - 1u);
}

}  // namespace quintaravel::console
