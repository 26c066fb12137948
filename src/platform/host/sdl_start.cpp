/*
 * Loads SDL's core functions at run time and starts or stops its subsystems for callers on
 * different threads. Each entry point goes through one table, filled on first use, and calls into
 * it only if loading was complete. Starting and stopping also share a mutex, so settings, start,
 * stop and the final quit never interleave.
 */
#include "platform/host/sdl_start.h"

// The life-cycle functions are declared only in SDL's main header.
#include <SDL2/SDL.h>

#include <mutex>

#include "platform/host/shared_library.h"

#define QUINTARAVEL_SDL_CORE_FUNCTIONS(X) \
  X(SDL_InitSubSystem)                    \
  X(SDL_QuitSubSystem)                    \
  X(SDL_WasInit)                          \
  X(SDL_Quit)                             \
  X(SDL_GetError)                         \
  X(SDL_SetHint)                          \
  X(SDL_LogSetOutputFunction)             \
  X(SDL_TLSCleanup)

namespace quintaravel::platform::host {

static_assert(sdl_audio_subsystem == SDL_INIT_AUDIO && sdl_video_subsystem == SDL_INIT_VIDEO);

namespace {

QUINTARAVEL_LIBRARY_TABLE(sdl_core_functions, QUINTARAVEL_SDL_CORE_FUNCTIONS);

// The result is kept for the whole process, so a failed load is not retried.
const loaded_library<sdl_core_functions>& core() { return load_library<sdl_core_functions>(sdl_soname); }

std::mutex& one_at_a_time() {
  static std::mutex mutex;
  return mutex;
}

// SDL's messages would go to the standard error stream, which is the user's screen.
void ignore_sdl(void*, int, SDL_LogPriority, const char*) {}

}  // namespace

bool start_sdl_subsystem(std::uint32_t subsystem, std::initializer_list<sdl_hint> hints, std::string& error) {
  const auto& sdl = core();
  // An incomplete table may hold null pointers, so nothing in it may be called.
  if (!sdl.complete) {
    error = "cannot load " + sdl.error;
    return false;
  }
  std::scoped_lock hold(one_at_a_time());
  sdl.table.SDL_LogSetOutputFunction(&ignore_sdl, nullptr);
  sdl.table.SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  for (const sdl_hint& hint : hints) sdl.table.SDL_SetHint(hint.name, hint.value);
  if (sdl.table.SDL_InitSubSystem(subsystem) == 0) return true;
  // Copied at once, since a later SDL failure on this thread overwrites the text.
  error = sdl.table.SDL_GetError();
  return false;
}

void stop_sdl_subsystem(std::uint32_t subsystem) {
  const auto& sdl = core();
  if (!sdl.complete) return;
  std::scoped_lock hold(one_at_a_time());
  sdl.table.SDL_QuitSubSystem(subsystem);
  // Stopping audio while video runs leaves bit 0x20 set, so SDL stays. The lock keeps a start from
  // slipping in between check and quit.
  if (sdl.table.SDL_WasInit(SDL_INIT_EVERYTHING) == 0) sdl.table.SDL_Quit();
}

const char* sdl_error() {
  const auto& sdl = core();
  return sdl.complete ? sdl.table.SDL_GetError() : sdl.error.c_str();
}

void sdl_forget_this_threads_error() {
  if (const auto& sdl = core(); sdl.complete) sdl.table.SDL_TLSCleanup();
}

}  // namespace quintaravel::platform::host
