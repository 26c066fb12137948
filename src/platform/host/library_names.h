#pragma once
// The libraries loaded when first needed, by the names they are loaded by
// (Debian's packages: libsdl2-2.0-0, libcups2, libtinfo6, zlib1g,
// libpulse0, libasound2, libx11-6, libxext6). The test build reads this
// list for its stand-ins of broken libraries, so each name keeps a line of
// its own.

namespace quintaravel::platform::host {

inline constexpr const char* sdl_soname = "libSDL2-2.0.so.0";
inline constexpr const char* cups_soname = "libcups.so.2";
inline constexpr const char* terminfo_soname = "libtinfo.so.6";
inline constexpr const char* zlib_soname = "libz.so.1";
inline constexpr const char* pulse_soname = "libpulse.so.0";
// Loaded by SDL itself; looked up only where it already is.
inline constexpr const char* alsa_soname = "libasound.so.2";
inline constexpr const char* x11_soname = "libX11.so.6";
// SDL's too, so there wherever SDL is.
inline constexpr const char* xext_soname = "libXext.so.6";

}  // namespace quintaravel::platform::host
