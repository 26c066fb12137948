#include "platform/host/window/sdl_video.h"

#include <dlfcn.h>

#include <mutex>

#include "platform/host/sdl_start.h"

namespace quintaravel::platform::host {

static_assert(sdl_audio_subsystem == SDL_INIT_AUDIO && sdl_video_subsystem == SDL_INIT_VIDEO);

namespace {

constexpr const char* library_name = "libSDL2-2.0.so.0";

struct loaded {
  sdl_video functions;
  bool complete = false;
  std::string error;
};

loaded load() {
  loaded result;
  void* library = ::dlopen(library_name, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = ::dlerror();
    result.error = reason != nullptr ? reason : library_name;
    return result;
  }
  bool complete = true;
  const auto resolve = [&](auto& pointer, const char* name) {
    pointer = reinterpret_cast<std::remove_reference_t<decltype(pointer)>>(::dlsym(library, name));
    if (pointer == nullptr && complete) {
      complete = false;
      result.error = std::string(library_name) + " has no " + name;
    }
  };
#define QV_SDL_RESOLVE(name) resolve(result.functions.name, #name);
  QV_SDL_VIDEO_FUNCTIONS(QV_SDL_RESOLVE)
#undef QV_SDL_RESOLVE
  result.complete = complete;
  return result;
}

}  // namespace

const sdl_video* load_sdl_video(std::string& error) {
  static const loaded library = load();
  if (!library.complete) {
    error = library.error;
    return nullptr;
  }
  return &library.functions;
}

}  // namespace quintaravel::platform::host
