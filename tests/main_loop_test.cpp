/*
 * Runs the program's drawing of numbers, its spin and its question loop on fake devices, and
 * compares them with a separate reference model. Program and model start from the same generator
 * state and see the same clock readings, so numbers, tones, redraws and the final seed must agree
 * exactly. The tests go from a single revolution through a whole spin to the loop that reads Y or
 * N. Polls are counted in several tests, and one sets the complete ordered log of device calls
 * beside a list written out by hand in step_list. The last tests cover errors: a table index out
 * of range and a screen too narrow for all six numbers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "program_fixture.h"
#include "reference_model.h"

namespace quintaravel::testing {
namespace {

using runtime::error_number;

// Screen columns counted from 1, where the printed form of slots 7 to 12 begins with its leading
// space. They follow (slot - 6) * 6 + 17: slot 7 gives 23 and slot 12 gives 53.
constexpr int number_columns[6] = {23, 29, 35, 41, 47, 53};

// The first generator state from which the draws satisfy a predicate.
std::optional<std::uint32_t> find_state(const std::function<bool(model_generator&)>& wanted) {
  // Tries every 24-bit state in ascending order, each with a fresh generator, so a predicate may
  // draw as often as it likes and stop early.
  for (std::uint32_t s = 0; s <= 0xFFFFFF; ++s) {
    model_generator g{s};
    if (wanted(g)) return s;
  }
  return std::nullopt;
}

// Keeps only frequency and duration, the two values the model predicts, and leaves out the poll
// count stored with each request.
std::vector<std::pair<int, int>> requested(const recording_tones& tones) {
  std::vector<std::pair<int, int>> out;
  for (const tone_request& r : tones.requests) out.push_back({r.frequency, static_cast<int>(r.duration)});
  return out;
}

// The spaces around a number are checked for colour too. With 7 in slot 8, " 7 " must stand in
// columns 29 to 31, all three cells in attribute 2.
void expect_row_12_shows(const program_fixture& p, const int (&numbers)[6]) {
  for (int i = 0; i < 6; ++i) {
    const std::string shown = " " + std::to_string(numbers[i]) + " ";
    EXPECT_EQ(p.machine.display.row_text(11).substr(number_columns[i] - 1, shown.size()), shown) << "slot " << 7 + i;
    for (std::size_t k = 0; k < shown.size(); ++k) {
      EXPECT_EQ(p.machine.display.at(11, number_columns[i] - 1 + static_cast<int>(k)).attribute, i + 1);
    }
  }
}

TEST(draw_revolution, MatchesTheModelNumbersTonesAndScreen) {
  program_fixture p;
  int redraws = 0;
  // The step is 4093, which spreads 4100 seeds over the 24-bit range.
  for (std::uint32_t seed = 0; seed < 0x1000000; seed += 0x1000000 / 4099) {
    // One fixture serves all seeds, so the tones of the previous revolution must go before the
    // lists are compared.
    p.tones.requests.clear();
    p.screen.clear_screen();
    p.random.state.random_seed = seed;
    model_generator model{seed};
    const model_revolution expected = model_draw(model);
    p.loop.draw_revolution();

    std::set<int> distinct;
    for (int i = 0; i < 6; ++i) {
      ASSERT_EQ(p.loop.state.slot_numbers[7 + i], expected.numbers[i]) << "seed " << seed << " slot " << 7 + i;
      ASSERT_GE(expected.numbers[i], 1);
      ASSERT_LE(expected.numbers[i], 49);
      distinct.insert(expected.numbers[i]);
    }
    ASSERT_EQ(distinct.size(), 6u);
    ASSERT_EQ(requested(p.tones), expected.tones) << "seed " << seed;
    // Equal final seeds show that program and model made the same number of draws, redraws
    // included.
    ASSERT_EQ(p.random.state.random_seed, model.seed);
    expect_row_12_shows(p, expected.numbers);
    // The loop counter is left one past the last slot, 12.
    EXPECT_EQ(p.loop.state.slot, 13.0f);
    EXPECT_EQ(p.screen.state.cursor_row, 13);
    EXPECT_EQ(p.screen.state.cursor_column, 1);
    // The slots below 7 are part of the table but must not be touched by a draw.
    for (int i = 0; i < 7; ++i) ASSERT_EQ(p.loop.state.slot_numbers[i], 0);
    redraws += expected.redraws;
  }
  EXPECT_GT(redraws, 0) << "the sample must contain redraws";
}

TEST(draw_revolution, SlotSevenIsNeverRedrawnAndRepeatsAreDrawnAgain) {
  // Slot 7 holds 17 and slot 8 draws 17, 17, 23.
  const auto seed = find_state([](model_generator& g) {
    // The && operators fix the order of the draws and stop at the first mismatch. The first is
    // slot 7's, the other three are slot 8's.
    return g.draw() == 17 && g.draw() == 17 && g.draw() == 17 && g.draw() == 23;
  });
  ASSERT_TRUE(seed);
  program_fixture p;
  p.screen.clear_screen();
  p.random.state.random_seed = *seed;
  p.loop.draw_revolution();
  EXPECT_EQ(p.loop.state.slot_numbers[7], 17);
  EXPECT_EQ(p.loop.state.slot_numbers[8], 23);
  const auto tones = requested(p.tones);
  ASSERT_GE(tones.size(), 4u);
  EXPECT_EQ(tones[0], std::make_pair(0, 0)) << "slot 7 only silences";
  // One tone for each repeat. The 3600 here for slot 8 and the 4050 expected for slot 9 in the
  // next test are both 450 times the slot number.
  EXPECT_EQ(tones[1], std::make_pair(3600, 10));
  EXPECT_EQ(tones[2], std::make_pair(3600, 10));
  EXPECT_EQ(tones[3], std::make_pair(0, 0));
  EXPECT_EQ(p.machine.display.row_text(11).substr(28, 4), " 23 ");
}

TEST(draw_revolution, ARedrawIsComparedWithEveryEarlierNumber) {
  // Slot 9 first repeats slot 7, its redraw repeats slot 8, the next one is new.
  struct drawn {
    int a, b, c1, c2, c3;
  };
  // Filled in by the predicate through its reference capture. The search stops at the first match,
  // so afterwards this holds the draws of the seed found.
  drawn d{};
  const auto seed = find_state([&](model_generator& g) {
    d = {g.draw(), 0, 0, 0, 0};
    d.b = g.draw();
    if (d.b == d.a) return false;
    d.c1 = g.draw();
    if (d.c1 != d.a) return false;
    d.c2 = g.draw();
    if (d.c2 != d.b) return false;
    d.c3 = g.draw();
    return d.c3 != d.a && d.c3 != d.b;
  });
  ASSERT_TRUE(seed);
  program_fixture p;
  p.screen.clear_screen();
  p.random.state.random_seed = *seed;
  p.loop.draw_revolution();
  EXPECT_EQ(p.loop.state.slot_numbers[9], d.c3);
  const auto tones = requested(p.tones);
  ASSERT_GE(tones.size(), 5u);
  // Entries 0 and 1 are the silences of slots 7 and 8, which had no repeats, so slot 9's tones
  // begin at index 2.
  EXPECT_EQ(tones[2], std::make_pair(4050, 10));
  EXPECT_EQ(tones[3], std::make_pair(4050, 10));
  EXPECT_EQ(tones[4], std::make_pair(0, 0));
}

TEST(draw_revolution, PollsBeforeEveryStepAndEveryRepeatTest) {
  program_fixture p;
  p.control.count_all_polls();
  p.screen.clear_screen();
  for (std::uint32_t seed = 1; seed < 0x1000000; seed += 0x1000000 / 257) {
    p.random.state.random_seed = seed;
    model_generator model{seed};
    const model_revolution expected = model_draw(model);
    // Reset for each seed, because the expected count is for one revolution: 37 polls without a
    // redraw, 39 with two.
    p.control.polls = 0;
    p.tones.requests.clear();
    p.loop.draw_revolution();
    // One to start, then per slot: colour, first draw, each test, place, show, next.
    ASSERT_EQ(p.control.polls, 1 + 6 * 6 + expected.redraws) << "seed " << seed;
    // The first slot's silence follows the poll of its show step, its sixth poll.
    ASSERT_EQ(p.tones.requests.front().polls_before, 6);
  }
}

TEST(spin, ShowsTheSummaryOfTheModelSpin) {
  program_fixture p;
  // Every reseed reads the clock; let it run on a hundredth at a time.
  std::vector<platform::time_of_day> readings;
  for (int i = 0; i < 400; ++i) {
    // The seconds alternate between 58 and 59 every hundred readings: reading 142 is {13, 59, 59,
    // 42}, and reading 200 is back at 58 seconds.
    readings.push_back({13, 59, static_cast<std::uint8_t>(58 + i / 100 % 2), static_cast<std::uint8_t>(i % 100)});
  }
  p.machine.clock.script.assign(readings.begin(), readings.end());
  std::size_t next = 0;
  model_generator model;
  // The model steps through the same readings with its own index, which stays on the last one if
  // the list runs out.
  const model_spin expected = model_run_spin(model, [&] { return readings[std::min(next++, readings.size() - 1)]; });

  p.control.count_all_polls();
  p.loop.spin();

  const auto revolutions = static_cast<int>(expected.revolutions.size());
  // The revolutions are counted from 100 through the limit, so a limit of 250 means 151 of them
  // and leaves the counter at 251.
  EXPECT_EQ(revolutions, expected.limit - 99);
  EXPECT_EQ(p.loop.state.revolution_limit, static_cast<float>(expected.limit));
  EXPECT_EQ(p.loop.state.revolution, static_cast<float>(expected.limit + 1));
  // One reading at the start and one for each revolution.
  EXPECT_EQ(p.machine.clock.readings, 1 + revolutions);
  EXPECT_EQ(p.random.state.random_seed, model.seed);
  int redraws = 0;
  for (const model_revolution& r : expected.revolutions) redraws += r.redraws;
  // Four polls before the revolutions and four after. Each revolution has two of its own around
  // the 37 of a draw, plus one per redraw. With 151 revolutions that is 5897 and the redraws. The
  // polls around the answer are not included, as spin() returns before the key is read.
  EXPECT_EQ(p.control.polls, 4 + revolutions * (2 + 37) + redraws + 4);

  auto& d = p.machine.display;
  const auto expect_text = [&](int row, int column, std::string_view text, std::uint8_t attribute) {
    EXPECT_EQ(d.row_text(row - 1).substr(static_cast<std::size_t>(column - 1), text.size()), text);
    EXPECT_EQ(d.at(row - 1, column - 1).attribute, attribute);
  };
  // The number shown is the counter after the loop, one more than the limit. The second space
  // after the colon is the sign position of the printed number.
  const std::string count = "Number of Revolutions:  " + std::to_string(expected.limit + 1) + " ";
  // The title is first written in colour 30 and again in 14 after the revolutions, so 0x0E shows
  // that the second writing took place.
  expect_text(8, 24, "Quintaravel", 0x0E);
  expect_text(10, 26, count, 0x0C);
  expect_row_12_shows(p, expected.revolutions.back().numbers);
  expect_text(14, 35, "Good Luck", 0x0E);
  // Colour 30 is 14 plus 16 for blinking, which becomes bit 7 of the attribute: 0x8E.
  expect_text(22, 25, "Do you wish to spin again? Y/N", 0x8E);
  // Nothing else is on the screen.
  std::size_t shown = 0;
  // Counts the non-blank cells of the whole text memory, so stray characters are noticed wherever
  // they are.
  for (const platform::cell& c : d.text_memory()) shown += c.character != ' ';
  const auto non_blank = [](std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return c != ' '; }));
  };
  std::size_t expected_shown =
      non_blank("Quintaravel") + non_blank(count) + non_blank("Good Luck") + non_blank("Do you wish to spin again? Y/N");
  for (const int n : expected.revolutions.back().numbers) expected_shown += n < 10 ? 1 : 2;
  EXPECT_EQ(shown, expected_shown);
  EXPECT_EQ(p.screen.state.cursor_row, 23);
  EXPECT_EQ(p.screen.state.cursor_column, 1);
  EXPECT_EQ(p.screen.state.text_attribute, 0x8E);
}

TEST(spin, ANewSpinStartsOnAClearedScreenInTheLastColour) {
  program_fixture p;
  p.loop.spin();
  p.loop.spin();
  auto& d = p.machine.display;
  for (int column = 0; column < 80; ++column) {
    // Row 0 gets no text during a spin, so it still shows the attribute with which the second spin
    // cleared the screen.
    EXPECT_EQ(d.at(0, column), (platform::cell{' ', 0x8E})) << "blanked in the prompt's colour";
  }
  EXPECT_EQ(d.at(21, 24).character, 'D');
}

TEST(main_loop, YesInEitherCaseSpinsAgainAndAnythingElseEnds) {
  const struct {
    const char* typed;
    std::size_t left;  // keys not read when the program ends
  } cases[] = {{"n", 0}, {"yn", 0}, {"yYq", 0}, {"Ny", 1}, {"\r", 0}, {" yy", 2}, {"\x1b", 0}};
  for (const auto& c : cases) {
    program_fixture p;
    // All keys are queued before the loop starts. Those after the deciding one must still be in
    // the buffer at the end, as with "Ny", where the y is left.
    for (const char* k = c.typed; *k != 0; ++k) p.machine.keyboard.type(static_cast<std::uint8_t>(*k));
    p.control.count_all_polls();
    EXPECT_THROW(p.loop.run_main_loop(), program_ended) << c.typed;
    EXPECT_EQ(p.control.ends, 1);
    EXPECT_EQ(p.machine.keyboard.buffer.size(), c.left) << c.typed;
  }
}

TEST(main_loop, TheAnswerIsReadBetweenTwoPolls) {
  program_fixture p;
  p.machine.keyboard.type('n');
  p.control.count_all_polls();
  // Stays at -1 until a poll finds the buffer empty. The key is typed before the callback is set,
  // so an empty buffer can only mean that it has been read.
  int polls_at_read = -1;
  p.control.on_poll = [&] {
    if (polls_at_read < 0 && p.machine.keyboard.buffer.empty()) polls_at_read = p.control.polls;
  };
  EXPECT_THROW(p.loop.run_main_loop(), program_ended);
  // The poll of the deciding step is the first to see the key taken, and the last one.
  EXPECT_EQ(polls_at_read, p.control.polls);
}

// The step lists written out as the calls they make on the devices, to set
// beside one ordered log of the run: each poll with the console state it saw,
// and the display, tone, wait and key calls between them.
class step_list {
 public:
  std::vector<std::string> log;

  // Row and column are counted from 1 here, as the console keeps them, while the cursor entries in
  // the log count from 0.
  void poll() {
    log.push_back("poll fg " + std::to_string(foreground_) + " at " + std::to_string(row_) + "," +
                  std::to_string(column_));
  }
  // The scroll blanks rows 0 to 23, and the last row is filled separately with 80 spaces. The fill
  // uses the current foreground, so the order of set_foreground and clear_screen matters.
  void clear_screen() {
    const std::string fill = std::to_string(console::compose_attribute(foreground_, 0));
    log.push_back("scroll 0-23 by 0 fill " + fill);
    log.push_back("cursor 24,0");
    log.push_back("cells 32 " + fill + " x80");
    log.push_back("cursor 0,0");
    row_ = column_ = 1;
  }
  void set_foreground(int colour) { foreground_ = colour; }
  void move_cursor(int row, int column) {
    row_ = row;
    column_ = column;
    log.push_back("cursor " + std::to_string(row - 1) + "," + std::to_string(column - 1));
  }
  // Moves the tracked column only and logs nothing, so the expected log has no entries for printed
  // text.
  void print(std::size_t length) { column_ += static_cast<int>(length); }
  void end_line() {
    // The row number counted from 1 is also the next row's index counted from 0: after row 12 the
    // cursor goes to 12,0 and the tracked row becomes 13.
    log.push_back("cursor " + std::to_string(row_) + ",0");
    ++row_;
    column_ = 1;
  }
  void tone(int frequency, int duration) {
    log.push_back("tone " + std::to_string(frequency) + " " + std::to_string(duration));
  }
  void line(int colour, int row, int column, std::size_t length) {
    set_foreground(colour);
    move_cursor(row, column);
    print(length);
    end_line();
  }

  // One spin and its answer, step by step.
  void spin(const model_spin& s, const std::string& key_taken) {
    poll();  // 1
    clear_screen();
    poll();  // 2
    line(30, 8, 24, 11);
    poll();  // 3
    poll();  // 4
    for (const model_revolution& r : s.revolutions) {
      poll();  // 5
      revolution(r);  // 6 opens with the draw's own first poll
      poll();  // 7
    }
    poll();  // 8
    line(14, 8, 24, 11);
    poll();  // 9
    set_foreground(12);
    move_cursor(10, 26);
    // 23 characters of text, then the number with a space on either side: 28 in all for a
    // three-digit count.
    print(23 + std::to_string(s.limit + 1).size() + 2);
    end_line();
    poll();  // 10
    line(14, 14, 35, 9);
    poll();  // 11
    line(30, 22, 25, 30);
    poll();  // 12
    // Waiting for the key and taking it both fall between polls 12 and 13, with no poll in
    // between.
    log.push_back("wait");
    log.push_back("take " + key_taken);
    poll();  // 13
  }

  void revolution(const model_revolution& r) {
    poll();  // 1
    // Index into the revolution's one flat list of tones, carried from slot to slot.
    std::size_t tone = 0;
    for (int slot = 7; slot <= 12; ++slot) {
      poll();  // 2
      set_foreground(slot - 6);
      poll();  // 3
      poll();  // 4a
      // A slot's entries are its repeat tones followed by a silence with frequency 0. For (0,0),
      // (3600,10), (3600,10), (0,0), slot 7 takes the first entry and slot 8 the other three.
      for (; r.tones[tone].first != 0; ++tone) {
        tone_request(r.tones[tone]);  // 4b
        poll();  // 4a
      }
      // Steps over the slot's silence in the list. It is logged further down, because it sounds
      // only after the number has been shown.
      ++tone;
      poll();  // 5
      move_cursor(12, (slot - 6) * 6 + 17);
      poll();  // 6
      const int n = r.numbers[slot - 7];
      print(n < 10 ? 3 : 4);
      end_line();
      // The local index hides the method of the same name, so the call has to go through this.
      this->tone(0, 0);
      poll();  // 7
    }
  }

 private:
  void tone_request(const std::pair<int, int>& t) { tone(t.first, t.second); }
  // The console state at program start. It is kept from one spin to the next, so the second spin's
  // clearing uses the prompt's colour.
  int foreground_ = 7;
  int row_ = 1;
  int column_ = 1;
};

TEST(main_loop, EveryPollStandsWhereTheStepListsPutIt) {
  program_fixture p;
  platform::fake::event_log log;
  // Devices, tones and polls all write to one log, so their order relative to each other is
  // compared as well.
  p.machine.record_into(log);
  p.tones.log = &log;
  p.control.count_all_polls();
  p.control.on_poll = [&] {
    log.push_back("poll fg " + std::to_string(p.screen.state.foreground) + " at " +
                  std::to_string(p.screen.state.cursor_row) + "," + std::to_string(p.screen.state.cursor_column));
  };
  p.machine.keyboard.type('y', 0x15);
  p.machine.keyboard.type('n', 0x31);
  EXPECT_THROW(p.loop.run_main_loop(), program_ended);

  model_generator model;
  // No script is set on the fake clock here, so the model is given the same default time at each
  // reading.
  const auto now = [] { return platform::time_of_day{}; };
  step_list expected;
  const model_spin first = model_run_spin(model, now);
  // Character and scan code in decimal: 'y' is 121 and 0x15 is 21.
  expected.spin(first, "121,21");
  // Continues with the generator state the first spin left behind, as the program does.
  const model_spin second = model_run_spin(model, now);
  expected.spin(second, "110,49");
  // Equal sizes must be established first, since the loop below indexes both logs with the same i.
  ASSERT_EQ(log.size(), expected.log.size());
  for (std::size_t i = 0; i < log.size(); ++i) ASSERT_EQ(log[i], expected.log[i]) << "entry " << i;
}

TEST(draw_revolution, TableAccessOutsideItsBoundsIsAnError) {
  program_fixture p;
  // The accessor returns a reference, and 12 is the last valid index. The indexes below include
  // the nearest invalid ones on both sides, -1 and 13.
  p.loop.slot_number(12) = 49;
  EXPECT_EQ(p.loop.state.slot_numbers[12], 49);
  for (const int index : {-1, 13, 32767}) {
    EXPECT_EQ(error_raised([&] { (void)p.loop.slot_number(index); }), error_number::subscript_out_of_range) << index;
  }
}

TEST(main_loop, FortyColumnsFailAtTheFourthSlotAfterShowingThree) {
  program_fixture p({0x01, 40, 25, true});
  p.screen.clear_screen();
  p.random.state.random_seed = 12345;
  model_generator model{12345};
  const model_revolution expected = model_draw(model);
  EXPECT_EQ(error_raised([&] { p.loop.draw_revolution(); }), error_number::illegal_function_call);
  // Slot 10 would start at column (10 - 6) * 6 + 17 = 41, past the 40 available. The counter
  // therefore stops at 10, and the numbers at columns 23, 29 and 35 remain on the screen.
  EXPECT_EQ(p.loop.state.slot, 10.0f);
  for (int i = 0; i < 3; ++i) {
    const std::string shown = " " + std::to_string(expected.numbers[i]) + " ";
    EXPECT_EQ(p.machine.display.row_text(11).substr(number_columns[i] - 1, shown.size()), shown);
  }
}

}  // namespace
}  // namespace quintaravel::testing
