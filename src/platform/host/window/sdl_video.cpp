#include "platform/host/window/sdl_video.h"

#include <dlfcn.h>

#include <mutex>

#include "platform/host/sdl_start.h"
#include "platform/host/shared_library.h"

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
  void* library = open_shared_library(library_name);
  if (library == nullptr) {
    const char* reason = ::dlerror();
    result.error = reason != nullptr ? reason : library_name;
    return result;
  }
  bool complete = true;
  const auto resolve = [&](auto& pointer, const char* name) {
    if (!bind_function(library, name, pointer) && complete) {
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
