// An empty program built as the game is: the floor for the start-up figures.
// Given an argument it writes one byte first, so that its start can be timed
// as the title's is, by what reaches its terminal.
#include <unistd.h>

int main(int argc, char**) { return argc > 1 && ::write(1, "x", 1) != 1; }
