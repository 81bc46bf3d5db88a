#pragma once
// One frame of the game on the simulation thread.
#include <stdint.h>
#include <mruby.h>

struct ThreadStream;

// The scene being written during the current tick; NULL between ticks.
extern ThreadStream *current_scene_stream;

// Runs one frame; 1 to go on, 0 to end the game.
int simulation_tick(void);

// The check after a call into Ruby: prints a pending exception's inspect text through
// SDL's log, then clears it, so that the next call does not raise it again.
void print_pending_exception(void);
// The same for a given interpreter; returns 1 when an exception was pending.
int print_and_clear_exception(mrb_state *mrb);

// Splits one request header line at its first colon; the value starts after the colon and
// the blanks or tabs that follow it. Exposed for tests.
void tick_split_header_line(const char *line, const char **key, size_t *key_len, const char **value, size_t *value_len);
