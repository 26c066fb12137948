#include <csignal>
#include <cstdio>
#include <string_view>

#include "frame/start_program.h"
#include "platform/host/host_machine.h"

namespace {

constexpr std::string_view help_text =
    "Usage: quintaravel [--help | --version]\n"
    "\n"
    "A lottery number picker for the PC colour text screen. Each spin draws six\n"
    "different numbers from 1 to 49 and leaves them on the screen as the pick.\n"
    "At the prompt Y or y spins again; any other key ends the program.\n"
    "\n"
    "With standard input redirected each byte is one answer and the end of the\n"
    "input ends the program; with standard output redirected the texts and the\n"
    "numbers are written as lines, at full speed:\n"
    "\n"
    "  printf 'yYn' | quintaravel > picks.txt\n"
    "\n"
    "Control keys, at any time:\n"
    "  break         Ctrl+^ b, or SIGINT; Ctrl+Break with the kitty keyboard protocol\n"
    "  pause         Ctrl+^ p; Pause with the kitty keyboard protocol\n"
    "  printer echo  Ctrl+^ e; Ctrl+Print Screen with the kitty keyboard protocol\n"
    "\n"
    "  --help     show this text and exit\n"
    "  --version  show the version and exit\n"
    "\n"
    "NO87 in the environment makes all real arithmetic run in software.\n"
    "The exit status is always 0. The manual: man 6 quintaravel\n";

constexpr std::string_view version_text = "quintaravel " QUINTARAVEL_VERSION "\n";

// The program takes no arguments; only these two are answered, before
// anything touches the terminal. Everything else is ignored.
const std::string_view* informational_text(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--") break;
    if (argument == "--help") return &help_text;
    if (argument == "--version") return &version_text;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (const std::string_view* text = informational_text(argc, argv)) {
    const bool written = std::fwrite(text->data(), 1, text->size(), stdout) == text->size();
    if (std::fflush(stdout) == 0 && written) return 0;
    // Asked for text it could not give: say so, unlike a game that ends.
    std::perror("quintaravel: standard output");
    return 1;
  }
  // A failed write is a device error of the program's own, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  quintaravel::platform::host::host_machine host;
  return quintaravel::frame::start_program(host.machine());
}
