// The printer against a real print service: a private cupsd per test, whose
// queue keeps each job's bytes in a file.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "console/text_screen.h"
#include "cups/print_service.h"
#include "runtime/events.h"
#include "runtime/frame_state.h"
#include "runtime/run_time_error.h"
#include "frame/program_frame.h"
#include "platform/fake/fake_machine.h"
#include "platform/host/cups_printer.h"

namespace quintaravel::platform::host {
namespace {

using namespace std::chrono_literals;
using runtime::error_number;
using std::chrono::steady_clock;

constexpr cups_printer::options quick{.answer_timeout = 1500ms};
// What a write or the printer's end may take at worst, with room for a slow machine.
constexpr auto bound = 2 * quick.answer_timeout + 3s;

error_number error_of(const device_status& status) { return runtime::device_error(status); }

template <typename Action>
steady_clock::duration timed(Action action) {
  const auto began = steady_clock::now();
  action();
  return steady_clock::now() - began;
}

// Whatever reaches standard error while it is held, in a file that is gone
// from the start, so nothing is left behind however the test ends.
class stderr_capture {
 public:
  stderr_capture() {
    std::fflush(stderr);
    char path[] = "/tmp/qv-stderr-XXXXXX";
    file_ = ::mkstemp(path);
    ::unlink(path);
    saved_ = ::dup(2);
    ::dup2(file_, 2);
  }
  ~stderr_capture() { release(); }
  stderr_capture(const stderr_capture&) = delete;
  stderr_capture& operator=(const stderr_capture&) = delete;

  std::string release() {
    if (saved_ < 0) return {};
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    for (off_t at = 0; (n = ::pread(file_, buffer, sizeof buffer, at)) > 0; at += n) text.append(buffer, n);
    ::close(file_);
    return text;
  }

 private:
  int file_ = -1;
  int saved_ = -1;
};

// A loopback port that nothing listens on (it was free a moment ago).
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

class printer_test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::print_service_installed()) {
      GTEST_SKIP() << "cupsd is not installed (scripts/install-deps installs it)";
    }
    service_ = std::make_unique<test::print_service>(QV_CAPTURE_BACKEND);
    ASSERT_TRUE(service_->started()) << service_->error_log();
    point_clients_at(service_->socket());
  }

  void TearDown() override { service_.reset(); }

 public:
  // The service the printer finds, as a user would set it; nothing of the
  // machine's own settings or of the user's home leaks in.
  void point_clients_at(const std::filesystem::path& socket) {
    ::setenv("CUPS_SERVER", socket.c_str(), 1);
    ::setenv("CUPS_SERVERROOT", (service_->directory() / "root").c_str(), 1);
    ::setenv("HOME", service_->directory().c_str(), 1);
    ::unsetenv("LPDEST");
    ::unsetenv("PRINTER");
  }

  test::print_service& service() { return *service_; }

  // A service of another policy in place of the one SetUp started.
  void use_service_with(const std::string& limits, int tcp_port = 0) {
    service_.reset();
    service_ = std::make_unique<test::print_service>(QV_CAPTURE_BACKEND, limits, tcp_port);
    ASSERT_TRUE(service_->started()) << service_->error_log();
    point_clients_at(service_->socket());
    if (tcp_port != 0) ::setenv("CUPS_SERVER", service_->tcp_server().c_str(), 1);
  }

 private:
  std::unique_ptr<test::print_service> service_;
};

TEST_F(printer_test, AnEchoSessionArrivesAsOneJobWithTheBytesAsWritten) {
  ASSERT_TRUE(service().add_queue("echo", true)) << service().error_log();
  std::string expected;
  {
    cups_printer printer;
    auto write = [&](std::string_view bytes) {
      expected += bytes;
      EXPECT_TRUE(printer.write(bytes).ok);
    };
    write("Number of Revolutions: ");
    write(" 217 ");
    write("\r\n");
    write("\xDB\xB0 code page 437 \x01\r\n");
    // Enough lines to be taken by the printer thread in several pieces.
    for (int line = 0; line < 2000; ++line) {
      write(" " + std::to_string(line % 49 + 1) + " ");
      write("\r\n");
    }
    printer.finish();
    const std::vector<std::string> jobs = service().wait_for_jobs(1);
    ASSERT_EQ(jobs.size(), 1u) << service().error_log();
    EXPECT_EQ(jobs[0], expected);
  }
  EXPECT_EQ(service().jobs().size(), 1u);
}

