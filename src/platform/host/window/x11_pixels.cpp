#include "platform/host/window/x11_pixels.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <bit>

#include "platform/host/library_names.h"
#include "platform/host/shared_library.h"
#include "platform/host/window/x11_errors.h"

namespace quintaravel::platform::host {

#define QUINTARAVEL_X11_FUNCTIONS(X) \
  X(XOpenDisplay)                    \
  X(XCloseDisplay)                   \
  X(XGetWindowAttributes)            \
  X(XCreateGC)                       \
  X(XFreeGC)                         \
  X(XFlush)                          \
  X(XSync)                           \
  X(XEventsQueued)                   \
  X(XNextEvent)
QUINTARAVEL_LIBRARY_TABLE(x11_library, QUINTARAVEL_X11_FUNCTIONS);

#define QUINTARAVEL_XEXT_FUNCTIONS(X) \
  X(XShmQueryExtension)               \
  X(XShmCreateImage)                  \
  X(XShmAttach)                       \
  X(XShmPutImage)
QUINTARAVEL_LIBRARY_TABLE(xext_library, QUINTARAVEL_XEXT_FUNCTIONS);

struct x11_pixels::shared_memory {
  XShmSegmentInfo segment{};
  bool mapped = false;
};

std::unique_ptr<x11_pixels> x11_pixels::open(const char* display_name, unsigned long window) {
  if constexpr (std::endian::native != std::endian::little) return nullptr;
  const x11_library* x11 = library_table<x11_library>(x11_soname);
  const xext_library* xext = library_table<xext_library>(xext_soname);
  if (x11 == nullptr || xext == nullptr || display_name == nullptr) return nullptr;
  std::unique_ptr<x11_pixels> pixels(new x11_pixels);
  pixels->x11_ = x11;
  pixels->xext_ = xext;
  pixels->window_ = window;
  pixels->display_ = x11->XOpenDisplay(display_name);
  if (pixels->display_ == nullptr) return nullptr;
  // Every error the server reports on this connection is ours to handle:
  // without that, Xlib's default would end the process for a refused attach.
  if (!count_errors_of(pixels->display_)) return nullptr;
  if (xext->XShmQueryExtension(pixels->display_) == False) return nullptr;
  XWindowAttributes attributes{};
  if (x11->XGetWindowAttributes(pixels->display_, window, &attributes) == 0 || pixels->refused()) return nullptr;
  pixels->visual_ = attributes.visual;
  pixels->depth_ = attributes.depth;
  pixels->gc_ = x11->XCreateGC(pixels->display_, window, 0, nullptr);
  if (pixels->gc_ == nullptr) return nullptr;
  // The ring, to learn now whether the server takes it.
  if (!pixels->make_ring()) return nullptr;
  return pixels;
}

x11_pixels::~x11_pixels() {
  if (display_ == nullptr) return;
  // Closing the connection is what detaches the server from the memory.
  if (image_ != nullptr) {
    image_->data = nullptr;  // the shared memory is not Xlib's to free
    XDestroyImage(image_);
  }
  if (gc_ != nullptr) x11_->XFreeGC(display_, gc_);
  x11_->XCloseDisplay(display_);
  count_errors_of(nullptr);
  if (memory_ != nullptr && memory_->mapped) ::shmdt(memory_->segment.shmaddr);
}

bool x11_pixels::refused() {
  if (errors_counted() == 0) return false;
  broken_ = true;
  return true;
}

bool x11_pixels::usable() { return !broken_ && !refused(); }

bool x11_pixels::make_ring() {
  memory_ = std::make_unique<shared_memory>();
  XShmSegmentInfo& segment = memory_->segment;
  image_ = xext_->XShmCreateImage(display_, static_cast<Visual*>(visual_), static_cast<unsigned>(depth_), ZPixmap,
                                  nullptr, &segment, 1, 1);
  if (image_ == nullptr) return false;
  if (image_->bits_per_pixel != 32 || image_->byte_order != LSBFirst || image_->red_mask != 0xFF0000 ||
      image_->green_mask != 0x00FF00 || image_->blue_mask != 0x0000FF || image_->bytes_per_line != 4) {
    return false;
  }
  // The user's own: no other account on the machine reads the window's pixels.
  segment.shmid = ::shmget(IPC_PRIVATE, ring_pixels * sizeof(std::uint32_t), IPC_CREAT | 0600);
  if (segment.shmid < 0) return false;
  void* memory = ::shmat(segment.shmid, nullptr, 0);
  if (memory == reinterpret_cast<void*>(-1)) {
    ::shmctl(segment.shmid, IPC_RMID, nullptr);
    return false;
  }
  memory_->mapped = true;
  segment.shmaddr = static_cast<char*>(memory);
  segment.readOnly = False;
  const bool attached = xext_->XShmAttach(display_, &segment) != False;
  x11_->XSync(display_, False);
  // Gone once both sides have let go of it, however the program ends.
  ::shmctl(segment.shmid, IPC_RMID, nullptr);
  return attached && !refused();
}

std::uint32_t* x11_pixels::room(const pixel_rect& area) {
  const std::size_t count = area.empty() ? 0 : static_cast<std::size_t>(area.width) * static_cast<std::size_t>(area.height);
  if (!usable() || count == 0 || count > most_pixels) return nullptr;
  // A room does not run over the ring's end.
  std::uint64_t start = next_;
  if (start % ring_pixels + count > ring_pixels) start += ring_pixels - start % ring_pixels;
  // The puts that last took these pixels, a lap ago: the server must have read them.
  unsigned long last_reader = 0;
  while (!unread_.empty() && unread_.front().start + ring_pixels < start + count) {
    last_reader = unread_.front().request;
    unread_.pop_front();
  }
  if (last_reader != 0 && LastKnownRequestProcessed(display_) < last_reader) {
    // Its word is nearly always here by now, read without waiting; else (the
    // put that asks is still ours to send, or the server is slow) we wait.
    x11_->XEventsQueued(display_, QueuedAfterReading);
    if (LastKnownRequestProcessed(display_) < last_reader) x11_->XSync(display_, False);
    // The words read, dropped (nothing else comes on this connection): a
    // few a lap, taken from the queue without another read.
    XEvent event;
    while (x11_->XEventsQueued(display_, QueuedAlready) > 0) x11_->XNextEvent(display_, &event);
    if (refused()) return nullptr;
  }
  room_area_ = area;
  room_start_ = start;
  next_ = start + count;
  return reinterpret_cast<std::uint32_t*>(memory_->segment.shmaddr) + start % ring_pixels;
}

void x11_pixels::put() {
  if (broken_ || room_area_.empty()) return;
  // The image is the room itself: the part's size, at its place in the ring.
  image_->width = room_area_.width;
  image_->height = room_area_.height;
  image_->bytes_per_line = room_area_.width * 4;
  image_->data = memory_->segment.shmaddr + room_start_ % ring_pixels * sizeof(std::uint32_t);
  // Asked each quarter of the ring, the server's word on a put comes long
  // before the ring is back at its pixels.
  const bool ask = next_ - asked_at_ >= ring_pixels / 4;
  if (ask) asked_at_ = next_;
  xext_->XShmPutImage(display_, window_, gc_, image_, 0, 0, room_area_.x, room_area_.y,
                      static_cast<unsigned>(room_area_.width), static_cast<unsigned>(room_area_.height), ask);
  unread_.push_back({room_start_, NextRequest(display_) - 1});
  room_area_ = {};
}

void x11_pixels::show() {
  if (!broken_) x11_->XFlush(display_);
}

}  // namespace quintaravel::platform::host
