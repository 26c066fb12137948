/*
 * Carries the program's DOS calls onto POSIX descriptors, the text memory, the keyboard and the
 * printer. Whether standard output is the console is settled once, at construction; from then on
 * console_output and write follow that one answer, to the text memory or to descriptor 1. Device
 * queries are asked afresh each time.
 */
#include "platform/host/host_dos.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/host/console_choice.h"

namespace quintaravel::platform::host {

namespace {

// A pipe may take only part: of 10 bytes with 4 written, the loop goes on with the last 6. A
// signal's interruption is retried; false can therefore come after some bytes have gone out.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

standard_handles::standard_handles() {
  for (const int fd : {0, 1, 2}) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Read-only for output too: a write there fails as on a closed descriptor.
    const int held = ::open("/dev/null", fd == 2 ? O_WRONLY : O_RDONLY);
    // open gives the lowest free number, and the loop climbs from 0, so held normally is fd
    // already; closing it then would undo the work.
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

// output_is_console_ must stay declared after streams_, which handle_information reads here.
host_dos::host_dos(memory_display& screen, printer& standard_printer, keyboard& keys, paced_flow& flow,
                   console_streams streams)
    : screen_(screen),
      printer_(standard_printer),
      keys_(keys),
      flow_(flow),
      streams_(streams),
      output_is_console_(streams.window ? handle_information(handle_output).console : screen_terminal(1)) {}

device_information host_dos::handle_information(int handle) const {
  if (streams_.window) {
    if (streams_.keep_redirection && redirected_to_file_or_pipe(handle)) return {.device = false, .console = false};
    return {.device = true, .console = true};
  }
  // A dumb terminal cannot be the screen: the program writes to it as to a
  // redirected output, in lines. It still types the keys.
  if (handle == handle_output && ::isatty(handle) == 1 && !screen_terminal(handle)) {
    return {.device = true, .console = false};
  }
  if (::isatty(handle) == 1) return {.device = true, .console = true};
  struct stat info {};
  if (::fstat(handle, &info) == 0 && S_ISCHR(info.st_mode)) return {.device = true, .console = false};
  return {.device = false, .console = false};
}

// An empty variable gives an empty string, an unset one nullopt. The copy supplies the terminating
// null getenv needs.
std::optional<std::string> host_dos::environment(std::string_view name) const {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void host_dos::console_output(std::uint8_t character) {
  if (output_is_console_) {
    screen_.teletype(character);
  } else {
    const char c = static_cast<char>(character);
    (void)write_all(1, std::string_view(&c, 1));
  }
}

std::optional<std::uint8_t> host_dos::read_input() {
  std::uint8_t byte = 0;
  for (;;) {
    const ssize_t n = ::read(0, &byte, 1);
    if (n == 1) return byte;
    if (n < 0 && errno == EINTR) continue;
    return std::nullopt;  // the end of the input, or input that can no longer be read
  }
}

device_status host_dos::write(int handle, std::string_view bytes) {
  if (handle == handle_printer) {
    // A session's first write can wait for its job to be accepted, so the flow is told beforehand.
    flow_.about_to_block();
    return printer_.write(bytes);
  }
  if (output_is_console_) {
    for (const char c : bytes) screen_.teletype(static_cast<std::uint8_t>(c));
    return device_status::success();
  }
  return write_all(1, bytes) ? device_status::success() : device_status::failure();
}

void host_dos::flush_and_wait_key() {
  // Flushed first, so that a key typed earlier cannot end the wait.
  keys_.flush();
  (void)keys_.take();
}

void host_dos::counted_delay() { (void)flow_.sleep_for(std::chrono::milliseconds(250)); }

void host_dos::terminate(std::uint8_t status) { throw program_exit{status}; }

}  // namespace quintaravel::platform::host
