/*
 * Runs programs against terminals the tests control and reads back what appears. One part feeds
 * bytes to libvterm and exposes the resulting cells, cursor and answers; another is a bare pty
 * whose output a thread collects under a mutex. The session part starts a child on its own pty and
 * has no thread: output is read, and delayed answers are sent, while a caller is inside wait_for,
 * type or a method built on them. Each piece read is recorded, scanned for keyboard queries, then
 * drawn by the emulator, whose answers go back to the child as if typed.
 */
#include "support/terminal_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "support/child_process.h"

namespace quintaravel::testing {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// Compared field by field, not as one block of memory, so padding inside termios cannot make equal
// modes differ.
bool same_modes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetispeed(&a) == cfgetispeed(&b) &&
         cfgetospeed(&a) == cfgetospeed(&b);
}

// ---- emulated_terminal

emulated_terminal::emulated_terminal(int rows, int columns) : vt_(vterm_new(rows, columns)) {
  // The order matters: UTF-8 and the callbacks are in place before the hard reset, which puts the
  // screen in a defined state. libvterm keeps the address of callbacks_ and of this object, so the
  // callbacks live in a member and the object cannot be copied.
  vterm_set_utf8(vt_, 1);
  screen_ = vterm_obtain_screen(vt_);
  callbacks_.settermprop = [](VTermProp prop, VTermValue* value, void* user) {
    auto* self = static_cast<emulated_terminal*>(user);
    // The cursor flag follows the latest change, while the alternate screen flag stays set once
    // raised, so a test can ask after the program has left that screen. Returning 1 accepts the
    // change; 0 would make libvterm refuse it.
    if (prop == VTERM_PROP_CURSORVISIBLE) self->cursor_visible = value->boolean != 0;
    if (prop == VTERM_PROP_ALTSCREEN && value->boolean != 0) self->alternate_screen_used = true;
    return 1;
  };
  vterm_screen_set_callbacks(screen_, &callbacks_, this);
  vterm_screen_enable_altscreen(screen_, 1);
  vterm_output_set_callback(
      vt_, [](const char* bytes, std::size_t length, void* user) {
        // Answers are collected here during write and wait until take_answers fetches them.
        static_cast<emulated_terminal*>(user)->answers_.append(bytes, length);
      },
      this);
  vterm_screen_reset(screen_, 1);
}

emulated_terminal::~emulated_terminal() { vterm_free(vt_); }

void emulated_terminal::write(std::string_view bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }

void emulated_terminal::resize(int rows, int columns) { vterm_set_size(vt_, rows, columns); }

VTermScreenCell emulated_terminal::at(int row, int column) const {
  VTermScreenCell cell{};
  vterm_screen_get_cell(screen_, VTermPos{row, column}, &cell);
  return cell;
}

char32_t emulated_terminal::glyph(int row, int column) const {
  // An empty cell holds 0 and reads as a space, so erased and blank areas compare alike. Combining
  // marks after the first code point are left out.
  const uint32_t c = at(row, column).chars[0];
  return c == 0 ? U' ' : static_cast<char32_t>(c);
}

std::string emulated_terminal::text(int row, int column, int length) const {
  std::string out;
  // Steps from 1-based to 0-based positions: text(1, 1, 3) reads row 0, columns 0 to 2. Each cell
  // gives one byte, with '?' for what is not ASCII, so offsets in the result match screen columns.
  for (int c = column - 1; c < column - 1 + length; ++c) {
    const char32_t g = glyph(row - 1, c);
    out += g < 0x80 ? static_cast<char>(g) : '?';
  }
  return out;
}

rgb emulated_terminal::foreground(int row, int column) const {
  VTermScreenCell cell = at(row - 1, column - 1);
  // A cell's colour may be an index or the default; it must be converted before its red, green and
  // blue members mean anything.
  vterm_screen_convert_color_to_rgb(screen_, &cell.fg);
  return {cell.fg.rgb.red, cell.fg.rgb.green, cell.fg.rgb.blue};
}

VTermPos emulated_terminal::cursor() const {
  VTermPos position{};
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &position);
  return position;
}

std::string emulated_terminal::take_answers() {
  std::string out;
  // The swap leaves answers_ empty, so each answer is handed out once.
  out.swap(answers_);
  return out;
}

// ---- pseudo_terminal

