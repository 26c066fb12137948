// Printer echo of the real program in a pseudo-terminal, printed by a private
// print service: the echo key during a spin, and a service that is not there.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cups/print_service.h"
#include "support/terminal_support.h"

namespace {

using quintaravel::testing::program_session;
using namespace std::chrono_literals;
namespace test = quintaravel::test;

const std::string prompt = "Do you wish to spin again? Y/N";
const std::string hit_any_key = "Hit any key to return to system";
const std::string echo_key = "\x1e" "e";

bool spinning(const program_session& t) {
  return t.text(12, 23, 36).find_first_not_of(' ') != std::string::npos && t.text(14, 35, 9) != "Good Luck";
}

// A kitty key event: the key's code, the modifiers (1 + bits), the event type, the text typed.
std::string kitty_key(int code, int modifiers, int event, int text) {
  return "\x1b[" + std::to_string(code) + ";" + std::to_string(modifiers) + ":" + std::to_string(event) + ";" +
         std::to_string(text) + "u";
}

// The row that starts with the text, or 0.
int row_starting(const program_session& t, const std::string& text) {
  for (int row = 1; row <= 25; ++row) {
    if (t.text(row, 1, static_cast<int>(text.size())) == text) return row;
  }
  return 0;
}

class PrinterRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::print_service_installed()) GTEST_SKIP() << "cupsd is not installed (scripts/install-deps installs it)";
    service = std::make_unique<test::print_service>(QV_CAPTURE_BACKEND);
    ASSERT_TRUE(service->started()) << service->error_log();
  }
  // The environment of a user whose print service is the private one.
  std::vector<std::string> environment(const std::string& server) const {
    return {"COLORTERM=truecolor", "CUPS_SERVER=" + server,
            "CUPS_SERVERROOT=" + (service->directory() / "root").string(),
            "HOME=" + service->directory().string()};
  }
  std::unique_ptr<test::print_service> service;
};

TEST_F(PrinterRun, EchoDuringASpinPrintsWhatTheConsolePrintsUntilItGoesOff) {
  ASSERT_TRUE(service->add_queue("echo", true));
  program_session t({.environment = environment(service->socket().string())});
  ASSERT_TRUE(t.wait_for([&] { return spinning(t); }));
  t.type(echo_key);
  t.pump(300ms);
  t.type(echo_key);
  // Ctrl+PrtSc also reaches the keyboard as an extended key: it answers the prompt.
  EXPECT_EQ(t.wait_exit(), 0);
  const std::vector<std::string> jobs = service->wait_for_jobs(1);
  ASSERT_EQ(jobs.size(), 1u);
  const std::string& job = jobs[0];
  // Numbers as printed, each line ended by CR then LF, and nothing after echo went off.
  ASSERT_FALSE(job.empty());
  EXPECT_EQ(job.find_first_not_of(" 0123456789\r\n"), std::string::npos) << job;
  EXPECT_NE(job.find(" \r\n"), std::string::npos);
  EXPECT_EQ(job.find("Good Luck"), std::string::npos);
  EXPECT_TRUE(t.modes_restored());
}

TEST_F(PrinterRun, AnEchoSessionStillOpenAtTheEndIsPrintedInFull) {
  ASSERT_TRUE(service->add_queue("echo", true));
  program_session t({.environment = environment(service->socket().string())});
  ASSERT_TRUE(t.wait_for([&] { return spinning(t); }));
  t.type(echo_key);
  EXPECT_EQ(t.wait_exit(), 0);
  const std::vector<std::string> jobs = service->wait_for_jobs(1);
  ASSERT_EQ(jobs.size(), 1u);
  const std::string& job = jobs[0];
  EXPECT_NE(job.find("Number of Revolutions: "), std::string::npos) << job;
  EXPECT_NE(job.find("Good Luck\r\n"), std::string::npos);
  EXPECT_EQ(job.substr(job.size() - prompt.size() - 2), prompt + "\r\n");
}

TEST_F(PrinterRun, AServiceThatStopsAnsweringMidJobNeverHangsTheProgram) {
  ASSERT_TRUE(service->add_queue("echo", true));
  program_session t({.environment = environment(service->socket().string())});
  ASSERT_TRUE(t.wait_for([&] { return spinning(t); }));
  t.type(echo_key);
  t.pump(200ms);
  service->pause();
  // Two ends, depending on whether the job was accepted before the service
  // stopped: the first write's wait runs out ("Device timeout", then the key
  // wait), or the echo key answers the prompt and the end waits for the
  // printer a bounded time. Neither may hang.
  std::optional<int> status;
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  while (!status && std::chrono::steady_clock::now() < deadline) {
    if (row_starting(t, hit_any_key) != 0) {
      EXPECT_NE(row_starting(t, "Device timeout"), 0);
      status = t.type_until_exit("x", 30s);
      break;
    }
    status = t.wait_exit(500ms);
  }
  service->resume();
  ASSERT_TRUE(status.has_value()) << "the program hung on the print service";
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(t.modes_restored());
}

