#pragma once
// A window of our own as the console: the text memory drawn as a VGA draws
// it and the keys of the PC's keyboard, on the consoles' shared schedule.
// SDL's video and events all belong to one thread of the window's own; the
// program's thread only hands over copies of the display and rings. On X the
// window's thread blocks in poll on its display's connection and an eventfd
// the program rings: SDL's own way of waking its wait is a message sent round
// through the X server, a round trip per frame. Elsewhere a doorbell thread
// carries the rings into SDL's event queue, so the window's thread blocks in
// SDL's wait. Nothing spins. The picture goes straight into the
// window's own pixels, and only where it changed: no graphics library is
// loaded for a text screen. On an X server that shares memory with us those
// pixels are the window's own image, not SDL's (see x11_pixels.h).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/display.h"
#include "platform/host/host_console.h"
#include "platform/host/console_screen.h"
#include "platform/host/screen_timing.h"
#include "platform/host/type_ahead.h"
#include "platform/host/window/console_font.h"
#include "platform/host/window/vga_picture.h"
#include "platform/host/window/window_keys.h"
#include "platform/interrupts.h"

struct SDL_Window;
struct SDL_Rect;
struct SDL_Surface;
union SDL_Event;

namespace quintaravel::platform::host {

struct sdl_video;
class x11_pixels;

class window_console final : public console_screen, public host_console {
 public:
  static constexpr const char* title = "Quintaravel";
  static constexpr const char* ended_title = "Quintaravel (ended)";

  // Opens the window and waits until it is open or has failed (see failure).
  explicit window_console(interrupt_lock& interrupts);
  ~window_console() override;
  window_console(const window_console&) = delete;
  window_console& operator=(const window_console&) = delete;

  // Why no window opened, for the user; empty when it is open.
  const std::string& failure() const { return failure_; }
  // Shows why no window opened in the desktop's message box, for a start that
  // has no terminal to say it on, and waits until the user closes it; whether
  // a box could be shown.
  static bool tell_desktop(const std::string& failure);
  // The text cut into lines of at most width characters, at spaces.
  static std::string wrap(const std::string& text, std::size_t width);

  bool shown() const override;
  void publish(display& source, bool at_once) override;

  console_screen& screen() override { return *this; }
  // The keys typed in the window.
  type_ahead_keyboard& keyboard() override { return keys_; }
  // Once the host is wired: on_key runs on the window's thread after each
  // batch of keys the hook saw, on_close when the user closes the window (at
  // once, here, if that happened before).
  void start(std::function<void()> on_key, std::function<void()> on_close) override;

  // The program's thread, at the end: the last screen. With linger it stays,
  // the title saying the program has ended, until the window is closed, a key
  // is pressed or dismiss is called.
  void finish(display& source, bool linger) override;
  // Any thread: a lingering window goes now.
  void dismiss() override;
  // After finish: the window's thread is still held by the display (stopped,
  // or its connection broken), so the process has to end without it.
  bool held() const override;

  // Frames drawn so far (for tests and figures).
  long frames() const;

 private:
  enum class phase { opening, open, lingering, closing, closed };

  void run();
  bool open_window();
  bool show_window();
  void close_window();
  void run_doorbell();
  // With the mutex held: the window's thread is to look again.
  void ring();
  // The window's thread, on X: SDL's events handled, or a wait in poll until
  // the display or a ring has news, or the timeout (ms, -1 none) has passed.
  void wait_on_display(int timeout);
  void handle(SDL_Event& event);
  void closed();
  // The connection to the display broke: the window's hang-up.
  void lost();
  void handle_key(SDL_Event& event);
  void deliver();
  // offered: when the copy drawn was handed over, where it was one the program runs on.
  void draw(std::optional<screen_clock::time_point> offered);
  // The frame's areas_ scaled into SDL's surface and shown.
  void present_on_surface(SDL_Surface& surface, const vga_picture& picture);

  type_ahead_keyboard keys_;
  cp437_glyphs glyphs_;
  std::string failure_;
  const sdl_video* sdl_ = nullptr;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  screen_mailbox incoming_;
  phase phase_ = phase::opening;
  bool stopping_ = false;
  bool finishing_ = false;
  bool linger_ = false;
  bool dismissed_ = false;
  bool rung_ = false;
  bool waiting_ = false;  // the window's thread is in poll, to be woken through wake_fd_
  long frames_ = 0;
  bool started_ = false;
  bool close_pending_ = false;
  bool lost_ = false;
  bool held_ = false;
  std::function<void()> on_key_;
  std::function<void()> on_close_;

  // The window's thread's own.
  SDL_Window* window_ = nullptr;
  bool video_started_ = false;
  std::uint32_t wake_event_ = 0;
  bool repaint_ = true;
  bool closed_by_user_ = false;
  bool text_blinks_ = false;
  screen_image current_;
  picture_painter painter_;
  picture_scaler scaler_;
  std::vector<pixel_rect> areas_;     // the window's parts a frame redraws
  std::vector<SDL_Rect> rects_;       // the same, as SDL takes them
  std::vector<std::uint32_t> staging_;  // for a window whose pixels are not 0xAARRGGBB
  std::unique_ptr<x11_pixels> pixels_;  // the window's pixels where they are our own (see x11_pixels.h)
  screen_schedule schedule_;
  window_keys translate_;
  std::vector<key_event> events_;
  std::thread doorbell_;
  int wake_fd_ = -1;     // an eventfd, for the whole of the window's life
  int display_fd_ = -1;  // the X connection's, where the window's thread polls it
  std::thread thread_;
};

}  // namespace quintaravel::platform::host
