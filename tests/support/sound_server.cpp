#include "support/sound_server.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <thread>

#include "support/audio_file.h"
#include "support/child_process.h"

namespace quintaravel::testing {

namespace {

// How long a server, its tools and the recorder may take to come up: on a
// busy machine a session manager takes seconds to make a new sink the default.
constexpr auto start_limit = std::chrono::seconds(30);

using namespace std::chrono_literals;

bool executable(const char* path) { return ::access(path, X_OK) == 0; }

// Waits, boundedly, for the child to end; kills it when it does not.
void end_child(pid_t pid, int signal, std::chrono::milliseconds grace) {
  if (pid <= 0) return;
  ::kill(pid, signal);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace

const char* name_of(server_kind kind) { return kind == server_kind::pulseaudio ? "pulseaudio" : "pipewire"; }

bool server_installed(server_kind kind) {
  if (!executable("/usr/bin/parec") || !executable("/usr/bin/pactl")) return false;
  if (kind == server_kind::pulseaudio) return executable("/usr/bin/pulseaudio");
  return executable("/usr/bin/pipewire") && executable("/usr/bin/pipewire-pulse") && executable("/usr/bin/pw-metadata") &&
         executable("/usr/bin/wireplumber") && executable("/usr/bin/dbus-daemon");
}

sound_server::sound_server(server_kind kind) : kind_(kind) {
  char pattern[] = "/tmp/quintaravel-sound-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    failure_ = "no folder for the server";
    return;
  }
  dir_ = pattern;
  for (const char* sub : {"run", "home", "config", "state"}) std::filesystem::create_directories(dir_ / sub);
  std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
  if (!server_installed(kind)) {
    failure_ = std::string(name_of(kind)) + " is not installed";
    return;
  }
  start();
}

sound_server::~sound_server() {
  if (recorder_ > 0) end_child(recorder_, SIGTERM, 2s);
  stop_all();
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

std::vector<std::string> sound_server::client_environment() const {
  return {"XDG_RUNTIME_DIR=" + (dir_ / "run").string(), "HOME=" + (dir_ / "home").string(),
          "XDG_CONFIG_HOME=" + (dir_ / "config").string(), "XDG_STATE_HOME=" + (dir_ / "state").string()};
}

void sound_server::use_in_this_process() const {
  for (const char* name : {"PULSE_SERVER", "PULSE_SINK", "PULSE_CLIENTCONFIG", "PULSE_COOKIE", "PIPEWIRE_REMOTE",
                           "SDL_AUDIODRIVER", "SDL_DISKAUDIOFILE", "DBUS_SESSION_BUS_ADDRESS"}) {
    ::unsetenv(name);
  }
  for (const std::string& setting : client_environment()) {
    const std::size_t eq = setting.find('=');
    ::setenv(setting.substr(0, eq).c_str(), setting.substr(eq + 1).c_str(), 1);
  }
}

pid_t sound_server::spawn(const std::vector<std::string>& argv, const std::string& log) {
  std::vector<std::string> env_strings = client_environment();
  env_strings.push_back("PATH=/usr/bin:/bin");
  env_strings.push_back("LANG=C");
  env_strings.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir_ / "bus").string());
  // Its own complaints go to its log, not to the system's.
  env_strings.push_back("PIPEWIRE_LOG_SYSTEMD=false");
  // Signals this process blocks are not theirs to inherit.
  return start_child(child_launch(argv)
                         .environment(env_strings)
                         .input(read_from("/dev/null"))
                         .output(write_to((dir_ / log).string(), true))
                         .errors(same_as(1))
                         .clear_signal_mask()
                         .own_process_group()
                         // A test that dies leaves no server or recorder behind.
                         .dies_with_us());
}

bool sound_server::run(const std::vector<std::string>& argv) {
  const pid_t pid = spawn(argv, "tools.log");
  if (pid <= 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + start_limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      end_child(pid, SIGKILL, 1s);
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool sound_server::wait_for_socket(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::filesystem::path socket = dir_ / "run" / "pulse" / "native";
  while (std::chrono::steady_clock::now() < deadline) {
    struct stat st{};
    if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool sound_server::start() {
  failure_.clear();
  const std::string sink = "sink_name=quintaravel_sink rate=48000 channels=1";
  if (kind_ == server_kind::pulseaudio) {
    // Running as root (CI) needs --system=false; no D-Bus, no autoloaded
    // configuration: just the sink and the socket where clients look.
    daemons_.push_back(spawn({"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--system=false", "--exit-idle-time=-1",
                              "--use-pid-file=false", "--disallow-module-loading=false", "--log-target=stderr",
                              "--load=module-null-sink " + sink,
                              "--load=module-native-protocol-unix auth-anonymous=1"},
                             "pulseaudio.log"));
  } else {
    daemons_.push_back(spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                              "--address=unix:path=" + (dir_ / "bus").string()},
                             "dbus.log"));
    const auto deadline = std::chrono::steady_clock::now() + start_limit;
    while (!std::filesystem::exists(dir_ / "bus") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    daemons_.push_back(spawn({"/usr/bin/pipewire"}, "pipewire.log"));
    while (!std::filesystem::exists(dir_ / "run" / "pipewire-0") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    daemons_.push_back(spawn({"/usr/bin/wireplumber"}, "wireplumber.log"));
    daemons_.push_back(spawn({"/usr/bin/pipewire-pulse"}, "pipewire-pulse.log"));
  }
  for (const pid_t pid : daemons_) {
    if (pid <= 0) {
      failure_ = "a server did not start";
      return false;
    }
  }
  if (!wait_for_socket(std::chrono::duration_cast<std::chrono::milliseconds>(start_limit))) {
    failure_ = std::string(name_of(kind_)) + " gave no socket";
    return false;
  }
  if (kind_ == server_kind::pipewire) {
    // A desktop's cycle (21 ms), whatever the recorder asks for: the
    // shorter one its low latency would set (5 ms) is missed now and then on
    // a busy machine, and the sink then plays a cycle of silence in place of
    // what the program gave it.
    if (!run({"/usr/bin/pw-metadata", "-n", "settings", "0", "clock.force-quantum", "1024"})) {
      failure_ = "the cycle was not set";
      return false;
    }
    if (!run({"/usr/bin/pactl", "load-module", "module-null-sink", sink})) {
      failure_ = "no null sink";
      return false;
    }
  }
  // The session manager makes the new sink the default one in its own time.
  const auto deadline = std::chrono::steady_clock::now() + start_limit;
  while (!run({"/usr/bin/pactl", "set-default-sink", "quintaravel_sink"}) ||
         !run({"/bin/sh", "-c", "/usr/bin/pactl info | grep -q '^Default Sink: quintaravel_sink$'"})) {
    if (std::chrono::steady_clock::now() > deadline) {
      failure_ = "the sink never became the default";
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

void sound_server::stop_answering() {
  for (const pid_t pid : daemons_) ::kill(pid, SIGSTOP);
}

void sound_server::answer_again() {
  for (const pid_t pid : daemons_) ::kill(pid, SIGCONT);
}

void sound_server::stop_all() {
  answer_again();
  // Last started, first stopped: the bus goes last.
  for (auto pid = daemons_.rbegin(); pid != daemons_.rend(); ++pid) end_child(*pid, SIGTERM, 3s);
  daemons_.clear();
}

void sound_server::kill() {
  if (recorder_ > 0) end_child(recorder_, SIGKILL, 1s);
  recorder_ = -1;
  for (auto pid = daemons_.rbegin(); pid != daemons_.rend(); ++pid) end_child(*pid, SIGKILL, 1s);
  daemons_.clear();
  std::error_code ignored;
  std::filesystem::remove(dir_ / "run" / "pulse" / "native", ignored);
  std::filesystem::remove(dir_ / "bus", ignored);
}

bool sound_server::restart() {
  // A PipeWire brought back on a busy machine now and then never takes the
  // new sink as its default (seen once in nine loaded runs, for 30 s): it is
  // killed and brought back once more.
  for (int attempt = 0; attempt < 2; ++attempt) {
    kill();
    if (start()) return true;
  }
  return false;
}

bool sound_server::start_recording() {
  recording_ = dir_ / "recording.raw";
  std::error_code ignored;
  std::filesystem::remove(recording_, ignored);
  recorder_ = spawn({"/bin/sh", "-c",
                     "exec /usr/bin/parec --device=quintaravel_sink.monitor --rate=48000 --channels=1 "
                     "--format=s16le --raw --latency-msec=20 --process-time-msec=20 > '" +
                         recording_.string() + "'"},
                    "parec.log");
  if (recorder_ <= 0) return false;
  // The monitor gives silence as soon as the recording runs.
  const auto deadline = std::chrono::steady_clock::now() + start_limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code error;
    if (std::filesystem::file_size(recording_, error) > 0 && !error) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::vector<float> sound_server::recorded() const { return read_samples(recording_); }

std::vector<float> sound_server::stop_recording(std::chrono::milliseconds settle) {
  std::this_thread::sleep_for(settle);
  if (recorder_ > 0) end_child(recorder_, SIGTERM, 2s);
  recorder_ = -1;
  return read_samples(recording_);
}

}  // namespace quintaravel::testing
