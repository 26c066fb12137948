// The colour depth of the user's terminal: the choice from COLORTERM, TERM and
// terminfo, and terminfo as the system's library reads it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/host/terminal/colour_depth.h"

namespace {

using namespace quintaravel::platform::host;

// One row of the choice table. A null colorterm or term stands for a variable that is not set, ""
// for one set to nothing. multiplexer comes last with a default, so only the rows inside one spell
// it out.
struct choice_case {
  const char* name;
  const char* colorterm;
  const char* term;
  terminfo_colours entry;
  colour_choice want;
  bool multiplexer = false;
};

TEST(ColourDepth, ChosenAsCarefulTerminalProgramsChooseIt) {
  // The values are found, direct and colours, in that order.
  const terminfo_colours xterm{true, false, 8}, xterm256{true, false, 256}, direct{true, true, 0x1000000},
      unknown{};
  // The second value is ask. The table wants it false where COLORTERM names a depth, the entry has
  // direct colour or TERM is linux, and true in the other rows.
  const colour_choice truecolor{colour_mode::truecolor, false}, forced256{colour_mode::palette256, false},
      forced16{colour_mode::ansi16, false}, ask256{colour_mode::palette256, true}, ask16{colour_mode::ansi16, true};
  // The rows fix what wins: "256color" beats an entry with direct colour, and "16color" beats both
  // a 256-colour entry and a multiplexer. The same 8-colour entry gives 16 colours outside a
  // multiplexer and 256 inside. The entry is handed in, so "screen" can have 256 colours in one
  // row and 8 in another.
  const choice_case cases[] = {
      {"COLORTERM truecolor", "truecolor", "xterm", xterm, truecolor},
      {"COLORTERM 24bit", "24bit", "xterm", xterm, truecolor},
      {"COLORTERM forces 256", "256color", "xterm-direct", direct, forced256},
      {"COLORTERM forces 16", "16color", "xterm-256color", xterm256, forced16},
      {"terminfo RGB or Tc", nullptr, "xterm-direct", direct, truecolor},
      {"another COLORTERM says nothing", "rxvt-xpm", "rxvt-unicode-256color", xterm256, ask256},
      {"terminfo colors 256", "", "screen", xterm256, ask256},
      {"a -256color TERM without its entry", nullptr, "foot-256color", unknown, ask256},
      {"eight colours", nullptr, "xterm", xterm, ask16},
      {"no entry at all", nullptr, "qv-no-such-terminal", unknown, ask16},
      {"the Linux console is not asked", nullptr, "linux", terminfo_colours{true, false, 8}, forced16},
      {"unset TERM", nullptr, nullptr, unknown, ask16},
      // tmux or GNU screen with TERM=screen: their entry has 8 colours, they take 256.
      {"inside a multiplexer", nullptr, "screen", xterm, ask256, true},
      {"inside a multiplexer, forced 16", "16color", "screen", xterm, forced16, true},
      {"inside a multiplexer, terminfo RGB", nullptr, "tmux-direct", direct, truecolor, true},
  };
  for (const choice_case& c : cases) {
    SCOPED_TRACE(c.name);
    const colour_choice got = choose_colours(c.colorterm, c.term, c.entry, c.multiplexer);
    EXPECT_EQ(got.mode, c.want.mode);
    EXPECT_EQ(got.ask, c.want.ask);
  }
}

// Both signs are needed: a non-empty tmux or sty, and a term of the screen or tmux kind, suffixes
// included. An empty announcement counts as none, and a null term gives false.
TEST(ColourDepth, AMultiplexerIsKnownByItsAnnouncementAndItsTerm) {
  const struct {
    const char* tmux;
    const char* sty;
    const char* term;
    bool inside;
  } cases[] = {
      {"/tmp/tmux-0/default,1234,0", nullptr, "screen", true},
      {"/tmp/tmux-0/default,1234,0", nullptr, "tmux-256color", true},
      {nullptr, "1234.pts-0.host", "screen", true},
      {nullptr, "1234.pts-0.host", "screen.xterm-256color", true},
      {"", "", "screen", false},
      {nullptr, nullptr, "screen", false},
      // A terminal started from inside one inherits the announcement, not the TERM.
      {"/tmp/tmux-0/default,1234,0", nullptr, "xterm", false},
      {nullptr, "1234.pts-0.host", nullptr, false},
  };
  for (const auto& c : cases) {
    // A null char pointer must not be streamed, so "-" stands in for it.
    EXPECT_EQ(inside_multiplexer(c.tmux, c.sty, c.term), c.inside)
        << (c.tmux ? c.tmux : "-") << " " << (c.sty ? c.sty : "-") << " " << (c.term ? c.term : "-");
  }
}

// Entries of our own, compiled by the system's terminfo compiler.
class Terminfo : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, so the tests share one compiled directory, found
  // through TERMINFO.
  static void SetUpTestSuite() {
    // The process id keeps test processes running side by side out of each other's directory.
    directory_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                           ("qv-terminfo-" + std::to_string(::getpid())));
    std::filesystem::create_directories(*directory_);
    const std::filesystem::path source = *directory_ / "entries.src";
    // The unnamed stream closes at the end of this statement, so the text is on disk before tic
    // reads it.
    std::ofstream(source) << "qv-rgb|flag RGB,\n\tcolors#0x1000000, RGB,\n"
                             "qv-rgb-bits|RGB as bits per colour,\n\tcolors#0x1000000, RGB#8,\n"
                             "qv-tc|flag Tc,\n\tcolors#256, Tc,\n"
                             "qv-256|256 colours,\n\tcolors#256,\n"
                             "qv-mono|no colours,\n\tcr=\\r,\n";
    // Without -x, tic drops capabilities it does not know, such as Tc; -o keeps the result out of
    // the user's own terminfo directory.
    const std::string command = "tic -x -o '" + directory_->string() + "' '" + source.string() + "' 2>&1";
    compiled_ = std::system(command.c_str()) == 0;
    ::setenv("TERMINFO", directory_->c_str(), 1);
  }
  static void TearDownTestSuite() {
    ::unsetenv("TERMINFO");
    std::filesystem::remove_all(*directory_);
    delete directory_;
  }
  // Static because the suite's set-up is static and each test gets a fresh fixture object.
  static inline std::filesystem::path* directory_ = nullptr;
  static inline bool compiled_ = false;
};

