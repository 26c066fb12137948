// Printer echo of the real program in a pseudo-terminal, printed by a private
// print service: the echo key during a spin, and a service that is not there.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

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
