/*
 * Checks the code page 437 tables, the presenter that turns text memory into terminal output, and
 * the terminal and keyboard classes on a real pseudo-terminal. Presenter tests collect the written
 * bytes in a string, feed them to a libvterm emulator and compare the cells and cursor it ends up
 * with. Terminal tests run against the slave side of a pty while a thread gathers what arrives at
 * the master, so checks on that output must wait for it to drain. Both emulator and presenter keep
 * state from one draw to the next, so the order of steps within a test matters.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vterm.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host/cp437.h"
#include "platform/host/terminal.h"
#include "platform/memory_display.h"

namespace {

using namespace quintaravel::platform;
using namespace quintaravel::platform::host;
using namespace std::chrono_literals;

// ---------------------------------------------------------------- code page

TEST(CodePage437, RoundTripsAllCodes) {
  // A full round trip holds only if no two codes share a character: a shared one could map back to
  // just one of its codes.
  for (int code = 0; code < 256; ++code) {
    SCOPED_TRACE(code);
    const char32_t character = cp437_to_unicode(static_cast<std::uint8_t>(code));
    const std::optional<std::uint8_t> back = unicode_to_cp437(character);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, code);
  }
}

TEST(CodePage437, MapsPicturesAndLetters) {
  // Spot values pin the table itself, since a round trip would also pass with two entries swapped.
  const std::pair<std::uint8_t, char32_t> known[] = {
      {0x01, U'\u263A'}, {0x0D, U'\u266A'}, {0x1F, U'\u25BC'}, {'A', U'A'},     {0x7F, U'\u2302'},
      {0x80, U'\u00C7'}, {0x9E, U'\u20A7'}, {0xB0, U'\u2591'}, {0xDB, U'\u2588'}, {0xE1, U'\u00DF'},
      {0xE6, U'\u00B5'}, {0xFE, U'\u25A0'}, {0xFF, U'\u00A0'},
  };
  for (const auto& [code, character] : known) {
    // The cast to int makes a failure print a number, as a uint8_t would be streamed as a raw
    // character.
    EXPECT_EQ(cp437_to_unicode(code), character) << int(code);
  }
  EXPECT_FALSE(unicode_to_cp437(U'\u20AC').has_value());
  EXPECT_FALSE(unicode_to_cp437(U'\U0001F600').has_value());
  // The reverse mapping accepts look-alikes the forward one never yields: 0xE1 gives U+00DF, yet
  // U+03B2 also finds 0xE1.
  EXPECT_EQ(unicode_to_cp437(U'\u03B2'), 0xE1);  // beta typed for the sharp s
}

// One character for each UTF-8 length: 41, C3 A9, E2 96 91 and F0 9F 98 80, one to four bytes.
TEST(CodePage437, EncodesUtf8) {
  std::string out;
  append_utf8(out, U'A');
  append_utf8(out, U'\u00E9');
  append_utf8(out, U'\u2591');
  append_utf8(out, U'\U0001F600');
  EXPECT_EQ(out, "A\xc3\xa9\xe2\x96\x91\xf0\x9f\x98\x80");
}

// ---------------------------------------------------------------- presenter

int ansi_of(int pc_colour) {
  // The PC keeps blue in bit 0 and red in bit 2, ANSI the other way round, so the table swaps
  // those two bits. Brightness adds 8 in both: yellow 14 is 6 + 8, and order[6] is 3, which gives
  // 11.
  constexpr int order[] = {0, 4, 2, 6, 1, 5, 3, 7};
  return order[pc_colour & 7] + (pc_colour >= 8 ? 8 : 0);
}

// Indexed by the PC colour number, with each row in red, green, blue order.
constexpr std::uint8_t vga[16][3] = {
    {0x00, 0x00, 0x00}, {0x00, 0x00, 0xAA}, {0x00, 0xAA, 0x00}, {0x00, 0xAA, 0xAA},
    {0xAA, 0x00, 0x00}, {0xAA, 0x00, 0xAA}, {0xAA, 0x55, 0x00}, {0xAA, 0xAA, 0xAA},
    {0x55, 0x55, 0x55}, {0x55, 0x55, 0xFF}, {0x55, 0xFF, 0x55}, {0x55, 0xFF, 0xFF},
    {0xFF, 0x55, 0x55}, {0xFF, 0x55, 0xFF}, {0xFF, 0xFF, 0x55}, {0xFF, 0xFF, 0xFF},
};

// A terminal emulator that reads what the presenter writes.
class emulated_terminal {
 public:
  emulated_terminal(int rows, int columns) : vt_(vterm_new(rows, columns)) {
    // The presenter writes UTF-8, so the emulator must decode it before the first byte arrives.
    vterm_set_utf8(vt_, 1);
    // The screen belongs to the VTerm and is freed with it, so it has no release of its own.
    screen_ = vterm_obtain_screen(vt_);
    // The lambda captures nothing, as it must convert to a C function pointer; the object comes
    // back through the user argument.
    callbacks_.settermprop = [](VTermProp prop, VTermValue* value, void* user) {
      auto* self = static_cast<emulated_terminal*>(user);
      if (prop == VTERM_PROP_CURSORVISIBLE) self->cursor_visible = value->boolean != 0;
      if (prop == VTERM_PROP_ALTSCREEN && value->boolean != 0) self->alternate_screen_used = true;
      return 1;
    };
    // libvterm keeps the pointer to the callback table rather than a copy, so the table is a
    // member and lives as long as the VTerm.
    vterm_screen_set_callbacks(screen_, &callbacks_, this);
    // Without an alternate buffer libvterm would ignore a switch to it, and the tests that forbid
    // such a switch could not notice one.
    vterm_screen_enable_altscreen(screen_, 1);
    // The hard reset gives the screen a defined start, and it comes after the callbacks so that
    // they hear of the initial properties.
    vterm_screen_reset(screen_, 1);
  }
  ~emulated_terminal() { vterm_free(vt_); }
  // A copy would free the same VTerm twice, and its callbacks would still report to the original
  // object.
  emulated_terminal(const emulated_terminal&) = delete;
  emulated_terminal& operator=(const emulated_terminal&) = delete;

  void write(std::string_view bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }
  VTermScreenCell at(int row, int column) const {
    VTermScreenCell cell{};
    vterm_screen_get_cell(screen_, VTermPos{row, column}, &cell);
    return cell;
  }
  char32_t glyph(int row, int column) const {
    // libvterm stores 0 in a cell that was erased or never written, so such a cell and a written
    // space compare alike here.
    const uint32_t c = at(row, column).chars[0];
    return c == 0 ? U' ' : static_cast<char32_t>(c);
  }
  VTermPos cursor() const {
    VTermPos position{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &position);
    return position;
  }

  // Follows the latest report, whereas alternate_screen_used latches: one switch anywhere in the
  // output keeps it true.
  bool cursor_visible = true;
  bool alternate_screen_used = false;

 private:
  VTerm* vt_;
  VTermScreen* screen_;
  VTermScreenCallbacks callbacks_{};
};

// Ties a display, a presenter and an emulator together. A test calls make() first, changes the
// display with put() or directly, then calls draw() and looks at the emulator. The display is
// declared first, so it is destroyed after the presenter that reads it.
class PresenterTest : public ::testing::Test {
 protected:
  void make(colour_mode colours, int rows = 25, int columns = 80) {
    emulator = std::make_unique<emulated_terminal>(rows, columns);
    shown = std::make_unique<presenter>(display, colours, [this](std::string_view bytes) {
      // One frame may come in several writes, so the bytes are appended; returning true reports
      // the write as successful.
      frame.append(bytes);
      return true;
    });
    shown->resize(rows, columns);
  }
  // Draws and hands the frame to the emulator; returns the frame.
  std::string draw(bool blink_text = true) {
    // Clearing first makes the returned string the output of this draw alone, which the size
    // checks depend on.
    frame.clear();
    shown->draw(blink_text);
    emulator->write(frame);
    return frame;
  }
  void put(int row, int column, std::uint8_t character, std::uint8_t attribute) {
    // The index uses the width of the current mode, so after a change to 40 columns the same row
    // and column land on another cell.
    display.text_memory()[static_cast<std::size_t>(row * display.columns() + column)] = {character, attribute};
  }
  // Row fg, column bg: an X in every foreground on every background.
  void put_colour_grid() {
    for (int fg = 0; fg < 16; ++fg) {
      // Backgrounds stop at 7 because bit 7 of the attribute means blink. Foreground 14 on
      // background 1 makes 1 << 4 | 14, or 0x1E.
      for (int bg = 0; bg < 8; ++bg) put(fg, bg, 'X', static_cast<std::uint8_t>(bg << 4 | fg));
    }
  }

  memory_display display;
  std::unique_ptr<emulated_terminal> emulator;
  std::unique_ptr<presenter> shown;
  std::string frame;
};

TEST_F(PresenterTest, ShowsEveryGlyph) {
  make(colour_mode::ansi16);
  // Sixty-four codes to a row: code 200 lands in row 3, column 8.
  for (int code = 0; code < 256; ++code) put(code / 64, code % 64, static_cast<std::uint8_t>(code), 0x07);
  draw();
  for (int code = 0; code < 256; ++code) {
    SCOPED_TRACE(code);
    // Code 0 shows as a blank rather than as the character the table gives it.
    const char32_t want = code == 0 ? U' ' : cp437_to_unicode(static_cast<std::uint8_t>(code));
    EXPECT_EQ(emulator->glyph(code / 64, code % 64), want);
  }
  EXPECT_EQ(emulator->glyph(24, 79), U' ');
}

TEST_F(PresenterTest, SixteenColours) {
  make(colour_mode::ansi16);
  put_colour_grid();
  draw();
  for (int fg = 0; fg < 16; ++fg) {
    for (int bg = 0; bg < 8; ++bg) {
      SCOPED_TRACE(testing::Message() << "fg " << fg << " bg " << bg);
      const VTermScreenCell cell = emulator->at(fg, bg);
      // Indexed cells prove that the sixteen-colour mode leaves the actual shades to the
      // terminal's own palette.
      ASSERT_TRUE(VTERM_COLOR_IS_INDEXED(&cell.fg));
      ASSERT_TRUE(VTERM_COLOR_IS_INDEXED(&cell.bg));
      EXPECT_EQ(cell.fg.indexed.idx, ansi_of(fg));
      EXPECT_EQ(cell.bg.indexed.idx, ansi_of(bg));
      // Bright colours must come from indices 8 to 15, not from bold, and blinking is done by
      // redrawing, not by the terminal's attribute.
      EXPECT_FALSE(cell.attrs.bold);
      EXPECT_FALSE(cell.attrs.blink);
    }
  }
}

TEST_F(PresenterTest, TrueColourIsTheVgaPalette) {
  make(colour_mode::truecolor);
  put_colour_grid();
  const std::string written = draw();
  // Brown is not dark yellow, and the parameters are separated by semicolons.
  EXPECT_NE(written.find("38;2;170;85;0"), std::string::npos);
  EXPECT_NE(written.find("48;2;170;85;0"), std::string::npos);
  // The colon form of the same colour sequence must not appear at all.
  EXPECT_EQ(written.find("38:2"), std::string::npos);
  for (int fg = 0; fg < 16; ++fg) {
    for (int bg = 0; bg < 8; ++bg) {
      SCOPED_TRACE(testing::Message() << "fg " << fg << " bg " << bg);
      const VTermScreenCell cell = emulator->at(fg, bg);
      ASSERT_TRUE(VTERM_COLOR_IS_RGB(&cell.fg));
      ASSERT_TRUE(VTERM_COLOR_IS_RGB(&cell.bg));
      EXPECT_EQ(cell.fg.rgb.red, vga[fg][0]);
      EXPECT_EQ(cell.fg.rgb.green, vga[fg][1]);
      EXPECT_EQ(cell.fg.rgb.blue, vga[fg][2]);
      EXPECT_EQ(cell.bg.rgb.red, vga[bg][0]);
      EXPECT_EQ(cell.bg.rgb.green, vga[bg][1]);
      EXPECT_EQ(cell.bg.rgb.blue, vga[bg][2]);
    }
  }
}

TEST_F(PresenterTest, BlinkShowsTextThenOnlyBackground) {
  make(colour_mode::ansi16);
  // 0x9E is 0x1E with the blink bit 0x80 added, so the two cells differ in nothing but blinking.
  put(3, 10, 'B', 0x9E);  // blinking yellow on blue
  put(3, 11, 'N', 0x1E);  // the same, steady
  draw(true);
  EXPECT_TRUE(shown->blinking());
  EXPECT_EQ(emulator->glyph(3, 10), U'B');
  draw(false);
  EXPECT_EQ(emulator->glyph(3, 10), U' ');
  // The hidden phase blanks only the glyph; the blue background, PC colour 1 and ANSI index 4,
  // stays in place.
  EXPECT_EQ(emulator->at(3, 10).bg.indexed.idx, ansi_of(1));
  EXPECT_EQ(emulator->glyph(3, 11), U'N');
  EXPECT_FALSE(emulator->at(3, 10).attrs.blink);
  draw(true);
  EXPECT_EQ(emulator->glyph(3, 10), U'B');
  EXPECT_EQ(emulator->at(3, 10).fg.indexed.idx, ansi_of(14));

  // This replaces the only blinking cell, so blinking() must turn false and the text must show
  // even in the hidden phase.
  put(3, 10, 'B', 0x1E);
  draw(false);
  EXPECT_FALSE(shown->blinking());
  EXPECT_EQ(emulator->glyph(3, 10), U'B');
}

TEST_F(PresenterTest, DrawsOnlyWhatChanged) {
  make(colour_mode::truecolor);
  for (int i = 0; i < 80 * 25; ++i) put(i / 80, i % 80, static_cast<std::uint8_t>('a' + i % 26), 0x1F);
  const std::string first = draw();
  // There are 2000 cells of at least one byte each, plus the control sequences around them.
  EXPECT_GT(first.size(), 2000u);

  put(12, 40, '#', 0x1F);
  const std::string second = draw();
  EXPECT_LT(second.size(), 40u) << second;  // the cell, and the cursor hidden and shown again
  EXPECT_EQ(emulator->glyph(12, 40), U'#');
  // The neighbour keeps its letter from the first draw: 12 * 80 + 41 is 1001, and 1001 % 26 is 13,
  // an 'n'.
  EXPECT_EQ(emulator->glyph(12, 41), static_cast<char32_t>('a' + (12 * 80 + 41) % 26));

  // An unchanged display yields no bytes, not even the sequences that hide and show the cursor.
  EXPECT_TRUE(draw().empty());
}

TEST_F(PresenterTest, CursorFollowsShapeAndIsShownAtExit) {
  make(colour_mode::ansi16);
  display.set_cursor_shape(cursor_shape_hidden);
  display.set_cursor({21, 5});
  put(21, 0, 'Z', 0x4E);
  draw();
  EXPECT_FALSE(emulator->cursor_visible);

  display.set_cursor_shape(0x0607);
  // Only the cursor changed since the last draw, so this shows that a cursor change alone is
  // enough to cause output.
  draw();
  EXPECT_TRUE(emulator->cursor_visible);
  EXPECT_EQ(emulator->cursor().row, 21);
  EXPECT_EQ(emulator->cursor().col, 5);

  display.set_cursor_shape(cursor_shape_hidden);
  // The cursor moves while hidden; finish() must still leave it at this place.
  display.set_cursor({22, 0});
  draw();
  EXPECT_FALSE(emulator->cursor_visible);

  // finish() bypasses draw(), so the old frame is cleared here and the new bytes are handed to the
  // emulator by hand.
  frame.clear();
  shown->finish();
  emulator->write(frame);
  EXPECT_TRUE(emulator->cursor_visible);
  EXPECT_EQ(emulator->cursor().row, 22);
  EXPECT_EQ(emulator->cursor().col, 0);
  // What comes after the program is written in the terminal's own colours.
  emulator->write("x");
  // The x went to row 22, column 0, where finish() left the cursor, so its cell shows the colours
  // then in force.
  const VTermScreenCell after = emulator->at(22, 0);
  EXPECT_TRUE(VTERM_COLOR_IS_DEFAULT_FG(&after.fg));
  EXPECT_TRUE(VTERM_COLOR_IS_DEFAULT_BG(&after.bg));
  EXPECT_FALSE(emulator->alternate_screen_used);
  EXPECT_EQ(emulator->glyph(21, 0), U'Z');
}

TEST_F(PresenterTest, SmallTerminalShowsTheTopLeft) {
  make(colour_mode::ansi16, 10, 40);
  for (int row = 0; row < 25; ++row) {
    for (int column = 0; column < 80; ++column) put(row, column, static_cast<std::uint8_t>('A' + row), 0x07);
  }
  // The last visible cell is the delicate one: if writing it made the terminal scroll, row 0 would
  // show 'B' instead of 'A'.
  put(9, 39, '*', 0x07);
  // One column past the right edge: it must be left out, not wrapped onto another row.
  put(9, 40, '!', 0x07);
  display.set_cursor_shape(0x0607);
  display.set_cursor({24, 79});
  draw();
  for (int row = 0; row < 9; ++row) {
    EXPECT_EQ(emulator->glyph(row, 0), static_cast<char32_t>('A' + row)) << row;
    EXPECT_EQ(emulator->glyph(row, 39), static_cast<char32_t>('A' + row)) << row;
  }
  EXPECT_EQ(emulator->glyph(9, 39), U'*');
  EXPECT_EQ(emulator->glyph(9, 0), U'J');
}

TEST_F(PresenterTest, ResizeRepaintsEverything) {
  make(colour_mode::ansi16);
  put(0, 0, 'k', 0x07);
  put(24, 79, 'z', 0x07);
  draw();
  // The emulator changes without the presenter knowing, so a draw that compared only against its
  // own last frame would leave the garbage there.
  emulator->write("\x1b[H\x1b[2Jgarbage");  // what a resize may leave behind
  // The size is the same as before, so it is the call itself that must force the full repaint.
  shown->resize(25, 80);
  const std::string repaint = draw();
  EXPECT_NE(repaint.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(emulator->glyph(0, 0), U'k');
  // This cell held the 'a' of "garbage", and the display has nothing there.
  EXPECT_EQ(emulator->glyph(0, 1), U' ');
  EXPECT_EQ(emulator->glyph(24, 79), U'z');
}

TEST_F(PresenterTest, ModeChangeRepaintsInTheNewGeometry) {
  make(colour_mode::ansi16);
  put(0, 60, 'w', 0x07);
  draw();
  display.set_mode(mode_text_40);
  // With 40 columns this is the last cell of the first row.
  put(0, 39, 'e', 0x07);
  draw();
  EXPECT_EQ(emulator->glyph(0, 39), U'e');
  // The 'w' of the 80-column picture lies outside the new one and must be erased.
  EXPECT_EQ(emulator->glyph(0, 60), U' ');
}

TEST_F(PresenterTest, StopsAtAFailedWrite) {
  int calls = 0;
  // The sink refuses the first write; the count then shows whether the presenter tries again, be
  // it in a later draw or in finish().
  presenter failing(display, colour_mode::ansi16, [&calls](std::string_view) {
    ++calls;
    return false;
  });
  failing.draw(true);
  EXPECT_TRUE(failing.broken());
  put(0, 0, 'q', 0x07);
  failing.draw(true);
  failing.finish();
  EXPECT_EQ(calls, 1);
}

TEST(ColourMode, FromColorterm) {
  EXPECT_EQ(colour_mode_for("truecolor"), colour_mode::truecolor);
  EXPECT_EQ(colour_mode_for("24bit"), colour_mode::truecolor);
  EXPECT_EQ(colour_mode_for("256color"), colour_mode::ansi16);
  // getenv returns null for an unset variable, so null must give the sixteen-colour default.
  EXPECT_EQ(colour_mode_for(nullptr), colour_mode::ansi16);
}

// ---------------------------------------------------------------- a real terminal

// A pseudo-terminal whose screen side is read on a thread, as an emulator would.
class pseudo_terminal {
 public:
  pseudo_terminal(int rows = 25, int columns = 80) {
    // O_NOCTTY keeps the pty from becoming the test process's controlling terminal, here and for
    // the slave below.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    // The slave can be opened only after grantpt and unlockpt. Failure aborts because gtest's
    // fatal assertions cannot be used in a constructor.
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) std::abort();
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    if (slave_ < 0) std::abort();
    set_size(rows, columns);
    // Reading all the time keeps the pty's buffer from filling up, which would block whoever
    // writes to the slave.
    reader_ = std::thread([this] {
      char buffer[4096];
      for (;;) {
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // Once the slave has no open descriptor left, read fails or returns 0, and that is how the
        // thread ends.
        if (n <= 0) return;
        std::scoped_lock hold(mutex_);
        output_.append(buffer, static_cast<std::size_t>(n));
      }
    });
  }
  ~pseudo_terminal() {
    // The slave has to be closed before the join, since that is what ends the reader's blocking
    // read; the master stays open until the thread is done with it.
    if (slave_ >= 0) ::close(slave_);
    reader_.join();
    ::close(master_);
  }
  pseudo_terminal(const pseudo_terminal&) = delete;
  pseudo_terminal& operator=(const pseudo_terminal&) = delete;

  int slave() const { return slave_; }
  void type(std::string_view bytes) const { ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  void set_size(int rows, int columns) const {
    winsize size{};
    size.ws_row = static_cast<unsigned short>(rows);
    size.ws_col = static_cast<unsigned short>(columns);
    ::ioctl(master_, TIOCSWINSZ, &size);
  }
  termios modes() const {
    termios t{};
    tcgetattr(slave_, &t);
    return t;
  }
  // Everything written to the screen so far, once it has all arrived.
  std::string output() {
    ::tcdrain(slave_);
    // Polls for at most about 200 ms, so a queue that never empties cannot hang the test.
    for (int i = 0; i < 200; ++i) {
      int queued = 0;
      ::ioctl(slave_, TIOCOUTQ, &queued);
      if (queued == 0) break;
      std::this_thread::sleep_for(1ms);
    }
    // An empty queue means the master's side has the bytes, but the reader thread may still have
    // to append them.
    std::this_thread::sleep_for(20ms);
    std::scoped_lock hold(mutex_);
    return output_;
  }
  void close_slave() {
    ::close(slave_);
    slave_ = -1;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::thread reader_;
  // Guards output_, which the reader thread fills while the test reads it.
  std::mutex mutex_;
  std::string output_;
};

bool same_modes(const termios& a, const termios& b) {
  // Compares field by field, as a memcmp of the whole struct could trip over padding.
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetispeed(&a) == cfgetispeed(&b) &&
         cfgetospeed(&a) == cfgetospeed(&b);
}

terminal_options options_for(int fd) { return {.output_fd = fd, .input_fd = fd, .colours = colour_mode::ansi16}; }

TEST(Terminal, SetsRawModeAndRestoresItExactly) {
  pseudo_terminal pty;
  const termios before = pty.modes();
  // The pty must start out echoing and line-buffered, or the raw-mode checks below would prove
  // nothing.
  ASSERT_TRUE(before.c_lflag & ECHO);
  ASSERT_TRUE(before.c_lflag & ICANON);
  {
    // The inner scope destroys the terminal, and with it restores the modes, before the comparison
    // at the end.
    memory_display display;
    terminal term(display, options_for(pty.slave()));
    const termios raw = pty.modes();
    // With ISIG off Ctrl+C arrives as byte 0x03 instead of a signal, and with ICANON off bytes
    // arrive without waiting for Enter.
    EXPECT_FALSE(raw.c_lflag & (ECHO | ICANON | ISIG | IEXTEN));
    // With ICRNL off Enter stays 0x0D, and with IXON off Ctrl+S and Ctrl+Q reach the program.
    EXPECT_FALSE(raw.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR));
    // A read waits for one byte at least and has no timer of its own.
    EXPECT_EQ(raw.c_cc[VMIN], 1);
    EXPECT_EQ(raw.c_cc[VTIME], 0);
    EXPECT_EQ(raw.c_oflag, before.c_oflag);
  }
  EXPECT_TRUE(same_modes(pty.modes(), before));
}

TEST(Terminal, LeavesTheLastScreenOnTheNormalBufferWithTheCursorShown) {
  pseudo_terminal pty(30, 100);
  {
    memory_display display;
    display.text_memory()[5 * 80 + 7] = {'H', 0x1E};
    display.set_cursor_shape(cursor_shape_hidden);
    display.set_cursor({23, 0});
    // Declared after the display, so its destructor writes the last bytes while the display still
    // exists.
    terminal term(display, options_for(pty.slave()));
    term.draw_now();
  }
  const std::string written = pty.output();
  emulated_terminal screen(30, 100);
  screen.write(written);
  EXPECT_FALSE(screen.alternate_screen_used);
  EXPECT_EQ(screen.glyph(5, 7), U'H');
  EXPECT_TRUE(screen.cursor_visible);
  EXPECT_EQ(screen.cursor().row, 23);
  EXPECT_EQ(screen.cursor().col, 0);
  // The tail is four bytes for the colour reset and six for showing the cursor, ten in all.
  EXPECT_EQ(written.substr(written.size() - 10), "\x1b[0m\x1b[?25h");
}

TEST(Terminal, ResizeRepaintsOnTheNextFrame) {
  pseudo_terminal pty(25, 80);
  memory_display display;
  terminal term(display, options_for(pty.slave()));
  term.draw_now();
  const std::size_t first = pty.output().size();
  term.draw_now();
  // Drawing an unchanged screen adds nothing, so whatever follows this point comes from the
  // resize.
  EXPECT_EQ(pty.output().size(), first);
  pty.set_size(40, 120);
  ASSERT_EQ(::raise(SIGWINCH), 0);  // the pty is not our controlling terminal
  term.draw_now();
  const std::string after = pty.output().substr(first);
  EXPECT_NE(after.find("\x1b[2J"), std::string::npos);
}

class recording_hook final : public key_hook {
 public:
  hook_verdict on_key(const key_event& event) override {
    // The event is recorded before the verdict, so dropped keys are in the list too.
    seen.push_back(event);
    return event.produces && event.produces->character == drop ? hook_verdict::drop : hook_verdict::pass_on;
  }
  std::vector<key_event> seen;
  // Tests that set no value of their own drop nothing they type, as none of them types 0xFF.
  std::uint8_t drop = 0xFF;
};

// Members are destroyed in reverse order: the keyboard goes before its terminal, and the terminal
// gives back its modes while the pty is still open.
class TerminalKeyboardTest : public ::testing::Test {
 protected:
  pseudo_terminal pty;
  memory_display display;
  terminal term{display, options_for(pty.slave())};
  std::recursive_mutex interrupts;
  terminal_keyboard keys{term, interrupts};
};

TEST_F(TerminalKeyboardTest, TakesDecodedKeys) {
  EXPECT_TRUE(keys.enhanced());
  EXPECT_FALSE(keys.peek().has_value());
  pty.type("y\x1b[A\x03\x1b[1;5D");
  EXPECT_EQ(keys.take(), (keystroke{'y', 0x15}));
  EXPECT_EQ(keys.take(), (keystroke{0, 0x48}));
  EXPECT_EQ(keys.take(), (keystroke{0x03, 0x2E}));
  // peek() leaves the key in the buffer, so the take() after it returns the same one.
  EXPECT_EQ(keys.peek(), (keystroke{0, 0x73}));
  EXPECT_EQ(keys.take(), (keystroke{0, 0x73}));
}

TEST_F(TerminalKeyboardTest, LoneEscapeArrivesAfterTheTimeout) {
  // A lone escape could be the start of a sequence, so take() can return it only after the
  // decoder's timeout has passed.
  pty.type("\x1b");
  EXPECT_EQ(keys.take(), (keystroke{0x1B, 0x01}));
  // When the next byte follows at once, the pair is Alt+X: character 0 with the scan code of X.
  pty.type("\x1bx");
  EXPECT_EQ(keys.take(), (keystroke{0, 0x2D}));
}

TEST_F(TerminalKeyboardTest, HookSeesEveryPressFirstAndMayDropIt) {
  recording_hook hook;
  hook.drop = 'a';
  keys.set_hook(&hook);
  pty.type("ab\x1bOP");
  EXPECT_EQ(keys.take(), (keystroke{'b', 0x30}));
  EXPECT_EQ(keys.take(), (keystroke{0, 0x3B}));
  // Three presses, the dropped 'a' included, though only two of them reached take().
  ASSERT_EQ(hook.seen.size(), 3u);
  EXPECT_EQ(hook.seen[0].scan, 0x1E);
  // The keyboard outlives the local hook, so it must let go of it before the test returns.
  keys.set_hook(nullptr);
  pty.type("a");
  EXPECT_EQ(keys.take(), (keystroke{'a', 0x1E}));
  EXPECT_EQ(hook.seen.size(), 3u);
}

TEST_F(TerminalKeyboardTest, HoldsFifteenKeystrokes) {
  pty.type("abcdefghijklmnopqrst");
  // Gives all twenty letters time to arrive, so that one peek() meets more input than the buffer
  // holds.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(keys.peek().has_value());
  std::string taken;
  for (int i = 0; i < 15; ++i) taken += static_cast<char>(keys.take().character);
  EXPECT_EQ(taken, "abcdefghijklmno");
  // The last five letters are lost, not kept back for later.
  EXPECT_FALSE(keys.peek().has_value());
}

TEST_F(TerminalKeyboardTest, FlushEmptiesBufferAndWaitingInput) {
  pty.type("abc");
  std::this_thread::sleep_for(20ms);
  // Nothing has been read yet, so the flush must discard input still waiting in the terminal as
  // well as buffered keys.
  keys.flush();
  EXPECT_FALSE(keys.peek().has_value());
  pty.type("d");
  EXPECT_EQ(keys.take(), (keystroke{'d', 0x20}));
}

TEST_F(TerminalKeyboardTest, RedrawsBlinkWhileWaiting) {
  // Attribute 0x87 has the blink bit set, so a wait must redraw this cell as the phases change.
  display.text_memory()[0] = {'*', 0x87};
  // The main thread sits in take() for the 700 ms, so any redrawing in that time is done by the
  // wait itself.
  std::thread typist([this] {
    std::this_thread::sleep_for(700ms);
    pty.type("q");
  });
  EXPECT_EQ(keys.take(), (keystroke{'q', 0x10}));
  typist.join();
  // The star was drawn, blanked by a later phase and drawn again.
  const std::string written = pty.output();
  const std::size_t shown_first = written.find('*');
  ASSERT_NE(shown_first, std::string::npos);
  EXPECT_NE(written.find('*', shown_first + 1), std::string::npos);
}

TEST(TerminalKeyboard, EndedInputEndsTheWaitWithEscape) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  memory_display display;
  terminal term(display, {.output_fd = -1, .input_fd = fds[0]});
  std::recursive_mutex interrupts;
  terminal_keyboard keys(term, interrupts);
  // The byte goes in before the write end closes, so the reader meets one key first and then the
  // end of input.
  ASSERT_EQ(::write(fds[1], "k", 1), 1);
  ::close(fds[1]);
  EXPECT_EQ(keys.take(), (keystroke{'k', 0x25}));
  // Ended input yields Escape instead of blocking, so a program waiting for a key can go on.
  EXPECT_EQ(keys.take(), (keystroke{0x1B, 0x01}));
  EXPECT_FALSE(term.has_input());
  ::close(fds[0]);
}

// A process killed while the terminal is raw gives it back before it dies.
TEST(Terminal, RestoresTheTerminalWhenKilled) {
  for (const int signal_number : {SIGTERM, SIGSEGV}) {
    SCOPED_TRACE(signal_number);
    pseudo_terminal pty;
    const termios before = pty.modes();
    // The reader thread exists only in the parent, where it goes on collecting what the child
    // writes to the shared pty.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // SIGSEGV would otherwise leave a core file behind.
      const rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      memory_display display;
      display.set_cursor({3, 4});
      terminal term(display, options_for(pty.slave()));
      term.draw_now();
      ::raise(signal_number);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child must die of the signal itself; an ordinary exit, such as the one after raise(),
    // fails here.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), signal_number);
    EXPECT_TRUE(same_modes(pty.modes(), before));
    const std::string written = pty.output();
    // The tail is 17 bytes: CAN, which cancels a sequence cut off halfway, the cursor at {3, 4}
    // counted from one as 4;5, the colour reset and the cursor shown.
    EXPECT_EQ(written.substr(written.size() - 17), "\x18\x1b[4;5H\x1b[0m\x1b[?25h");
  }
}

}  // namespace
