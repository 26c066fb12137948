// The terminal's own character set, from the locale: keys typed in it reach
// the program as code page 437, and the screen is written in it, with a
// stand-in where the set lacks a glyph. The sets are the C library's; the
// locales that name them are made here, in a folder of the build.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/host/terminal/key_decoder.h"
#include "platform/host/terminal/presenter.h"
#include "platform/host/terminal/terminal_charset.h"
#include "platform/host/terminal/terminal_io.h"
#include "platform/host/terminal/terminal_screen.h"
#include "platform/memory_display.h"
#include "support/child_process.h"
#include "support/terminal_support.h"

#if defined(__SANITIZE_ADDRESS__)
// glibc's newlocale keeps the list it made of LOCPATH, which these tests set.
extern "C" const char* __lsan_default_suppressions() { return "leak:__argz_add_sep\n"; }
#endif

namespace {

using quintaravel::platform::host::terminal_charset;
using quintaravel::testing::program_session;
using namespace std::chrono_literals;

// What each set makes of a few codes and bytes.
TEST(TerminalCharset, TypedBytesAndShownGlyphsFollowTheSet) {
  const terminal_charset utf8;
  EXPECT_TRUE(utf8.utf8());
  EXPECT_EQ(utf8.shown(0x82), "\xC3\xA9");          // é
  EXPECT_EQ(utf8.shown(0xC4), "\xE2\x94\x80");      // ─
  EXPECT_EQ(utf8.shown(0x01), "\xE2\x98\xBA");      // ☺

  const terminal_charset latin1 = terminal_charset::named("ISO-8859-1");
  EXPECT_FALSE(latin1.utf8());
  EXPECT_EQ(latin1.typed(0xE9), 0x82);              // é
  EXPECT_EQ(latin1.typed(0xBD), 0xAB);              // ½
  EXPECT_EQ(latin1.typed(0xA4), std::nullopt);      // ¤: not in the code page
  EXPECT_EQ(latin1.shown(0x82), "\xE9");
  EXPECT_EQ(latin1.shown(0xF8), "\xB0");            // °
  // The box drawing codes: lines and corners in ASCII, blocks as #.
  EXPECT_EQ(latin1.shown(0xC4), "-");
  EXPECT_EQ(latin1.shown(0xCD), "=");
  EXPECT_EQ(latin1.shown(0xB3), "|");
  EXPECT_EQ(latin1.shown(0xBA), "|");
  EXPECT_EQ(latin1.shown(0xDA), "+");
  EXPECT_EQ(latin1.shown(0xCE), "+");
  EXPECT_EQ(latin1.shown(0xDB), "#");
  EXPECT_EQ(latin1.shown(0xB0), "#");
  EXPECT_EQ(latin1.shown(0xE0), "?");               // α
  EXPECT_EQ(latin1.shown(0x18), "^");               // ↑

  const terminal_charset latin9 = terminal_charset::named("ISO-8859-15");
  EXPECT_EQ(latin9.typed(0xE9), 0x82);
  EXPECT_EQ(latin9.typed(0xBD), std::nullopt);      // œ, where Latin-1 has ½
  EXPECT_EQ(latin9.shown(0xAB), "?");               // ½ is not in it

  // A set with its own box drawing uses it.
  const terminal_charset koi8 = terminal_charset::named("KOI8-R");
  EXPECT_EQ(koi8.shown(0xC4), "\x80");              // ─
  EXPECT_EQ(koi8.shown(0xB3), "\x81");              // │
  EXPECT_EQ(koi8.shown(0xDB), "\x8D");              // █
  EXPECT_EQ(koi8.typed(0x9C), 0xF8);                // °
  EXPECT_EQ(koi8.typed(0xC1), std::nullopt);        // а

  // Many bytes to a character: nothing beyond ASCII is read, and what is
  // shown is in the set where it has the glyph whole.
  const terminal_charset eucjp = terminal_charset::named("EUC-JP");
  for (int byte = 0x80; byte < 0x100; ++byte) EXPECT_EQ(eucjp.typed(static_cast<std::uint8_t>(byte)), std::nullopt);

  // A set the C library does not know: ASCII and the stand-ins.
  for (const char* name : {"NO-SUCH-SET", "../../etc/passwd", ""}) {
    const terminal_charset unknown = terminal_charset::named(name);
    EXPECT_FALSE(unknown.utf8()) << name;
    EXPECT_EQ(unknown.typed(0xE9), std::nullopt) << name;
    EXPECT_EQ(unknown.shown(0x82), "?") << name;
    EXPECT_EQ(unknown.shown(0xC4), "-") << name;
  }
}

TEST(TerminalCharset, TheDecoderReadsASingleByteSet) {
  using namespace quintaravel::platform::host;
  const terminal_charset latin1 = terminal_charset::named("ISO-8859-1");
  std::array<std::uint8_t, 128> codes{};
  for (int byte = 0x80; byte < 0x100; ++byte) {
    codes[static_cast<std::size_t>(byte - 0x80)] = latin1.typed(static_cast<std::uint8_t>(byte)).value_or(0);
  }
  key_decoder decoder;
  decoder.use_single_byte_set(codes);
  decoded_input in;
  // é, ¤ (none), ½, and an Alt+é: the character alone.
  const std::uint8_t bytes[] = {0xE9, 0xA4, 0xBD, 0x1B, 0xE9};
  decoder.feed(bytes, in);
  std::vector<int> typed;
  for (const auto& key : in.keys) {
    if (key.produces) typed.push_back(key.produces->character);
  }
  EXPECT_EQ(typed, (std::vector<int>{0x82, 0xAB, 0x82}));
}

TEST(TerminalCharset, TheLocaleNamesTheSet) {
  struct locale_case {
    const char* lc_all;
    const char* lang;
    const char* name;
  };
  const locale_case cases[] = {
      {nullptr, nullptr, "UTF-8"},           // the C locale names none
      {"C", nullptr, "UTF-8"},
      {"C.UTF-8", nullptr, "UTF-8"},
      // Not installed: the name after the dot.
      {"xx_XX.ISO-8859-15@euro", nullptr, "ISO-8859-15"},
      {nullptr, "xx_XX.KOI8-R", "KOI8-R"},
      {"", "xx_XX.ISO-8859-1", "ISO-8859-1"},
  };
  for (const locale_case& c : cases) {
    SCOPED_TRACE(std::string(c.lc_all ? c.lc_all : "(unset)") + " " + (c.lang ? c.lang : "(unset)"));
    ::unsetenv("LC_CTYPE");
    if (c.lc_all) ::setenv("LC_ALL", c.lc_all, 1); else ::unsetenv("LC_ALL");
    if (c.lang) ::setenv("LANG", c.lang, 1); else ::unsetenv("LANG");
    EXPECT_EQ(terminal_charset::from_environment().name(), c.name);
  }
  ::unsetenv("LC_ALL");
  ::unsetenv("LANG");
}

// The presenter writes the screen in the set.
TEST(TerminalCharset, ThePresenterWritesTheSet) {
  using namespace quintaravel::platform;
  using namespace quintaravel::platform::host;
  memory_display display;
  display.text_memory()[0] = {0xC4, 0x07};
  display.text_memory()[1] = {0x82, 0x07};
  display.text_memory()[2] = {'A', 0x07};
  screen_image image;
  image.copy_from(display);
  presenter koi8(colour_mode::ansi16, terminal_charset::named("KOI8-R"));
  EXPECT_NE(std::string(koi8.draw(image, true)).find("\x80?A"), std::string::npos);
  presenter latin1(colour_mode::ansi16, terminal_charset::named("ISO-8859-1"));
  EXPECT_NE(std::string(latin1.draw(image, true)).find("-\xE9" "A"), std::string::npos);
  presenter latin9(colour_mode::ansi16, terminal_charset::named("ISO-8859-15"));
  EXPECT_NE(std::string(latin9.draw(image, true)).find("-\xE9" "A"), std::string::npos);
  presenter utf8(colour_mode::ansi16);
  EXPECT_NE(std::string(utf8.draw(image, true)).find("\xE2\x94\x80\xC3\xA9" "A"), std::string::npos);
}

// ---- the real program in a pseudo-terminal, in each set

// The locales the runs name, made once into a folder of the build.
class TerminalEncoding : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new std::filesystem::path(std::filesystem::path(LOCALE_FOLDER));
    std::filesystem::create_directories(*folder_);
    for (const auto& [source, set] : std::vector<std::pair<std::string, std::string>>{
             {"en_US", "ISO-8859-1"}, {"en_US", "ISO-8859-15"}, {"ru_RU", "KOI8-R"}}) {
      const std::filesystem::path made = *folder_ / (source + "." + set);
      if (std::filesystem::exists(made / "LC_CTYPE")) continue;
      // Tests run side by side: each makes its own and the first to finish puts it in place.
      const std::filesystem::path own = made.string() + ".making." + std::to_string(::getpid());
      quintaravel::testing::run_child(
          quintaravel::testing::child_launch({"/usr/bin/localedef", "-i", source, "-f", set, own.string()}));
      std::error_code ignored;
      std::filesystem::rename(own, made, ignored);
      std::filesystem::remove_all(own, ignored);
    }
  }
  static std::string folder() { return folder_->string(); }
  static bool made(const std::string& locale) { return std::filesystem::exists(*folder_ / locale / "LC_CTYPE"); }

 private:
  static inline std::filesystem::path* folder_ = nullptr;
};

