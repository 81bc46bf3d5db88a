// Players' game controllers: polled once a frame, reported one frame later.
#include "bindings/controller.h"

#include <SDL.h>
#include <mruby.h>

#include "core/game_state.h"
#include "core/log.h"
#include "core/ruby_call.h"

SDL_GameController *player_controllers[4];

static const char *const connected_methods[4] = {
    "controller_one_connected",
    "controller_two_connected",
    "controller_three_connected",
    "controller_four_connected",
};

enum { AXIS_THRESHOLD = 20000 };

void open_game_controller(int32_t device_index)
{
    SDL_GameController *c = SDL_GameControllerOpen(device_index);
    if (!c) {
        log_error("Engine", "Failed to open new controller! (%s)", SDL_GetError());
        return;
    }
    SDL_Joystick *joystick = SDL_GameControllerGetJoystick(c);
    const SDL_JoystickGUID guid_value = SDL_JoystickGetGUID(joystick);
    char guid[33];
    SDL_JoystickGetGUIDString(guid_value, guid, sizeof(guid));
    const char *name = SDL_GameControllerName(c);
    char *mapping = SDL_GameControllerMappingForGUID(guid_value);
    log_info("Engine", "New controller info:");
    log_info("Engine", "  Instance: %d", (int)SDL_JoystickInstanceID(joystick));
    log_info("Engine", "  Device name: %s", name ? name : "(null)");
    log_info("Engine", "  Player index: %d", SDL_GameControllerGetPlayerIndex(c));
    log_info("Engine", "  GUID: %s", guid);
    log_info("Engine", "  USB Vendor: 0x%X", (unsigned)SDL_GameControllerGetVendor(c));
    log_info("Engine", "  USB Product: 0x%X", (unsigned)SDL_GameControllerGetProduct(c));
    log_info("Engine", "  USB Product version: 0x%X", (unsigned)SDL_GameControllerGetProductVersion(c));
    log_info("Engine", "  Controller Mapping: %s", mapping ? mapping : "(null)");
    SDL_free(mapping);

    // SDL hands out one record per device and counts the opens, so an index
    // that has meanwhile come to name a device a player already holds (indices
    // shift when a device goes away) gives that player's record back. One
    // device must not become two players' controller.
    for (int i = 0; i < 4; i++) {
        if (player_controllers[i] != c) continue;
        log_info("Engine", "  Already assigned to: player %d", i + 1);
        SDL_GameControllerClose(c);
        return;
    }
    for (int i = 0; i < 4; i++) {
        if (player_controllers[i]) continue;
        // Checked, so that a raise never unwinds through the host's frames even when the host was
        // itself called from Ruby (a controller opened by the script layer).
        if (game_state.mrb) ruby_call_named(game_state.mrb, game_state.runtime, connected_methods[i], 0, NULL);
        player_controllers[i] = c;
        log_info("Engine", "  Assigned to: player %d", i + 1);
        return;
    }
    log_info("Engine", "No available controller slots, ignoring.");
    SDL_GameControllerClose(c);
}

static int beyond(int32_t v) { return v > AXIS_THRESHOLD || v < -AXIS_THRESHOLD; }

