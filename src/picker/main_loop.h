#pragma once
// The spins: title, revolutions of six-number draws, summary and the
// spin-again prompt.

#include <array>
#include <cstdint>

#include "console/keyboard_input.h"
#include "console/strings.h"
#include "console/text_screen.h"
#include "console/tones.h"
#include "runtime/events.h"
#include "random/random_generator.h"

namespace quintaravel::picker {

inline constexpr std::string_view title = "Quintaravel";
inline constexpr std::string_view count_label = "Number of Revolutions: ";
inline constexpr std::string_view wish = "Good Luck";
inline constexpr std::string_view prompt = "Do you wish to spin again? Y/N";
inline constexpr std::string_view yes = "Y";

struct main_loop_state {
  float revolution_limit = 0;
  float revolution = 0;
  float slot = 0;
  // Slots 7 to 12 hold a revolution's numbers; 0 to 6 stay 0 so that the six
  // slots below any drawn one are always inside the table.
  std::array<std::int16_t, 13> slot_numbers{};
  console::byte_string answer;
};

class main_loop {
 public:
  main_loop(runtime::events& events, random::random_generator& random, console::text_screen& screen,
            console::keyboard_input& keys, console::tone_driver& tones)
      : events_(events), random_(random), screen_(screen), keys_(keys), tones_(tones) {}

  [[noreturn]] void run_main_loop();

  // One spin up to the prompt on the screen (everything before the answer is read).
  void spin();
  void draw_revolution();
  std::int16_t draw_number();
  // slot_numbers[index], run-time error 9 outside the table.
  std::int16_t& slot_number(int index);

  main_loop_state state;

 private:
  void poll() { events_.poll_events(); }
  // A text on a line of its own, in a colour at a place.
  void show_line(std::int16_t colour, std::int16_t row, std::int16_t column, std::string_view text);

  runtime::events& events_;
  random::random_generator& random_;
  console::text_screen& screen_;
  console::keyboard_input& keys_;
  console::tone_driver& tones_;
};

}  // namespace quintaravel::picker