struct encoding_case {
  const char* name;
  const char* locale;   // LC_ALL
  bool made_here;       // a locale of the build's folder
  std::string ignored;  // typed: a character the code page lacks
  std::string answer;   // typed: one it has
};

class TerminalEncodingRun : public TerminalEncoding, public ::testing::WithParamInterface<encoding_case> {};

TEST_P(TerminalEncodingRun, KeysAndScreenAreInTheTerminalsSet) {
  const encoding_case& c = GetParam();
  if (c.made_here) {
    ASSERT_TRUE(made(c.locale)) << "localedef could not make " << c.locale
                                << " (the locales package, from scripts/install-deps)";
  }
  const char* leak_options = std::getenv("LSAN_OPTIONS");
  program_session t({.environment = {"COLORTERM=truecolor", std::string("LC_ALL=") + c.locale,
                                     "LOCPATH=" + folder(),
                                     std::string("LSAN_OPTIONS=") +
                                         (leak_options != nullptr ? leak_options + std::string(":") : "") +
                                         "suppressions=" QV_SYSTEM_LEAKS}});
  ASSERT_TRUE(t.wait_for([&] { return t.text(14, 35, 9) == "Good Luck"; }));
  t.type(c.ignored);
  EXPECT_FALSE(t.wait_exit(700ms).has_value()) << "a character the code page lacks answered";
  t.type(c.answer);
  EXPECT_EQ(t.wait_exit(5s), 0) << "a character of the code page did not answer";
  EXPECT_TRUE(t.modes_restored());
}