TEST_F(PrinterRun, AServiceThatDoesNotAnswerIsADeviceTimeoutWithinSeconds) {
  ASSERT_TRUE(service->add_queue("echo", true));
  program_session t({.environment = environment(service->socket().string())});
  ASSERT_TRUE(t.wait_for([&] { return spinning(t); }));
  service->pause();
  const auto asked = std::chrono::steady_clock::now();
  t.type(echo_key);
  ASSERT_TRUE(t.wait_for([&] { return row_starting(t, hit_any_key) != 0; }, 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 15s);
  EXPECT_NE(row_starting(t, "Device timeout"), 0);
  EXPECT_EQ(t.type_until_exit("x", 30s), 0);
  service->resume();
  EXPECT_TRUE(t.modes_restored());
}

// The row of numbers changes that many times: the program runs on.
bool numbers_change(program_session& t, int times) {
  std::string last = t.text(12, 23, 36);
  int changes = 0;
  return t.wait_for([&] {
    const std::string now = t.text(12, 23, 36);
    if (now != last) {
      last = now;
      ++changes;
    }
    return changes >= times;
  }, 10s);
}

// A service that takes the job and then stops answering: the end hands the
// screen and the modes back first, then gives the printer only a short time.
TEST_F(PrinterRun, AServiceThatStallsHoldsNeitherTheTerminalNorTheEnd) {
  ASSERT_TRUE(service->add_queue("echo", true));
  program_session t({.environment = environment(service->socket().string()), .kitty = true});
  ASSERT_TRUE(t.wait_for([&] { return t.kitty_depth() == 1 && spinning(t); }));
  t.type(echo_key);
  ASSERT_TRUE(t.wait_input_read());
  // The first echo write waits for the job to be taken; the spin going on says it was.
  ASSERT_TRUE(numbers_change(t, 3));
  service->pause();
  t.type("\x1e" "b");
  ASSERT_TRUE(t.wait_for([&] { return row_starting(t, hit_any_key) != 0; }));
  // The keyboard is given back first of all as the program ends.
  bool ending = false;
  for (int tries = 0; tries < 30 && !ending; ++tries) {
    t.type(kitty_key('x', 1, 1, 'x'));
    ending = t.wait_for([&] { return t.kitty_depth() == 0; }, 300ms);
  }
  ASSERT_TRUE(ending);
  const auto popped = std::chrono::steady_clock::now();
  // The whole hand-back: the modes, and the cursor and pen once the emulator has read them.
  ASSERT_TRUE(t.wait_for([&] { return t.modes_restored() && t.screen().cursor_visible && t.pen_is_default(); }, 15s));
  EXPECT_LT(std::chrono::steady_clock::now() - popped, 2s) << "the hand-back waited for the printer";
  EXPECT_TRUE(t.running());
  // The printer's short time at the end, not its timeouts (5 s a request).
  const std::optional<int> status = t.wait_exit(15s);
  EXPECT_LT(std::chrono::steady_clock::now() - popped, 3s) << "the printer held the end";
  EXPECT_EQ(status, 0);
  service->resume();
}

// The printer's short time at the end of the program, for a job the service
// has not taken whole: it begins once the terminal is handed back and ends at
// once on an end request (SIGINT too: the console is the shell's by then).
constexpr std::chrono::milliseconds printer_grace{400};

struct last_wait_case {
  const char* name;
  int signal;  // sent once the terminal is handed back; 0 for none
};

class PrinterLastWait : public PrinterRun, public ::testing::WithParamInterface<last_wait_case> {};

TEST_P(PrinterLastWait, ComesAfterTheTerminalIsHandedBackAndAnEndRequestCutsIt) {
  const last_wait_case& c = GetParam();
  ASSERT_TRUE(service->add_queue("echo", true));
  program_session t({.environment = environment(service->socket().string())});
  ASSERT_TRUE(t.wait_for([&] { return spinning(t); }));
  t.type(echo_key);
  ASSERT_TRUE(t.wait_input_read());
  ASSERT_TRUE(numbers_change(t, 3));
  service->pause();
  t.type("\x1e" "b");
  ASSERT_TRUE(t.wait_for([&] { return row_starting(t, hit_any_key) != 0; }));
  bool handed_back = false;
  for (int tries = 0; tries < 30 && !handed_back; ++tries) {
    t.type("x");
    handed_back = t.wait_for([&] { return t.modes_restored(); }, 300ms);
  }
  ASSERT_TRUE(handed_back);
  const auto back = std::chrono::steady_clock::now();
  EXPECT_TRUE(t.running()) << "the printer's time came before the terminal was handed back";
  if (c.signal != 0) t.signal(c.signal);
  // When the process ends, to a few milliseconds.
  while (t.running() && std::chrono::steady_clock::now() - back < 15s) t.pump(5ms);
  const auto waited = std::chrono::steady_clock::now() - back;
  EXPECT_EQ(t.wait_exit(15s), 0);
  // Half the printer's time for the wait that must be, three quarters for the
  // end that must not wait (a busy machine's exit crossed half once): bounds
  // that the wrong order crosses by far. A sanitizer's own end of the process
  // can take longer than the printer's time, so there only the wait that
  // must be is checked.
  if (c.signal == 0) {
    EXPECT_GT(waited, printer_grace / 2) << "the printer's time came before the terminal was handed back";
  } else if (!quintaravel::testing::sanitized_build) {
    EXPECT_LT(waited, printer_grace * 3 / 4) << "the end request left the printer its time";
  }
  service->resume();
}

INSTANTIATE_TEST_SUITE_P(Ends, PrinterLastWait,
                         ::testing::Values(last_wait_case{"none", 0}, last_wait_case{"sigterm", SIGTERM},
                                           last_wait_case{"sighup", SIGHUP}, last_wait_case{"sigint", SIGINT}),
                         [](const ::testing::TestParamInfo<last_wait_case>& param) {
                           return std::string(param.param.name);
                         });

// A print service that takes connections and never answers; the moment the
// printer connects, the program's first echo write is waiting for it.
class silent_service {
 public:
  silent_service() {
    char pattern[] = "/tmp/qv-silent-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    directory_ = pattern;
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socket_path().string().copy(address.sun_path, sizeof address.sun_path - 1);
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0) {
      ::close(listener_);
      listener_ = -1;
    }
  }
  ~silent_service() {
    for (const int fd : accepted_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
  silent_service(const silent_service&) = delete;
  silent_service& operator=(const silent_service&) = delete;

  bool listening() const { return listener_ >= 0; }
  std::filesystem::path socket_path() const { return directory_ / "cups.sock"; }
  std::vector<std::string> environment() const {
    return {"COLORTERM=truecolor", "CUPS_SERVER=" + socket_path().string(),
            "CUPS_SERVERROOT=" + directory_.string(), "HOME=" + directory_.string()};
  }
  // Waits for a client to connect.
  bool connected(std::chrono::milliseconds limit) {
    pollfd ready{listener_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return false;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    accepted_.push_back(fd);
    return true;
  }

 private:
  std::filesystem::path directory_;
  int listener_ = -1;
  std::vector<int> accepted_;
};

// An ending signal while the first echo write waits for a service that does
// not answer: the program ends at once, with nothing to say of the printer,
// and no printer's time after the hand-back either.
class PrinterSilent : public ::testing::TestWithParam<int> {};

TEST_P(PrinterSilent, AnEndRequestCutsTheWaitOfTheFirstEchoWrite) {
  silent_service service;
  ASSERT_TRUE(service.listening());
  std::vector<std::string> environment = service.environment();
  // ThreadSanitizer's own second at exit is no time of the program's.
  const char* tsan = std::getenv("TSAN_OPTIONS");
  environment.push_back(std::string("TSAN_OPTIONS=") + (tsan != nullptr ? tsan + std::string(":") : "") +
                        "atexit_sleep_ms=0");
  program_session t({.environment = environment});
  ASSERT_TRUE(t.wait_for([&] { return spinning(t); }));
  t.type(echo_key);
  ASSERT_TRUE(service.connected(10s)) << "the echo never reached for the service";
  t.signal(GetParam());
  ASSERT_TRUE(t.wait_for([&] { return t.modes_restored() || !t.running(); }, 10s));
  const auto back = std::chrono::steady_clock::now();
  // When the process ends, to a few milliseconds; a sanitizer's own end of
  // the process takes longer than the printer's time. An end that left the
  // printer its time ends that long after the terminal was handed back, less
  // how late this thread saw it: three quarters of it is a bound that a busy
  // machine's slow exit did cross at half.
  while (t.running() && std::chrono::steady_clock::now() - back < 15s) t.pump(5ms);
  const auto waited = std::chrono::steady_clock::now() - back;
  EXPECT_EQ(t.wait_exit(15s), 0);
  if (!quintaravel::testing::sanitized_build) {
    EXPECT_LT(waited, printer_grace * 3 / 4) << "the end request left the printer its time";
  }
  EXPECT_EQ(row_starting(t, "Device timeout"), 0) << "the wait ran out instead";
  EXPECT_EQ(row_starting(t, hit_any_key), 0);
  EXPECT_TRUE(t.modes_restored());
}

INSTANTIATE_TEST_SUITE_P(Ends, PrinterSilent, ::testing::Values(SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& param) { return std::string(strsignal(param.param)); });

// A break (SIGINT) while the first echo write waits: the break end comes at
// once, not when the service's answer time has run out.
TEST(PrinterSilentBreak, ABreakDoesNotWaitForTheFirstEchoWrite) {
  silent_service service;
  ASSERT_TRUE(service.listening());
  program_session t({.environment = service.environment()});
  ASSERT_TRUE(t.wait_for([&] { return spinning(t); }));
  t.type(echo_key);
  ASSERT_TRUE(service.connected(10s)) << "the echo never reached for the service";
  const auto asked = std::chrono::steady_clock::now();
  t.signal(SIGINT);
  ASSERT_TRUE(t.wait_for([&] { return row_starting(t, hit_any_key) != 0; }, 15s));
  // The service's answer time is 5 s; the break's report comes well before it.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2500ms);
  EXPECT_EQ(row_starting(t, "Device timeout"), 0) << "the wait ran out instead";
  bool broke = false;
  for (int row = 1; row <= 25; ++row) broke = broke || t.text(row, 1, 80).find("*Break*") != std::string::npos;
  EXPECT_TRUE(broke);
  EXPECT_EQ(t.type_until_exit("x"), 0);
  EXPECT_TRUE(t.modes_restored());
}

// A service with a destination, but libcups, first on the library path, is a
// library without its functions or a file that is no library: the echo is a
// printer that is not there.
TEST_F(PrinterRun, AnUnusablePrintLibraryIsADeviceUnavailableReport) {
  ASSERT_TRUE(service->add_queue("echo", true));
  for (const char* folder : {"loadable", "unusable"}) {
    std::vector<std::string> environment = this->environment(service->socket().string());
    environment.push_back(std::string("LD_LIBRARY_PATH=" STUB_LIBRARIES "/cups/") + folder);
    program_session t({.environment = environment});
    ASSERT_TRUE(t.wait_for([&] { return spinning(t); })) << folder;
    t.type(echo_key);
    ASSERT_TRUE(t.wait_for([&] { return row_starting(t, hit_any_key) != 0; }, 15s)) << folder;
    EXPECT_NE(row_starting(t, "Device unavailable"), 0) << folder;
    EXPECT_EQ(t.type_until_exit("x"), 0) << folder;
    EXPECT_TRUE(t.modes_restored()) << folder;
  }
  EXPECT_TRUE(service->wait_for_jobs(0).empty()) << "nothing reached the service";
}

struct missing_case {
  const char* name;
  bool queue;     // a destination exists
  bool service;   // the service answers at all
};

class PrinterMissing : public PrinterRun, public ::testing::WithParamInterface<missing_case> {};

TEST_P(PrinterMissing, EndsWithADeviceErrorReportAndTheKeyWait) {
  const missing_case& c = GetParam();
  if (c.queue) {
    ASSERT_TRUE(service->add_queue("echo", true));
  }
  const std::string server = c.service ? service->socket().string() : (service->directory() / "none.sock").string();
  program_session t({.environment = environment(server)});
  ASSERT_TRUE(t.wait_for([&] { return spinning(t); }));
  t.type(echo_key);
  ASSERT_TRUE(t.wait_for([&] { return row_starting(t, hit_any_key) != 0; }, 15s));
  const int row = row_starting(t, "Device unavailable");
  ASSERT_NE(row, 0);
  EXPECT_NE(t.text(row, 1, 80).find(" in line No line number in module VORDEL   at address "), std::string::npos);
  // CR LF ends the report and CR LF opens the prompt: one blank line between,
  // and one more where the report fills its line exactly and the cursor wrapped.
  const bool wrapped = t.text(row, 80, 1) != " ";
  EXPECT_EQ(row_starting(t, hit_any_key) - row, wrapped ? 3 : 2);
  EXPECT_EQ(t.type_until_exit("x"), 0);
  EXPECT_TRUE(t.modes_restored());
}

INSTANTIATE_TEST_SUITE_P(Cases, PrinterMissing,
                         ::testing::Values(missing_case{"no_service", false, false},
                                           missing_case{"no_destination", false, true}),
                         [](const ::testing::TestParamInfo<missing_case>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
