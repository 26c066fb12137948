/*
 * Reads the command line, then either prints a text and exits or builds the host machine and hands
 * it to start_program. The help and version requests are settled first, so they need no console.
 * Only then is SIGPIPE ignored and the console opened, in the place the options ask for. A console
 * that cannot open, or another start failure, gives a message on standard error and status 1;
 * otherwise the status is the program's own.
 */
#include <climits>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include <unistd.h>

#include "frame/start_program.h"
#include "platform/host/host_machine.h"

namespace {

constexpr std::string_view help_text =
    "Usage: quintaravel [--window | --terminal] [--help | --version]\n"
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
    "Started with no terminal, on a desktop (DISPLAY or WAYLAND_DISPLAY set) and\n"
    "with no input of its own, the program opens a window of its own: the PC's\n"
    "screen at its 4:3 shape, every PC key with its real control keys (Ctrl+Break,\n"
    "Pause, Ctrl+Print Screen); Alt+Enter toggles full screen.\n"
    "\n"
    "  --window    open the window wherever the program starts\n"
    "  --terminal  never open a window, even with no terminal\n"
    "  --help      show this text and exit\n"
    "  --version   show the version and exit\n"
    "\n"
    "NO87 in the environment makes all real arithmetic run in software.\n"
    "COLORTERM=truecolor, 256color or 16color forces the terminal's colours.\n"
    "The exit status is 0, or 1 when the program cannot start (a window that\n"
    "cannot open, no display or console font; no thread or file descriptor to\n"
    "be had).\n";

// Where the manual is for the program that runs: installed beside it (the
// package's /usr/games and /usr/share/man, or a prefix's bin and share/man),
// or, run from a build folder, the page in the source tree it was built from.
std::string manual_line() {
  std::string exe(4096, '\0');
  // The link's text comes without a terminator, so the returned length cuts the string to size. On
  // failure the result is -1 and the general line at the end is used.
  const ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size() - 1);
  if (n > 0) {
    exe.resize(static_cast<std::size_t>(n));
    // The slash stays in: /usr/games/quintaravel gives /usr/games/, and the page is looked for
    // under /usr/games/../share/man/man6, which is /usr/share/man/man6.
    const std::string dir = exe.substr(0, exe.rfind('/') + 1);
    const bool installed = ::access((dir + "../share/man/man6/quintaravel.6.gz").c_str(), F_OK) == 0 ||
                           ::access((dir + "../share/man/man6/quintaravel.6").c_str(), F_OK) == 0;
    if (!installed) {
      char page[PATH_MAX];
      // A null result means that the page does not exist or cannot be reached, and the general
      // line is used instead. The buffer must hold PATH_MAX bytes.
      if (::realpath((dir + QUINTARAVEL_MANUAL_FROM_BUILD).c_str(), page) != nullptr) {
        return std::string("The manual: man -l ") + page + "\n";
      }
    }
  }
  return "The manual: man 6 quintaravel\n";
}

// Neighbouring literals are joined when compiled, so QUINTARAVEL_VERSION must be a string literal.
constexpr std::string_view version_text = "quintaravel " QUINTARAVEL_VERSION "\n";

// Only these are answered, before anything touches the terminal; everything
// else is ignored.
const std::string_view* informational_text(int argc, char** argv) {
  // The first match wins: --version --help gives the version. Nothing after -- is looked at.
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--") break;
    if (argument == "--help") return &help_text;
    if (argument == "--version") return &version_text;
  }
  return nullptr;
}

// Where the console is; the last of --window and --terminal counts.
quintaravel::platform::host::console_request console_asked_for(int argc, char** argv) {
  using quintaravel::platform::host::console_request;
  console_request request = console_request::automatic;
  // No early return, so a later option replaces an earlier one: --window --terminal gives
  // terminal, but --terminal -- --window also gives terminal, as the search ends at --.
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--") break;
    if (argument == "--window") request = console_request::window;
    if (argument == "--terminal") request = console_request::terminal;
  }
  return request;
}

}  // namespace

int main(int argc, char** argv) {
  if (const std::string_view* text = informational_text(argc, argv)) {
    bool written = std::fwrite(text->data(), 1, text->size(), stdout) == text->size();
    // The address tells the two texts apart, since informational_text returns a pointer to one of
    // the two constants.
    if (text == &help_text) {
      const std::string manual = manual_line();
      // The write stands before && so that it is tried even after a short first write, while the
      // earlier failure is still remembered.
      written = std::fwrite(manual.data(), 1, manual.size(), stdout) == manual.size() && written;
    }
    // Standard output is buffered, so an error such as a full disk may show only at the flush.
    if (std::fflush(stdout) == 0 && written) return 0;
    // Asked for text it could not give: say so, unlike a game that ends.
    std::perror("quintaravel: standard output");
    return 1;
  }
  // A failed write is a device error of the program's own, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  // Declared outside the try so that the devices live until start_program has returned.
  std::unique_ptr<quintaravel::platform::host::host_machine> host;
  try {
    host = std::make_unique<quintaravel::platform::host::host_machine>(console_asked_for(argc, argv));
  } catch (const quintaravel::platform::host::console_unavailable& failure) {
    std::fprintf(stderr, "quintaravel: %s\n", failure.what());
    std::fflush(stderr);
    failure.tell_desktop();
    return 1;
  } catch (const quintaravel::platform::host::start_failure& failure) {
    std::fprintf(stderr, "quintaravel: %s\n", failure.what());
    return 1;
  }
  // Outside the try: an exception from the run itself is not reported as a failed start.
  return quintaravel::frame::start_program(host->machine());
}
