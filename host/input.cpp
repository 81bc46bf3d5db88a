// Input packets from the render thread, turned into calls on the runtime.
#include "host/input.h"
#include "host/input_internal.h"

#include <math.h>
#include <string.h>

#include <mruby/string.h>

#include "bindings/controller.h"
#include "core/cvar.h"
#include "host/engine.h"
#include "host/game.h"
#include "core/log.h"
#include "core/ruby_call.h"
#include "core/saturate.h"
#include "host/tick.h"
#include "render/render_context.h"
#include "render/render_frame.h"
#include "render/threadstream.h"

// ---- Calling the runtime

void input_call_runtime(const char *method, mrb_int argc, const mrb_value *argv)
{
    mrb_state *mrb = game_state.mrb;
    if (!mrb) return;
    // Checked, so that a raise never unwinds through the host's frames even when the host was
    // itself called from Ruby (a controller opened by the script layer).
    ruby_call_named(mrb, game_state.runtime, method, argc, argv);
}

static void call0(const char *method) { input_call_runtime(method, 0, NULL); }

// Converts host integers to Ruby values and forwards them in order. `n` must lie between 0 and 4,
// the size of `argv`; mouse_move_relative uses all four places.
static void call_ints(const char *method, int n, const int64_t *values)
{
    mrb_state *mrb = game_state.mrb;
    // Checked here as well as in input_call_runtime, because mrb_int_value takes the interpreter:
    // depending on how mruby is built, a wide integer may have to be allocated on its heap.
    if (!mrb) return;
    mrb_value argv[4];
    for (int i = 0; i < n; i++)
        argv[i] = mrb_int_value(mrb, (mrb_int)values[i]);
    input_call_runtime(method, n, argv);
}

static void call1(const char *method, int64_t a) { call_ints(method, 1, &a); }

static void call2(const char *method, int64_t a, int64_t b)
{
    const int64_t v[2] = {a, b};
    call_ints(method, 2, v);
}

static void call3(const char *method, int64_t a, int64_t b, int64_t c)
{
    const int64_t v[3] = {a, b, c};
    call_ints(method, 3, v);
}

// Any nonzero `value` becomes Ruby's true. A boolean needs no allocation, so the check for an
// interpreter can be left to input_call_runtime.
static void call_bool(const char *method, int value)
{
    mrb_value v = mrb_bool_value(value ? TRUE : FALSE);
    input_call_runtime(method, 1, &v);
}

// ---- Coordinates


void input_window_to_logical(const RenderContextSizes *sizes, float x, float y, int32_t *out_x, int32_t *out_y)
{
    // The letterbox offset is in window units, so it is divided by the scale too. With a scale of
    // 2 and a letterbox_x of 100, x = 500 gives 250 - 50 = 200, while x = 40, inside the bar,
    // gives 20 - 50 = -30: points off the canvas are passed on, not clamped.
    const float scale = sizes->render_scale;
    // Written as a negated comparison so that a NaN scale also ends up here; `scale <= 0` would be
    // false for it and let it through to the division.
    if (!(scale > 0.0f)) {
        // No usable scale (never set by the renderer): pass the point on as it is.
        *out_x = saturate_to_i32(x);
        *out_y = saturate_to_i32(y);
        return;
    }
    *out_x = saturate_to_i32(x / scale - (float)sizes->letterbox_x / scale);
    *out_y = saturate_to_i32(y / scale - (float)sizes->letterbox_y / scale);
}

static void finger_to_logical(const RenderContextSizes *sizes, const SDL_TouchFingerEvent &f, int32_t *x, int32_t *y)
{
    // SDL gives finger positions as fractions of the window, so they are first turned into whole
    // window units and then follow the same path as a mouse position. For example, 0.5 of a width
    // of 1281 is 640.5, cut to 640.
    const int32_t wx = saturate_to_i32(f.x * (float)sizes->output_width);
    const int32_t wy = saturate_to_i32(f.y * (float)sizes->output_height);
    input_window_to_logical(sizes, (float)wx, (float)wy, x, y);
}

// ---- Fingers

static ActiveFinger *find_finger(RenderContext *ctx, SDL_TouchID touch, SDL_FingerID finger)
{
    // Both ids have to match, so equal finger ids on two touch devices stay separate. Should a
    // pair be listed twice because an up never came, the newest record is found, since finger_down
    // inserts at the head.
    for (ActiveFinger *f = ctx->fingers; f; f = f->next) {
        if (f->touch_id == touch && f->finger_id == finger) return f;
    }
    return NULL;
}

