#include "picker/main_loop.h"

#include <algorithm>

#include "runtime/run_time_error.h"

namespace quintaravel::picker {

void main_loop::run_main_loop() {
  for (;;) {
    spin();
    poll();
    state.answer = keys_.read_key();
    poll();
    if (!console::strings_equal(console::to_upper(state.answer), yes)) events_.end_program();
  }
}

void main_loop::spin() {
  poll();
  screen_.clear_screen();

  poll();
  show_line(30, 8, 24, title);

  poll();
  random_.reseed(static_cast<double>(random_.seconds_since_midnight()));

  poll();
  // floor_whole((next_random() + 1) × 200)
  state.revolution_limit = static_cast<float>(random_.next_floor_whole_scaled(1, 200, 0));
  state.revolution = 100;
  while (state.revolution <= state.revolution_limit) {
    poll();
    random_.reseed(static_cast<double>(random_.seconds_since_midnight()));
    draw_revolution();
    poll();
    state.revolution = state.revolution + 1;
  }

  poll();
  show_line(14, 8, 24, title);

  poll();
  screen_.set_foreground(12);
  screen_.move_cursor(10, 26);
  screen_.print_text(count_label);
  screen_.print_number(state.revolution);
  screen_.end_line();

  poll();
  show_line(14, 14, 35, wish);

  poll();
  show_line(30, 22, 25, prompt);
}

void main_loop::show_line(std::int16_t colour, std::int16_t row, std::int16_t column, std::string_view text) {
  screen_.set_foreground(colour);
  screen_.move_cursor(row, column);
  screen_.print_text(text);
  screen_.end_line();
}

std::int16_t main_loop::draw_number() {
  // round_to_int16(floor_whole(next_random() × 49 + 1))
  return random_.next_floor_whole_scaled_int16(0, 49, 1);
}

std::int16_t& main_loop::slot_number(int index) {
  if (index < 0 || index >= static_cast<int>(state.slot_numbers.size())) {
    runtime::raise_error(runtime::error_number::subscript_out_of_range);
  }
  return state.slot_numbers[static_cast<std::size_t>(index)];
}

void main_loop::draw_revolution() {
  poll();
  // The slot counter holds only the whole numbers 7 to 13, which a single
  // represents exactly: it is counted as an integer and kept in the state as
  // the steps leave it, so that no step converts it back.
  int slot = 7;
  state.slot = static_cast<float>(slot);
  while (slot <= 12) {

    poll();
    screen_.set_foreground(static_cast<std::int16_t>(slot - 6));

    poll();
    slot_number(slot) = draw_number();

    for (;;) {
      poll();
      const std::int16_t drawn = slot_number(slot);
      // The six slots below this one: the lowest is checked against the table,
      // the highest lies below the slot just checked.
      const std::int16_t* const below = &slot_number(slot - 6);
      const bool repeated = std::find(below, below + 6, drawn) != below + 6;
      if (!repeated) break;
      slot_number(slot) = draw_number();
      tones_.sound_tone(static_cast<std::int16_t>(450 * slot), 10);
    }

    poll();
    screen_.move_cursor(12, static_cast<std::int16_t>((slot - 6) * 6 + 17));

    poll();
    screen_.print_number(slot_number(slot));
    screen_.end_line();
    tones_.sound_tone(0, 0);

    poll();
    ++slot;
    state.slot = static_cast<float>(slot);
  }
}

}  // namespace quintaravel::picker