void player_buttons_pressed_from_readings(const int16_t axes[6], const uint8_t buttons[21],
                                          uint8_t pressed[PLAYER_BUTTON_SLOTS])
{
    SDL_memset(pressed, 0, PLAYER_BUTTON_SLOTS);
    // Both sticks drive the four directions.
    for (int stick = 0; stick < 2; stick++) {
        const int32_t x = axes[stick * 2], y = axes[stick * 2 + 1];
        if (x > AXIS_THRESHOLD) pressed[4] = 1;
        if (x < -AXIS_THRESHOLD) pressed[3] = 1;
        if (y > AXIS_THRESHOLD) pressed[2] = 1;
        if (y < -AXIS_THRESHOLD) pressed[1] = 1;
    }
    static const struct {
        int button;
        int slot_a, slot_b;
    } map[] = {
        {SDL_CONTROLLER_BUTTON_DPAD_DOWN, 2, 25},
        {SDL_CONTROLLER_BUTTON_DPAD_UP, 1, 24},
        {SDL_CONTROLLER_BUTTON_DPAD_LEFT, 3, 26},
        {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, 4, 27},
        {SDL_CONTROLLER_BUTTON_A, 15, -1},
        {SDL_CONTROLLER_BUTTON_B, 14, -1},
        {SDL_CONTROLLER_BUTTON_X, 16, -1},
        {SDL_CONTROLLER_BUTTON_Y, 17, -1},
        {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, 18, -1},
        {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, 19, -1},
        {SDL_CONTROLLER_BUTTON_LEFTSTICK, 20, -1},
        {SDL_CONTROLLER_BUTTON_RIGHTSTICK, 21, -1},
        {SDL_CONTROLLER_BUTTON_START, 13, -1},
        {SDL_CONTROLLER_BUTTON_BACK, 28, -1},
        {SDL_CONTROLLER_BUTTON_GUIDE, 29, -1},
    };
    for (const auto &m : map) {
        if (!buttons[m.button]) continue;
        pressed[m.slot_a] = 1;
        if (m.slot_b >= 0) pressed[m.slot_b] = 1;
    }
    if (beyond(axes[SDL_CONTROLLER_AXIS_TRIGGERLEFT])) pressed[22] = 1;
    if (beyond(axes[SDL_CONTROLLER_AXIS_TRIGGERRIGHT])) pressed[23] = 1;
}

void player_buttons_apply_poll(PlayerButtons *buttons, const uint8_t pressed[PLAYER_BUTTON_SLOTS])
{
    for (int s = 0; s < PLAYER_BUTTON_SLOTS; s++) {
        uint32_t &state = buttons->slots[s];
        if (pressed[s] && state != PLAYER_BUTTON_HELD) {
            state = PLAYER_BUTTON_DOWN;
        } else if (!pressed[s] && state == PLAYER_BUTTON_HELD) {
            state = PLAYER_BUTTON_UP;
        }
    }
}

void player_buttons_poll(int32_t player)
{
    if (player < 1 || player > 4) return;
    const int p = player - 1;
    int32_t *analog = &game_state.analog[p * 4];
    analog[0] = analog[1] = analog[2] = analog[3] = 0;
    uint8_t pressed[PLAYER_BUTTON_SLOTS] = {};
    SDL_GameController *c = player_controllers[p];
    if (c) {
        int16_t axes[6];
        for (int a = 0; a < 6; a++)
            axes[a] = SDL_GameControllerGetAxis(c, (SDL_GameControllerAxis)a);
        for (int a = 0; a < 4; a++)
            analog[a] = axes[a];
        uint8_t buttons[21] = {};
        for (int b = 0; b < 21 && b < SDL_CONTROLLER_BUTTON_MAX; b++) {
            buttons[b] = SDL_GameControllerGetButton(c, (SDL_GameControllerButton)b);
        }
        player_buttons_pressed_from_readings(axes, buttons, pressed);
    }
    player_buttons_apply_poll(&game_state.players[p], pressed);
}

void player_buttons_dispatch(PlayerButtons *buttons, int32_t player)
{
    if (!buttons) return;
    mrb_state *mrb = game_state.mrb;
    for (int s = 0; s < PLAYER_BUTTON_SLOTS; s++) {
        uint32_t &state = buttons->slots[s];
        const char *method = NULL;
        switch (state) {
        case PLAYER_BUTTON_DOWN:
            method = "controller_key_down";
            state = PLAYER_BUTTON_HELD;
            break;
        case PLAYER_BUTTON_HELD: method = "controller_key_held"; break;
        case PLAYER_BUTTON_UP:
            method = "controller_key_up";
            state = PLAYER_BUTTON_IDLE;
            break;
        default: break;
        }
        // The state has advanced already: it stands whether or not the call raises.
        if (!method || !mrb) continue;
        const mrb_value argv[2] = {mrb_int_value(mrb, player), mrb_int_value(mrb, s)};
        ruby_call_named(mrb, game_state.runtime, method, 2, argv);
    }
}