static void unlink_finger(RenderContext *ctx, ActiveFinger *f)
{
    // A record without a predecessor is the head of the list, so the context's own pointer has to
    // move instead. `mouse_finger` is not looked at here; finger_up clears it beforehand.
    if (f->prev)
        f->prev->next = f->next;
    else
        ctx->fingers = f->next;
    if (f->next) f->next->prev = f->prev;
    f->prev = f->next = NULL;
}

// Frees the records without telling the script layer: no finger_up or mouse_button_up call is made
// for them. Numbering goes on from where it was, because last_finger_number is left alone.
void input_release_fingers(RenderContext *ctx)
{
    if (!ctx) return;
    ActiveFinger *f = ctx->fingers;
    while (f) {
        // Read before the record is freed, as the link is gone afterwards.
        ActiveFinger *next = f->next;
        SDL_free(f);
        f = next;
    }
    ctx->fingers = NULL;
    // This pointed into the list just freed. Being NULL again also lets the next finger_down take
    // the mouse role.
    ctx->mouse_finger = NULL;
}

static void finger_down(RenderContext *ctx, const RenderContextSizes *sizes, const SDL_TouchFingerEvent &e)
{
    ActiveFinger *f = (ActiveFinger *)SDL_malloc(sizeof(ActiveFinger));
    // Without a record the finger stays unknown, so its later motion and up events are dropped as
    // well and the script never sees a finger move or lift that it was not told about.
    if (!f) return;
    // Starting from 0 the fingers get 1, 2, 3 and so on; a negative counter starts again at 1.
    ctx->last_finger_number = ctx->last_finger_number < 0 ? 1 : ctx->last_finger_number + 1;
    f->number = ctx->last_finger_number;
    f->touch_id = e.touchId;
    f->finger_id = e.fingerId;
    f->prev = NULL;
    f->next = ctx->fingers;
    if (ctx->fingers) ctx->fingers->prev = f;
    ctx->fingers = f;

    int32_t x, y;
    finger_to_logical(sizes, e, &x, &y);
    call3("finger_down", f->number, x, y);
    // The first finger down doubles as the mouse while it stays down; further fingers make only
    // finger calls. The move goes out before the press, so that the script has the new position
    // when the click arrives.
    if (!ctx->mouse_finger) {
        ctx->mouse_finger = f;
        call2("mouse_move", x, y);
        call1("mouse_button_pressed", SDL_BUTTON_LEFT);
    }
}

static void finger_motion(RenderContext *ctx, const RenderContextSizes *sizes, const SDL_TouchFingerEvent &e)
{
    ActiveFinger *f = find_finger(ctx, e.touchId, e.fingerId);
    // No record means that the finger's down was not taken in, or that its record has been
    // released since.
    if (!f) return;
    int32_t x, y;
    finger_to_logical(sizes, e, &x, &y);
    if (f == ctx->mouse_finger) call2("mouse_move", x, y);
    call3("finger_move", f->number, x, y);
}

static void finger_up(RenderContext *ctx, const SDL_TouchFingerEvent &e)
{
    ActiveFinger *f = find_finger(ctx, e.touchId, e.fingerId);
    if (!f) return;
    if (f == ctx->mouse_finger) {
        // The role is not handed to another finger still on the screen. If fingers 1 and 2 are
        // down and 1 lifts, 2 goes on as a plain finger and the next one to touch becomes the
        // mouse.
        ctx->mouse_finger = NULL;
        call1("mouse_button_up", SDL_BUTTON_LEFT);
    }
    // The record supplies the number for this call, so it is unlinked and freed only afterwards.
    call1("finger_up", f->number);
    unlink_finger(ctx, f);
    SDL_free(f);
}

// ---- Joysticks and controllers

static int32_t controller_config_ui(void) { return cvar_load_int(&cvar_controller_config_ui); }

// What a device index named when it was read. SDL renumbers device indices
// on the render thread whenever a device comes or goes, so every question
// about one index is asked under SDL's joystick lock and the answers copied.
struct JoystickAtIndex {
    int is_controller;
    // At most 255 bytes and a NUL; empty when SDL has no name for the device.
    char name[256];
    Uint16 vendor, product;
    SDL_Joystick *opened; // set when asked to open it
};

