/*
 * Hands out the address of the one loaded SDL function table, or nullptr and the loader's error
 * when incomplete.
 */
#include "platform/host/window/sdl_video.h"

#include "platform/host/sdl_start.h"

namespace quintaravel::platform::host {

const sdl_video* load_sdl_video(std::string& error) {
  const loaded_library<sdl_video>& library = load_library<sdl_video>(sdl_soname);
  if (!library.complete) {
    error = library.error;
    return nullptr;
  }
  return &library.table;
}

}  // namespace quintaravel::platform::host