INSTANTIATE_TEST_SUITE_P(
    Sets, TerminalEncodingRun,
    ::testing::Values(
        // A lone byte E9 is no UTF-8 (nor is it taken as Latin-1); the euro sign is not in the code page.
        encoding_case{"utf8", "C.UTF-8", false, "\xE9\xE2\x82\xAC", "\xC3\xA9"},
        // The C locale names no set: UTF-8.
        encoding_case{"c_locale", "C", false, "\xE2\x82\xAC", "\xC3\xA9"},
        encoding_case{"latin1", "en_US.ISO-8859-1", true, "\xA4", "\xE9"},
        // Latin-1 would take this byte as ½.
        encoding_case{"latin9", "en_US.ISO-8859-15", true, "\xBD", "\xE9"},
        encoding_case{"koi8r", "ru_RU.KOI8-R", true, "\xC1", "\x9C"}),
    [](const ::testing::TestParamInfo<encoding_case>& param) { return std::string(param.param.name); });

// The terminal's screen, drawing on a pseudo-terminal in the locale's set:
// the box drawing the set has in its own bytes, the stand-ins where it has none.
struct screen_case {
  const char* locale;
  std::string shown;  // ─│é as the terminal gets them
};

class TerminalEncodingScreen : public TerminalEncoding, public ::testing::WithParamInterface<screen_case> {};

TEST_P(TerminalEncodingScreen, IsWrittenInTheLocalesSet) {
  using namespace quintaravel::platform;
  using namespace quintaravel::platform::host;
  const screen_case& c = GetParam();
  ::setenv("LOCPATH", folder().c_str(), 1);
  ::setenv("LC_ALL", c.locale, 1);
  quintaravel::testing::pseudo_terminal pty;
  {
    terminal_descriptors descriptors{.output_fd = pty.slave(), .input_fd = -1,
                                     .colours = {.mode = colour_mode::ansi16, .ask = false}};
    descriptors.charset_from_locale = true;
    terminal_io io(descriptors);
    terminal_screen screen(io);
    memory_display display;
    display.text_memory()[3 * 80 + 10] = {0xC4, 0x07};
    display.text_memory()[3 * 80 + 11] = {0xB3, 0x07};
    display.text_memory()[3 * 80 + 12] = {0x82, 0x07};
    screen.publish(display, true);
    screen.finish(display);
  }
  EXPECT_TRUE(pty.wait_for_output(c.shown)) << c.locale;
  ::unsetenv("LC_ALL");
  ::unsetenv("LOCPATH");
}

INSTANTIATE_TEST_SUITE_P(Sets, TerminalEncodingScreen,
                         ::testing::Values(screen_case{"C.UTF-8", "\xE2\x94\x80\xE2\x94\x82\xC3\xA9"},
                                           screen_case{"en_US.ISO-8859-1", "-|\xE9"},
                                           screen_case{"en_US.ISO-8859-15", "-|\xE9"},
                                           screen_case{"ru_RU.KOI8-R", "\x80\x81?"}));

}  // namespace
