#pragma once
// What the pace, the tick thread and the speaker tell each other while a
// tone plays: the one path of the host with real back and forth, in one
// place. The tone driver runs on the tick thread's fast ticks; its changes
// sound at the tick they belong to; the program's steps fall between those
// ticks as on the PC; and the sound card rests while nothing can sound.

#include <functional>

#include "platform/host/pace.h"
#include "platform/host/sdl_speaker.h"
#include "platform/host/tick_timer.h"

namespace quintaravel::platform::host {

// The speaker's clock: each change is stamped with the moment its tick was
// due, so one made by a late wake-up of the tick thread still sounds at its
// own sample. Given to the speaker as it is made.
inline std::function<sdl_speaker::time_point()> speaker_clock(const tick_timer& timer) {
  return [&timer] { return timer.event_time(); };
}

// The rest, once the pace exists.
inline void tie_tone_timing(paced_flow& flow, tick_timer& timer, sdl_speaker& speaker) {
  // The program's changes to the timer and the speaker fall at their steps on
  // the schedule, so a beep and the silence request that follows it are as
  // far apart as on the PC; while a tone is queued or sounding, the ticks that
  // fall between two steps run between them.
  timer.set_step_clock([&flow] { return flow.now_on_schedule(); });
  flow.set_tone_ticks(
      [&timer]() -> std::optional<tick_timer::time_point> {
        if (!timer.running_fast()) return std::nullopt;
        return timer.next_tick_due();
      },
      [&timer](tick_timer::time_point moment) { timer.run_due(moment); });
  // Paced, the program runs ahead of the clock and sleeps at least once a
  // frame: a tone it starts and cuts between two sleeps needs no tick
  // thread, which is woken for the program's changes only as it sleeps.
  if (flow.paced()) {
    timer.set_woken_at_sleeps(true);
    flow.set_sleep_hook([&timer] { timer.program_sleeps(); });
  }
  // A tone starting (only the program's thread starts them) ends the batch of
  // steps under way, so the steps from there on are paced one by one.
  timer.set_on_fast([&flow] { flow.end_batch(); });
  // The sound card rests while the program waits in silence, and is made
  // ready again as the program goes on, before a tone may need it.
  flow.set_wait_hooks([&speaker] { speaker.rest(); }, [&speaker] { speaker.wake(); });
}

}  // namespace quintaravel::platform::host
