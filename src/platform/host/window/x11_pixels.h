#pragma once
// The window's pixels on an X server that shares memory with us, kept by the
// window instead of by SDL: an image in shared memory, put on a connection
// of the window's own. SDL puts its window's pixels and then waits for the
// server's answer on every frame, which wakes the window's thread a second
// time and has the server write a reply. Here the server's word that it has
// read the image waits, unread, on a connection nothing polls, until the
// next frame is to be written into the same memory.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/host/window/vga_picture.h"

struct _XDisplay;
struct _XGC;
struct _XImage;

namespace quintaravel::platform::host {

struct x11_library;
struct xext_library;

class x11_pixels {
 public:
  // For the window of this id on the display of that name; null where the
  // server cannot share memory with this process (another machine, another
  // IPC namespace, no MIT-SHM), where its libraries are missing, or where the
  // window's pixels are not 0x00RRGGBB in 32 bits: SDL's own surface serves
  // there.
  static std::unique_ptr<x11_pixels> open(const char* display_name, unsigned long window);
  ~x11_pixels();
  x11_pixels(const x11_pixels&) = delete;
  x11_pixels& operator=(const x11_pixels&) = delete;

  // The pixels of a window of this size, row after row pitch() pixels apart,
  // once the server has read the last frame out of them. A new size is a new
  // image, all black. Null once the server has refused any of it: the window
  // draws through SDL from then on.
  std::uint32_t* pixels(int width, int height);
  int pitch() const { return pitch_; }
  // Puts these parts of the pixels into the window, without waiting.
  void show(const pixel_rect* areas, std::size_t count);

 private:
  x11_pixels() = default;
  bool make_image(int width, int height);
  void drop_image();
  // Until the server has read the last frame's pixels.
  void wait_until_read();
  bool refused();

  const x11_library* x11_ = nullptr;
  const xext_library* xext_ = nullptr;
  _XDisplay* display_ = nullptr;
  unsigned long window_ = 0;
  _XGC* gc_ = nullptr;
  void* visual_ = nullptr;
  int depth_ = 0;
  int completion_ = 0;  // the server's event type for a put it has read
  _XImage* image_ = nullptr;
  // The shared memory as Xlib knows it: the image points at it to its end.
  struct shared_memory;
  std::unique_ptr<shared_memory> memory_;
  int width_ = 0, height_ = 0, pitch_ = 0;
  unsigned long last_put_ = 0;  // the request number of the last frame's last put
  bool unread_ = false;         // the server may still be reading the pixels
  bool broken_ = false;
};

}  // namespace quintaravel::platform::host