TEST_F(printer_test, EachSessionIsAJobOfItsOwnAndAnEmptyOneIsNone) {
  ASSERT_TRUE(service().add_queue("echo", true)) << service().error_log();
  cups_printer printer;
  EXPECT_TRUE(printer.write("first\r\n").ok);
  printer.finish();
  printer.finish();  // echo off twice is one end
  // Echo on and off with nothing printed, or only an empty text.
  EXPECT_TRUE(printer.write("").ok);
  printer.finish();
  EXPECT_TRUE(printer.write("second").ok);
  EXPECT_TRUE(printer.write("\r\n").ok);
  printer.finish();
  const std::vector<std::string> jobs = service().wait_for_jobs(2);
  ASSERT_EQ(jobs.size(), 2u) << service().error_log();
  EXPECT_EQ(jobs[0], "first\r\n");
  EXPECT_EQ(jobs[1], "second\r\n");
}

TEST_F(printer_test, TheJobInProgressIsFinishedWhenThePrinterGoes) {
  ASSERT_TRUE(service().add_queue("echo", true)) << service().error_log();
  {
    cups_printer printer;
    EXPECT_TRUE(printer.write("*Break*").ok);
  }
  const std::vector<std::string> jobs = service().wait_for_jobs(1);
  ASSERT_EQ(jobs.size(), 1u) << service().error_log();
  EXPECT_EQ(jobs[0], "*Break*");
}

TEST_F(printer_test, JobsGoToTheUsersDefaultDestination) {
  ASSERT_TRUE(service().add_queue("echo", true)) << service().error_log();
  ASSERT_TRUE(service().add_queue("other", false)) << service().error_log();
  {
    cups_printer printer;
    EXPECT_TRUE(printer.write("to the service's default").ok);
  }
  // A user's own choice of default comes first.
  ::setenv("PRINTER", "other", 1);
  {
    cups_printer printer;
    EXPECT_TRUE(printer.write("to the user's default").ok);
  }
  EXPECT_EQ(service().wait_for_jobs(1, "echo"), std::vector<std::string>{"to the service's default"});
  EXPECT_EQ(service().wait_for_jobs(1, "other"), std::vector<std::string>{"to the user's default"});
}

struct failure_case {
  const char* name;
  std::function<void(printer_test&)> arrange;
  error_number expected;
};

void PrintTo(const failure_case& c, std::ostream* out) { *out << c.name; }

class printer_failure_test : public printer_test, public ::testing::WithParamInterface<failure_case> {};

TEST_P(printer_failure_test, FailsWithTheDeviceErrorWithinSecondsAndSaysNothing) {
  GetParam().arrange(*this);
  stderr_capture errors;
  {
    std::optional<cups_printer> printer;
    printer.emplace(quick);
    device_status first;
    EXPECT_LT(timed([&] { first = printer->write("Good Luck"); }), bound);
    ASSERT_FALSE(first.ok);
    EXPECT_EQ(error_of(first), GetParam().expected)
        << "got \"" << runtime::error_text(error_of(first)) << "\"";
    // The session stays failed: a later write does not try again.
    device_status second;
    EXPECT_LT(timed([&] { second = printer->write("\r\n"); }), bound);
    EXPECT_EQ(error_of(second), GetParam().expected);
    printer->finish();
    EXPECT_LT(timed([&] { printer.reset(); }), bound);
  }
  EXPECT_EQ(errors.release(), "");
  service().resume();
  EXPECT_TRUE(service().jobs().empty());
}

const failure_case failure_cases[] = {
    {"NoService", [](printer_test& t) { t.point_clients_at(t.service().directory() / "missing.sock"); },
     error_number::device_unavailable},
    {"NoServiceOnThePort",
     [](printer_test&) { ::setenv("CUPS_SERVER", ("127.0.0.1:" + std::to_string(closed_port())).c_str(), 1); },
     error_number::device_unavailable},
    {"NoDestination", [](printer_test&) {}, error_number::device_unavailable},
    {"DestinationNamedButMissing",
     [](printer_test& t) {
       ASSERT_TRUE(t.service().add_queue("echo", true));
       ::setenv("PRINTER", "nosuch", 1);
     },
     error_number::device_unavailable},
    {"DestinationRefusesJobs",
     [](printer_test& t) {
       ASSERT_TRUE(t.service().add_queue("echo", true));
       ASSERT_TRUE(t.service().reject_jobs("echo"));
     },
     error_number::device_unavailable},
    {"JobsForbiddenToTheUser",
     [](printer_test& t) {
       t.use_service_with("  <Limit Create-Job Print-Job Send-Document>\n    AuthType Basic\n"
                          "    Require user nosuch\n  </Limit>\n");
       ASSERT_TRUE(t.service().add_queue("echo", true));
     },
     error_number::permission_denied},
    {"ServiceDoesNotAnswer",
     [](printer_test& t) {
       ASSERT_TRUE(t.service().add_queue("echo", true));
       t.service().pause();
     },
     error_number::device_timeout},
};

