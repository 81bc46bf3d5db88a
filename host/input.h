#pragma once
// The simulation thread's intake of the input packets the render thread
// queued: every SDL event becomes a call on the script layer's runtime.
#include <stdint.h>
#include <SDL.h>
#include <mruby.h>

struct RenderContext;

// One finger touching the screen. Lives in the render context's `fingers`
// list (newest first); only the simulation thread touches it.
struct ActiveFinger {
    SDL_TouchID touch_id;
    SDL_FingerID finger_id;
    int32_t number; // as the script layer knows it: 1, 2, 3 ... never reused
    ActiveFinger *prev, *next;
};

// Takes every waiting packet, oldest first, and makes the bridge calls for
// its events. Once per tick, before the game's own tick.
void process_input_events(void);

// Releases every finger record of the context (fingers whose up never came).
// Safe to call more than once; the context stays usable.
void input_release_fingers(RenderContext *ctx);

// Calls `method` on the runtime. A Ruby exception never escapes into the
// host: it is printed and cleared. Nothing happens without an interpreter.
void input_call_runtime(const char *method, mrb_int argc, const mrb_value *argv);
