#pragma once
// SDL's video and events, loaded when the window opens: the program links no
// SDL, and a start in a terminal maps none of it. Every function the window
// calls is listed once below and becomes a pointer of the type SDL's header
// declares; SDL itself, its subsystems, hints and per-thread error, is
// sdl_start.h's.

#include <SDL2/SDL.h>

// SDL_syswm.h would bring Xlib's macros to everything that starts SDL: only
// its one function is declared here, as that header declares it, and only
// the window's own source includes the header.
extern "C" {
typedef struct SDL_SysWMinfo SDL_SysWMinfo;
extern DECLSPEC SDL_bool SDLCALL SDL_GetWindowWMInfo(SDL_Window* window, SDL_SysWMinfo* info);
}

#include <string>

#include "platform/host/shared_library.h"

#define QUINTARAVEL_SDL_VIDEO_FUNCTIONS(X) \
  X(SDL_SetHint)                           \
  X(SDL_GetCurrentVideoDriver)             \
  X(SDL_GetNumVideoDisplays)               \
  X(SDL_GetDesktopDisplayMode)             \
  X(SDL_GetCurrentDisplayMode)             \
  X(SDL_GetDisplayUsableBounds)            \
  X(SDL_GetWindowDisplayIndex)             \
  X(SDL_GetWindowDisplayMode)              \
  X(SDL_CreateWindow)                      \
  X(SDL_DestroyWindow)                     \
  X(SDL_GetWindowID)                       \
  X(SDL_GetWindowFlags)                    \
  X(SDL_GetWindowSize)                     \
  X(SDL_GetWindowWMInfo)                   \
  X(SDL_SetWindowTitle)                    \
  X(SDL_SetWindowFullscreen)               \
  X(SDL_SetWindowMinimumSize)              \
  X(SDL_SetWindowIcon)                     \
  X(SDL_CreateRGBSurfaceWithFormatFrom)    \
  X(SDL_FreeSurface)                       \
  X(SDL_ShowWindow)                        \
  X(SDL_GetWindowSurface)                  \
  X(SDL_UpdateWindowSurfaceRects)          \
  X(SDL_LockSurface)                       \
  X(SDL_UnlockSurface)                     \
  X(SDL_ConvertPixels)                     \
  X(SDL_WaitEventTimeout)                  \
  X(SDL_PollEvent)                         \
  X(SDL_PeepEvents)                        \
  X(SDL_PushEvent)                         \
  X(SDL_RegisterEvents)                    \
  X(SDL_StartTextInput)                    \
  X(SDL_StopTextInput)                     \
  X(SDL_ShowSimpleMessageBox)

namespace quintaravel::platform::host {

QUINTARAVEL_LIBRARY_TABLE(sdl_video, QUINTARAVEL_SDL_VIDEO_FUNCTIONS);

// The library's functions, loaded once for the process (the library stays
// mapped to the end); nullptr, with the reason in `error`, when it cannot be:
// the loader's words, or the first function the library lacks.
const sdl_video* load_sdl_video(std::string& error);

}  // namespace quintaravel::platform::host
