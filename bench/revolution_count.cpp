// Runs a number of spins of the game logic and says how many revolutions they
// ran: under callgrind, the difference between two counts of spins gives the
// instructions of one revolution without the start-up's.

#include <cstdio>
#include <cstdlib>

#include "revolution_game.h"

int main(int argc, char** argv) {
  const int spins = argc > 1 ? std::atoi(argv[1]) : 10;
  quintaravel::bench::game g;
  long revolutions = 0;
  for (int i = 0; i < spins; ++i) {
    g.loop.spin();
    revolutions += static_cast<long>(g.loop.state.revolution_limit) - 99;
    g.machine.clock.current.hundredth = static_cast<std::uint8_t>((g.machine.clock.current.hundredth + 7) % 100);
  }
  std::printf("%ld\n", revolutions);
}
