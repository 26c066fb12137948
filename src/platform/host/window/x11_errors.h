#pragma once
// SDL wakes its window's thread from other threads with a message the X
// server delivers to the window. One sent just as the window goes reaches
// the server after it, and Xlib's default handler ends the whole process
// (status 1) for that BadWindow, which harms nothing. Only that error is
// passed over; every other one goes on to the handler that was in place.

namespace quintaravel::platform::host {

// Before SDL's X11 video starts (SDL keeps the handler it finds and puts it
// back when its video ends). Nothing where Xlib is not installed.
void pass_over_stale_wake_ups();

}  // namespace quintaravel::platform::host
