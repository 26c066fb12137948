#pragma once
// A private print service for the tests: its own cupsd from a temporary
// directory, listening only on a Unix socket there, with queues whose backend
// (capture-backend) keeps each job's bytes in a file of that directory.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace quintaravel::test {

inline constexpr const char* cupsd_path = "/usr/sbin/cupsd";
inline constexpr const char* lpadmin_path = "/usr/sbin/lpadmin";
inline constexpr const char* cupsreject_path = "/usr/sbin/cupsreject";

inline bool print_service_installed() {
  return ::access(cupsd_path, X_OK) == 0 && ::access(lpadmin_path, X_OK) == 0 &&
         ::access(cupsreject_path, X_OK) == 0 &&
         ::access("/usr/lib/cups/daemon/cups-exec", X_OK) == 0;
}

// Runs a program with its output in log and waits for it; its exit status, or -1.
inline int run_program(const std::vector<std::string>& arguments, const std::filesystem::path& log) {
  return testing::run_child(testing::child_launch(arguments)
                                .input(testing::read_from("/dev/null"))
                                .output(testing::write_to(log, true))
                                .errors(testing::same_as(1)));
}

// Polls for a condition every few milliseconds until it holds or time is up.
template <typename Condition>
bool wait_until(Condition condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

class print_service {
 public:
  // Starts cupsd; started() says whether it answers. The policy's own limits
  // come before the one that lets everyone do everything.
  // With a port, it listens on that loopback port too.
  explicit print_service(const std::filesystem::path& backend, const std::string& limits = "", int tcp_port = 0)
      : tcp_port_(tcp_port) {
    char pattern[] = "/tmp/qv-cups-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    namespace fs = std::filesystem;
    for (const char* sub : {"root", "bin/backend", "bin/daemon", "bin/filter", "spool/tmp", "cache", "state",
                            "log"}) {
      fs::create_directories(dir_ / sub);
    }
    fs::create_symlink("/usr/lib/cups/daemon/cups-exec", dir_ / "bin/daemon/cups-exec");
    // Owner-only, so cupsd runs it as root and it may write into jobs/.
    fs::copy_file(backend, dir_ / "bin/backend/capture");
    fs::permissions(dir_ / "bin/backend/capture", fs::perms::owner_all, fs::perm_options::replace);

    write_file(dir_ / "cups-files.conf",
               "ServerRoot " + (dir_ / "root").string() + "\nServerBin " + (dir_ / "bin").string() +
                   "\nDataDir /usr/share/cups\nRequestRoot " + (dir_ / "spool").string() +
                   "\nTempDir " + (dir_ / "spool/tmp").string() + "\nCacheDir " + (dir_ / "cache").string() +
                   "\nStateDir " + (dir_ / "state").string() + "\nErrorLog " + (dir_ / "log/error_log").string() +
                   "\nAccessLog " + (dir_ / "log/access_log").string() + "\nPageLog " +
                   (dir_ / "log/page_log").string() + "\nPrintcap " + (dir_ / "state/printcap").string() +
                   "\nSystemGroup root\n");
    // No TCP port, no browsing, and no authentication for anything.
    const std::string tcp = tcp_port == 0 ? "" : "Listen " + tcp_server() + "\n";
    write_file(dir_ / "cupsd.conf", tcp + "Listen " + socket().string() +
                                        "\nLogLevel warn\nBrowsing No\nDefaultAuthType None\n"
                                        "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                                        "<Policy default>\n" +
                                        limits + "  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");

    const std::string conf = (dir_ / "cupsd.conf").string();
    const std::string files = (dir_ / "cups-files.conf").string();
    const std::string log = (dir_ / "log/cupsd.out").string();
    // Dies with the test, however the test ends.
    pid_ = testing::start_child(testing::child_launch({cupsd_path, "-f", "-c", conf, "-s", files})
                                    .input(testing::read_from("/dev/null"))
                                    .output(testing::write_to(log, true))
                                    .errors(testing::same_as(1))
                                    .dies_with_us());
    if (pid_ > 0) started_ = wait_until([this] { return answers(); }, std::chrono::seconds(20));
  }

  ~print_service() {
    if (pid_ > 0) {
      ::kill(pid_, SIGCONT);
      ::kill(pid_, SIGTERM);
      if (!wait_until([this] { return reaped(); }, std::chrono::seconds(10))) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
      }
    }
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
  }
  print_service(const print_service&) = delete;
  print_service& operator=(const print_service&) = delete;

  bool started() const { return started_; }
  std::filesystem::path socket() const { return dir_ / "cups.sock"; }
  std::string tcp_server() const { return "127.0.0.1:" + std::to_string(tcp_port_); }
  std::filesystem::path directory() const { return dir_; }

  // A queue that captures its jobs; the default destination when asked.
  bool add_queue(const std::string& name, bool make_default) {
    const std::string server = socket().string();
    const std::filesystem::path log = dir_ / "log/lpadmin.out";
    std::filesystem::create_directories(jobs_directory(name));
    if (run_program({lpadmin_path, "-h", server, "-p", name, "-E", "-v", "capture:" + jobs_directory(name).string()},
                    log) != 0) {
      return false;
    }
    return !make_default || run_program({lpadmin_path, "-h", server, "-d", name}, log) == 0;
  }

  bool reject_jobs(const std::string& name) {
    return run_program({cupsreject_path, "-h", socket().string(), name}, dir_ / "log/lpadmin.out") == 0;
  }

  void pause() { ::kill(pid_, SIGSTOP); }
  // Gone at once, its connections closed under the clients.
  void kill_now() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  void resume() { ::kill(pid_, SIGCONT); }

  // The finished jobs' bytes of a queue, in job order.
  std::vector<std::string> jobs(const std::string& queue = "echo") const {
    std::vector<std::pair<int, std::string>> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(jobs_directory(queue), error)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("job-", 0) != 0) continue;
      found.emplace_back(std::atoi(name.c_str() + 4), read_file(entry.path()));
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> contents;
    for (auto& [id, bytes] : found) contents.push_back(std::move(bytes));
    return contents;
  }

  std::vector<std::string> wait_for_jobs(std::size_t count, const std::string& queue = "echo") const {
    std::vector<std::string> found;
    wait_until([&] { return (found = jobs(queue)).size() >= count; }, std::chrono::seconds(20));
    return found;
  }

  std::string error_log() const { return read_file(dir_ / "log/error_log") + read_file(dir_ / "log/cupsd.out"); }

  static std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  std::filesystem::path jobs_directory(const std::string& queue) const { return dir_ / ("jobs-" + queue); }

  static void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  bool answers() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket().string();
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return connected;
  }

  bool reaped() {
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == pid_;
  }

  std::filesystem::path dir_;
  int tcp_port_ = 0;
  pid_t pid_ = -1;
  bool started_ = false;
};

}  // namespace quintaravel::test