std::string case_name(const ::testing::TestParamInfo<failure_case>& param) { return param.param.name; }

INSTANTIATE_TEST_SUITE_P(cases, printer_failure_test, ::testing::ValuesIn(failure_cases), case_name);

// Writes the chunk again and again, each write bounded, until one fails.
std::optional<device_status> write_until_failure(cups_printer& printer, const std::string& chunk,
                                                 std::chrono::milliseconds between, steady_clock::duration limit) {
  const auto deadline = steady_clock::now() + limit;
  while (steady_clock::now() < deadline) {
    device_status status;
    const auto took = timed([&] { status = printer.write(chunk); });
    EXPECT_LT(took, bound);
    if (!status.ok) return status;
    if (between.count() > 0) std::this_thread::sleep_for(between);
  }
  return std::nullopt;
}

// A service that stops reading mid-job, met by the console's small writes at
// its pace and by a flood that fills every buffer on the way, over its Unix
// socket and over TCP, whose buffers take the console's output for minutes.
struct stall_case {
  const char* name;
  std::size_t chunk;
  std::chrono::milliseconds between;
  bool tcp;
};
const stall_case stall_cases[] = {{"AtTheConsolesPace", 40, 20ms, false},
                                  {"InAFlood", 8 * 1024, 0ms, false},
                                  {"AtTheConsolesPaceOverTcp", 40, 20ms, true},
                                  {"InAFloodOverTcp", 8 * 1024, 0ms, true}};

TEST_F(printer_test, AServiceThatStopsAnsweringMidJobFailsWithinSeconds) {
  for (const stall_case& c : stall_cases) {
    SCOPED_TRACE(c.name);
    use_service_with("", c.tcp ? closed_port() : 0);
    ASSERT_TRUE(service().add_queue("echo", true)) << service().error_log();
    stderr_capture errors;
    {
      std::optional<cups_printer> printer;
      printer.emplace(quick);
      ASSERT_TRUE(printer->write("Number of Revolutions: \r\n").ok);
      service().pause();
      const auto paused = steady_clock::now();
      const std::optional<device_status> failure =
          write_until_failure(*printer, std::string(c.chunk, '7'), c.between, 30s);
      ASSERT_TRUE(failure.has_value());
      EXPECT_LT(steady_clock::now() - paused, bound);
      EXPECT_EQ(error_of(*failure), error_number::device_timeout);
      EXPECT_LT(timed([&] { printer->finish(); }), 1s);
      EXPECT_LT(timed([&] { printer.reset(); }), bound);
    }
    EXPECT_EQ(errors.release(), "");
  }
}

// The test process does not ignore SIGPIPE, so this also shows that nothing
// written into the closed connection raises it.
TEST_F(printer_test, AServiceThatGoesAwayMidJobIsAnIOError) {
  ASSERT_TRUE(service().add_queue("echo", true)) << service().error_log();
  stderr_capture errors;
  {
    std::optional<cups_printer> printer;
    printer.emplace(quick);
    ASSERT_TRUE(printer->write("Good Luck\r\n").ok);
    service().kill_now();
    const std::optional<device_status> failure = write_until_failure(*printer, std::string(1024, '4'), 0ms, 30s);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(error_of(*failure), error_number::device_io_error)
        << "got \"" << runtime::error_text(error_of(*failure)) << "\"";
    printer->finish();
    EXPECT_LT(timed([&] { printer.reset(); }), bound);
  }
  EXPECT_EQ(errors.release(), "");
}

// The end of the program and the print service that stalls. Timeouts far
// longer than any bound checked here, so that only a cut wait can keep to it.
constexpr cups_printer::options patient{.answer_timeout = 30s};

