// The window's own pixels on a private X server: what is put is what the
// window shows, however many laps of the memory shared with the server a
// frame or a run of frames takes.

#include <gtest/gtest.h>
// After the test's headers: Xlib's macros (None, Bool) would clash with them.
#include <X11/Xlib.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/host/window/x11_errors.h"
#include "platform/host/window/x11_pixels.h"
#include "support/x_display.h"

namespace {

using quintaravel::platform::host::pixel_rect;
using quintaravel::platform::host::x11_pixels;
using namespace quintaravel::testing;

class WindowPixels : public ::testing::Test {
 protected:
  static constexpr int width = 2048, height = 1536;

  void SetUp() override {
    ASSERT_TRUE(server_.started()) << server_.log();
    // As the window does before its display opens: the errors on the pixels' connection are counted.
    quintaravel::platform::host::pass_over_stale_wake_ups();
    display_ = ::XOpenDisplay(server_.display().c_str());
    ASSERT_NE(display_, nullptr);
    // No window manager: mapped is viewable at once.
    window_ = ::XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, width, height, 0, 0, 0);
    ::XMapWindow(display_, window_);
    ::XSync(display_, False);
    pixels_ = x11_pixels::open(server_.display().c_str(), window_);
    ASSERT_NE(pixels_, nullptr) << "a local server shares memory";
    shown_.assign(static_cast<std::size_t>(width) * height, 0);
  }
  void TearDown() override {
    pixels_.reset();
    if (display_ != nullptr) ::XCloseDisplay(display_);
  }

  // Puts a part whose pixels each say where they are and which frame put them.
  void put(const pixel_rect& area, std::uint32_t frame) {
    std::uint32_t* room = pixels_->room(area);
    ASSERT_NE(room, nullptr);
    for (int y = 0; y < area.height; ++y) {
      for (int x = 0; x < area.width; ++x) {
        const int at_x = area.x + x, at_y = area.y + y;
        const std::uint32_t value = (static_cast<std::uint32_t>(at_x) * 7919u + static_cast<std::uint32_t>(at_y) * 104729u +
                                     frame * 15485863u) & 0xFFFFFFu;
        room[y * area.width + x] = value;
        shown_[static_cast<std::size_t>(at_y) * width + at_x] = value;
      }
    }
    pixels_->put();
  }

  void expect_window_shows_every_put() {
    x_client client(server_.display());
    const picture window = client.capture(window_);
    ASSERT_EQ(window.width, width);
    ASSERT_EQ(window.height, height);
    std::size_t wrong = 0, first = 0;
    for (std::size_t i = 0; i < shown_.size(); ++i) {
      if (window.pixels[i] == shown_[i]) continue;
      if (wrong++ == 0) first = i;
    }
    EXPECT_EQ(wrong, 0u) << "the first at " << first % width << "," << first / width;
  }

  private_x_server server_{width, height};
  ::Display* display_ = nullptr;
  x_window window_ = 0;
  std::unique_ptr<x11_pixels> pixels_;
  std::vector<std::uint32_t> shown_;  // what the window should show
};

TEST_F(WindowPixels, AFrameOfMoreThanTheSharedMemoryHoldsShowsEveryPieceWhereItWasPut) {
  // The whole window, as a repaint puts it: twelve pieces, three laps, all
  // sent at once, so a piece written over before the server read it shows.
  const int rows = static_cast<int>(x11_pixels::most_pixels / width);
  for (int y = 0; y < height; y += rows) put({0, y, width, rows}, 1);
  pixels_->show();
  expect_window_shows_every_put();
  EXPECT_EQ(pixels_->room({0, 0, width, rows + 1}), nullptr) << "a part larger than a piece is refused";
  EXPECT_TRUE(pixels_->usable());
}

TEST_F(WindowPixels, ManySmallFramesOverManyLapsShowTheLastOfEach) {
  // A spin's frames: a few small parts each, many laps of the memory.
  std::uint32_t seed = 7;
  const auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (std::uint32_t frame = 0; frame < 600; ++frame) {
    for (int part = 0; part < 6; ++part) {
      const int w = 20 + static_cast<int>(next() >> 16) % 300, h = 10 + static_cast<int>(next() >> 16) % 120;
      const int x = static_cast<int>(next() >> 16) % (width - w), y = static_cast<int>(next() >> 16) % (height - h);
      put({x, y, w, h}, frame);
    }
    // Now and then a piece as large as may be.
    if (frame % 50 == 49) put({0, 100, width, static_cast<int>(x11_pixels::most_pixels / width)}, frame);
    pixels_->show();
  }
  expect_window_shows_every_put();
  EXPECT_TRUE(pixels_->usable());
}

}  // namespace
