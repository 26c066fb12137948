// The empty program again, but with the C++ runtime that the game loads at
// exec: what any C++ program pays before its main. Given an argument it
// writes one byte first, as the empty program does.
#include <unistd.h>

#include <string>

int main(int argc, char** argv) {
  // A string of the runtime's own (its instantiation lives in the library), so the library is loaded.
  const std::string name(argv[0]);
  return argc > 1 && ::write(1, name.data(), 1) != 1;
}
