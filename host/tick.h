#pragma once
// One frame of the game on the simulation thread.
#include <stdint.h>
#include <mruby.h>

#include "render/current_scene.h"

// Runs one frame; 1 to go on, 0 to end the game.
int simulation_tick(void);

// The check after a call into Ruby: prints a pending exception's inspect text through
// SDL's log, then clears it, so that the next call does not raise it again.
void print_pending_exception(void);
// The same for a given interpreter; returns 1 when an exception was pending.
int print_and_clear_exception(mrb_state *mrb);
