/*
 * Tells whether a Wayland display can be reached and offers a seat. The probe loads the client
 * library at run time, connects, asks for the registry and waits one roundtrip, during which the
 * listener notes a wl_seat in a local flag. It then disconnects and turns what it learned into a
 * state, with the reason in `why` unless the display is usable.
 */
#include "platform/host/window/wayland_probe.h"

#include <cstdint>
#include <cstring>

#include "platform/host/shared_library.h"

// libwayland-client's own types, opaque here: the program does not build
// against its headers, and only these calls are made.
struct wl_display;
struct wl_proxy;
struct wl_interface;

extern "C" {
wl_display* wl_display_connect(const char* name);
void wl_display_disconnect(wl_display* display);
int wl_display_roundtrip(wl_display* display);
std::uint32_t wl_proxy_get_version(wl_proxy* proxy);
wl_proxy* wl_proxy_marshal_flags(wl_proxy* proxy, std::uint32_t opcode, const wl_interface* interface,
                                 std::uint32_t version, std::uint32_t flags, ...);
int wl_proxy_add_listener(wl_proxy* proxy, void (**implementation)(void), void* data);
void wl_proxy_destroy(wl_proxy* proxy);
}

#define QUINTARAVEL_WAYLAND_FUNCTIONS(X) \
  X(wl_display_connect)                  \
  X(wl_display_disconnect)               \
  X(wl_display_roundtrip)                \
  X(wl_proxy_get_version)                \
  X(wl_proxy_marshal_flags)              \
  X(wl_proxy_add_listener)               \
  X(wl_proxy_destroy)

namespace quintaravel::platform::host {

namespace {

QUINTARAVEL_LIBRARY_TABLE(wayland_client, QUINTARAVEL_WAYLAND_FUNCTIONS);

// wl_display's request get_registry, and wl_registry's two events.
constexpr std::uint32_t get_registry = 1;
// libwayland picks a handler by the event's number, so the members must stay in protocol order:
// global is 0, global_remove is 1.
struct registry_listener {
  void (*global)(void* data, wl_proxy* registry, std::uint32_t name, const char* interface, std::uint32_t version);
  void (*global_remove)(void* data, wl_proxy* registry, std::uint32_t name);
};

void note_global(void* data, wl_proxy*, std::uint32_t, const char* interface, std::uint32_t) {
  if (std::strcmp(interface, "wl_seat") == 0) *static_cast<bool*>(data) = true;
}
// libwayland aborts on an event whose handler is null, so this slot needs a function even with
// nothing to do.
void ignore_removal(void*, wl_proxy*, std::uint32_t) {}

}  // namespace

wayland_display_state look_at_wayland_display(std::string& why) {
  const auto& library = load_library<wayland_client>("libwayland-client.so.0");
  // The table holds functions, while wl_registry_interface is a data symbol, so it is looked up
  // through a handle.
  void* handle = open_shared_library("libwayland-client.so.0");
  const auto* registry_interface =
      handle != nullptr ? static_cast<const wl_interface*>(::dlsym(handle, "wl_registry_interface")) : nullptr;
  if (!library.complete || registry_interface == nullptr) {
    why = library.complete ? "libwayland-client.so.0 has no wl_registry_interface" : library.error;
    return wayland_display_state::unreachable;
  }
  const wayland_client& wl = library.table;
  // A null name means WAYLAND_DISPLAY, or wayland-0 when that is unset.
  wl_display* display = wl.wl_display_connect(nullptr);
  if (display == nullptr) {
    why = "no Wayland display answers";
    return wayland_display_state::unreachable;
  }
  auto* as_proxy = reinterpret_cast<wl_proxy*>(display);
  // The last nullptr holds the place of the new registry's id, which libwayland fills in.
  wl_proxy* registry = wl.wl_proxy_marshal_flags(as_proxy, get_registry, registry_interface,
                                                 wl.wl_proxy_get_version(as_proxy), 0, nullptr);
  bool seat = false;
  static const registry_listener listener{&note_global, &ignore_removal};
  bool answered = false;
  if (registry != nullptr) {
    wl.wl_proxy_add_listener(registry, reinterpret_cast<void (**)(void)>(const_cast<registry_listener*>(&listener)),
                             &seat);
    // The roundtrip returns once the server has handled the registry request, so the globals have
    // reached note_global by then; -1 means the connection failed.
    answered = wl.wl_display_roundtrip(display) >= 0;
    wl.wl_proxy_destroy(registry);
  }
  wl.wl_display_disconnect(display);
  // Tested before the seat: a failed roundtrip can also leave `seat` false, which would pass for
  // no_seat.
  if (!answered) {
    why = "the Wayland display does not answer";
    return wayland_display_state::unreachable;
  }
  if (!seat) {
    why = "the Wayland display has no seat, so no keyboard to type to the window";
    return wayland_display_state::no_seat;
  }
  return wayland_display_state::usable;
}

}  // namespace quintaravel::platform::host
