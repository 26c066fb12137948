#pragma once
// A program's standard error, read back after its run: the write end goes to
// the program, the read end stays here.

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace quintaravel::testing {

class error_capture {
 public:
  error_capture() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~error_capture() {
    for (const int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  error_capture(const error_capture&) = delete;
  error_capture& operator=(const error_capture&) = delete;
  int write_end() const { return fds_[1]; }
  std::string read_all() {
    ::close(fds_[1]);
    fds_[1] = -1;
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds_[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fds_[2];
};

}  // namespace quintaravel::testing
