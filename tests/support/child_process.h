#pragma once
// Programs the tests and benchmarks start: the real program, the servers the
// fixtures run (a print service, an X server, a sound server) and their
// tools. Everything the child needs is made before it starts, so a child of
// this many-threaded process does nothing but set up its streams and exec.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace quintaravel::testing {

// One of the child's standard streams.
struct child_stream {
  enum class kind { inherited, path, descriptor, same_as, terminal, closed } how = kind::inherited;
  std::string path;
  int flags = 0;
  int fd = -1;  // ours for a descriptor; the child's own for same_as
};

inline child_stream opened(std::string path, int flags) {
  return {child_stream::kind::path, std::move(path), flags, -1};
}
inline child_stream read_from(std::string path) { return opened(std::move(path), O_RDONLY); }
// Truncated, or appended to.
inline child_stream write_to(std::string path, bool append = false) {
  return {child_stream::kind::path, std::move(path), O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), -1};
}
inline child_stream descriptor(int fd) { return {child_stream::kind::descriptor, {}, 0, fd}; }
// The same as another of the child's streams (2 as 1: errors into the output).
inline child_stream same_as(int child_fd) { return {child_stream::kind::same_as, {}, 0, child_fd}; }
// The child's terminal (child_launch::terminal).
inline child_stream on_terminal() { return {child_stream::kind::terminal, {}, 0, -1}; }
// None at all: the descriptor is closed in the child.
inline child_stream closed() { return {child_stream::kind::closed, {}, 0, -1}; }

// What to start and how, said one setting at a time:
//   start_child(child_launch({path, argument}).input(read_from("/dev/null")).output(write_to(log)))
struct child_launch {
  explicit child_launch(std::vector<std::string> arguments) : argv(std::move(arguments)) {}

  // The program's path where argv[0] is only its name.
  child_launch& program(std::string path) {
    program_path = std::move(path);
    return *this;
  }
  // The whole environment; ours where not given.
  child_launch& environment(std::vector<std::string> variables) {
    env = std::move(variables);
    return *this;
  }
  child_launch& input(child_stream stream) {
    in = std::move(stream);
    return *this;
  }
  child_launch& output(child_stream stream) {
    out = std::move(stream);
    return *this;
  }
  child_launch& errors(child_stream stream) {
    err = std::move(stream);
    return *this;
  }
  // A descriptor of ours the child gets as `theirs`, without close-on-exec.
  child_launch& pass(int ours, int theirs) {
    passed.emplace_back(ours, theirs);
    return *this;
  }
  // A session of its own: no controlling terminal, unless a terminal is
  // opened as one of its streams (they are opened after the session is made).
  child_launch& new_session(bool wanted = true) {
    session = wanted;
    return *this;
  }
  // A process group of its own, so that it and its children can be signalled at once.
  child_launch& own_process_group() {
    process_group = true;
    return *this;
  }
  // Signals this process blocks are not the child's to inherit.
  child_launch& clear_signal_mask() {
    clear_mask = true;
    return *this;
  }
  // Killed when this process ends, however it ends.
  child_launch& dies_with_us() {
    with_us = true;
    return *this;
  }
  // A terminal opened once its session is made (new_session), as a shell's
  // job has it: `controlling` makes it the session's controlling terminal.
  // The streams given as on_terminal() are it.
  child_launch& terminal(std::string path, bool controlling) {
    terminal_path = std::move(path);
    controlling_terminal = controlling;
    return *this;
  }
  // Signals whose handling does not follow the child: taken as by default, or ignored.
  child_launch& default_signals(std::vector<int> numbers) {
    defaulted = std::move(numbers);
    return *this;
  }
  child_launch& ignored_signals(std::vector<int> numbers) {
    ignored = std::move(numbers);
    return *this;
  }
  // A crash leaves no core file behind.
  child_launch& no_core_file() {
    no_core = true;
    return *this;
  }

  std::vector<std::string> argv;  // argv[0] is the program's path, unless one is given
  std::string program_path;
  std::optional<std::vector<std::string>> env;
  child_stream in, out, err;
  std::vector<std::pair<int, int>> passed;
  bool session = false;
  bool process_group = false;
  bool clear_mask = false;
  bool with_us = false;
  std::string terminal_path;
  bool controlling_terminal = false;
  std::vector<int> defaulted;
  std::vector<int> ignored;
  bool no_core = false;

  // What only a forked child can do.
  bool needs_fork() const {
    return with_us || !terminal_path.empty() || !defaulted.empty() || !ignored.empty() || no_core;
  }
};

