#include "platform/host/host_machine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "platform/host/cups_printer.h"
#include "platform/host/terminal.h"
#include "platform/host/tick_timer.h"
#include "platform/memory_display.h"

namespace quintaravel::platform::host {

namespace {

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

class host_clock final : public clock {
 public:
  time_of_day now() override {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::tm local{};
    ::localtime_r(&now.tv_sec, &local);
    return {.hour = static_cast<std::uint8_t>(local.tm_hour),
            .minute = static_cast<std::uint8_t>(local.tm_min),
            // A leap second reads as the last ordinary one.
            .second = static_cast<std::uint8_t>(local.tm_sec > 59 ? 59 : local.tm_sec),
            .hundredth = static_cast<std::uint8_t>(now.tv_nsec / 10'000'000)};
  }
};

// No sound device is driven yet: every timing rule holds and nothing sounds.
class silent_speaker final : public speaker {
 public:
  void set_divisor(std::uint16_t) override {}
  void set_gates(bool, bool) override {}
};

// Not paced yet: the screen is drawn from the display calls.
class host_flow final : public program_flow {
 public:
  std::uint32_t steps_taken() override { return 0xFFFF'FFFF; }
  std::uint32_t first_batch() const override { return 0xFFFF'FFFF; }
  void about_to_wait() override {}
  void set_end_handler(std::function<void()>) override {}
};

class host_dos final : public dos {
 public:
  host_dos(memory_display& screen, printer& standard_printer, keyboard& keys)
      : screen_(screen), printer_(standard_printer), keys_(keys), output_is_console_(is_terminal(1)) {}

  dos_version version() const override { return {5, 0}; }

  device_information handle_information(int handle) const override {
    if (is_terminal(handle)) return {.device = true, .console = true};
    struct stat info{};
    if (::fstat(handle, &info) == 0 && S_ISCHR(info.st_mode)) return {.device = true, .console = false};
    return {.device = false, .console = false};
  }

  std::optional<std::string> environment(std::string_view name) const override {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }

  std::uint8_t ctrl_c_check() const override { return ctrl_c_; }
  void set_ctrl_c_check(std::uint8_t value) override { ctrl_c_ = value; }

  void console_output(std::uint8_t character) override {
    if (output_is_console_) {
      screen_.teletype(character);
    } else {
      const char c = static_cast<char>(character);
      (void)write_all(1, std::string_view(&c, 1));
    }
  }

  std::optional<std::uint8_t> read_input() override {
    std::uint8_t byte = 0;
    for (;;) {
      const ssize_t n = ::read(0, &byte, 1);
      if (n == 1) return byte;
      if (n < 0 && errno == EINTR) continue;
      return std::nullopt;  // the end of the input, or input that can no longer be read
    }
  }

  device_status write(int handle, std::string_view bytes) override {
    if (handle == handle_printer) return printer_.write(bytes);
    if (output_is_console_) {
      for (const char c : bytes) screen_.teletype(static_cast<std::uint8_t>(c));
      return device_status::success();
    }
    return write_all(1, bytes) ? device_status::success() : device_status::failure();
  }

  void flush_and_wait_key() override {
    keys_.flush();
    (void)keys_.take();
  }

  [[noreturn]] void terminate(std::uint8_t status) override { throw program_exit{status}; }

 private:
  static bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  memory_display& screen_;
  printer& printer_;
  keyboard& keys_;
  bool output_is_console_;
  std::uint8_t ctrl_c_ = 1;
};

}  // namespace

struct host_machine::devices {
  devices() { display.attach(&screen); }
  ~devices() { display.attach(nullptr); }
  devices(const devices&) = delete;
  devices& operator=(const devices&) = delete;

  // Declared before what uses them: the terminal is restored after the
  // keyboard and the rest have gone, and the text memory outlives both.
  presented_display display;
  terminal screen{display, user_terminal_options()};
  interrupt_lock interrupts;
  tick_timer timer{interrupts};
  terminal_keyboard keyboard{screen, interrupts};
  silent_speaker speaker;
  cups_printer printer;
  host_clock clock;
  host_flow flow;
  host_dos dos{display, printer, keyboard};
  platform::machine machine{display, keyboard, timer, speaker, dos, clock, printer, flow, interrupts};
};

host_machine::host_machine() : devices_(std::make_unique<devices>()) {}
host_machine::~host_machine() = default;

platform::machine& host_machine::machine() { return devices_->machine; }

}  // namespace quintaravel::platform::host