pseudo_terminal::pseudo_terminal(int rows, int columns) {
  // O_NOCTTY on both sides keeps the test process from gaining this pty as its controlling
  // terminal. A failure here aborts, since no test could go on without the pty.
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) std::abort();
  slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
  if (slave_ < 0) std::abort();
  set_size(rows, columns);
  reader_ = std::thread([this] {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // The read fails once the last descriptor of the slave side is closed, and that is how the
      // thread ends.
      if (n <= 0) return;
      // The lock is taken after the blocking read, not around it, so output() and
      // wait_for_output() can look at the text while the thread waits.
      std::scoped_lock hold(mutex_);
      output_.append(buffer, static_cast<std::size_t>(n));
    }
  });
}

pseudo_terminal::~pseudo_terminal() {
  // The slave is closed first, so that the reader's read fails and the join returns; the master
  // stays open until the thread no longer uses it. Another descriptor still open on the slave
  // would keep the join waiting.
  if (slave_ >= 0) ::close(slave_);
  reader_.join();
  ::close(master_);
}

void pseudo_terminal::type(std::string_view bytes) const {
  // A write may take fewer bytes than offered, so the rest is offered again. An error ends the
  // call with the remainder untyped.
  while (!bytes.empty()) {
    const ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void pseudo_terminal::set_size(int rows, int columns) const {
  winsize size{};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(columns);
  ::ioctl(master_, TIOCSWINSZ, &size);
}

termios pseudo_terminal::modes() const {
  termios t{};
  ::tcgetattr(slave_, &t);
  return t;
}

std::string pseudo_terminal::output() {
  if (slave_ >= 0) {
    // Written after everything so far: once it has been read, all before it has.
    constexpr std::string_view marker = "\x1b_output-read\x1b\\";
    type_on_screen(marker);
    wait_for_output(marker);
    std::scoped_lock hold(mutex_);
    // The marker is taken out again, or the next call would find the old one and return before
    // newer output has been read. If the wait timed out there is nothing to erase. The text itself
    // is kept, so a later call returns it again with what was added.
    const std::size_t at = output_.find(marker);
    if (at != std::string::npos) output_.erase(at, marker.size());
    return output_;
  }
  // With the slave closed no marker can be written; this returns what the reader has gathered up
  // to now.
  std::scoped_lock hold(mutex_);
  return output_;
}

void pseudo_terminal::type_on_screen(std::string_view bytes) const {
  while (!bytes.empty()) {
    const ssize_t n = ::write(slave_, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool pseudo_terminal::wait_for_output(std::string_view text, std::chrono::milliseconds limit) {
  const auto deadline = steady_clock::now() + limit;
  // Looks every 5 ms and holds the lock just for the search, so the reader can append in between.
  // A limit of zero returns false without looking.
  while (steady_clock::now() < deadline) {
    {
      std::scoped_lock hold(mutex_);
      if (output_.find(text) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

void pseudo_terminal::close_slave() {
  ::close(slave_);
  // The -1 keeps the destructor from closing the descriptor twice and sends output() down its path
  // without a marker.
  slave_ = -1;
}

// ---- program_session

program_session::program_session(session_options options)
    : options_(std::move(options)), screen_(options_.rows, options_.columns) {
  // Close-on-exec: the program must hold no descriptor of the terminal's other side.
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) std::abort();
  const std::string slave_name = ::ptsname(master_);
  // The size is set before the child starts, so its first query already finds the rows and columns
  // the emulator was built with.
  winsize size{};
  size.ws_row = static_cast<unsigned short>(options_.rows);
  size.ws_col = static_cast<unsigned short>(options_.columns);
  ::ioctl(master_, TIOCSWINSZ, &size);
  // The session keeps its own descriptor of the slave side for its whole life, to read modes and
  // unread input even after the child has ended. The modes are saved before the child can change
  // them.
  slave_ = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ::tcgetattr(slave_, &modes_at_start_);
  std::vector<std::string> arguments = options_.command;
  if (arguments.empty()) arguments.push_back(QUINTARAVEL_BINARY);
  // A terminal of the xterm family, the C locale unless the test names one,
  // none of the caller's locale, colours or multiplexer; then the test's own
  // settings ("NAME" alone unsets it).
  std::vector<std::string> environment;
  const auto unset = [&environment](std::string_view name) {
    // The '=' right after the name makes the match exact: unsetting LANG leaves LANGUAGE=en alone.
    std::erase_if(environment, [name](const std::string& e) { return e.starts_with(name) && e[name.size()] == '='; });
  };
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  for (const char* name : {"NO87", "COLORTERM", "LC_ALL", "LC_CTYPE", "LANG", "LANGUAGE", "LOCPATH", "TMUX", "STY"}) {
    unset(name);
  }
  unset("TERM");
  environment.emplace_back("TERM=xterm-256color");
  // An old entry goes before the new one is added, so a name set by the test does not appear
  // twice: "TERM=dumb" replaces the TERM added above, and "TERM" alone removes it.
  for (const std::string& e : options_.environment) {
    const std::size_t equals = e.find('=');
    unset(std::string_view(e).substr(0, equals));
    if (equals != std::string::npos) environment.push_back(e);
  }
  const auto stream = [](int wanted) {
    // closed_descriptor is negative too, so it must be tested before the sign decides between a
    // given descriptor and the terminal.
    if (wanted == closed_descriptor) return closed();
    return wanted >= 0 ? descriptor(wanted) : on_terminal();
  };
  started_ = steady_clock::now();
  // What the test process blocked or ignored does not follow the program, as
  // a shell starts a job in the foreground; a crash the test asks for leaves
  // no core file behind.
  pid_ = start_child(child_launch(arguments)
                         .environment(environment)
                         .new_session()
                         .terminal(slave_name, options_.controlling_terminal)
                         .input(stream(options_.standard_input))
                         .output(stream(options_.standard_output))
                         .errors(stream(options_.standard_error))
                         .default_signals({SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP, SIGPIPE})
                         .ignored_signals(options_.ignored_signals)
                         .no_core_file()
                         .clear_signal_mask());
}

program_session::~program_session() {
  // A child already waited for must not be signalled, as its number may belong to another process
  // by now. SIGKILL also ends a stopped child, so the wait that follows returns.
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::close(slave_);
  if (master_ >= 0) ::close(master_);
}

void program_session::answer_queries(std::string_view bytes) {
  // New bytes join what the last call left over, so a sequence cut between two reads is seen
  // whole.
  scan_.append(bytes);
  std::size_t done = 0;
  for (std::size_t at = scan_.find("\x1b[", done); at != std::string::npos; at = scan_.find("\x1b[", done)) {
    std::size_t end = at + 2;
    while (end < scan_.size() && !(scan_[end] >= 0x40 && scan_[end] <= 0x7E)) ++end;
    // No final byte (0x40 to 0x7E) yet: the text is cut down to start at this escape, and the next
    // call tries it again from there.
    if (end >= scan_.size()) {
      done = at;
      scan_.erase(0, done);
      return;
    }
    const std::string_view sequence(scan_.data() + at + 2, end - at - 2);
    const char final_byte = scan_[end];
    // For "\x1b[?1036h" the sequence is "?1036" and the final byte 'h'; the search goes on just
    // behind it. The sequence is a view into scan_, which therefore stays unchanged until the loop
    // is over.
    done = end + 1;
    if (sequence == "?1036") {
      // xterm's metaSendsEscape, with its save and restore.
      if (final_byte == 'h' || final_byte == 'l') meta_sends_escape_ = final_byte == 'h';
      if (final_byte == 's') meta_saved_ = meta_sends_escape_;
      if (final_byte == 'r') meta_sends_escape_ = meta_saved_;
      if (final_byte == 'h') meta_set_ever_ = true;
      continue;
    }
    // The empty check also guards the look at sequence[0] below.
    if (!options_.kitty || final_byte != 'u' || sequence.empty()) continue;
    if (sequence == "?") {
      // Reports all five flags (31) while at least one push is outstanding and 0 otherwise; the
      // flags actually pushed are not kept.
      answer("\x1b[?" + std::to_string(kitty_depth_ > 0 ? 31 : 0) + "u");
    } else if (sequence[0] == '>') {
      ++kitty_depth_;
      kitty_pushed_ever_ = true;
    } else if (sequence[0] == '<') {
      // "<2u" pops two levels and "<u" one. Popping more than was pushed stops at zero.
      const int count = sequence.size() > 1 ? std::atoi(std::string(sequence.substr(1)).c_str()) : 1;
      kitty_depth_ = std::max(0, kitty_depth_ - std::max(count, 1));
    }
  }
  // Keep only what may start a sequence still to come.
  const std::size_t last_escape = scan_.rfind('\x1b');
  // A lone escape at the very end is kept, since its '[' may come with the next read; text up to
  // the end of the last handled sequence is dropped.
  scan_.erase(0, last_escape == std::string::npos || last_escape < done ? scan_.size() : last_escape);
}

void program_session::feed(std::string_view bytes) {
  // Recorded first, with its time of arrival, before any answer goes out. Keyboard answers to a
  // piece are sent or queued ahead of the emulator's answers to it.
  written_.push_back({steady_clock::now(), std::string(bytes)});
  answer_queries(bytes);
  screen_.write(bytes);
  std::string answers = screen_.take_answers();
  if (!options_.answers_pen || !options_.pen_answer.empty()) {
    // The pen's report is the only device control string the emulator gives: out, or in the other terminal's words.
    const std::string instead = options_.answers_pen ? options_.pen_answer : std::string();
    for (std::size_t at = answers.find("\x1bP"); at != std::string::npos; at = answers.find("\x1bP", at)) {
      const std::size_t end = answers.find("\x1b\\", at + 2);
      // Replaces from the introducer through the two terminator bytes: a report starting at 0 with
      // its terminator at 6 loses 8 bytes. Stepping over the replacement matters because it may
      // itself begin with the same introducer and would be found again without end.
      answers.replace(at, end == std::string::npos ? std::string::npos : end + 2 - at, instead);
      at += instead.size();
    }
  }
  if (!answers.empty()) answer(std::move(answers));
}

void program_session::answer(std::string bytes) {
  // An answer also queues behind others still waiting, so answers keep their order. As the delay
  // is the same for all, the front of the queue is due first, which send_due_answers and wait_for
  // rely on.
  if (options_.answer_delay.count() > 0 || !due_answers_.empty()) {
    due_answers_.push_back({steady_clock::now() + options_.answer_delay, std::move(bytes)});
    return;
  }
  if (master_ >= 0) (void)!::write(master_, bytes.data(), bytes.size());
}

void program_session::send_due_answers() {
  const auto now = steady_clock::now();
  std::size_t sent = 0;
  for (; sent < due_answers_.size() && due_answers_[sent].at <= now; ++sent) {
    if (master_ >= 0) (void)!::write(master_, due_answers_[sent].bytes.data(), due_answers_[sent].bytes.size());
  }
  due_answers_.erase(due_answers_.begin(), due_answers_.begin() + static_cast<std::ptrdiff_t>(sent));
}

void program_session::deliver_answers() {
  // Made due now, the whole queue goes out in its old order whatever delay was left.
  for (due_answer& due : due_answers_) due.at = steady_clock::now();
  send_due_answers();
}

bool program_session::wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = steady_clock::now() + limit;
  for (;;) {
    // Tested before the time is, so even a limit of zero looks once.
    if (condition()) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) return false;
    send_due_answers();
    // Conditions on more than the output (the modes, the process) are looked at again now and then.
    long wait = std::min<long>(left.count(), 10);
    // Sleeps no longer than until the next answer is due. Rounding up avoids a run of zero-length
    // polls just before it: 3.2 ms left gives a wait of 4.
    if (!due_answers_.empty()) {
      wait = std::min<long>(
          wait, std::max<long>(0, std::chrono::ceil<std::chrono::milliseconds>(due_answers_.front().at - steady_clock::now())
                                      .count()));
    }
    // After hang_up the descriptor is -1, which poll ignores, so the loop just sleeps and tests
    // the condition.
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait)) <= 0) continue;
    char buffer[8192];
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) {
      // The program has gone: nothing more will come.
      siginfo_t info{};
      // WNOWAIT leaves the ended child for wait_exit to collect. waitid also returns 0 when
      // nothing has ended, so si_pid, zeroed before the call, tells the two apart.
      if (exited_ || (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                      info.si_pid == pid_)) {
        return condition();
      }
      std::this_thread::sleep_for(5ms);
      continue;
    }
    feed(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
}

void program_session::pump(std::chrono::milliseconds length) {
  // The condition never holds, so this runs for the full length unless the program is found to
  // have gone.
  wait_for([] { return false; }, length);
}

// Reaches the program's process alone, not its process group as an interrupt key would.
void program_session::signal(int number) { ::kill(pid_, number); }

void program_session::type(std::string_view keys) {
  while (!keys.empty() && master_ >= 0) {
    // Read what the program writes meanwhile, so neither side stalls on a full pty.
    pollfd p[2] = {{master_, POLLOUT, 0}, {master_, POLLIN, 0}};
    ::poll(p, 2, 100);
    if ((p[1].revents & POLLIN) != 0) {
      char buffer[8192];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n > 0) feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    if ((p[0].revents & POLLOUT) == 0) continue;
    // Small pieces let output be read between them. Return means the keys were handed to the pty,
    // not that the program has read them; wait_input_read waits for that.
    const ssize_t n = ::write(master_, keys.data(), std::min<std::size_t>(keys.size(), 512));
    if (n <= 0) return;
    keys.remove_prefix(static_cast<std::size_t>(n));
  }
}

void program_session::type_alt(char letter) {
  if (meta_sends_escape_) {
    type(std::string("\x1b") + letter);
    return;
  }
  // The letter with its high bit set, as a character: UTF-8 on this terminal.
  const auto eight_bit = static_cast<unsigned char>(letter | 0x80);
  // 'a' is 0x61, with the high bit 0xE1, and goes out as the two bytes 0xC3 0xA1.
  type(std::string{static_cast<char>(0xC0 | (eight_bit >> 6)), static_cast<char>(0x80 | (eight_bit & 0x3F))});
}

void program_session::resize(int rows, int columns) {
  winsize size{};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(columns);
  ::ioctl(master_, TIOCSWINSZ, &size);
  // No output is fed between the two size changes, so what the program redraws meets an emulator
  // of the new size.
  screen_.resize(rows, columns);
  // The pty tells the foreground process group itself.
}

std::optional<int> program_session::wait_exit(std::chrono::milliseconds limit) {
  // A child can be waited for once, so the status is kept and later calls return it.
  if (exit_status_) return exit_status_;
  const auto deadline = steady_clock::now() + limit;
  int status = 0;
  while (steady_clock::now() < deadline) {
    pump(20ms);
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Set before the last pump: the child is already collected, so waitid could no longer report
      // its end to wait_for. That pump picks up output still in the pty. A child killed by SIGKILL
      // (9) gives 137.
      exited_ = true;
      pump(50ms);
      exit_status_ = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
      return exit_status_;
    }
  }
  return std::nullopt;
}

std::optional<int> program_session::type_until_exit(std::string_view key, std::chrono::milliseconds limit) {
  const auto deadline = steady_clock::now() + limit;
  while (steady_clock::now() < deadline) {
    type(key);
    // Gives the program 300 ms to end before the key is typed again.
    if (const std::optional<int> status = wait_exit(300ms)) return status;
  }
  return wait_exit(0ms);
}

bool program_session::wait_stopped(std::chrono::milliseconds limit) {
  const auto deadline = steady_clock::now() + limit;
  while (steady_clock::now() < deadline) {
    pump(10ms);
    if (exited_) return false;
    int status = 0;
    // WUNTRACED reports a given stop once, so a second call waits for a new stop. WNOHANG lets
    // output be read between looks.
    if (::waitpid(pid_, &status, WNOHANG | WUNTRACED) != pid_) continue;
    if (WIFSTOPPED(status)) return true;
    // Ended instead: kept for wait_exit.
    exited_ = true;
    exit_status_ = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    pump(50ms);
    return false;
  }
  return false;
}

bool program_session::running() const {
  if (exited_) return false;
  // Only looks, by WNOWAIT, and leaves the exit status for wait_exit.
  siginfo_t info{};
  return !(::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_);
}

int program_session::unread_input() const {
  // A poll of the terminal hands what was typed to its line discipline first,
  // so nothing typed before this call is still on its way and uncounted.
  pollfd ready{slave_, POLLIN, 0};
  ::poll(&ready, 1, 0);
  int count = 0;
  // A failure gives -1 rather than 0, so wait_input_read does not take it for an empty queue.
  return ::ioctl(slave_, FIONREAD, &count) == 0 ? count : -1;
}

bool program_session::wait_input_read(std::chrono::milliseconds limit) {
  return wait_for([this] { return unread_input() == 0; }, limit);
}

void program_session::hang_up() {
  if (master_ < 0) return;
  ::close(master_);
  // The -1 is what type, the answer methods and the destructor test to leave the closed side
  // alone.
  master_ = -1;
}

std::string program_session::all_written() const {
  std::string out;
  for (const chunk& c : written_) out += c.bytes;
  return out;
}

bool program_session::modes_restored() const {
  termios now{};
  ::tcgetattr(slave_, &now);
  // Read through the session's own slave descriptor, so it can be asked after the program has
  // ended.
  return same_modes(now, modes_at_start_);
}

bool program_session::pen_is_default() {
  // Draws an x in the emulator alone and inspects the cell it landed in, so the position is taken
  // before the cursor moves. This changes the screen: check its text first. Reverse video counts
  // as not default, since it swaps the two colours.
  const VTermPos at = screen_.cursor();
  screen_.write("x");
  VTermScreenCell cell = screen_.at(at.row, at.col);
  return VTERM_COLOR_IS_DEFAULT_FG(&cell.fg) && VTERM_COLOR_IS_DEFAULT_BG(&cell.bg) && !cell.attrs.reverse;
}

bool program_session::raw_now() const {
  termios now{};
  ::tcgetattr(slave_, &now);
  // Looks at echo, line mode, signal keys and flow control; output processing and the other modes
  // are not considered.
  return (now.c_lflag & (ECHO | ICANON | ISIG)) == 0 && (now.c_iflag & IXON) == 0;
}

}  // namespace quintaravel::testing
