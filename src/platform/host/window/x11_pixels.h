#pragma once
// The window's pixels on an X server that shares memory with us, put by the
// window instead of by SDL: each frame's changed parts are scaled into a ring
// of memory shared with the server and put on a connection of the window's
// own. SDL keeps an image of the whole window (38 MB at 4096 x 2304) and waits
// for the server's answer after every frame, which wakes the window's thread
// a second time and has the server write a reply. Here the server is asked to
// say it has read the ring only every quarter of it; its word waits, unread,
// on a connection nothing polls, until the ring comes round to those pixels.

#include <cstddef>
#include <cstdint>
#include <deque>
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

  // The most pixels a part may have: larger ones are put in pieces.
  static constexpr std::size_t most_pixels = std::size_t{1} << 18;
  // Whether the server still takes our pixels; once it has refused any of
  // them, the window draws through SDL.
  bool usable();
  // Room for the pixels of this part of the window, row after row
  // area.width apart, that the server has read everything out of that was
  // put from it before. Null once the server has refused any of it, or for a
  // part of more than most_pixels.
  std::uint32_t* room(const pixel_rect& area);
  // Puts the pixels of the last room into the window at its part.
  void put();
  // Sends the puts so far to the server, without waiting.
  void show();

 private:
  x11_pixels() = default;
  bool make_ring();
  bool refused();

  const x11_library* x11_ = nullptr;
  const xext_library* xext_ = nullptr;
  _XDisplay* display_ = nullptr;
  unsigned long window_ = 0;
  _XGC* gc_ = nullptr;
  void* visual_ = nullptr;
  int depth_ = 0;
  // The image each put describes anew: the part's size, where in the ring.
  _XImage* image_ = nullptr;
  // The shared memory as Xlib knows it.
  struct shared_memory;
  std::unique_ptr<shared_memory> memory_;
  static constexpr std::size_t ring_pixels = 4 * most_pixels;
  // Places in the ring count on from its start lap after lap: a pixel's
  // place in memory is its count modulo the ring's size.
  std::uint64_t next_ = 0;  // where the next room starts
  struct sent_put {
    std::uint64_t start = 0;    // where its pixels start
    unsigned long request = 0;  // its request number on the connection
  };
  std::deque<sent_put> unread_;  // puts whose pixels the server may still read
  std::uint64_t asked_at_ = 0;   // where the last put that asks for the server's word ended
  pixel_rect room_area_;
  std::uint64_t room_start_ = 0;
  bool broken_ = false;
};

}  // namespace quintaravel::platform::host
