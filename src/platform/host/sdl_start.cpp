#include "platform/host/sdl_start.h"

#include <dlfcn.h>

#include <mutex>

namespace quintaravel::platform::host {

namespace {

// The library's life-cycle functions, by name, with SDL's own signatures.
struct sdl_life {
  int (*init_subsystem)(std::uint32_t) = nullptr;
  void (*quit_subsystem)(std::uint32_t) = nullptr;
  std::uint32_t (*was_init)(std::uint32_t) = nullptr;
  void (*quit)() = nullptr;
  const char* (*get_error)() = nullptr;
  bool complete = false;
};

const sdl_life& life() {
  static const sdl_life functions = [] {
    sdl_life found;
    void* library = ::dlopen("libSDL2-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return found;
    const auto resolve = [library](auto& pointer, const char* name) {
      pointer = reinterpret_cast<std::remove_reference_t<decltype(pointer)>>(::dlsym(library, name));
      return pointer != nullptr;
    };
    found.complete = resolve(found.init_subsystem, "SDL_InitSubSystem") &&
                     resolve(found.quit_subsystem, "SDL_QuitSubSystem") && resolve(found.was_init, "SDL_WasInit") &&
                     resolve(found.quit, "SDL_Quit") && resolve(found.get_error, "SDL_GetError");
    return found;
  }();
  return functions;
}

std::mutex& one_at_a_time() {
  static std::mutex mutex;
  return mutex;
}

constexpr std::uint32_t every_subsystem = 0x0000F231u;  // SDL_INIT_EVERYTHING

}  // namespace

bool start_sdl_subsystem(std::uint32_t subsystem, const std::function<void()>& before, std::string& error) {
  const sdl_life& sdl = life();
  if (!sdl.complete) {
    error = "cannot load libSDL2-2.0.so.0";
    return false;
  }
  std::scoped_lock hold(one_at_a_time());
  if (before) before();
  if (sdl.init_subsystem(subsystem) == 0) return true;
  error = sdl.get_error();
  return false;
}

void stop_sdl_subsystem(std::uint32_t subsystem) {
  const sdl_life& sdl = life();
  if (!sdl.complete) return;
  std::scoped_lock hold(one_at_a_time());
  sdl.quit_subsystem(subsystem);
  if (sdl.was_init(every_subsystem) == 0) sdl.quit();
}

}  // namespace quintaravel::platform::host