TEST_F(printer_test, AnEndRequestEndsAWaitForASilentServiceAtOnce) {
  ASSERT_TRUE(service().add_queue("echo", true)) << service().error_log();
  service().pause();
  cups_printer printer(patient);
  device_status status = device_status::failure();
  steady_clock::duration took{};
  // Whether the request comes before the write or while it waits, it does not wait.
  std::thread writer([&] { took = timed([&] { status = printer.write("Good Luck"); }); });
  printer.cut_waits();
  writer.join();
  EXPECT_TRUE(status.ok) << "nothing to report of a job the end leaves behind";
  EXPECT_LT(took, 10s);
  EXPECT_LT(timed([&] { EXPECT_TRUE(printer.write("\r\n").ok); }), 10s) << "nor does any write after it";
  printer.close();
  EXPECT_LT(timed([&] { printer.hand_over(100ms); }), 10s);
  service().resume();
}

TEST_F(printer_test, TheLastWaitEndsAtItsLimitOrAtOnceWhenCutAfterTheClose) {
  ASSERT_TRUE(service().add_queue("echo", true)) << service().error_log();
  std::optional<cups_printer> uncut, cut;
  uncut.emplace(patient);
  cut.emplace(patient);
  ASSERT_TRUE(uncut->write("Good Luck").ok);
  ASSERT_TRUE(cut->write("Good Luck").ok);
  service().pause();

  // A cut before the close is for the program's own waits, not the last one.
  uncut->cut_last_wait();
  uncut->close();
  const auto waited = timed([&] { uncut->hand_over(700ms); });
  EXPECT_GE(waited, 700ms);
  EXPECT_LT(waited, 10s);
  EXPECT_LT(timed([&] { uncut.reset(); }), 1s) << "the job is left to itself, not waited for again";

  cut->close();
  std::thread signal([&] { cut->cut_last_wait(); });
  EXPECT_LT(timed([&] { cut->hand_over(60s); }), 10s);
  signal.join();
  EXPECT_LT(timed([&] { cut.reset(); }), 1s);
  service().resume();
}

// The console's echo through the frame to the real printer: the fake machine
// for everything but the printer.
struct echo_rig {
  echo_rig() { screen.start(); }
  void toggle_echo() { raise(state.echo_request); }
  void raise(std::atomic<bool>& request) {
    request.store(true);
    state.pending_hint.store(true, std::memory_order_release);
    events.poll_events();
  }
  bool screen_shows(std::string_view text) const {
    for (int row = 0; row < m.display.rows(); ++row) {
      if (m.display.row_text(row).find(text) != std::string::npos) return true;
    }
    return false;
  }

  fake::fake_machine m;
  cups_printer printer{quick};
  fake::fake_dos dos{m.display, printer, m.keyboard};
  machine devices{m.display, m.keyboard, m.timer, m.speaker, dos, m.clock, printer, m.flow, m.interrupts};
  runtime::frame_state state;
  console::text_screen screen{m.display, dos, state};
  frame::program_frame frame{devices, state, screen};
  runtime::events events{state, frame, m.flow};
};

TEST_F(printer_test, EchoSessionsOfTheConsoleArePrintedAndABreakDeliversTheLast) {
  ASSERT_TRUE(service().add_queue("echo", true)) << service().error_log();
  {
    echo_rig rig;
    rig.screen.print_text("not echoed");
    rig.toggle_echo();
    rig.screen.move_cursor(10, 26);
    rig.screen.print_text("Number of Revolutions: ");
    rig.screen.end_line();
    rig.toggle_echo();
    rig.screen.print_text("not echoed either");
    rig.toggle_echo();
    rig.screen.print_text("Good Luck");
    EXPECT_THROW(rig.raise(rig.state.break_request), program_exit);
  }
  EXPECT_EQ(service().wait_for_jobs(2), (std::vector<std::string>{"Number of Revolutions: \r\n", "Good Luck"}));
}

TEST_F(printer_test, NoDestinationEndsTheProgramWithDeviceUnavailable) {
  echo_rig rig;
  rig.toggle_echo();
  try {
    rig.screen.print_text("Good Luck");
    FAIL() << "the echo did not fail";
  } catch (const runtime::run_time_error& error) {
    EXPECT_THROW(rig.frame.report_error(error), program_exit);
  }
  EXPECT_TRUE(rig.screen_shows("Device unavailable"));
}

}  // namespace
}  // namespace quintaravel::platform::host
