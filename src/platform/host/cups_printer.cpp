#include "platform/host/cups_printer.h"

#include "platform/host/cups_library.h"
#include "platform/host/thread_name.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace quintaravel::platform::host {

namespace {

using std::chrono::steady_clock;

constexpr const char* job_title = "Quintaravel";

// The device error for a request the service refused. Nothing of the
// service's own message text is kept: its wording (often an errno text that
// has nothing to do with the cause) is not for the user.
struct refusal {
  ipp_status_t status;
  critical_error critical;
};
constexpr refusal refusals[] = {
    {IPP_STATUS_ERROR_NOT_FOUND, critical_error::unknown_unit},
    {IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS, critical_error::unknown_unit},
    {IPP_STATUS_ERROR_SERVICE_UNAVAILABLE, critical_error::unknown_unit},
    {IPP_STATUS_ERROR_FORBIDDEN, critical_error::write_protected},
    {IPP_STATUS_ERROR_NOT_AUTHENTICATED, critical_error::write_protected},
    {IPP_STATUS_ERROR_NOT_AUTHORIZED, critical_error::write_protected},
    {IPP_STATUS_ERROR_CUPS_AUTHENTICATION_CANCELED, critical_error::write_protected},
    {IPP_STATUS_ERROR_BUSY, critical_error::not_ready},
};

device_status refused(ipp_status_t status) {
  for (const refusal& r : refusals) {
    if (r.status == status) return device_status::failure(r.critical);
  }
  return device_status::failure();
}

// Never ask anyone for a password: the default would prompt on the terminal.
const char* no_password(const char*, http_t*, const char*, const char*, void*) { return nullptr; }

// Signals are for the program's own threads; a write to a connection the
// service has closed must fail, not raise SIGPIPE.
void block_signals() {
  sigset_t set;
  sigfillset(&set);
  for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS}) sigdelset(&set, fault);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// One job on the service, from the connection to the end of its document.
// Every request is bounded by the answer timeout.
class print_job {
 public:
  print_job(const cups_functions& cups, std::chrono::milliseconds timeout) : cups_(cups), timeout_(timeout) {}
  ~print_job() {
    if (destination_ != nullptr) cups_.cupsFreeDests(1, destination_);
    if (http_ != nullptr) cups_.httpClose(http_);
    if (probe_ != nullptr) cups_.httpClose(probe_);
  }
  print_job(const print_job&) = delete;
  print_job& operator=(const print_job&) = delete;

  device_status start() {
    const auto began = steady_clock::now();
    http_ = connect();
    if (http_ == nullptr) {
      // No one listening is a missing device; one that never answers is not ready.
      return device_status::failure(steady_clock::now() - began >= timeout_ ? critical_error::not_ready
                                                                           : critical_error::unknown_unit);
    }

    destination_ = cups_.cupsGetNamedDest(http_, nullptr, nullptr);  // the user's default
    if (destination_ == nullptr) return failed(critical_error::unknown_unit);

    job_id_ = cups_.cupsCreateJob(http_, destination_->name, job_title, destination_->num_options,
                            destination_->options);
    if (job_id_ == 0) return failed();
    if (cups_.cupsStartDocument(http_, destination_->name, job_id_, job_title, CUPS_FORMAT_TEXT, 1) !=
        HTTP_STATUS_CONTINUE) {
      return failed();
    }
    open_ = true;
    return device_status::success();
  }

  device_status write(std::string_view bytes) {
    if (cups_.cupsWriteRequestData(http_, bytes.data(), bytes.size()) != HTTP_STATUS_CONTINUE ||
        cups_.httpFlushWrite(http_) < 0) {
      open_ = false;
      return timed_out_ ? device_status::failure(critical_error::not_ready) : device_status::failure();
    }
    return device_status::success();
  }

  // Asks the service something on a connection of its own. A service that
  // stops reading the job is not noticed on the job's connection until every
  // buffer on the way is full, which over TCP takes the console's output of
  // many minutes; this notices within the timeout.
  device_status answers() {
    if (probe_ == nullptr) {
      probe_ = connect();
      if (probe_ == nullptr) return device_status::failure();
    }
    ipp_t* response = cups_.cupsDoRequest(probe_, cups_.ippNewRequest(IPP_OP_CUPS_GET_DEFAULT), "/");
    if (response != nullptr) {
      cups_.ippDelete(response);
      return device_status::success();
    }
    if (timed_out_) return device_status::failure(critical_error::not_ready);
    // Lost on the way, or answered with a refusal, which is an answer all the same.
    const ipp_status_t status = cups_.cupsLastError();
    if (status == IPP_STATUS_ERROR_INTERNAL || status == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE) {
      return device_status::failure();
    }
    return device_status::success();
  }

  // Ends the document; the service then prints the job.
  void finish() {
    if (!open_) return;
    open_ = false;
    (void)cups_.cupsFinishDocument(http_, destination_->name);
  }

