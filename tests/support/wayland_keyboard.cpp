#include "support/wayland_keyboard.h"

#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace quintaravel::testing {
namespace {

// The virtual keyboard protocol's two interfaces, as its definition gives
// them (no generated code of it is packaged): the manager's one request
// makes a keyboard on a seat; the keyboard's set its keymap, send a key,
// send the modifiers' state and destroy it.
extern const wl_interface virtual_keyboard_interface;
const wl_interface* argument_types[] = {nullptr,           nullptr, nullptr, nullptr, &wl_seat_interface,
                                        &virtual_keyboard_interface};
const wl_message keyboard_requests[] = {
    {"keymap", "uhu", argument_types},
    {"key", "uuu", argument_types},
    {"modifiers", "uuuu", argument_types},
    {"destroy", "", argument_types},
};
const wl_interface virtual_keyboard_interface = {"zwp_virtual_keyboard_v1", 1, 4, keyboard_requests, 0, nullptr};
const wl_message manager_requests[] = {{"create_virtual_keyboard", "on", argument_types + 4}};
const wl_interface manager_interface = {"zwp_virtual_keyboard_manager_v1", 1, 1, manager_requests, 0, nullptr};

enum keyboard_request : std::uint32_t { set_keymap = 0, send_key = 1, send_modifiers_state = 2, destroy = 3 };
constexpr std::uint32_t keymap_format_xkb_v1 = 1;

struct xkb_free {
  void operator()(xkb_context* c) const { xkb_context_unref(c); }
  void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
};

}  // namespace

void wayland_keyboard::on_global(void* self, wl_registry* registry, std::uint32_t name, const char* interface,
                                 std::uint32_t) {
  auto& keyboard = *static_cast<wayland_keyboard*>(self);
  if (std::strcmp(interface, wl_seat_interface.name) == 0 && keyboard.seat_ == nullptr) {
    keyboard.seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  } else if (std::strcmp(interface, manager_interface.name) == 0 && keyboard.manager_ == nullptr) {
    keyboard.manager_ = static_cast<wl_proxy*>(wl_registry_bind(registry, name, &manager_interface, 1));
  }
}

wayland_keyboard::wayland_keyboard(const std::string& runtime, const std::string& socket) {
  // The library finds a socket's name in the runtime folder of the environment.
  const std::string path = runtime + "/" + socket;
  display_ = wl_display_connect(path.c_str());
  if (display_ == nullptr) {
    failure_ = "no compositor at " + path;
    return;
  }
  static const wl_registry_listener listener = {&wayland_keyboard::on_global, [](void*, wl_registry*, std::uint32_t) {}};
  registry_ = wl_display_get_registry(display_);
  wl_registry_add_listener(registry_, &listener, this);
  if (wl_display_roundtrip(display_) < 0 || seat_ == nullptr || manager_ == nullptr) {
    failure_ = "the compositor offers no seat or no virtual keyboard";
    return;
  }
  keyboard_ = wl_proxy_marshal_flags(manager_, 0, &virtual_keyboard_interface, 1, 0, seat_, nullptr);

  const std::unique_ptr<xkb_context, xkb_free> context(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
  const xkb_rule_names names = {"evdev", "pc105", "us", "", ""};
  const std::unique_ptr<xkb_keymap, xkb_free> keymap(
      context ? xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS) : nullptr);
  if (!keymap) {
    failure_ = "no keymap from the system's keyboard descriptions";
    return;
  }
  control_mask_ = 1u << xkb_keymap_mod_get_index(keymap.get(), XKB_MOD_NAME_CTRL);
  const std::unique_ptr<char, decltype(&std::free)> text(xkb_keymap_get_as_string(keymap.get(), XKB_KEYMAP_FORMAT_TEXT_V1),
                                                         &std::free);
  // The keymap goes as a file with its closing zero, as a compositor sends one.
  const std::size_t size = std::strlen(text.get()) + 1;
  const int fd = ::memfd_create("keymap", MFD_CLOEXEC);
  if (fd < 0 || ::write(fd, text.get(), size) != static_cast<ssize_t>(size)) {
    if (fd >= 0) ::close(fd);
    failure_ = "the keymap could not be written";
    return;
  }
  wl_proxy_marshal_flags(keyboard_, set_keymap, nullptr, 1, 0, keymap_format_xkb_v1, fd, static_cast<std::uint32_t>(size));
  ::close(fd);  // the library sent a copy
  if (wl_display_roundtrip(display_) < 0) failure_ = "the compositor refused the keyboard";
}

wayland_keyboard::~wayland_keyboard() {
  if (display_ == nullptr) return;
  if (keyboard_ != nullptr) wl_proxy_marshal_flags(keyboard_, destroy, nullptr, 1, WL_MARSHAL_FLAG_DESTROY);
  if (manager_ != nullptr) wl_proxy_destroy(manager_);
  if (seat_ != nullptr) wl_seat_destroy(seat_);
  if (registry_ != nullptr) wl_registry_destroy(registry_);
  wl_display_roundtrip(display_);
  wl_display_disconnect(display_);
}

bool wayland_keyboard::send_modifiers(std::uint32_t depressed) {
  wl_proxy_marshal_flags(keyboard_, send_modifiers_state, nullptr, 1, 0, depressed, 0u, 0u, 0u);
  return wl_display_roundtrip(display_) >= 0;
}

bool wayland_keyboard::key(std::uint32_t key, bool pressed) {
  wl_proxy_marshal_flags(keyboard_, send_key, nullptr, 1, 0, time_ms_, key, pressed ? 1u : 0u);
  time_ms_ += 20;
  return wl_display_roundtrip(display_) >= 0;
}

bool wayland_keyboard::tap(std::uint32_t code, bool control) {
  if (!failure_.empty()) return false;
  // Control as a keyboard gives it: its key, and the modifiers' state the
  // compositor passes on (sent here too, for a compositor that keeps none).
  if (control && !(key(KEY_LEFTCTRL, true) && send_modifiers(control_mask_))) return false;
  const bool typed = key(code, true) && key(code, false);
  if (control && !(key(KEY_LEFTCTRL, false) && send_modifiers(0))) return false;
  return typed;
}

}  // namespace quintaravel::testing
