#pragma once
// Xlib's own error handling, which would end the whole process (status 1,
// its message on standard error), taken over where it harms the program.
//
// SDL wakes its window's thread from other threads with a message the X
// server delivers to the window. One sent just as the window goes reaches
// the server after it, and Xlib's default handler ends the process for that
// BadWindow, which harms nothing. Only that error is passed over; every other
// one goes on to the handler that was in place.
//
// A connection to the display that breaks (the server killed, the client
// killed by the user) is the window's hang-up, as closing it: the program
// ends through its exit sequence. Xlib cannot go on after it, so the thread
// that met it stays where it is, blocked, and the program ends without it.

#include <functional>

struct _XDisplay;

namespace quintaravel::platform::host {

// Before SDL's X11 video starts (SDL keeps the handler it finds and puts it
// back when its video ends). Nothing where Xlib is not installed.
void pass_over_stale_wake_ups();

// Before SDL's X11 video starts: `lost` runs, on the thread that met it, once
// the connection to the display has broken; that thread then never returns
// to Xlib. For the one window of the process, and taken back (an empty one)
// as it closes; a connection that breaks with none set ends the process
// (status 1: only a failure's message box is left then).
void on_display_lost(std::function<void()> lost);

// Every error the server reports on this one connection (the window's own
// for its pixels) is only counted, never passed on; null takes it back and
// sets the count to nought. False where Xlib's handler could not be taken
// over (pass_over_stale_wake_ups first).
bool count_errors_of(_XDisplay* display);
// The errors counted so far.
unsigned long errors_counted();

}  // namespace quintaravel::platform::host
