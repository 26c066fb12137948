#include "platform/host/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/host/thread_start.h"

namespace quintaravel::platform::host {

namespace {

struct exit_text {
  char bytes[120];
  std::size_t length;
};

// A restore has begun: nothing more is armed or written by the program's threads.
std::atomic<bool> restore_begun{false};
// The thread inside a write to the terminal, or 0.
std::atomic<pid_t> writing_thread{0};

// What a handler reads, in two copies, so it always reads a whole one while
// the other is rewritten. Nothing is rewritten once a restore has begun, so a
// copy being read is never the one written.
template <typename Value>
struct armed {
  Value copies[2] = {};
  std::atomic<int> current{0};
  std::mutex writer;

  template <typename Fill>
  void set(Fill fill) {
    std::scoped_lock one_writer(writer);
    if (restore_begun.load()) return;
    const int spare = 1 - current.load();
    fill(copies[spare]);
    current.store(spare);
  }
  const Value& get() const { return copies[current.load()]; }
};

struct armed_text : armed<exit_text> {
  void set_text(std::string_view bytes) {
    set([bytes](exit_text& target) {
      target.length = std::min(bytes.size(), sizeof target.bytes);
      std::memcpy(target.bytes, bytes.data(), target.length);
    });
  }
};

struct terminal_modes {
  int fd = -1;
  termios modes{};
};

// One text for the screen, one for the keyboard's protocol.
std::atomic<int> screen_fd{-1};
armed_text exit_texts[2];
armed<terminal_modes> saved_modes;

static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<pid_t>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

void write_for_signal(int fd, const char* bytes, std::size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes += n;
    length -= static_cast<std::size_t>(n);
  }
}

// Faults, and the signals whose default action is a core dump; they keep that action.
constexpr std::array<int, 7> crash_signals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

// Signals that would end the process by default: they end it through the program's own way out.
constexpr std::array<int, 12> ending_signals = {SIGTERM, SIGHUP,  SIGQUIT, SIGUSR1,   SIGUSR2, SIGALRM,
                                                SIGVTALRM, SIGPROF, SIGIO,  SIGPWR, SIGSTKFLT, SIGXCPU};

void restore_and_die(int signal_number) {
  const int saved_errno = errno;
  crash_restore::restore_now();
  // SA_RESETHAND has put the default action back; it takes effect on return
  // for a fault, or at once for a signal sent from outside.
  ::raise(signal_number);
  errno = saved_errno;
}

struct sigaction previous_crash_actions[crash_signals.size()];
bool crash_installed[crash_signals.size()] = {};

void install_crash_handlers() {
  sigset_t all_crashes;
  sigemptyset(&all_crashes);
  for (const int number : crash_signals) sigaddset(&all_crashes, number);
  for (std::size_t i = 0; i < crash_signals.size(); ++i) {
    crash_installed[i] = false;
    if (::sigaction(crash_signals[i], nullptr, &previous_crash_actions[i]) != 0) continue;
    // Ignored or handled by someone else (a sanitizer, a debugger's helper): theirs stays.
    if ((previous_crash_actions[i].sa_flags & SA_SIGINFO) != 0 ||
        previous_crash_actions[i].sa_handler != SIG_DFL) {
      continue;
    }
    struct sigaction action {};
    action.sa_handler = restore_and_die;
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    action.sa_mask = all_crashes;
    crash_installed[i] = ::sigaction(crash_signals[i], &action, nullptr) == 0;
  }
}

void remove_crash_handlers() {
  for (std::size_t i = 0; i < crash_signals.size(); ++i) {
    if (!crash_installed[i]) continue;
    crash_installed[i] = false;
    struct sigaction current {};
    if (::sigaction(crash_signals[i], nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == restore_and_die) {
      ::sigaction(crash_signals[i], &previous_crash_actions[i], nullptr);
    }
  }
}

bool ignored_at_start(int number) {
  struct sigaction current {};
  return ::sigaction(number, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
         current.sa_handler == SIG_IGN;
}

}  // namespace

namespace crash_restore {

void set_modes(int fd, const termios& modes) {
  saved_modes.set([fd, &modes](terminal_modes& target) {
    target.fd = fd;
    target.modes = modes;
  });
}

void set_exit_text(int fd, std::string_view bytes) {
  exit_texts[0].set_text(bytes);
  screen_fd.store(fd);
}

void set_keyboard_exit_text(std::string_view bytes) { exit_texts[1].set_text(bytes); }

bool restoring() { return restore_begun.load(); }

bool begin_write() {
  writing_thread.store(::gettid());
  if (!restore_begun.load()) return true;
  writing_thread.store(0);
  return false;
}

void end_write() { writing_thread.store(0); }

void restore_now() {
  restore_begun.store(true);
  // A write that began before is let finish, so none of it lands after the
  // restore; briefly, since a terminal that takes nothing would hold it for
  // ever (the kernel then still puts the restore after it).
  const pid_t self = ::gettid();
  for (int waited = 0; waited < 200; ++waited) {
    const pid_t writer = writing_thread.load();
    if (writer == 0 || writer == self) break;
    const timespec step{0, 1'000'000};
    ::nanosleep(&step, nullptr);
  }
  const int screen = screen_fd.load();
  if (screen >= 0) {
    for (const armed_text& slot : exit_texts) {
      const exit_text& text = slot.get();
      write_for_signal(screen, text.bytes, text.length);
    }
  }
  const terminal_modes& modes = saved_modes.get();
  if (modes.fd >= 0) ::tcsetattr(modes.fd, TCSANOW, &modes.modes);
}

}  // namespace crash_restore

void end_process_now(int status) {
  // The system call itself: a sanitizer's _exit would first look for the
  // threads nobody joined, and those are the point here.
  ::syscall(SYS_exit_group, status);
  ::_exit(status);
}

signal_router::signal_router() {
  sigemptyset(&routed_);
  for (const int number : ending_signals) {
    if (!ignored_at_start(number)) sigaddset(&routed_, number);
  }
  // An ignored SIGINT (a job started in the background) stays ignored.
  for (const int number : {SIGINT, SIGTSTP, SIGCONT, SIGWINCH}) {
    if (!ignored_at_start(number)) sigaddset(&routed_, number);
  }
  ::pthread_sigmask(SIG_BLOCK, &routed_, nullptr);
  signal_fd_ = ::signalfd(-1, &routed_, SFD_CLOEXEC | SFD_NONBLOCK);
  int pipe_fds[2];
  if (signal_fd_ >= 0 && ::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake_read_ = pipe_fds[0];
    wake_write_ = pipe_fds[1];
  }
  std::string why;
  if (wake_read_ < 0) {
    why = std::string("cannot start: no file descriptor to be had for the signals (") + std::strerror(errno) + ")";
  } else if (!start_thread(thread_, "qv-signals", [this] { run(); }, &why)) {
    why = no_thread_text("the signals' thread", why);
  } else {
    install_crash_handlers();
    return;
  }
  if (signal_fd_ >= 0) ::close(signal_fd_);
  if (wake_read_ >= 0) ::close(wake_read_);
  if (wake_write_ >= 0) ::close(wake_write_);
  ::pthread_sigmask(SIG_UNBLOCK, &routed_, nullptr);
  throw start_failure(why);
}

signal_router::~signal_router() {
  stop();
  remove_crash_handlers();
  if (signal_fd_ >= 0) ::close(signal_fd_);
  if (wake_read_ >= 0) ::close(wake_read_);
  if (wake_write_ >= 0) ::close(wake_write_);
}

void signal_router::wake() {
  const char byte = 0;
  (void)!::write(wake_write_, &byte, 1);
}

void signal_router::stop() {
  if (!thread_.joinable()) return;
  {
    std::scoped_lock hold(starting_);
    stopping_ = true;
  }
  started_.notify_all();
  wake();
  thread_.join();
}

void signal_router::start(signal_handlers handlers) {
  {
    std::scoped_lock hold(starting_);
    handlers_ = std::move(handlers);
    delivering_ = true;
  }
  started_.notify_all();
}

void signal_router::end_within(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  end_deadline_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count());
  wake();
}

void signal_router::run() {
  {
    // A signal that comes before the program is wired waits in the descriptor.
    std::unique_lock hold(starting_);
    started_.wait(hold, [this] { return delivering_ || stopping_; });
    if (stopping_) return;
  }
  for (;;) {
    int timeout = -1;
    if (const std::int64_t deadline = end_deadline_ns_.load(); deadline != 0) {
      const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count();
      // A device that has not closed by now is left as it is.
      if (now >= deadline) end_process_now(0);
      timeout = static_cast<int>((deadline - now + 999'999) / 1'000'000);
    }
    std::array<pollfd, 2> watched{{{signal_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}}};
    if (::poll(watched.data(), watched.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((watched[1].revents & POLLIN) != 0) {
      char bytes[16];
      while (::read(wake_read_, bytes, sizeof bytes) > 0) {
      }
      std::scoped_lock hold(starting_);
      if (stopping_) return;
    }
    signalfd_siginfo info{};
    while (::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      dispatch(static_cast<int>(info.ssi_signo));
    }
  }
}

void signal_router::dispatch(int number) {
  const auto call = [](const std::function<void()>& handler) {
    if (handler) handler();
  };
  // The console is back and the devices are closing: ending now leaves
  // nothing undone that a signal's sender would wait for.
  const bool ending = number != SIGTSTP && number != SIGCONT && number != SIGWINCH;
  if (ending && end_deadline_ns_.load() != 0) end_process_now(0);
  switch (number) {
    case SIGINT:
      call(handlers_.interrupt);
      return;
    case SIGTSTP:
      call(handlers_.suspend);
      // Stopped here, as the default action would; SIGCONT resumes and is read next.
      ::kill(::getpid(), SIGSTOP);
      return;
    case SIGCONT:
      call(handlers_.resume);
      return;
    case SIGWINCH:
      call(handlers_.resize);
      return;
    default:
      if (++ends_seen_ == 1 && handlers_.end) {
        handlers_.end();
        return;
      }
      // Asked again, or nobody to ask: the terminal back, then the default action.
      crash_restore::restore_now();
      ::signal(number, SIG_DFL);
      sigset_t just_this;
      sigemptyset(&just_this);
      sigaddset(&just_this, number);
      ::pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
      ::raise(number);
      return;
  }
}

}  // namespace quintaravel::platform::host
