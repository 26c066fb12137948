#include "platform/host/window/window_console.h"

#include <SDL2/SDL_syswm.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/host/sdl_start.h"
#include "platform/host/thread_start.h"
#include "platform/host/window/sdl_video.h"
#include "platform/host/window/wayland_probe.h"
#include "platform/host/window/window_icon.h"
#include "platform/host/window/x11_errors.h"
#include "platform/host/window/x11_pixels.h"

namespace quintaravel::platform::host {

namespace {

// How long the window's thread has, once the window is to go, to close it:
// past this the display is taken as gone (a stopped X server never answers).
constexpr auto close_bound = std::chrono::milliseconds(500);

// The display's refresh, where SDL knows it; a frame at most this often.
screen_clock::duration refresh_interval(int refresh_rate) {
  const int rate = refresh_rate > 0 ? refresh_rate : 60;
  return std::chrono::duration_cast<screen_clock::duration>(std::chrono::nanoseconds(1'000'000'000 / rate));
}

}  // namespace

window_console::window_console(interrupt_lock& interrupts)
    : keys_(interrupts),
      schedule_(screen_clock::now(), refresh_interval(60)) {
  events_.reserve(64);
  std::string error;
  if (std::optional<cp437_glyphs> glyphs = load_cp437_glyphs(console_font_folder(), error)) {
    glyphs_ = std::move(*glyphs);
  } else {
    failure_ = error;
  }
  if (failure_.empty()) {
    sdl_ = load_sdl_video(error);
    if (sdl_ == nullptr) failure_ = "cannot load SDL for the window: " + error;
  }
  if (!failure_.empty()) {
    phase_ = phase::closed;
    keys_.input_ended();
    return;
  }
  // Without it the window's thread waits in SDL, woken by the doorbell.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::string why;
  if (!start_thread(thread_, "qv-window", [this] { run(); }, &why)) {
    failure_ = "cannot open a window: no thread to be had for it (" + why + ")";
    phase_ = phase::closed;
    keys_.input_ended();
    return;
  }
  std::unique_lock hold(mutex_);
  changed_.wait(hold, [this] { return phase_ != phase::opening; });
}

std::string window_console::wrap(const std::string& text, std::size_t width) {
  std::string wrapped;
  std::size_t line = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    if (text[at] == '\n') {
      wrapped += '\n';
      line = 0;
      ++at;
      continue;
    }
    const std::size_t space = text.find_first_of(" \n", at);
    const std::size_t end = space == std::string::npos ? text.size() : space;
    std::string_view word(text.data() + at, end - at);
    if (line > 0 && line + 1 + word.size() > width) {
      wrapped += '\n';
      line = 0;
    } else if (line > 0) {
      wrapped += ' ';
      ++line;
    }
    // A word longer than a line (a path) is cut where the line ends.
    while (word.size() > width) {
      wrapped.append(word.substr(0, width - line));
      wrapped += '\n';
      word.remove_prefix(width - line);
      line = 0;
    }
    wrapped.append(word);
    line += word.size();
    at = end;
    if (at < text.size() && text[at] == ' ') ++at;
  }
  return wrapped;
}

bool window_console::tell_desktop(const std::string& failure) {
  std::string error;
  const sdl_video* sdl = load_sdl_video(error);
  if (sdl == nullptr) return false;
  // The desktop's own message box, shown from a thread of its own as the
  // window's SDL calls are; it waits for the user to read it. Its lines are
  // short enough for the box to fit a 1024-pixel screen in any of the fonts
  // SDL draws it with.
  const std::string text = wrap("Quintaravel cannot open its window: " + failure, 56);
  bool shown = false;
  std::thread message;
  if (start_thread(message, "qv-message", [&] {
        shown = sdl->SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, title, text.c_str(), nullptr) == 0;
        sdl_forget_this_threads_error();
      })) {
    message.join();
  }
  return shown;
}

window_console::~window_console() {
  {
    std::scoped_lock hold(mutex_);
    stopping_ = true;
    ring();
  }
  changed_.notify_all();
  // A window held by its display is never destroyed: the process ends without it (see held).
  if (thread_.joinable()) thread_.join();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void window_console::ring() {
  rung_ = true;
  if (!waiting_) return;
  // Once is enough until the window's thread has looked.
  waiting_ = false;
  const std::uint64_t one = 1;
  while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool window_console::held() const {
  std::scoped_lock hold(mutex_);
  return held_;
}

void window_console::lost() {
  bool started = false;
  {
    std::scoped_lock hold(mutex_);
    lost_ = true;
    started = started_;
    close_pending_ = !started;
  }
  changed_.notify_all();
  // The same end request as the window closed by the user.
  if (started && on_close_) on_close_();
  dismiss();
}

bool window_console::shown() const {
  std::scoped_lock hold(mutex_);
  return phase_ == phase::open || phase_ == phase::lingering;
}

void window_console::publish(display& source, bool at_once) {
  {
    std::scoped_lock hold(mutex_);
    if (phase_ != phase::open || finishing_) return;
    if (!incoming_.offer(source, at_once)) return;
    ring();
  }
  changed_.notify_all();
}

void window_console::finish(display& source, bool linger) {
  std::unique_lock hold(mutex_);
  if (phase_ != phase::open) return;
  incoming_.offer_last(source);
  finishing_ = true;
  linger_ = linger && !dismissed_;
  ring();
  changed_.notify_all();
  // Returns once the window has gone: at once, or when the user lets it go.
  changed_.wait(hold, [this] { return phase_ == phase::closed || lost_ || !linger_ || dismissed_; });
  // A display that does not answer the close is a display gone.
  changed_.wait_for(hold, close_bound, [this] { return phase_ == phase::closed || lost_; });
  held_ = phase_ != phase::closed;
}

void window_console::dismiss() {
  {
    std::scoped_lock hold(mutex_);
    dismissed_ = true;
    ring();
  }
  changed_.notify_all();
}

long window_console::frames() const {
  std::scoped_lock hold(mutex_);
  return frames_;
}

void window_console::wait_on_display(int timeout) {
  // SDL reads everything the connection holds before it says there is no
  // event, so a quiet connection is then a quiet descriptor.
  SDL_Event event{};
  bool handled = false;
  while (sdl_->SDL_PollEvent(&event) == 1) {
    handle(event);
    handled = true;
  }
  // What the events did is looked at before any wait.
  if (handled) return;
  pollfd watched[2] = {{display_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  if (::poll(watched, 2, timeout) > 0 && (watched[1].revents & POLLIN) != 0) {
    std::uint64_t rings = 0;
    [[maybe_unused]] const ssize_t read = ::read(wake_fd_, &rings, sizeof rings);
  }
}

void window_console::run_doorbell() {
  std::unique_lock hold(mutex_);
  for (;;) {
    changed_.wait(hold, [this] { return rung_ || phase_ == phase::closing; });
    if (phase_ == phase::closing) return;
    rung_ = false;
    hold.unlock();
    SDL_Event wake{};
    wake.type = wake_event_;
    sdl_->SDL_PushEvent(&wake);
    hold.lock();
  }
}

bool window_console::open_window() {
  // Only a desktop's own display: never SDL's stand-ins (no display at all,
  // or the console's framebuffer taken over).
  std::string drivers;
  const char* chosen = std::getenv("SDL_VIDEODRIVER");
  const bool driver_chosen = chosen != nullptr && *chosen != '\0';
  if (driver_chosen) {
    drivers = chosen;  // the user's word (SDL's offscreen driver draws with no display at all)
  } else {
    const auto set = [](const char* name) {
      const char* value = std::getenv(name);
      return value != nullptr && *value != '\0';
    };
    if (set("DISPLAY")) drivers = "x11";
    if (set("WAYLAND_DISPLAY")) drivers += drivers.empty() ? "wayland" : ",wayland";
  }
  if (drivers.empty()) {
    failure_ = "cannot open a window: no display (neither DISPLAY nor WAYLAND_DISPLAY is set)";
    return false;
  }
  // A Wayland display SDL would crash on (one without a seat) is not tried.
  // (A socket handed over in WAYLAND_SOCKET can be connected only once: SDL's.)
  if (const std::size_t at = drivers.find("wayland");
      at != std::string::npos && std::getenv("WAYLAND_SOCKET") == nullptr) {
    std::string why;
    if (look_at_wayland_display(why) == wayland_display_state::no_seat) {
      drivers.erase(at, std::string_view("wayland").size());
      while (!drivers.empty() && drivers.back() == ',') drivers.pop_back();
      while (!drivers.empty() && drivers.front() == ',') drivers.erase(0, 1);
      if (drivers.empty()) {
        const char* name = std::getenv("WAYLAND_DISPLAY");
        failure_ = std::string("cannot open a window on WAYLAND_DISPLAY=") + (name != nullptr ? name : "") + ": " +
                   why;
        return false;
      }
    }
  }
  if (drivers.find("x11") != std::string::npos) {
    pass_over_stale_wake_ups();
    on_display_lost([this] { lost(); });
  }
  std::string error;
  video_started_ = start_sdl_subsystem(sdl_video_subsystem,
                                       {
                                           {SDL_HINT_VIDEODRIVER, drivers.c_str()},
                                           // A text screen is no reason to keep the screen saver away or the
                                           // compositor off.
                                           {SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1"},
                                           {SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0"},
                                           {"SDL_APP_NAME", title},
                                           // The window's own pixels, not a texture of a graphics library's
                                           // (which SDL would load, a software one included, just to find out).
                                           {SDL_HINT_FRAMEBUFFER_ACCELERATION, "0"},
                                       },
                                       error);
  if (!video_started_) {
    std::string where;
    for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY"}) {
      const char* value = std::getenv(name);
      if (value != nullptr && *value != '\0') where += std::string(where.empty() ? " on " : " or ") + name + "=" + value;
    }
    failure_ = "cannot open a window" + where + ": " + error;
    return false;
  }
  const char* driver = sdl_->SDL_GetCurrentVideoDriver();
  if (driver == nullptr ||
      (!driver_chosen && std::strcmp(driver, "x11") != 0 && std::strcmp(driver, "wayland") != 0)) {
    failure_ = std::string("cannot open a window: no desktop display (SDL's video driver is ") +
               (driver != nullptr ? driver : "none") + ")";
    return false;
  }
  // Wayland's SDL has no window pixels of its own: only a texture of a
  // graphics library's gives the window a surface there.
  const bool wayland = std::strcmp(driver, "wayland") == 0;
  if (wayland) sdl_->SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "1");
  SDL_Rect desktop{0, 0, 1024, 768};
  if (sdl_->SDL_GetDisplayUsableBounds(0, &desktop) != 0) {
    SDL_DisplayMode mode{};
    if (sdl_->SDL_GetDesktopDisplayMode(0, &mode) == 0) desktop = {0, 0, mode.w, mode.h};
  }
  const pixel_rect size = first_window_size(desktop.w, desktop.h);
  window_ = sdl_->SDL_CreateWindow(title, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, size.width, size.height,
                                   SDL_WINDOW_RESIZABLE | SDL_WINDOW_HIDDEN);
  if (window_ == nullptr) {
    failure_ = std::string("cannot open a window: ") + sdl_error();
    return false;
  }
  sdl_->SDL_SetWindowMinimumSize(window_, 720 / 2, 540 / 2);
  // The window's own icon, for task bars and window switchers that do not
  // match it to the desktop entry's.
  if (SDL_Surface* icon = sdl_->SDL_CreateRGBSurfaceWithFormatFrom(
          const_cast<std::uint32_t*>(window_icon_pixels), window_icon_size, window_icon_size, 32,
          window_icon_size * 4, SDL_PIXELFORMAT_ARGB8888)) {
    sdl_->SDL_SetWindowIcon(window_, icon);
    sdl_->SDL_FreeSurface(icon);
  }
  // On X the window's thread waits on the connection itself (see the header).
  SDL_SysWMinfo system{};
  SDL_VERSION(&system.version);
  if (wake_fd_ >= 0 && sdl_->SDL_GetWindowWMInfo(window_, &system) == SDL_TRUE && system.subsystem == SDL_SYSWM_X11 &&
      system.info.x11.display != nullptr) {
    display_fd_ = ConnectionNumber(system.info.x11.display);
    pixels_ = x11_pixels::open(DisplayString(system.info.x11.display), system.info.x11.window);
  }
  SDL_DisplayMode mode{};
  const int display_index = sdl_->SDL_GetWindowDisplayIndex(window_);
  if (display_index >= 0 && sdl_->SDL_GetCurrentDisplayMode(display_index, &mode) == 0) {
    schedule_ = screen_schedule(schedule_.epoch(), refresh_interval(mode.refresh_rate));
  }
  wake_event_ = sdl_->SDL_RegisterEvents(1);
  if (wake_event_ == static_cast<std::uint32_t>(-1)) {
    failure_ = "cannot open a window: SDL has no room for an event of ours";
    wake_event_ = 0;
    return false;
  }
  return true;
}

bool window_console::show_window() {
  sdl_->SDL_ShowWindow(window_);
  // A window with nothing to draw on would stay blank and unanswered.
  if (pixels_ == nullptr && sdl_->SDL_GetWindowSurface(window_) == nullptr) {
    failure_ = std::string("cannot open a window: SDL gives it no surface to draw on (") + sdl_error() + ")";
    return false;
  }
  sdl_->SDL_StartTextInput();
  return true;
}

void window_console::close_window() {
  pixels_.reset();
  if (window_ != nullptr) sdl_->SDL_DestroyWindow(window_);
  window_ = nullptr;
  display_fd_ = -1;
  // The speaker may still sound; SDL goes only with the last of its subsystems.
  if (video_started_) stop_sdl_subsystem(sdl_video_subsystem);
  video_started_ = false;
  // The window's end no longer hears of its display's.
  on_display_lost({});
}

void window_console::draw(std::optional<screen_clock::time_point> offered) {
  const screen_clock::time_point now = screen_clock::now();
  const pixel_rect changed = painter_.paint(current_, glyphs_, schedule_.blink_at(now));
  schedule_.drawn(now, offered.value_or(now));
  // The window's pixels: our own on a local X server, else SDL's surface.
  int width = 0, height = 0;
  SDL_Surface* surface = nullptr;
  if (pixels_ != nullptr && !pixels_->usable()) {
    // The server refused our pixels: SDL draws from here on, from scratch.
    pixels_.reset();
    repaint_ = true;
  }
  if (pixels_ != nullptr) {
    sdl_->SDL_GetWindowSize(window_, &width, &height);
  } else {
    surface = sdl_->SDL_GetWindowSurface(window_);
    if (surface == nullptr) {
      // Nothing to draw on (yet): the window's next expose asks again, no loop does.
      repaint_ = false;
      return;
    }
    width = surface->w;
    height = surface->h;
  }
  const vga_picture& picture = painter_.picture();
  // Only what changed is scaled and sent: a frame's cost follows the cells
  // that changed, not the window's size.
  areas_.clear();
  if (repaint_ || width != scaler_.output_width() || height != scaler_.output_height() ||
      picture.width != scaler_.picture_width() || picture.height != scaler_.picture_height()) {
    scaler_.set_sizes(width, height, picture.width, picture.height);
    areas_.push_back({0, 0, width, height});
  } else {
    // Nothing anyone could see changed: no frame.
    if (changed.empty()) return;
    scaler_.output_areas(painter_.changed_areas(), areas_);
  }
  repaint_ = false;
  if (areas_.empty()) return;
  if (pixels_ != nullptr) {
    for (const pixel_rect& area : areas_) {
      // In pieces that fit the memory shared with the server, each scaled into its own room.
      const int rows = std::max(1, static_cast<int>(x11_pixels::most_pixels / static_cast<std::size_t>(area.width)));
      for (int y = area.y; y < area.y + area.height; y += rows) {
        const pixel_rect piece{area.x, y, area.width, std::min(rows, area.y + area.height - y)};
        std::uint32_t* room = pixels_->room(piece);
        if (room == nullptr) break;
        scaler_.scale(picture, piece, room, piece.width, piece.x, piece.y);
        pixels_->put();
      }
    }
    pixels_->show();
  } else {
    present_on_surface(*surface, picture);
  }
  std::scoped_lock hold(mutex_);
  ++frames_;
}

void window_console::present_on_surface(SDL_Surface& surface, const vga_picture& picture) {
  const SDL_PixelFormat& format = *surface.format;
  const bool direct = format.BytesPerPixel == 4 && format.Rmask == 0x00FF0000 && format.Gmask == 0x0000FF00 &&
                      format.Bmask == 0x000000FF;
  const bool locked = SDL_MUSTLOCK(&surface) && sdl_->SDL_LockSurface(&surface) == 0;
  if (!direct) staging_.resize(static_cast<std::size_t>(surface.w) * static_cast<std::size_t>(surface.h));
  rects_.clear();
  for (const pixel_rect& area : areas_) {
    rects_.push_back({area.x, area.y, area.width, area.height});
    if (direct) {
      scaler_.scale(picture, area, static_cast<std::uint32_t*>(surface.pixels), surface.pitch / 4);
      continue;
    }
    scaler_.scale(picture, area, staging_.data(), surface.w);
    sdl_->SDL_ConvertPixels(area.width, area.height, SDL_PIXELFORMAT_ARGB8888,
                            &staging_[static_cast<std::size_t>(area.y * surface.w + area.x)], surface.w * 4,
                            format.format,
                            static_cast<std::uint8_t*>(surface.pixels) + area.y * surface.pitch +
                                area.x * format.BytesPerPixel,
                            surface.pitch);
  }
  if (locked) sdl_->SDL_UnlockSurface(&surface);
  sdl_->SDL_UpdateWindowSurfaceRects(window_, rects_.data(), static_cast<int>(rects_.size()));
}

void window_console::start(std::function<void()> on_key, std::function<void()> on_close) {
  bool closed_before = false;
  {
    std::scoped_lock hold(mutex_);
    on_key_ = std::move(on_key);
    on_close_ = std::move(on_close);
    started_ = true;
    closed_before = close_pending_;
  }
  if (closed_before && on_close_) on_close_();
}

void window_console::deliver() {
  if (events_.empty()) return;
  keys_.deliver_all(events_);
  events_.clear();
  bool started = false;
  {
    std::scoped_lock hold(mutex_);
    started = started_;
  }
  // Set once, before started_, and never again: no lock is needed to call it.
  if (started && on_key_) on_key_();
}

void window_console::handle_key(SDL_Event& event) {
  const SDL_KeyboardEvent& sdl_key = event.key;
  const window_key key{.scancode = sdl_key.keysym.scancode,
                       .symbol = sdl_key.keysym.sym,
                       .pressed = sdl_key.state == SDL_PRESSED,
                       .repeat = sdl_key.repeat != 0,
                       .modifiers = sdl_key.keysym.mod};
  if (translate_.take_for_window(key)) {
    if (key.pressed && !key.repeat) {
      const bool full = (sdl_->SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN) != 0;
      sdl_->SDL_SetWindowFullscreen(window_, full ? 0 : SDL_WINDOW_FULLSCREEN_DESKTOP);
      repaint_ = true;
    }
    return;
  }
  std::string text;
  if (key.pressed && window_keys::types_text(key.scancode)) {
    // The text input's event for this key comes right behind it in the queue.
    SDL_Event next{};
    if (sdl_->SDL_PeepEvents(&next, 1, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) == 1 &&
        next.type == SDL_TEXTINPUT &&
        sdl_->SDL_PeepEvents(&next, 1, SDL_GETEVENT, SDL_TEXTINPUT, SDL_TEXTINPUT) == 1) {
      text = next.text.text;
    }
  }
  bool lingering = false;
  {
    std::scoped_lock hold(mutex_);
    lingering = phase_ == phase::lingering;
  }
  if (lingering) {
    // The program has ended: a key lets the window go.
    const bool modifier = sdl_key.keysym.scancode >= SDL_SCANCODE_LCTRL && sdl_key.keysym.scancode <= SDL_SCANCODE_RGUI;
    if (key.pressed && !key.repeat && !modifier) dismiss();
    return;
  }
  translate_.key(key, text, events_);
  deliver();
}

void window_console::closed() {
  // The window manager's close and SDL's quit that follows it are one request.
  if (closed_by_user_) return;
  closed_by_user_ = true;
  bool started = false;
  {
    std::scoped_lock hold(mutex_);
    started = started_;
    close_pending_ = !started;
  }
  if (started && on_close_) on_close_();
  dismiss();
}

void window_console::handle(SDL_Event& event) {
  switch (event.type) {
    case SDL_QUIT: closed(); return;
    case SDL_WINDOWEVENT:
      switch (event.window.event) {
        case SDL_WINDOWEVENT_CLOSE: closed(); return;
        case SDL_WINDOWEVENT_FOCUS_LOST:
          translate_.focus_lost(events_);
          deliver();
          return;
        case SDL_WINDOWEVENT_EXPOSED:
        case SDL_WINDOWEVENT_SHOWN:
        case SDL_WINDOWEVENT_RESTORED:
        case SDL_WINDOWEVENT_MAXIMIZED:
        case SDL_WINDOWEVENT_RESIZED:
        case SDL_WINDOWEVENT_SIZE_CHANGED: repaint_ = true; return;
        default: return;
      }
    case SDL_KEYDOWN:
    case SDL_KEYUP: handle_key(event); return;
    case SDL_TEXTINPUT: {
      bool lingering = false;
      {
        std::scoped_lock hold(mutex_);
        lingering = phase_ == phase::lingering;
      }
      if (lingering) return;
      translate_.text(event.text.text, events_);
      deliver();
      return;
    }
    default: return;
  }
}

void window_console::run() {
  bool opened = open_window();
  std::string why;
  if (opened && display_fd_ < 0 && !start_thread(doorbell_, "qv-doorbell", [this] { run_doorbell(); }, &why)) {
    failure_ = "cannot open a window: no thread to be had for it (" + why + ")";
    opened = false;
  }
  // Shown only once all it needs is there: a window that cannot go on never
  // appears beside the message box that says why.
  if (opened && !show_window()) {
    {
      std::scoped_lock hold(mutex_);
      phase_ = phase::closing;
    }
    changed_.notify_all();
    if (doorbell_.joinable()) doorbell_.join();
    opened = false;
  }
  if (!opened) {
    keys_.input_ended();
    close_window();
    sdl_forget_this_threads_error();
    // SDL is done with before the opener learns of the failure (and may show
    // the desktop's message box).
    {
      std::scoped_lock hold(mutex_);
      phase_ = phase::closed;
    }
    changed_.notify_all();
    return;
  }
  {
    std::scoped_lock hold(mutex_);
    phase_ = phase::open;
  }
  changed_.notify_all();
  std::unique_lock hold(mutex_);
  for (;;) {
    if (stopping_ || (finishing_ && (!linger_ || dismissed_) && !incoming_.fresh())) break;
    if (finishing_ && linger_ && phase_ == phase::open && !incoming_.fresh()) {
      phase_ = phase::lingering;
      hold.unlock();
      sdl_->SDL_SetWindowTitle(window_, ended_title);
      hold.lock();
      continue;
    }
    const screen_clock::time_point now = screen_clock::now();
    const bool wanted = incoming_.fresh() || repaint_;
    const screen_schedule::what_next next =
        blink_with_frames(schedule_.next(now, wanted, incoming_.at_once() || repaint_, text_blinks_,
                                         current_.cursor_visible()),
                          wanted, now, incoming_.last_offer(), schedule_.frame_interval());
    if (next.draw) {
      const std::optional<screen_clock::time_point> offered = incoming_.running_offer();
      if (incoming_.fresh()) {
        incoming_.take(current_);
        text_blinks_ = has_blinking_text(current_, glyphs_);
      }
      hold.unlock();
      draw(offered);
      hold.lock();
      continue;
    }
    int timeout = -1;
    if (next.wake != screen_clock::time_point::max()) {
      timeout = static_cast<int>(std::clamp<std::int64_t>(
          std::chrono::ceil<std::chrono::milliseconds>(next.wake - now).count(), 0, 60'000));
    }
    if (display_fd_ >= 0) {
      waiting_ = true;
      rung_ = false;
      hold.unlock();
      wait_on_display(timeout);
      hold.lock();
      waiting_ = false;
      continue;
    }
    hold.unlock();
    SDL_Event event{};
    if (sdl_->SDL_WaitEventTimeout(&event, timeout) == 1) {
      handle(event);
      while (sdl_->SDL_PollEvent(&event) == 1) handle(event);
    }
    hold.lock();
  }
  phase_ = phase::closing;
  hold.unlock();
  changed_.notify_all();
  if (doorbell_.joinable()) doorbell_.join();
  sdl_->SDL_StopTextInput();
  close_window();
  keys_.input_ended();
  hold.lock();
  phase_ = phase::closed;
  hold.unlock();
  changed_.notify_all();
  sdl_forget_this_threads_error();
}

}  // namespace quintaravel::platform::host
