// An empty program built as the game is: the floor for the start-up figures.
int main() { return 0; }
