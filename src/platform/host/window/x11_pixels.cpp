#include "platform/host/window/x11_pixels.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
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
  X(XCheckTypedEvent)
QUINTARAVEL_LIBRARY_TABLE(x11_library, QUINTARAVEL_X11_FUNCTIONS);

#define QUINTARAVEL_XEXT_FUNCTIONS(X) \
  X(XShmQueryExtension)               \
  X(XShmGetEventBase)                 \
  X(XShmCreateImage)                  \
  X(XShmAttach)                       \
  X(XShmDetach)                       \
  X(XShmPutImage)
QUINTARAVEL_LIBRARY_TABLE(xext_library, QUINTARAVEL_XEXT_FUNCTIONS);

struct x11_pixels::shared_memory {
  XShmSegmentInfo segment{};
  bool mapped = false;
  bool attached = false;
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
  pixels->completion_ = xext->XShmGetEventBase(pixels->display_) + ShmCompletion;
  pixels->gc_ = x11->XCreateGC(pixels->display_, window, 0, nullptr);
  if (pixels->gc_ == nullptr) return nullptr;
  // A first image, to learn now whether the server takes it.
  if (!pixels->make_image(std::max(attributes.width, 1), std::max(attributes.height, 1))) return nullptr;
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

bool x11_pixels::make_image(int width, int height) {
  memory_ = std::make_unique<shared_memory>();
  XShmSegmentInfo& segment = memory_->segment;
  image_ = xext_->XShmCreateImage(display_, static_cast<Visual*>(visual_), static_cast<unsigned>(depth_), ZPixmap,
                                  nullptr, &segment, static_cast<unsigned>(width), static_cast<unsigned>(height));
  if (image_ == nullptr) return false;
  if (image_->bits_per_pixel != 32 || image_->byte_order != LSBFirst || image_->red_mask != 0xFF0000 ||
      image_->green_mask != 0x00FF00 || image_->blue_mask != 0x0000FF || image_->bytes_per_line % 4 != 0) {
    drop_image();
    return false;
  }
  // The user's own: no other account on the machine reads the window's pixels.
  segment.shmid = ::shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * static_cast<std::size_t>(height),
                           IPC_CREAT | 0600);
  if (segment.shmid < 0) {
    drop_image();
    return false;
  }
  void* memory = ::shmat(segment.shmid, nullptr, 0);
  if (memory == reinterpret_cast<void*>(-1)) {
    ::shmctl(segment.shmid, IPC_RMID, nullptr);
    drop_image();
    return false;
  }
  memory_->mapped = true;
  segment.shmaddr = static_cast<char*>(memory);
  segment.readOnly = False;
  image_->data = segment.shmaddr;
  memory_->attached = xext_->XShmAttach(display_, &segment) != False;
  x11_->XSync(display_, False);
  // Gone once both sides have let go of it, however the program ends.
  ::shmctl(segment.shmid, IPC_RMID, nullptr);
  if (!memory_->attached || refused()) {
    drop_image();
    return false;
  }
  width_ = width;
  height_ = height;
  pitch_ = image_->bytes_per_line / 4;
  return true;
}

void x11_pixels::drop_image() {
  if (image_ != nullptr) {
    image_->data = nullptr;
    XDestroyImage(image_);
    image_ = nullptr;
  }
  if (memory_ != nullptr) {
    if (memory_->attached && !broken_) {
      xext_->XShmDetach(display_, &memory_->segment);
      x11_->XSync(display_, False);
    }
    if (memory_->mapped) ::shmdt(memory_->segment.shmaddr);
    memory_.reset();
  }
  width_ = height_ = pitch_ = 0;
}

void x11_pixels::wait_until_read() {
  if (!unread_) return;
  unread_ = false;
  // What the server has said by now, read without waiting: its word on the
  // last put (read, or refused) is nearly always there a frame later.
  x11_->XEventsQueued(display_, QueuedAfterReading);
  if (LastKnownRequestProcessed(display_) < last_put_) x11_->XSync(display_, False);
  XEvent event;
  while (x11_->XCheckTypedEvent(display_, completion_, &event) != False) {
  }
}

std::uint32_t* x11_pixels::pixels(int width, int height) {
  if (broken_ || width <= 0 || height <= 0) return nullptr;
  wait_until_read();
  if (refused()) return nullptr;
  if (width != width_ || height != height_) {
    drop_image();
    if (!make_image(width, height)) {
      broken_ = true;
      return nullptr;
    }
  }
  return reinterpret_cast<std::uint32_t*>(memory_->segment.shmaddr);
}

void x11_pixels::show(const pixel_rect* areas, std::size_t count) {
  if (broken_ || image_ == nullptr || count == 0) return;
  for (std::size_t i = 0; i < count; ++i) {
    const pixel_rect& area = areas[i];
    // Only the last put asks for the server's word: it reads them in order.
    xext_->XShmPutImage(display_, window_, gc_, image_, area.x, area.y, area.x, area.y,
                        static_cast<unsigned>(area.width), static_cast<unsigned>(area.height), i + 1 == count);
  }
  last_put_ = NextRequest(display_) - 1;
  unread_ = true;
  x11_->XFlush(display_);
}

}  // namespace quintaravel::platform::host