namespace child_detail {

struct prepared {
  std::string path;
  std::vector<std::string> strings;
  std::vector<std::string> environment;
  std::vector<char*> argv;
  std::vector<char*> envp;
  char** env = nullptr;
};

inline prepared prepare(const child_launch& launch) {
  // Moving the vectors keeps their strings where they are, and these pointers good.
  prepared p;
  p.path = launch.program_path.empty() ? launch.argv.at(0) : launch.program_path;
  p.strings = launch.argv;
  for (std::string& a : p.strings) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
  p.env = environ;
  if (launch.env) {
    p.environment = *launch.env;
    for (std::string& e : p.environment) p.envp.push_back(e.data());
    p.envp.push_back(nullptr);
    p.env = p.envp.data();
  }
  return p;
}

// In the child, between fork and exec: async-signal-safe calls only.
inline bool set_stream(int target, const child_stream& stream, int terminal) {
  switch (stream.how) {
    case child_stream::kind::inherited:
    case child_stream::kind::closed: return true;  // closed once every stream is in place
    case child_stream::kind::terminal: return terminal >= 0 && ::dup2(terminal, target) >= 0;
    case child_stream::kind::path: {
      const int fd = ::open(stream.path.c_str(), stream.flags, 0600);
      if (fd < 0) return false;
      if (fd != target && (::dup2(fd, target) < 0 || ::close(fd) != 0)) return false;
      return true;
    }
    case child_stream::kind::descriptor:
    case child_stream::kind::same_as: return ::dup2(stream.fd, target) >= 0;
  }
  return false;
}

inline void add_stream(posix_spawn_file_actions_t& actions, int target, const child_stream& stream) {
  switch (stream.how) {
    case child_stream::kind::inherited:
    case child_stream::kind::terminal: break;  // a forked child's only
    case child_stream::kind::closed: posix_spawn_file_actions_addclose(&actions, target); break;
    case child_stream::kind::path:
      posix_spawn_file_actions_addopen(&actions, target, stream.path.c_str(), stream.flags, 0600);
      break;
    case child_stream::kind::descriptor:
    case child_stream::kind::same_as: posix_spawn_file_actions_adddup2(&actions, stream.fd, target); break;
  }
}

// The forked child, from the fork to the exec: async-signal-safe calls only.
[[noreturn]] inline void become(const child_launch& launch, const prepared& p) {
  if (launch.with_us) ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (launch.session) ::setsid();
  if (launch.process_group) ::setpgid(0, 0);
  int terminal = -1;
  if (!launch.terminal_path.empty()) {
    terminal = ::open(launch.terminal_path.c_str(), launch.controlling_terminal ? O_RDWR : O_RDWR | O_NOCTTY);
    if (terminal < 0) ::_exit(127);
    if (launch.controlling_terminal) ::ioctl(terminal, TIOCSCTTY, 0);
  }
  const child_stream* streams[3] = {&launch.in, &launch.out, &launch.err};
  for (int fd = 0; fd < 3; ++fd) {
    if (!set_stream(fd, *streams[fd], terminal)) ::_exit(127);
  }
  if (terminal > 2) ::close(terminal);
  for (int fd = 0; fd < 3; ++fd) {
    if (streams[fd]->how == child_stream::kind::closed) ::close(fd);
  }
  for (const auto& [ours, theirs] : launch.passed) {
    if (ours == theirs ? ::fcntl(ours, F_SETFD, 0) < 0 : ::dup2(ours, theirs) < 0) ::_exit(127);
  }
  for (const int number : launch.defaulted) ::signal(number, SIG_DFL);
  for (const int number : launch.ignored) ::signal(number, SIG_IGN);
  if (launch.no_core) {
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
  }
  if (launch.clear_mask) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
  }
  ::execve(p.path.c_str(), p.argv.data(), p.env);
  ::_exit(127);
}

}  // namespace child_detail

// The child's process id, or -1 when it could not be started.
inline pid_t start_child(const child_launch& launch) {
  child_detail::prepared p = child_detail::prepare(launch);
  if (launch.needs_fork()) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    child_detail::become(launch, p);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  child_detail::add_stream(actions, 0, launch.in);
  child_detail::add_stream(actions, 1, launch.out);
  child_detail::add_stream(actions, 2, launch.err);
  for (const auto& [ours, theirs] : launch.passed) posix_spawn_file_actions_adddup2(&actions, ours, theirs);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  short flags = 0;
  if (launch.session) flags |= POSIX_SPAWN_SETSID;
  if (launch.process_group) flags |= POSIX_SPAWN_SETPGROUP;
  if (launch.clear_mask) {
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    flags |= POSIX_SPAWN_SETSIGMASK;
  }
  posix_spawnattr_setflags(&attributes, flags);
  pid_t pid = -1;
  if (posix_spawn(&pid, p.path.c_str(), &actions, &attributes, p.argv.data(), p.env) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return pid;
}

// Waits for the child to end; its wait status, or -1.
inline int wait_for_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Runs a program to its end; its exit status, or -1 when it did not start or
// did not exit by itself.
inline int run_child(const child_launch& launch) {
  const pid_t pid = start_child(launch);
  if (pid <= 0) return -1;
  const int status = wait_for_child(pid);
  return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace quintaravel::testing
