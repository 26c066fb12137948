// A library by the name of one the program loads, holding none of the
// functions the program looks for: a machine whose copy is broken. It says
// that it was loaded by appending its name to the file STUB_LIBRARY_MARK names.

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

[[gnu::constructor]] void note_loaded() {
  const char* mark = ::getenv("STUB_LIBRARY_MARK");
  if (mark == nullptr) return;
  const int fd = ::open(mark, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const char line[] = STUB_NAME "\n";
  [[maybe_unused]] const ssize_t written = ::write(fd, line, strlen(line));
  ::close(fd);
}

}  // namespace

extern "C" int stub_library_version() { return 1; }