static void read_joystick_at(int32_t index, int open, JoystickAtIndex *out)
{
    // Leaves `opened` NULL unless SDL_JoystickOpen below succeeds, whether opening was not wanted,
    // was skipped or failed.
    SDL_zerop(out);
    SDL_LockJoysticks();
    out->is_controller = SDL_IsGameController(index) ? 1 : 0;
    const char *name = SDL_JoystickNameForIndex(index);
    SDL_strlcpy(out->name, name ? name : "", sizeof(out->name));
    out->vendor = SDL_JoystickGetDeviceVendor(index);
    out->product = SDL_JoystickGetDeviceProduct(index);
    // joystick_added repeats this test before it looks at `opened`. The two must stay in step, or
    // a device skipped on purpose would be logged as one that failed to open.
    const int ignored = out->vendor == 0x046D && out->product == 0xC626;
    // Opened under the same lock as the questions above, so the index cannot have moved to another
    // device in between.
    if (open && !ignored && !(controller_config_ui() == 0 && out->is_controller)) out->opened = SDL_JoystickOpen(index);
    SDL_UnlockJoysticks();
}

// The setting divides devices between two paths. Below 0 no raw joystick is opened, at 0 just
// those that SDL does not know as game controllers, and above 0 game controllers as well.
// controller_added opens at 0 or below, so the two paths do not both claim one device.
static void joystick_added(int32_t index)
{
    const int32_t ui = controller_config_ui();
    if (ui < 0) {
        log_info("Engine", "New non-controller joystick connected, but cvar_controller_config_ui is set to not "
                           "configure them. Ignoring.");
        return;
    }
    JoystickAtIndex info;
    read_joystick_at(index, 1, &info);
    if (ui == 0 && info.is_controller) return; // it arrives as a game controller of its own

    const int ignore = info.vendor == 0x046D && info.product == 0xC626;
    log_info("Engine", "New non-controller joystick connected! idx=%d name='%s' vendor=0x%X, product=0x%X, ignore=%s",
             (int)index, info.name, (unsigned)info.vendor, (unsigned)info.product, ignore ? "true" : "false");
    if (ignore) return;

    SDL_Joystick *j = info.opened;
    if (!j) {
        log_error("Engine", "Failed to open joystick idx %d ('%s'): %s", (int)index, info.name, SDL_GetError());
        return;
    }
    const char *jname_sdl = SDL_JoystickName(j);
    char jname[256];
    SDL_strlcpy(jname, jname_sdl ? jname_sdl : "", sizeof(jname));
    // Unlike the device index, the instance id stays with the device while it is connected, and
    // SDL's later axis, hat, button and removal events carry it. That makes it the id to give the
    // script.
    const SDL_JoystickID jid = SDL_JoystickInstanceID(j);
    if (jid == -1) {
        log_error("Engine", "Failed get jid for joystick idx %d ('%s'): %s", (int)index, jname, SDL_GetError());
        SDL_JoystickClose(j);
        return;
    }
    // SDL writes a GUID as 32 hexadecimal digits, plus the NUL.
    char guid[33];
    SDL_JoystickGetGUIDString(SDL_JoystickGetGUID(j), guid, sizeof(guid));
    log_info("Engine", "Opened joystick '%s': idx=%d jid=%u guid='%s'", jname, (int)index, (unsigned)jid, guid);

    mrb_state *mrb = game_state.mrb;
    if (!mrb) return;
    // The two strings are held by the GC arena until the call has been made; restoring it
    // afterwards lets them go.
    const int arena = mrb_gc_arena_save(mrb);
    mrb_value argv[3] = {mrb_int_value(mrb, jid), mrb_str_new_cstr(mrb, jname), mrb_str_new_cstr(mrb, guid)};
    input_call_runtime("rawjoystick_connected", 3, argv);
    mrb_gc_arena_restore(mrb, arena);
}

static void controller_added(int32_t index)
{
    char name[256];
    SDL_LockJoysticks();
    const char *sdl_name = SDL_GameControllerNameForIndex(index);
    SDL_strlcpy(name, sdl_name ? sdl_name : "(null)", sizeof(name));
    SDL_UnlockJoysticks();
    log_info("Engine", "Game controller connect: idx=%d (%s)", (int)index, name);
    // Above 0 the device is joystick_added's to open as a raw joystick.
    if (controller_config_ui() <= 0) open_game_controller(index);
}

// Indexed by player place, in step with player_controllers and player_words.
static const char *const disconnected_methods[4] = {
    "controller_one_disconnected",
    "controller_two_disconnected",
    "controller_three_disconnected",
    "controller_four_disconnected",
};
static const char *const player_words[4] = {"one", "two", "three", "four"};

