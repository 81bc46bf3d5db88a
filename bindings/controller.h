#pragma once
// Players' game controllers and their polled button states.
#include <stdint.h>

#include "core/game_state.h"

struct _SDL_GameController;

// The game controller of each of players 1 to 4, NULL when the player has none.
extern struct _SDL_GameController *player_controllers[4];

void open_game_controller(int32_t device_index);
void player_buttons_poll(int32_t player);
void player_buttons_dispatch(PlayerButtons *buttons, int32_t player);

// The state machine of one poll, apart from SDL: `pressed` holds 30 flags.
void player_buttons_apply_poll(PlayerButtons *buttons, const uint8_t pressed[PLAYER_BUTTON_SLOTS]);
// Fills `pressed` from raw controller readings (axes 0-5 as SDL numbers them, buttons by SDL index).
void player_buttons_pressed_from_readings(const int16_t axes[6], const uint8_t buttons[21],
                                          uint8_t pressed[PLAYER_BUTTON_SLOTS]);
