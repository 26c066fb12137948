#pragma once
// A private sound server for the tests that hear the real path as a desktop
// plays it: PulseAudio, or PipeWire with its PulseAudio service and its
// session manager (on a private session bus, which the manager needs), each
// started in a runtime folder of its own with one null sink, mono at 48 kHz,
// whose monitor is recorded. Nothing of the caller's environment reaches the
// servers or the programs pointed at them; everything is stopped again.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace quintaravel::testing {

enum class server_kind { pulseaudio, pipewire };

const char* name_of(server_kind kind);

// Whether this machine has the server's programs (and parec to record it).
bool server_installed(server_kind kind);

class sound_server {
 public:
  static constexpr int rate = 48000;

  explicit sound_server(server_kind kind);
  ~sound_server();
  sound_server(const sound_server&) = delete;
  sound_server& operator=(const sound_server&) = delete;

  // Empty when the server runs with its sink; otherwise why not.
  const std::string& failure() const { return failure_; }
  server_kind kind() const { return kind_; }

  // What a client of this server, and of no other, is given: its runtime
  // folder, home and configuration in the server's folder. SDL is left to
  // choose its driver, as on a desktop.
  std::vector<std::string> client_environment() const;
  // The same, set in this process (for the tests that run the speaker in it).
  void use_in_this_process() const;

  // Records the sink's monitor from now on, until stop_recording; returns
  // once the recording runs.
  bool start_recording();
  // Everything recorded, as fractions of full scale, once the server has
  // played out what it was given `settle` ago.
  std::vector<float> stop_recording(std::chrono::milliseconds settle = std::chrono::milliseconds(400));
  // What the recording holds so far, while it goes on.
  std::vector<float> recorded() const;

  // The server stops answering (every process of it stopped, SIGSTOP), and
  // goes on again (SIGCONT).
  void stop_answering();
  void answer_again();
  // Its socket, for a client that names it (PULSE_SERVER=unix:...).
  std::filesystem::path pulse_socket() const { return dir_ / "run" / "pulse" / "native"; }

  // The server dies (SIGKILL) and comes back in the same folder.
  void kill();
  bool restart();

 private:
  bool start();
  void stop_all();
  pid_t spawn(const std::vector<std::string>& argv, const std::string& log);
  bool run(const std::vector<std::string>& argv);
  bool wait_for_socket(std::chrono::milliseconds limit) const;

  server_kind kind_;
  std::filesystem::path dir_;
  std::string failure_;
  std::vector<pid_t> daemons_;  // in start order
  pid_t recorder_ = -1;
  std::filesystem::path recording_;
};

}  // namespace quintaravel::testing