TEST_F(Terminfo, TellsDirectColourAndTheNumberOfColours) {
  ASSERT_TRUE(compiled_);
  struct entry_case {
    const char* term;
    bool found, direct;
    int colours;
  };
  // Direct colour comes from RGB as a flag, RGB as a number or Tc, whatever the colour count:
  // qv-tc has 256 and is still direct. A count of -1 alone does not mean a missing entry, since
  // qv-mono is found.
  const entry_case cases[] = {
      {"qv-rgb", true, true, 0x1000000}, {"qv-rgb-bits", true, true, 0x1000000}, {"qv-tc", true, true, 256},
      {"qv-256", true, false, 256},      {"qv-mono", true, false, -1},           {"qv-no-such-terminal", false, false, -1},
      {"", false, false, -1},
  };
  for (const entry_case& c : cases) {
    SCOPED_TRACE(c.term);
    const terminfo_colours got = read_terminfo_colours(c.term);
    EXPECT_EQ(got.found, c.found);
    EXPECT_EQ(got.direct, c.direct);
    EXPECT_EQ(got.colours, c.colours);
  }
  // The system's own entries too, which every Debian has.
  const terminfo_colours xterm256 = read_terminfo_colours("xterm-256color");
  EXPECT_TRUE(xterm256.found);
  EXPECT_FALSE(xterm256.direct);
  EXPECT_EQ(xterm256.colours, 256);
}

// Read at start, before the screen: nothing may reach the terminal, not even
// the library's complaint about a terminal it does not know.
TEST_F(Terminfo, ReadingWritesNothing) {
  int pipe_fds[2];
  // Non-blocking, or the read at the end would hang on an empty pipe.
  ASSERT_EQ(::pipe2(pipe_fds, O_NONBLOCK), 0);
  // Empties what the test framework has buffered, which would otherwise land in the pipe and count
  // as output.
  std::fflush(stdout);
  std::fflush(stderr);
  const int saved_out = ::dup(1), saved_err = ::dup(2);
  ::dup2(pipe_fds[1], 1);
  ::dup2(pipe_fds[1], 2);
  (void)read_terminfo_colours("qv-no-such-terminal");
  (void)read_terminfo_colours("qv-rgb");
  // Flushed while 1 and 2 still lead to the pipe, so text held in stdio's buffers is caught too.
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  ::close(saved_out);
  ::close(saved_err);
  char byte = 0;
  // The write end is still open, so an empty pipe gives -1 rather than the 0 of end of file; a
  // written byte would give 1.
  EXPECT_EQ(::read(pipe_fds[0], &byte, 1), -1) << "something was written";
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

}  // namespace