static void controller_removed(SDL_JoystickID instance)
{
    // A removal carries an instance id, where an arrival carries a device index. SDL finds only
    // controllers that are open, so one that was never opened ends in the branch below.
    SDL_GameController *c = SDL_GameControllerFromInstanceID(instance);
    if (!c) {
        log_info("Engine", "Game controller disconnect: instance=%d (%s)", (int)instance, "[don't know name?]");
        return;
    }
    const char *name = SDL_GameControllerName(c);
    log_info("Engine", "Game controller disconnect: instance=%d (%s)", (int)instance, name ? name : "(null)");
    int found = 0;
    for (int p = 0; p < 4 && !found; p++) {
        if (player_controllers[p] != c) continue;
        found = 1;
        log_info("Engine", "This was player %s's controller.", player_words[p]);
        // Cleared before the call, so a script that asks at once sees the place free.
        player_controllers[p] = NULL;
        call0(disconnected_methods[p]);
    }
    if (!found) log_info("Engine", "This controller was not assigned to a player.");
    // Closed last, since the name and the comparison with player_controllers need the handle; by
    // now no player place holds it.
    SDL_GameControllerClose(c);
}

// ---- One event

void input_handle_event(RenderContext *ctx, const RenderContextSizes *sizes, const SDL_Event *event)
{
    const SDL_Event &e = *event;
    switch (e.type) {
    // The one event here that makes no runtime call: it is recorded in a slot of player 0.
    case SDL_QUIT: game_state.players[0].slots[PLAYER_SLOT_QUIT] = 1; break;
    case SDL_WINDOWEVENT:
        if (e.window.windowID != ctx->window_id) break;
        switch (e.window.event) {
        case SDL_WINDOWEVENT_ENTER:
            // Set before the call, so that code reached from it already reads the new focus state.
            // The three cases below keep the same order.
            SDL_AtomicSet(&ctx->mouse_focus, 1);
            call_bool("window_mouse_focus_changed", 1);
            break;
        case SDL_WINDOWEVENT_LEAVE:
            SDL_AtomicSet(&ctx->mouse_focus, 0);
            call_bool("window_mouse_focus_changed", 0);
            break;
        case SDL_WINDOWEVENT_FOCUS_GAINED:
            SDL_AtomicSet(&ctx->keyboard_focus, 1);
            call_bool("window_keyboard_focus_changed", 1);
            break;
        case SDL_WINDOWEVENT_FOCUS_LOST:
            SDL_AtomicSet(&ctx->keyboard_focus, 0);
            call_bool("window_keyboard_focus_changed", 0);
            break;
        default: break;
        }
        break;
    // Held keys repeat as further key_down_raw calls, because `e.key.repeat` is not consulted.
    case SDL_KEYDOWN: call2("key_down_raw", e.key.keysym.sym, e.key.keysym.mod); break;
    case SDL_KEYUP: call2("key_up_raw", e.key.keysym.sym, e.key.keysym.mod); break;
    case SDL_TEXTINPUT: {
        mrb_state *mrb = game_state.mrb;
        if (!mrb) break;
        // Bounded by the field, should a record come without its NUL.
        const char *nul = (const char *)memchr(e.text.text, '\0', sizeof(e.text.text));
        // A length in bytes, not characters: "é" is two bytes in UTF-8 and gives 2.
        const size_t n = nul ? (size_t)(nul - e.text.text) : sizeof(e.text.text);
        mrb_value text = mrb_str_new(mrb, e.text.text, n);
        input_call_runtime("textinput", 1, &text);
        break;
    }
    case SDL_MOUSEMOTION: {
        // SDL also makes mouse events out of touches. finger_down, finger_motion and finger_up
        // already make the mouse calls for those, so taking these too would report each click
        // twice.
        if (e.motion.which == SDL_TOUCH_MOUSEID) break;
        int32_t x, y;
        input_window_to_logical(sizes, (float)e.motion.x, (float)e.motion.y, &x, &y);
        // The position is on the logical canvas, but the relative motion stays in window units: at
        // a scale of 2, moving 10 to the right changes x by 5 and passes 10 as xrel.
        const int64_t v[4] = {x, y, e.motion.xrel, e.motion.yrel};
        call_ints("mouse_move_relative", 4, v);
        break;
    }
    case SDL_MOUSEBUTTONDOWN:
        if (e.button.which == SDL_TOUCH_MOUSEID) break;
        call1("mouse_button_pressed", e.button.button);
        break;
    case SDL_MOUSEBUTTONUP:
        if (e.button.which == SDL_TOUCH_MOUSEID) break;
        call1("mouse_button_up", e.button.button);
        break;
    case SDL_MOUSEWHEEL: {
        if (e.wheel.which == SDL_TOUCH_MOUSEID) break;
        mrb_state *mrb = game_state.mrb;
        if (!mrb) break;
        // The amounts go on as SDL gives them even when the direction is flipped; the third
        // argument leaves it to the script to turn them round.
        mrb_value argv[3] = {mrb_int_value(mrb, e.wheel.x), mrb_int_value(mrb, e.wheel.y),
                             mrb_bool_value(e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED)};
        input_call_runtime("mouse_wheel", 3, argv);
        break;
    }
    case SDL_JOYAXISMOTION: call3("rawjoystick_axis", e.jaxis.which, e.jaxis.axis, e.jaxis.value); break;
    case SDL_JOYHATMOTION: call3("rawjoystick_hat", e.jhat.which, e.jhat.hat, e.jhat.value); break;
    case SDL_JOYBUTTONDOWN:
    case SDL_JOYBUTTONUP: {
        mrb_state *mrb = game_state.mrb;
        if (!mrb) break;
        mrb_value argv[3] = {mrb_int_value(mrb, e.jbutton.which), mrb_int_value(mrb, e.jbutton.button),
                             mrb_bool_value(e.jbutton.state == SDL_PRESSED)};
        input_call_runtime("rawjoystick_button", 3, argv);
        break;
    }
    case SDL_JOYDEVICEADDED: joystick_added(e.jdevice.which); break;
    case SDL_JOYDEVICEREMOVED:
        log_info("Engine", "Joystick jid %u disconnected.", (unsigned)e.jdevice.which);
        call1("rawjoystick_disconnected", e.jdevice.which);
        break;
    case SDL_CONTROLLERDEVICEADDED: controller_added(e.cdevice.which); break;
    case SDL_CONTROLLERDEVICEREMOVED: controller_removed(e.cdevice.which); break;
    case SDL_FINGERDOWN:
        // The reverse of the touch test on mouse events: a finger that SDL made from the mouse
        // would come back through finger_down as a second press.
        if (e.tfinger.touchId == SDL_MOUSE_TOUCHID) break;
        finger_down(ctx, sizes, e.tfinger);
        break;
    case SDL_FINGERMOTION:
        if (e.tfinger.touchId == SDL_MOUSE_TOUCHID) break;
        finger_motion(ctx, sizes, e.tfinger);
        break;
    case SDL_FINGERUP:
        if (e.tfinger.touchId == SDL_MOUSE_TOUCHID) break;
        finger_up(ctx, e.tfinger);
        break;
    default: break;
    }
}

