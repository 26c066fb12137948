#pragma once
// The standard printer on the host: the user's default destination of the
// system's print service. Each echo session is one plain-text job, streamed
// as the console prints and ended by finish().
//
// The print service is talked to on a thread of the printer's own, so the
// program's thread never waits on it for long: the first write of a session
// waits (boundedly) for the job to be accepted, later writes only queue their
// bytes and report a failure the printer thread has met since.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>
#include <thread>

#include "platform/printer.h"

namespace quintaravel::platform::host {

class cups_printer final : public printer {
 public:
  struct options {
    // How long the service may take to answer any one request; also how long
    // a write waits for the job to start or for room in the queue.
    std::chrono::milliseconds answer_timeout{5000};
    // Bytes waiting for the printer thread before a write has to wait.
    std::size_t queue_limit = 64 * 1024;
  };

  cups_printer() : cups_printer(options{}) {}
  explicit cups_printer(options settings);
  // Closes and hands over, waiting up to twice the answer timeout, unless
  // hand_over has been called.
  ~cups_printer() override;
  cups_printer(const cups_printer&) = delete;
  cups_printer& operator=(const cups_printer&) = delete;

  device_status write(std::string_view bytes) override;
  void finish() override;

  // The program is ending: the job in progress is finished, and from here
  // cut_last_wait ends the wait of hand_over.
  void close();
  // Waits up to limit for the printer thread to hand every job to the
  // service; a job not handed over by then is left unfinished, unprinted.
  void hand_over(std::chrono::milliseconds limit);

  // Any thread. An end request: a write waiting (for the job to start, for
  // room) returns at once, and none waits from here on; bytes that cannot be
  // queued at once leave their job unprinted.
  void cut_waits();
  // Any thread. A break: a first write waiting for its job to start returns
  // at once, as written; a later write reports what became of the job.
  void cut_start_wait();
  // Any thread. Once closed, the wait of hand_over ends at once (a signal
  // to end now); before, nothing.
  void cut_last_wait();

 private:
  struct shared;   // what the printer thread and the program's thread share
  struct session;  // one echo session: one job

  options settings_;
  // Shared with the printer thread, which keeps it alive if it has to be
  // left behind at exit.
  std::shared_ptr<shared> shared_;
  std::thread thread_;
  std::shared_ptr<session> current_;  // the session writes go to, if echo is printing
};

}  // namespace quintaravel::platform::host
