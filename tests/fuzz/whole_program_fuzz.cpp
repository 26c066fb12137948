// The whole program over the test machine, its standard input and output
// redirected, on any bytes of input: it ends with status 0 and writes exactly
// the spins that the model of the game writes for the answers the input
// gives, under a clock that stands still.
//
// The first byte chooses the clock's time and the software-arithmetic
// setting; the rest, up to max_answers bytes, is standard input.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "frame/start_program.h"
#include "platform/fake/fake_machine.h"
#include "reference_model.h"

namespace {

using namespace quintaravel;

// Every Y is a spin of a few hundred revolutions; more say nothing new.
constexpr std::size_t max_answers = 48;

constexpr platform::time_of_day times[] = {
    {0, 0, 0, 0}, {1, 0, 0, 50}, {12, 34, 56, 78}, {23, 59, 59, 99},
    {18, 12, 16, 5}, {6, 30, 0, 1}, {0, 0, 59, 99}, {9, 9, 9, 9},
};

// NO87: unset, empty, blanks only, and a value that is written at start.
struct software_setting {
  const char* value;  // nullptr: not in the environment
  const char* shown;
};
constexpr software_setting settings[] = {{nullptr, ""}, {"", ""}, {"   ", ""}, {"  fuzz", "fuzz\r\n"}};

[[noreturn]] void fail(const char* what, const std::string& input) {
  std::fprintf(stderr, "%s (input of %zu bytes)\n", what, input.size());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const platform::time_of_day time = times[data[0] & 7];
  const software_setting& setting = settings[(data[0] >> 3) & 3];
  const std::string input(reinterpret_cast<const char*>(data + 1), std::min(size - 1, max_answers));

  platform::fake::fake_machine m;
  m.dos.redirect(platform::handle_input);
  m.dos.redirect(platform::handle_output);
  m.dos.input = input;
  m.clock.current = time;
  if (setting.value != nullptr) m.dos.environment_entries["NO87"] = setting.value;
  platform::machine machine = m.machine();
  const int status = frame::start_program(machine);

  // A spin for the start and one for every Y before the first other byte.
  std::size_t spins = 1;
  while (spins - 1 < input.size() && (input[spins - 1] == 'y' || input[spins - 1] == 'Y')) ++spins;
  testing::model_generator g;
  std::string expected = setting.shown;
  for (std::size_t i = 0; i < spins; ++i) expected += testing::model_stream(testing::model_run_spin(g, [&] { return time; }));

  if (status != 0 || m.dos.exit_status != 0) fail("the exit status is not 0", input);
  if (m.dos.output != expected) fail("the output is not the model's", input);
  // One byte an answer, and none read past the one that ends the run.
  if (m.dos.input_read != std::min(spins, input.size())) fail("bytes read past the last answer", input);
  if (m.dos.key_waits != 0) fail("a key wait with redirected handles", input);
  if (m.dos.ctrl_c != 1) fail("the Ctrl+C setting is not given back", input);
  if (!m.printer.printed.empty()) fail("printed with echo never switched on", input);
  return 0;
}