// ---- Packets

static void handle_packet(RenderContext *ctx, ThreadStream *packet)
{
    // The first comparison protects the subtraction, which in an unsigned type would wrap to a
    // huge remainder if the position were past the end.
    if (packet->read_position > packet->length || packet->length - packet->read_position < INPUT_EVENT_COUNT_BYTES)
        return;
    uint64_t count;
    // Copied byte by byte because the position need not be aligned for a 64-bit read. The count is
    // stored little-endian and swapped on big-endian machines.
    SDL_memcpy(&count, packet->data + packet->read_position, sizeof(count));
    count = SDL_SwapLE64(count);
    packet->read_position += INPUT_EVENT_COUNT_BYTES;
    if (count == 0) return;

    // One snapshot of the sizes for the whole packet: the render thread may
    // rewrite them at any moment.
    RenderContextSizes sizes;
    render_context_get_sizes(ctx, &sizes);
    mrb_state *mrb = game_state.mrb;
    for (uint64_t i = 0; i < count; i++) {
        // The count alone is not relied on: a packet that announces 3 events but holds two whole
        // records yields two.
        if (packet->length - packet->read_position < INPUT_EVENT_RECORD_BYTES) break;
        SDL_Event e;
        SDL_memcpy(&e, packet->data + packet->read_position, sizeof(e));
        // The copy takes sizeof(e) but the position moves by the record size, so a record must be
        // no smaller than an SDL_Event.
        packet->read_position += INPUT_EVENT_RECORD_BYTES;
        // Each event's Ruby values are let go at once, so a flood of events
        // does not grow the arena for the rest of the frame.
        const int arena = mrb ? mrb_gc_arena_save(mrb) : 0;
        input_handle_event(ctx, &sizes, &e);
        if (mrb) mrb_gc_arena_restore(mrb, arena);
    }
}

void process_input_events(void)
{
    RenderContext *ctx = render_context;
    if (!ctx || !ctx->input_queue) return;
    ThreadStream *packet;
    // Runs until the queue is empty, so packets that arrive meanwhile are handled in the same
    // call. A packet taken out belongs to this loop and is freed even if handle_packet stopped
    // early.
    while ((packet = threadstreamqueue_getitem(ctx->input_queue)) != NULL) {
        handle_packet(ctx, packet);
        threadstream_free(packet);
    }
}