 private:
  // The server as the user has set it: CUPS_SERVER, then client.conf. A
  // blocking connection with a timeout: the socket's own send and receive
  // timeouts bound every wait, and give_up is asked when one runs out.
  http_t* connect() {
    http_t* http = cups_.httpConnect2(cups_.cupsServer(), cups_.ippPort(), nullptr, AF_UNSPEC,
                                      cups_.cupsEncryption(), 1, static_cast<int>(timeout_.count()), nullptr);
    if (http != nullptr) cups_.httpSetTimeout(http, std::chrono::duration<double>(timeout_).count(), give_up, this);
    return http;
  }

  // Called by the connection when the service has not answered in time.
  static int give_up(http_t*, void* self) {
    static_cast<print_job*>(self)->timed_out_ = true;
    return 0;
  }

  device_status failed(std::optional<critical_error> otherwise = std::nullopt) {
    if (timed_out_) return device_status::failure(critical_error::not_ready);
    const device_status status = refused(cups_.cupsLastError());
    if (!status.critical && otherwise) return device_status::failure(*otherwise);
    return status;
  }

  const cups_functions& cups_;
  std::chrono::milliseconds timeout_;
  http_t* http_ = nullptr;
  http_t* probe_ = nullptr;  // for answers()
  cups_dest_t* destination_ = nullptr;
  int job_id_ = 0;
  bool open_ = false;
  bool timed_out_ = false;
};

}  // namespace

struct cups_printer::session {
  std::string pending;  // bytes the printer thread has not taken yet
  bool started = false;  // the service took the job
  bool ended = false;    // no more bytes come
  bool dropped = false;  // bytes were lost to an end request: nothing more is sent, the job is not printed
  bool start_not_awaited = false;  // a break: the writes no longer wait for the start
  std::optional<device_status> failure;

  bool sending() const { return !failure && !dropped; }
};

struct cups_printer::shared {
  explicit shared(std::chrono::milliseconds timeout)
      : answer_timeout(timeout),
        probe_interval(std::min<std::chrono::milliseconds>(timeout / 2, std::chrono::seconds(2))) {}

  void run();
  void print(session& job);

  const std::chrono::milliseconds answer_timeout;
  // How often, while a job is open, to ask whether the service still answers.
  const std::chrono::milliseconds probe_interval;
  std::mutex mutex;
  std::condition_variable work;      // the printer thread waits for bytes or an end
  std::condition_variable progress;  // the program's thread waits for a start, room or the last job
  std::deque<std::shared_ptr<session>> sessions;  // oldest first
  std::size_t queued = 0;  // bytes pending over all sessions
  bool stopping = false;
  bool done = false;       // the printer thread has ended
  bool waits_cut = false;  // an end request: writes do not wait
  bool closed = false;     // the program is ending
  bool last_wait_cut = false;
  session* start_awaited = nullptr;  // the session whose write waits for its job to start
  const cups_functions* cups = nullptr;  // the printer thread's, once loaded
};

void cups_printer::shared::run() {
  block_signals();
  // Loaded here, by the first echo that prints; libcups keeps its settings
  // per thread, and these hold for every job of this one.
  cups = cups_library();
  if (cups != nullptr) cups->cupsSetPasswordCB2(no_password, nullptr);
  for (;;) {
    std::shared_ptr<session> next;
    {
      std::unique_lock hold(mutex);
      work.wait(hold, [this] { return stopping || !sessions.empty(); });
      if (sessions.empty()) {
        done = true;
        progress.notify_all();
        return;
      }
      next = sessions.front();
    }
    print(*next);
    std::scoped_lock hold(mutex);
    sessions.pop_front();
    progress.notify_all();
  }
}

void cups_printer::shared::print(session& job) {
  if (cups == nullptr) {
    // No print service's library on this machine: there is no printer.
    std::unique_lock hold(mutex);
    if (!job.failure) job.failure = device_status::failure(critical_error::unknown_unit);
    progress.notify_all();
    work.wait(hold, [&] { return job.ended; });
    queued -= job.pending.size();
    job.pending.clear();
    progress.notify_all();
    return;
  }
  print_job service_job(*cups, answer_timeout);
  const device_status status = service_job.start();
  {
    std::scoped_lock hold(mutex);
    if (!status.ok && !job.failure) job.failure = status;
    job.started = status.ok;
    progress.notify_all();
  }
  auto next_probe = steady_clock::now() + probe_interval;
  for (;;) {
    std::string bytes;
    bool ended = false;
    bool failed = false;
    {
      std::unique_lock hold(mutex);
      auto ready = [&] { return !job.pending.empty() || job.ended || !job.sending(); };
      if (status.ok) {
        work.wait_until(hold, next_probe, ready);
      } else {
        work.wait(hold, ready);
      }
      bytes.swap(job.pending);
      queued -= bytes.size();
      ended = job.ended;
      failed = !job.sending();
      progress.notify_all();
    }
    if (!failed) {
      device_status written = bytes.empty() ? device_status::success() : service_job.write(bytes);
      if (written.ok && steady_clock::now() >= next_probe) {
        written = service_job.answers();
        next_probe = steady_clock::now() + probe_interval;
      }
      if (!written.ok) {
        std::scoped_lock hold(mutex);
        if (!job.failure) job.failure = written;
        progress.notify_all();
        failed = true;
      }
    }
    if (ended) break;
    if (failed) {
      // Nothing more is sent; wait only for the end of the session.
      std::unique_lock hold(mutex);
      work.wait(hold, [&] { return job.ended; });
      queued -= job.pending.size();
      job.pending.clear();
      progress.notify_all();
      break;
    }
  }
  // A failed session's job is left unfinished: the service drops it with the
  // connection rather than print a part of what the program wrote.
  bool failed = false;
  {
    std::scoped_lock hold(mutex);
    failed = !job.sending();
  }
  if (!failed) service_job.finish();
}

