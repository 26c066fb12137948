/*
 * Turns what the program asks of DOS, the printer and the speaker into calls on the page's
 * devices. Printer bytes collect until finish converts them and offers them as one job; speaker
 * calls update set_ and, once start_audio has made the renderer, also queue a timed change for it.
 */
#include "platform/web/web_devices.h"

#include "platform/host/cp437.h"
#include "platform/web/page.h"

namespace quintaravel::platform::web {

device_status web_dos::write(int handle, std::string_view bytes) {
  if (handle == handle_printer) return printer_.write(bytes);
  for (const char c : bytes) screen_.teletype(static_cast<std::uint8_t>(c));
  return device_status::success();
}

void web_dos::flush_and_wait_key() {
  keys_.flush();
  (void)keys_.take();
}

// A quarter of a second, about what the PC's counted loop took.
void web_dos::counted_delay() {
  // The condition is never true, so only the deadline ends the wait; ticks that fall due still run
  // meanwhile.
  flow_.wait_until(page_now() + 250, [] { return false; });
}

time_of_day web_clock::now() { return page_time_of_day(); }

device_status web_printer::write(std::string_view bytes) {
  job_.append(bytes);
  return device_status::success();
}

void web_printer::finish() {
  if (job_.empty()) return;
  // The PC's lines end in CR LF; the page's text in LF alone.
  std::string text;
  for (const char c : job_) {
    const auto code = static_cast<std::uint8_t>(c);
    if (code == '\r') continue;
    if (code == '\n' || code == '\f' || code == '\t') {
      text.push_back(c);
    } else {
      host::append_utf8(text, code == 0 ? U' ' : host::cp437_to_unicode(code));
    }
  }
  // Emptied so that a second finish offers nothing.
  job_.clear();
  page_print_job(text.data(), text.size());
}

void web_speaker::push(host::wave_change::kind what, std::uint16_t value) {
  // Without a renderer the change is dropped; callers update set_ first, so start_audio still
  // begins from the current state.
  if (!renderer_) return;
  // Milliseconds become nanoseconds, the scale render also uses: 2.5 ms is stamped 2,500,000.
  changes_.push({what, value, static_cast<std::int64_t>(moment_() * 1e6)});
}

void web_speaker::set_square_wave_mode() {
  set_.counting = false;
  push(host::wave_change::square_wave_mode, 0);
}

void web_speaker::set_divisor(std::uint16_t divisor) {
  set_.counting = true;
  set_.divisor = divisor;
  push(host::wave_change::divisor, divisor);
}

void web_speaker::set_gates(bool gate, bool data) {
  set_.gate = gate;
  set_.data = data;
  push(host::wave_change::gates, static_cast<std::uint16_t>((gate ? 1 : 0) | (data ? 2 : 0)));
}

void web_speaker::start_square_wave() {
  set_.counting = false;
  set_.gate = true;
  set_.data = true;
  // 3 is both gate bits, as set_gates packs them: 1 for gate, 2 for data.
  push(host::wave_change::square_wave_start, 3);
}

void web_speaker::start_audio(int rate, int buffer_samples) {
  if (renderer_) return;
  renderer_ = std::make_unique<host::square_wave_renderer>(changes_, rate, buffer_samples, set_);
}

void web_speaker::render(std::int16_t* out, int count) {
  if (!renderer_) {
    std::fill(out, out + count, std::int16_t{0});
    return;
  }
  renderer_->render(out, count, static_cast<std::int64_t>(page_now() * 1e6));
}

}  // namespace quintaravel::platform::web