cups_printer::cups_printer(options settings)
    : settings_(settings), shared_(std::make_shared<shared>(settings.answer_timeout)) {}

cups_printer::~cups_printer() {
  close();
  hand_over(2 * settings_.answer_timeout);
}

void cups_printer::close() {
  finish();
  {
    std::scoped_lock hold(shared_->mutex);
    shared_->closed = true;
    shared_->stopping = true;
  }
  shared_->work.notify_all();
}

void cups_printer::hand_over(std::chrono::milliseconds limit) {
  if (!thread_.joinable()) return;
  std::unique_lock hold(shared_->mutex);
  // The jobs are handed over at once by a service that answers; one that does
  // not fails each request within the timeout. Past the limit the thread is
  // left to end on its own rather than hold the program's exit.
  // An end asked for (a signal, the window closed) does not wait for it either.
  const bool ended = shared_->progress.wait_for(
      hold, limit, [this] { return shared_->done || shared_->last_wait_cut || shared_->waits_cut; });
  const bool done = ended && shared_->done;
  hold.unlock();
  if (done) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

void cups_printer::cut_waits() {
  {
    std::scoped_lock hold(shared_->mutex);
    shared_->waits_cut = true;
  }
  shared_->progress.notify_all();
}

void cups_printer::cut_start_wait() {
  {
    std::scoped_lock hold(shared_->mutex);
    if (shared_->start_awaited == nullptr) return;
    shared_->start_awaited->start_not_awaited = true;
  }
  shared_->progress.notify_all();
}

void cups_printer::cut_last_wait() {
  {
    std::scoped_lock hold(shared_->mutex);
    if (!shared_->closed) return;
    shared_->last_wait_cut = true;
  }
  shared_->progress.notify_all();
}

device_status cups_printer::write(std::string_view bytes) {
  std::unique_lock hold(shared_->mutex);
  if (!current_) {
    if (bytes.empty()) return device_status::success();
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([state = shared_] {
          name_this_thread("qv-printer");
          state->run();
        });
      } catch (const std::system_error&) {
        return device_status::failure();  // no thread, no printing; tried again next time
      }
    }
    current_ = std::make_shared<session>();
    shared_->sessions.push_back(current_);
  }
  session& job = *current_;
  const auto deadline = steady_clock::now() + settings_.answer_timeout;
  auto give_up = [&] {
    job.failure = device_status::failure(critical_error::not_ready);
    shared_->work.notify_all();
  };
  const auto has_room = [&] {
    return shared_->queued == 0 || shared_->queued + bytes.size() <= settings_.queue_limit;
  };

  const bool waited = shared_->progress.wait_until(
      hold, deadline, [&] { return job.failure || job.dropped || shared_->waits_cut || has_room(); });
  if (job.failure) return *job.failure;
  if (job.dropped) return device_status::success();
  if (!has_room()) {
    if (!waited) {
      give_up();
      return *job.failure;
    }
    // The program is ending and will not wait: rather no job than one with a hole.
    job.dropped = true;
    shared_->work.notify_all();
    return device_status::success();
  }

  job.pending.append(bytes);
  shared_->queued += bytes.size();
  shared_->work.notify_all();

  // The first write of a session learns whether there is a printer at all;
  // a program that is ending does not wait to learn it, and a break does not
  // wait for it: the job goes on starting, and a later write reports its fate.
  shared_->start_awaited = &job;
  const bool answered = shared_->progress.wait_until(hold, deadline, [&] {
    return job.started || job.failure || shared_->waits_cut || job.start_not_awaited;
  });
  shared_->start_awaited = nullptr;
  if (!answered) give_up();
  return job.failure ? *job.failure : device_status::success();
}

void cups_printer::finish() {
  {
    std::scoped_lock hold(shared_->mutex);
    if (!current_) return;
    current_->ended = true;
    current_.reset();
  }
  shared_->work.notify_all();
}

}  // namespace quintaravel::platform::host
