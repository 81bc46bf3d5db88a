// The input intake, end to end inside one process: real SDL events pushed with
// SDL_PushEvent under the dummy video driver and the software renderer, and
// game controllers and raw joysticks made by SDL's virtual joysticks. Each
// frame runs as the engine runs it: the render thread's frame polls SDL into
// an input packet, then the tick's order of button dispatch, intake and
// polling. The runtime is a Ruby object that records every bridge call, or the
// framework's own bridge with its input model.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include <SDL.h>
#include <mruby.h>
#include <mruby/compile.h>
#include <mruby/irep.h>
#include <mruby/string.h>
#include <mruby/variable.h>

#include "bindings/controller.h"
#include "core/cvar.h"
#include "host/engine.h"
#include "host/game.h"
#include "host/input.h"
#include "core/log.h"
#include "core/metadata.h"
#include "render/render_context.h"
#include "render/render_frame.h"
#include "render/threadstream.h"
#include "support/interpreter.h"
#include "support/log.h"
#include "support/render_services.h"

// SDL's allocator, wrapped before SDL makes its first allocation, so a test
// can make the host's allocations fail.
static SDL_atomic_t fail_allocations;
// The flag is atomic because SDL may allocate on several threads. While it is set, new blocks and
// resizes give NULL, as if memory had run out.
static void *test_malloc(size_t n) { return SDL_AtomicGet(&fail_allocations) ? NULL : malloc(n); }
static void *test_calloc(size_t a, size_t b) { return SDL_AtomicGet(&fail_allocations) ? NULL : calloc(a, b); }
static void *test_realloc(void *p, size_t n) { return SDL_AtomicGet(&fail_allocations) ? NULL : realloc(p, n); }
// Freeing ignores the flag, so blocks taken earlier can still be released while allocations fail.
static void test_free(void *p) { free(p); }
// Runs during static initialisation, before main, because a block taken from one allocator must
// not be released by another. The result is kept so that SetUp can check that SDL accepted the
// hooks.
static const int memory_hooked = SDL_SetMemoryFunctions(test_malloc, test_calloc, test_realloc, test_free);

namespace {

// The runtime double. One method is defined for each listed bridge name, and it stores the call
// before it raises, so a refused call is still recorded. The names given to refuse are symbols,
// hence the to_sym in the lookup. A bridge call added to the intake must be added to this list
// too, or it ends as a missing method.
const char *recorder_rb = R"RUBY(
class InputRecorder
  def initialize
    @calls = []
    @refuse = {}
  end

  def refuse(name)
    @refuse[name] = true
  end

  # Every call since the last take, one line each: name(arg, arg).
  def take
    lines = @calls.map { |c| "#{c[0]}(#{c[1..-1].map(&:inspect).join(', ')})" }
    @calls = []
    lines.join("\n")
  end

  # Every method the engine may call on the runtime while handling input.
  %w(
    window_mouse_focus_changed window_keyboard_focus_changed key_down_raw key_up_raw textinput
    mouse_move_relative mouse_move mouse_button_pressed mouse_button_up mouse_wheel
    rawjoystick_axis rawjoystick_hat rawjoystick_button rawjoystick_connected rawjoystick_disconnected
    finger_down finger_move finger_up controller_key_down controller_key_held controller_key_up
    controller_one_connected controller_two_connected controller_three_connected controller_four_connected
    controller_one_disconnected controller_two_disconnected controller_three_disconnected
    controller_four_disconnected
  ).each do |name|
    define_method(name) do |*args|
      @calls << [name, *args]
      raise ArgumentError, "refused #{name}" if @refuse[name.to_sym]
      nil
    end
  end
end
$runtime_double = InputRecorder.new
)RUBY";

// A window to test with: hd goes into cvar_game_metadata_hd, width and height are the window's
// size and not the canvas's, which stays 1280 x 720.
struct WindowCase {
    int hd;
    int width, height;
};

class InputTest : public ::testing::Test {
protected:
    static void TearDownTestSuite()
    {
        drain_log();
        stop_services();
    }

    void SetUp() override
    {
        // Zero means SDL took the wrapped allocator; without it the out-of-memory test would run
        // with working allocations.
        ASSERT_EQ(memory_hooked, 0);
        // Joystick input reaches SDL's state only with focus, or with this.
        SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
        // An ASSERT inside a helper returns from that helper alone. ASSERT_NO_FATAL_FAILURE passes
        // the failure on and stops here too.
        ASSERT_NO_FATAL_FAILURE(start_services());
        ASSERT_TRUE(cvar_init());
        ASSERT_TRUE(log_init());
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
        cvar_controller_config_ui = 0;

        mrb = support::open_game_interpreter();
        ASSERT_NE(mrb, nullptr);
        load(recorder_rb);
        // The recorder stays reachable through its Ruby global, so the garbage collector keeps it
        // while game_state holds a bare value.
        game_state.runtime = mrb_gv_get(mrb, mrb_intern_lit(mrb, "$runtime_double"));
        // Comes last because it runs a frame and calls take(), which need the interpreter and the
        // recorder in place.
        ASSERT_NO_FATAL_FAILURE(open_window({0, 1280, 720}));
    }

    void TearDown() override
    {
        close_window();
        // Closes every controller and joystick still open and detaches the
        // virtual devices, so each test starts with none.
        SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
        for (auto &c : player_controllers)
            c = NULL;
        support::close_game_interpreter(mrb);
        cvar_controller_config_ui = 0;
        drain_log();
        cvar_quit();
    }

    void open_window(WindowCase w)
    {
        close_window();
        cvar_game_metadata_hd = w.hd;
        ctx = render_context_new();
        ASSERT_NE(ctx, nullptr) << SDL_GetError();
        render_context = ctx;
        draw_init(ctx, "/nonexistent/game");
        SDL_SetWindowSize(ctx->window, w.width, w.height);
        // The window's own events (the size change among them) pass first.
        frame();
        int ww, wh;
        SDL_GetWindowSize(ctx->window, &ww, &wh);
        ASSERT_EQ(ww, w.width);
        ASSERT_EQ(wh, w.height);
        take();
        drain_log_texts("Engine");
    }

    // Does nothing without a context, so open_window and TearDown can both call it freely.
    void close_window()
    {
        if (!ctx) return;
        // Packets that no intake has handled are still owned by the queue's user and are released
        // before the context is deleted.
        while (ThreadStream *packet = threadstreamqueue_getitem(ctx->input_queue))
            threadstream_free(packet);
        // The finger records hang off the context, so they are released while it still exists.
        input_release_fingers(ctx);
        render_context_delete(ctx);
        render_context = ctx = NULL;
        cvar_game_metadata_hd = 0;
    }

    // Runs Ruby code at top level and fails on an exception. The ASSERT leaves load() alone, so a
    // caller that cannot go on has to check for the failure itself.
    void load(const char *code)
    {
        mrb_load_string(mrb, code);
        ASSERT_EQ(mrb->exc, nullptr) << inspect_exception();
    }

    // Turns the pending exception into text and clears it. gtest evaluates the streamed message on
    // failure alone, so a passing check never comes here.
    std::string inspect_exception()
    {
        if (!mrb->exc) return "";
        mrb_value e = mrb_obj_value(mrb->exc);
        // Cleared before mrb_inspect, which runs Ruby code and must not start with an exception
        // pending.
        mrb->exc = NULL;
        mrb_value s = mrb_inspect(mrb, e);
        return std::string(RSTRING_PTR(s), RSTRING_LEN(s));
    }

    // One frame as the engine runs it.
    void frame()
    {
        // The render side: polls SDL and queues one input packet.
        draw_iteration(ctx);
        // Buttons polled in the previous frame are reported before this frame's events are
        // handled, and the new poll comes last. A press is therefore reported one frame after it
        // was polled. Players count from 1, the array from 0.
        for (int p = 1; p <= 4; p++)
            player_buttons_dispatch(&game_state.players[p - 1], p);
        process_input_events();
        for (int p = 1; p <= 4; p++)
            player_buttons_poll(p);
    }

    // The bridge calls recorded since the last take, optionally only those
    // whose name starts with `prefix`.
    std::vector<std::string> take(const char *prefix = "")
    {
        // This empties the recorder whatever the prefix is: calls that do not match it are dropped
        // and not kept for a later take.
        mrb_value text = mrb_funcall(mrb, game_state.runtime, "take", 0);
        EXPECT_EQ(mrb->exc, nullptr) << inspect_exception();
        std::vector<std::string> lines;
        // Built with the string's length, since Ruby strings are not bounded by a NUL.
        std::string all(RSTRING_PTR(text), RSTRING_LEN(text));
        size_t start = 0;
        // Splits at newlines; empty text gives an empty list. An argument cannot split a line,
        // because inspect writes a newline inside a string as an escape.
        while (start < all.size()) {
            size_t end = all.find('\n', start);
            if (end == std::string::npos) end = all.size();
            std::string line = all.substr(start, end - start);
            // An empty prefix compares zero characters and so matches each line.
            if (line.compare(0, strlen(prefix), prefix) == 0) lines.push_back(line);
            start = end + 1;
        }
        return lines;
    }

    // Wants the whole line to be equal, so a log line with extra text at its end does not count.
    static bool has_line(const std::vector<std::string> &lines, const std::string &text)
    {
        for (const std::string &l : lines)
            if (l == text) return true;
        return false;
    }

    // SDL copies the event into its queue. A result of 1 means queued, while 0 would mean that an
    // event filter dropped it.
    static void push(SDL_Event e) { ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError(); }

    // ---- Event makers

    static SDL_Event key(Uint32 type, SDL_Keycode sym, Uint16 mod, Uint8 repeat = 0)
    {
        SDL_Event e;
        // Zeroed first so that a field the test does not set has a known value when the event is
        // copied whole into a packet. The other makers do the same.
        SDL_zero(e);
        e.type = type;
        e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
        e.key.repeat = repeat;
        e.key.keysym.sym = sym;
        // Derived from the key code, so the two agree as they would for a real key press.
        e.key.keysym.scancode = SDL_GetScancodeFromKey(sym);
        e.key.keysym.mod = mod;
        return e;
    }

    static SDL_Event text(const char *t)
    {
        SDL_Event e;
        SDL_zero(e);
        e.type = SDL_TEXTINPUT;
        // The field is 32 bytes, so the copy keeps at most 31 and a NUL. A text of 32 characters
        // therefore loses its last one.
        SDL_strlcpy(e.text.text, t, sizeof(e.text.text));
        return e;
    }

    SDL_Event motion(int x, int y, int xrel, int yrel, Uint32 which = 0)
    {
        SDL_Event e;
        SDL_zero(e);
        e.type = SDL_MOUSEMOTION;
        e.motion.windowID = ctx->window_id; // so SDL's renderer sees it as its window's
        // The source device. Tests pass SDL_TOUCH_MOUSEID here to imitate mouse events that SDL
        // derives from touches.
        e.motion.which = which;
        e.motion.x = x;
        e.motion.y = y;
        e.motion.xrel = xrel;
        e.motion.yrel = yrel;
        return e;
    }

    SDL_Event button(Uint32 type, Uint8 b, Uint32 which = 0)
    {
        SDL_Event e;
        SDL_zero(e);
        e.type = type;
        e.button.windowID = ctx->window_id;
        e.button.which = which;
        e.button.button = b;
        e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
        return e;
    }

    SDL_Event wheel(Sint32 x, Sint32 y, Uint32 direction, Uint32 which = 0)
    {
        SDL_Event e;
        SDL_zero(e);
        e.type = SDL_MOUSEWHEEL;
        e.wheel.windowID = ctx->window_id;
        e.wheel.which = which;
        e.wheel.x = x;
        e.wheel.y = y;
        e.wheel.direction = direction;
        return e;
    }

    // Takes the window id as a parameter, so that a test can also send events of a window that is
    // not its own.
    static SDL_Event window(Uint32 id, Uint8 sub)
    {
        SDL_Event e;
        SDL_zero(e);
        e.type = SDL_WINDOWEVENT;
        e.window.windowID = id;
        e.window.event = sub;
        return e;
    }

    SDL_Event finger(Uint32 type, SDL_TouchID touch, SDL_FingerID id, float x, float y)
    {
        SDL_Event e;
        SDL_zero(e);
        e.type = type;
        e.tfinger.touchId = touch;
        e.tfinger.fingerId = id;
        // Finger positions are fractions of the window, 0 to 1, unlike the mouse's whole pixels.
        e.tfinger.x = x;
        e.tfinger.y = y;
        e.tfinger.windowID = ctx->window_id;
        return e;
    }

    // An event with nothing but its type; the caller fills in the member that belongs to the type.
    static SDL_Event plain(Uint32 type)
    {
        SDL_Event e;
        SDL_zero(e);
        e.type = type;
        return e;
    }

    // ---- Virtual devices

    struct Device {
        // The index is the device's place in SDL's current list and shifts when an earlier device
        // goes. The instance id stays with the device, so events and lookups use that one.
        int index;
        SDL_JoystickID instance;
    };

    // Plugs in a virtual device. SDL queues the added events, but nothing is opened until a
    // following frame hands them to the intake.
    static Device attach(SDL_JoystickType type, const char *name, Uint16 vendor = 0, Uint16 product = 0)
    {
        SDL_VirtualJoystickDesc d;
        SDL_zero(d);
        d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        d.type = (Uint16)type;
        // Six axes, four for the sticks and two for the triggers, and fifteen buttons, so that
        // SDL_CONTROLLER_AXIS_* and SDL_CONTROLLER_BUTTON_* values can be used directly as
        // joystick numbers.
        d.naxes = 6;
        d.nbuttons = 15;
        d.nhats = 1;
        d.vendor_id = vendor;
        d.product_id = product;
        d.name = name;
        const int index = SDL_JoystickAttachVirtualEx(&d);
        EXPECT_GE(index, 0) << SDL_GetError();
        return {index, SDL_JoystickGetDeviceInstanceID(index)};
    }

    static void detach(SDL_JoystickID instance)
    {
        // Detaching wants an index, and a stored one may be stale, so the current index is looked
        // up by instance id.
        for (int i = 0; i < SDL_NumJoysticks(); i++) {
            if (SDL_JoystickGetDeviceInstanceID(i) == instance) {
                ASSERT_EQ(SDL_JoystickDetachVirtual(i), 0) << SDL_GetError();
                return;
            }
        }
        ADD_FAILURE() << "no device with instance " << instance;
    }

    // The joystick behind a device the intake has opened.
    static SDL_Joystick *opened(SDL_JoystickID instance)
    {
        // SDL finds only joysticks that are open, so a null shows that the intake has not opened
        // the device. The lookup takes no reference, and the caller must not close the result.
        SDL_Joystick *j = SDL_JoystickFromInstanceID(instance);
        EXPECT_NE(j, nullptr) << "instance " << instance << " is not open";
        return j;
    }

    RenderContext *ctx = NULL;
    mrb_state *mrb = NULL;
};

// ---- Events to bridge calls

TEST_F(InputTest, EachEventKindMakesItsBridgeCall)
{
    struct Case {
        const char *what;
        std::vector<SDL_Event> events;
        std::vector<std::string> calls;
    };
    const Uint32 own = ctx->window_id;
    char long_text[33];
    memset(long_text, 'x', 32);
    long_text[32] = '\0';
    SDL_Event unterminated = text("");
    memset(unterminated.text.text, 'y', sizeof(unterminated.text.text));

    const Case cases[] = {
        {"keys, a repeat included",
         {key(SDL_KEYDOWN, SDLK_a, KMOD_LSHIFT), key(SDL_KEYDOWN, SDLK_a, KMOD_LSHIFT, 1), key(SDL_KEYUP, SDLK_a, 0),
          key(SDL_KEYDOWN, SDLK_LEFT, KMOD_NUM)},
         {"key_down_raw(97, 1)", "key_down_raw(97, 1)", "key_up_raw(97, 0)", "key_down_raw(1073741904, 4096)"}},
        {"text up to its NUL, and a record without one",
         {text("h\xc3\xa9"), text(long_text), unterminated},
         {"textinput(\"h\\xc3\\xa9\")", "textinput(\"" + std::string(31, 'x') + "\")",
          "textinput(\"" + std::string(32, 'y') + "\")"}},
        {"mouse",
         {motion(100, 200, 3, -4), button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_RIGHT),
          button(SDL_MOUSEBUTTONUP, SDL_BUTTON_RIGHT), button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_X2),
          wheel(1, -2, SDL_MOUSEWHEEL_NORMAL), wheel(0, 3, SDL_MOUSEWHEEL_FLIPPED)},
         {"mouse_move_relative(100, 200, 3, -4)", "mouse_button_pressed(3)", "mouse_button_up(3)",
          "mouse_button_pressed(5)", "mouse_wheel(1, -2, false)", "mouse_wheel(0, 3, true)"}},
        {"mouse events SDL made from touches are dropped",
         {motion(5, 5, 1, 1, SDL_TOUCH_MOUSEID), button(SDL_MOUSEBUTTONDOWN, 1, SDL_TOUCH_MOUSEID),
          button(SDL_MOUSEBUTTONUP, 1, SDL_TOUCH_MOUSEID), wheel(0, 1, 0, SDL_TOUCH_MOUSEID)},
         {}},
        {"finger events SDL made from the mouse are dropped",
         {finger(SDL_FINGERDOWN, SDL_MOUSE_TOUCHID, 1, 0.5f, 0.5f),
          finger(SDL_FINGERMOTION, SDL_MOUSE_TOUCHID, 1, 0.6f, 0.5f),
          finger(SDL_FINGERUP, SDL_MOUSE_TOUCHID, 1, 0.6f, 0.5f)},
         {}},
        {"focus of this window only",
         {window(own + 1, SDL_WINDOWEVENT_FOCUS_LOST), window(own + 1, SDL_WINDOWEVENT_LEAVE),
          window(own, SDL_WINDOWEVENT_LEAVE), window(own, SDL_WINDOWEVENT_ENTER),
          window(own, SDL_WINDOWEVENT_FOCUS_LOST), window(own, SDL_WINDOWEVENT_FOCUS_GAINED),
          window(own, SDL_WINDOWEVENT_MOVED)},
         {"window_mouse_focus_changed(false)", "window_mouse_focus_changed(true)",
          "window_keyboard_focus_changed(false)", "window_keyboard_focus_changed(true)"}},
        {"raw joystick events",
         {[] {
              SDL_Event e = plain(SDL_JOYAXISMOTION);
              e.jaxis.which = 7;
              e.jaxis.axis = 2;
              e.jaxis.value = -1234;
              return e;
          }(),
          [] {
              SDL_Event e = plain(SDL_JOYHATMOTION);
              e.jhat.which = 7;
              e.jhat.hat = 1;
              e.jhat.value = SDL_HAT_LEFTUP;
              return e;
          }(),
          [] {
              SDL_Event e = plain(SDL_JOYBUTTONDOWN);
              e.jbutton.which = 7;
              e.jbutton.button = 3;
              e.jbutton.state = SDL_PRESSED;
              return e;
          }(),
          [] {
              SDL_Event e = plain(SDL_JOYBUTTONUP);
              e.jbutton.which = 7;
              e.jbutton.button = 3;
              e.jbutton.state = SDL_RELEASED;
              return e;
          }(),
          [] {
              SDL_Event e = plain(SDL_JOYDEVICEREMOVED);
              e.jdevice.which = 7;
              return e;
          }()},
         {"rawjoystick_axis(7, 2, -1234)", "rawjoystick_hat(7, 1, 9)", "rawjoystick_button(7, 3, true)",
          "rawjoystick_button(7, 3, false)", "rawjoystick_disconnected(7)"}},
        {"kinds the intake leaves alone",
         {plain(SDL_TEXTEDITING), plain(SDL_JOYBALLMOTION), plain(SDL_CONTROLLERBUTTONDOWN),
          plain(SDL_CONTROLLERAXISMOTION), plain(SDL_USEREVENT), plain(SDL_KEYMAPCHANGED)},
         {}},
    };
    for (const Case &c : cases) {
        for (const SDL_Event &e : c.events)
            push(e);
        frame();
        EXPECT_EQ(take(), c.calls) << c.what;
    }
    // The focus flags the render thread reads follow the last event of each kind.
    EXPECT_EQ(SDL_AtomicGet(&ctx->keyboard_focus), 1);
    EXPECT_EQ(SDL_AtomicGet(&ctx->mouse_focus), 1);
    EXPECT_TRUE(has_line(drain_log_texts("Engine"), "Joystick jid 7 disconnected."));
}

TEST_F(InputTest, FocusFlagsFollowTheWindowEvents)
{
    const Uint32 own = ctx->window_id;
    push(window(own, SDL_WINDOWEVENT_FOCUS_LOST));
    push(window(own, SDL_WINDOWEVENT_LEAVE));
    // Both flags went down from the events pushed above, which gives the foreign window's events
    // below something they could wrongly raise.
    frame();
    EXPECT_EQ(SDL_AtomicGet(&ctx->keyboard_focus), 0);
    EXPECT_EQ(SDL_AtomicGet(&ctx->mouse_focus), 0);
    push(window(own + 5, SDL_WINDOWEVENT_FOCUS_GAINED));
    push(window(own + 5, SDL_WINDOWEVENT_ENTER));
    frame();
    EXPECT_EQ(SDL_AtomicGet(&ctx->keyboard_focus), 0) << "another window's focus changes nothing";
    EXPECT_EQ(SDL_AtomicGet(&ctx->mouse_focus), 0);
    push(window(own, SDL_WINDOWEVENT_FOCUS_GAINED));
    push(window(own, SDL_WINDOWEVENT_ENTER));
    frame();
    EXPECT_EQ(SDL_AtomicGet(&ctx->keyboard_focus), 1);
    EXPECT_EQ(SDL_AtomicGet(&ctx->mouse_focus), 1);
}

TEST_F(InputTest, QuitSetsTheQuitMarkWithoutACall)
{
    push(plain(SDL_QUIT));
    frame();
    // Quitting is passed on as a mark in player 1's slots and not as a call on the runtime.
    EXPECT_EQ(game_state.players[0].slots[PLAYER_SLOT_QUIT], 1u);
    EXPECT_TRUE(take().empty());
}

TEST_F(InputTest, AnExceptionIsPrintedAndTheNextEventStillHandled)
{
    // The recorder notes the call and then raises, so the refused key-down still appears in the
    // list below.
    load("$runtime_double.refuse(:key_down_raw)");
    push(key(SDL_KEYDOWN, SDLK_b, 0));
    push(key(SDL_KEYUP, SDLK_b, 0));
    frame();
    EXPECT_EQ(take(), (std::vector<std::string>{"key_down_raw(98, 0)", "key_up_raw(98, 0)"}));
    // A pending exception left behind would break the next call into the interpreter.
    EXPECT_EQ(mrb->exc, nullptr);
}

TEST_F(InputTest, EveryQueuedPacketIsHandledOldestFirstAndMalformedOnesSafely)
{
    push(key(SDL_KEYDOWN, SDLK_1, 0));
    draw_iteration(ctx);
    push(key(SDL_KEYDOWN, SDLK_2, 0));
    draw_iteration(ctx);
    // Drawing twice without an intake leaves one packet per frame in the queue.
    ASSERT_EQ(threadstreamqueue_getcount(ctx->input_queue), 2);

    // Hand-made packets: one whose count promises more records than it holds,
    // one with count 0 but a record after it, and one shorter than its count.
    SDL_Event e = key(SDL_KEYDOWN, SDLK_3, 0);
    // A packet is an 8-byte count followed by 56-byte event records. This one claims five records
    // and holds two, so the reader has to stop where the data ends.
    ThreadStream *short_records = threadstream_allocate();
    const uint64_t five = 5;
    // Room for the count and two records: 8 + 2 * 56 = 120 bytes.
    ASSERT_TRUE(threadstream_claim_space(short_records, 8 + 2 * 56));
    memcpy(short_records->data, &five, 8);
    memcpy(short_records->data + 8, &e, 56);
    // The second record gets another key, so that the calls show both were read. It starts at 8 +
    // 56 = 64.
    e.key.keysym.sym = SDLK_4;
    memcpy(short_records->data + 64, &e, 56);
    // The bytes were copied in by hand, so the used length has to be set by hand as well.
    short_records->length = 8 + 2 * 56;
    threadstreamqueue_putitem(ctx->input_queue, short_records);

    // A count of 0 with a record behind it. That record still carries SDLK_4, so reading it by
    // mistake would show up as a second key_down_raw(52, 0).
    ThreadStream *zero = threadstream_allocate();
    const uint64_t none = 0;
    ASSERT_TRUE(threadstream_claim_space(zero, 8 + 56));
    memcpy(zero->data, &none, 8);
    memcpy(zero->data + 8, &e, 56);
    zero->length = 8 + 56;
    threadstreamqueue_putitem(ctx->input_queue, zero);

    ThreadStream *tiny = threadstream_allocate();
    // Four bytes cannot hold the 8-byte count, so the reader has to check the length before it
    // reads the count.
    ASSERT_TRUE(threadstream_claim_space(tiny, 4));
    memset(tiny->data, 1, 4);
    tiny->length = 4;
    threadstreamqueue_putitem(ctx->input_queue, tiny);

    // Taken after the packets were made and just before the intake, so the difference counts what
    // the intake gives back.
    const int pooled_before = threadstream_pool_count();
    process_input_events();
    // The digits 1 to 4 are key codes 49 to 52: two keys from the real packets, then the two from
    // the short one, and none from the last two packets.
    EXPECT_EQ(take(), (std::vector<std::string>{"key_down_raw(49, 0)", "key_down_raw(50, 0)", "key_down_raw(51, 0)",
                                                "key_down_raw(52, 0)"}));
    EXPECT_EQ(threadstreamqueue_getcount(ctx->input_queue), 0);
    // Two packets from the render side and three made here.
    EXPECT_EQ(threadstream_pool_count(), pooled_before + 5) << "every packet goes back to the pool";
}

// ---- Coordinates

TEST_F(InputTest, PositionsReachTheLogicalCanvasAtAnyWindowSize)
{
    // Input and expected canvas position. The mouse gives window pixels and a finger gives
    // fractions of the window, so both share float fields.
    struct Point {
        float x, y;
        int32_t want_x, want_y;
    };
    // Worked for 2880 x 1800 with hd: the canvas at scale 2 covers 2560 x 1440, which leaves bars
    // of 160 and 180. The mouse at 480, 380 gives (480 - 160) / 2 = 160 and (380 - 180) / 2 = 100.
    // At 1600 x 1000 a finger at 0.1, 0.02 is pixel 160, 20 and gives 160 / 1.25 = 128 and (20 -
    // 50) / 1.25 = -24.
    struct Case {
        WindowCase window;
        std::vector<Point> mouse, fingers;
    };
    // Without hd SDL scales and letterboxes the canvas itself and hands over
    // canvas points; with hd the intake converts by the scale and the bars.
    const Case cases[] = {
        {{0, 1280, 720}, {{100, 200, 100, 200}}, {{0.5f, 0.5f, 640, 360}}},
        {{0, 640, 360}, {{100, 200, 200, 400}}, {{0.25f, 0.25f, 320, 180}}},
        {{0, 1280, 800}, {{100, 240, 100, 200}, {100, 10, 100, -30}}, {{0.5f, 0.5f, 640, 360}}},
        // Scale 2.0 with bars of 160 and 180 pixels; points over the bars come out negative.
        {{1, 2880, 1800}, {{480, 380, 160, 100}, {100, 100, -30, -40}}, {{0.5f, 0.5f, 640, 360}}},
        // Scale 1.25, bars of 0 and 50.
        {{1, 1600, 1000}, {{800, 500, 640, 360}, {10, 20, 8, -24}}, {{0.1f, 0.02f, 128, -24}}},
    };
    for (const Case &c : cases) {
        // A new context per case, so that neither the scaling nor the fingers of the last window
        // carry over.
        ASSERT_NO_FATAL_FAILURE(open_window(c.window));
        const std::string where =
            std::to_string(c.window.width) + "x" + std::to_string(c.window.height) + (c.window.hd ? " hd" : "");
        for (const Point &p : c.mouse) {
            // Zero relative motion keeps this check to the position.
            push(motion((int)p.x, (int)p.y, 0, 0));
            frame();
            const std::string want =
                "mouse_move_relative(" + std::to_string(p.want_x) + ", " + std::to_string(p.want_y) + ", 0, 0)";
            EXPECT_EQ(take(), (std::vector<std::string>{want})) << where;
        }
        int32_t id = 1;
        for (const Point &p : c.fingers) {
            push(finger(SDL_FINGERDOWN, 3, id, p.x, p.y));
            // Lifted in the same frame, so that no finger is left down when the next point is
            // tested.
            push(finger(SDL_FINGERUP, 3, id, p.x, p.y));
            frame();
            std::vector<std::string> calls = take();
            ASSERT_GE(calls.size(), 1u) << where;
            // Compares the end of the call and leaves out the finger's number: ", 640, 360)" is
            // found in "finger_down(1, 640, 360)".
            const std::string want = ", " + std::to_string(p.want_x) + ", " + std::to_string(p.want_y) + ")";
            EXPECT_NE(calls[0].find(want), std::string::npos) << where << ": " << calls[0];
            id++;
        }
    }
}

TEST_F(InputTest, FingersAreNumberedAndTheFirstDrivesTheMouse)
{
    // Half of 1280 x 720 is 640, 360. As the first finger down it also moves the mouse and presses
    // its left button.
    push(finger(SDL_FINGERDOWN, 1, 10, 0.5f, 0.5f));
    frame();
    EXPECT_EQ(take(), (std::vector<std::string>{"finger_down(1, 640, 360)", "mouse_move(640, 360)",
                                                "mouse_button_pressed(1)"}));
    push(finger(SDL_FINGERDOWN, 1, 11, 0.25f, 0.75f));
    push(finger(SDL_FINGERMOTION, 1, 10, 0.5f, 0.25f));
    frame();
    // The second finger makes no mouse calls. For the finger that drives the mouse, the mouse move
    // comes before the finger's own move.
    EXPECT_EQ(take(), (std::vector<std::string>{"finger_down(2, 320, 540)", "mouse_move(640, 180)",
                                                "finger_move(1, 640, 180)"}));
    push(finger(SDL_FINGERUP, 1, 10, 0.5f, 0.25f));
    push(finger(SDL_FINGERMOTION, 1, 11, 0.75f, 0.75f));
    frame();
    EXPECT_EQ(take(), (std::vector<std::string>{"mouse_button_up(1)", "finger_up(1)", "finger_move(2, 960, 540)"}))
        << "the mouse stays without a finger while another is down";
    // Fingers nobody knows: ignored.
    push(finger(SDL_FINGERMOTION, 1, 99, 0.1f, 0.1f));
    // Finger 11 is down on touch device 1, not on device 2, so this lift matches nothing.
    push(finger(SDL_FINGERUP, 2, 11, 0.1f, 0.1f));
    frame();
    EXPECT_TRUE(take().empty());
    // The same finger id on another device is another finger, and the next
    // finger down takes the mouse again; numbers are never reused.
    push(finger(SDL_FINGERDOWN, 2, 10, 0.0f, 0.0f));
    push(finger(SDL_FINGERUP, 1, 11, 0.0f, 0.0f));
    frame();
    // Lifting finger 2 releases no mouse button, because the mouse now belongs to finger 3.
    EXPECT_EQ(take(), (std::vector<std::string>{"finger_down(3, 0, 0)", "mouse_move(0, 0)", "mouse_button_pressed(1)",
                                                "finger_up(2)"}));
    // One record is left in the list, the newest finger, and the mouse points at that same record.
    // Lifted fingers have been unlinked.
    ASSERT_NE(ctx->fingers, nullptr);
    EXPECT_EQ(ctx->fingers->number, 3);
    EXPECT_EQ(ctx->fingers->next, nullptr);
    EXPECT_EQ(ctx->mouse_finger, ctx->fingers);
}

TEST_F(InputTest, AFingerWithoutMemoryIsIgnoredToTheEnd)
{
    push(finger(SDL_FINGERDOWN, 1, 10, 0.5f, 0.5f));
    // Drawn while memory is still available, so the packet exists and the shortage strikes the
    // intake alone.
    draw_iteration(ctx);
    SDL_AtomicSet(&fail_allocations, 1);
    process_input_events();
    // Switched back before take(), which calls into the interpreter and builds strings.
    SDL_AtomicSet(&fail_allocations, 0);
    EXPECT_TRUE(take().empty());
    push(finger(SDL_FINGERMOTION, 1, 10, 0.6f, 0.5f));
    push(finger(SDL_FINGERUP, 1, 10, 0.6f, 0.5f));
    push(finger(SDL_FINGERDOWN, 1, 11, 0.0f, 0.0f));
    frame();
    // The lost finger's later move and lift are ignored because it has no record. It used up no
    // number either, so the next finger is number 1.
    EXPECT_EQ(take(),
              (std::vector<std::string>{"finger_down(1, 0, 0)", "mouse_move(0, 0)", "mouse_button_pressed(1)"}));
}

// ---- Game controllers from SDL's virtual joysticks

TEST_F(InputTest, ControllerButtonsAreReportedOneFrameAfterThePoll)
{
    Device pad = attach(SDL_JOYSTICK_TYPE_GAMECONTROLLER, "Virtual Pad");
    frame();
    EXPECT_EQ(take("controller_"), (std::vector<std::string>{"controller_one_connected()"}));
    EXPECT_EQ(take("rawjoystick_connected"), std::vector<std::string>{}) << "a game controller is not a raw joystick";
    const std::vector<std::string> log = drain_log_texts("Engine");
    EXPECT_TRUE(has_line(log, "Game controller connect: idx=" + std::to_string(pad.index) + " (Virtual Pad)"));
    EXPECT_TRUE(has_line(log, "New controller info:"));
    EXPECT_TRUE(has_line(log, "  Assigned to: player 1"));
    ASSERT_NE(player_controllers[0], nullptr);
    SDL_Joystick *j = opened(pad.instance);

    // A held across three polls and released at the fourth; D-pad up tapped for one poll.
    const char *a_presses = "11100";
    const char *up_presses = "01000";
    std::vector<std::vector<std::string>> got;
    for (int f = 0; a_presses[f]; f++) {
        SDL_JoystickSetVirtualButton(j, SDL_CONTROLLER_BUTTON_A, a_presses[f] == '1');
        SDL_JoystickSetVirtualButton(j, SDL_CONTROLLER_BUTTON_DPAD_UP, up_presses[f] == '1');
        frame();
        got.push_back(take("controller_key"));
    }
    frame();
    got.push_back(take("controller_key"));
    const std::vector<std::vector<std::string>> want = {
        {},
        {"controller_key_down(1, 15)"},
        {"controller_key_down(1, 1)", "controller_key_held(1, 15)", "controller_key_down(1, 24)"},
        {"controller_key_up(1, 1)", "controller_key_held(1, 15)", "controller_key_up(1, 24)"},
        {"controller_key_up(1, 15)"},
        {},
    };
    EXPECT_EQ(got, want);
}

TEST_F(InputTest, SticksAndTriggersPressOnlyBeyondTheThreshold)
{
    Device pad = attach(SDL_JOYSTICK_TYPE_GAMECONTROLLER, "Virtual Pad");
    frame();
    SDL_Joystick *j = opened(pad.instance);
    SDL_GameController *c = player_controllers[0];
    ASSERT_NE(c, nullptr);
    // A trigger's axis reaches the controller rescaled to 0..32767; these
    // joystick values give exactly 20000 and 20001 there.
    struct Case {
        // The table sits on both sides of the limit: 20000 presses nothing and 20001 does, in both
        // directions. Up on either stick is slot 1, and the triggers are slots 22 and 23.
        int axis;
        Sint16 joystick_value;
        Sint16 controller_value;
        int slot; // -1: nothing pressed
    } cases[] = {
        {SDL_CONTROLLER_AXIS_LEFTY, -20000, -20000, -1},    {SDL_CONTROLLER_AXIS_LEFTY, -20001, -20001, 1},
        {SDL_CONTROLLER_AXIS_LEFTY, 20001, 20001, 2},       {SDL_CONTROLLER_AXIS_LEFTX, 20000, 20000, -1},
        {SDL_CONTROLLER_AXIS_LEFTX, -20001, -20001, 3},     {SDL_CONTROLLER_AXIS_RIGHTX, 20001, 20001, 4},
        {SDL_CONTROLLER_AXIS_RIGHTY, -32768, -32768, 1},    {SDL_CONTROLLER_AXIS_TRIGGERLEFT, 7233, 20000, -1},
        {SDL_CONTROLLER_AXIS_TRIGGERLEFT, 7235, 20001, 22}, {SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767, 32767, 23},
    };
    // Neighbouring cases must not press the same slot. The button would still be down from the
    // case before and be reported as held, not as a new press.
    for (const Case &k : cases) {
        // Triggers rest at the bottom of their joystick range.
        for (int a = 0; a < 6; a++)
            SDL_JoystickSetVirtualAxis(j, a, a >= 4 ? -32768 : 0);
        // Comes after the reset, so this is the one axis away from its rest position.
        SDL_JoystickSetVirtualAxis(j, k.axis, k.joystick_value);
        frame();
        // Makes sure that SDL delivered exactly the value the case is about, so a wrong slot below
        // can be blamed on the threshold.
        ASSERT_EQ(SDL_GameControllerGetAxis(c, (SDL_GameControllerAxis)k.axis), k.controller_value);
        // The first frame polled the axis; this one reports it.
        frame();
        std::vector<std::string> want;
        if (k.slot >= 0) want.push_back("controller_key_down(1, " + std::to_string(k.slot) + ")");
        EXPECT_EQ(take("controller_key_down"), want) << "axis " << k.axis << " at " << k.controller_value;
        // The analog table keeps the four stick axes, which are axes 0 to 3. Triggers count as
        // buttons alone.
        if (k.axis <= SDL_CONTROLLER_AXIS_RIGHTY) {
            EXPECT_EQ(game_state.analog[k.axis], k.controller_value) << "axis " << k.axis;
        }
        // Drops the key-up and held calls that belong to this case.
        take();
    }
}

TEST_F(InputTest, UnpluggingReleasesHeldButtonsAndFreesThePlayersPlace)
{
    Device one = attach(SDL_JOYSTICK_TYPE_GAMECONTROLLER, "Pad One");
    Device two = attach(SDL_JOYSTICK_TYPE_GAMECONTROLLER, "Pad Two");
    frame();
    EXPECT_EQ(take("controller_"),
              (std::vector<std::string>{"controller_one_connected()", "controller_two_connected()"}));
    SDL_Joystick *j2 = opened(two.instance);
    SDL_JoystickSetVirtualButton(j2, SDL_CONTROLLER_BUTTON_B, 1);
    SDL_JoystickSetVirtualAxis(j2, SDL_CONTROLLER_AXIS_RIGHTX, 12345);
    frame();
    EXPECT_EQ(game_state.analog[4 + 2], 12345);
    frame();
    EXPECT_EQ(take("controller_"), (std::vector<std::string>{"controller_key_down(2, 14)"}));
    drain_log_texts("Engine");

    detach(two.instance);
    frame();
    EXPECT_EQ(take("controller_"),
              (std::vector<std::string>{"controller_key_held(2, 14)", "controller_two_disconnected()"}));
    std::vector<std::string> log = drain_log_texts("Engine");
    EXPECT_TRUE(has_line(log, "Game controller disconnect: instance=" + std::to_string(two.instance) + " (Pad Two)"));
    EXPECT_TRUE(has_line(log, "This was player two's controller."));
    EXPECT_EQ(player_controllers[1], nullptr);
    EXPECT_NE(player_controllers[0], nullptr);
    EXPECT_EQ(game_state.analog[4 + 2], 0) << "no controller, no stick";
    frame();
    EXPECT_EQ(take("controller_"), (std::vector<std::string>{"controller_key_up(2, 14)"}));

    // The next controller takes the lowest free place.
    attach(SDL_JOYSTICK_TYPE_GAMECONTROLLER, "Pad Three");
    frame();
    EXPECT_EQ(take("controller_"), (std::vector<std::string>{"controller_two_connected()"}));
    EXPECT_TRUE(has_line(drain_log_texts("Engine"), "  Assigned to: player 2"));
    (void)one;
}

TEST_F(InputTest, AFifthControllerAndOneOpenedTwiceGetNoPlace)
{
    Device first = attach(SDL_JOYSTICK_TYPE_GAMECONTROLLER, "Pad 1");
    for (int i = 2; i <= 5; i++)
        attach(SDL_JOYSTICK_TYPE_GAMECONTROLLER, "Pad n");
    frame();
    EXPECT_EQ(take("controller_"),
              (std::vector<std::string>{"controller_one_connected()", "controller_two_connected()",
                                        "controller_three_connected()", "controller_four_connected()"}));
    EXPECT_TRUE(has_line(drain_log_texts("Engine"), "No available controller slots, ignoring."));

    // An index that names a device a player already holds gives no second player.
    SDL_GameController *held = player_controllers[0];
    detach(SDL_JoystickGetDeviceInstanceID(4));
    frame();
    drain_log_texts("Engine");
    take();
    int index_of_first = -1;
    for (int i = 0; i < SDL_NumJoysticks(); i++)
        if (SDL_JoystickGetDeviceInstanceID(i) == first.instance) index_of_first = i;
    ASSERT_GE(index_of_first, 0);
    for (auto &c : player_controllers)
        if (c != held) {
            SDL_GameControllerClose(c);
            c = NULL;
        }
    open_game_controller(index_of_first);
    EXPECT_TRUE(take("controller_").empty());
    EXPECT_TRUE(has_line(drain_log_texts("Engine"), "  Already assigned to: player 1"));
    EXPECT_EQ(player_controllers[1], nullptr);
}

TEST_F(InputTest, ARaisingConnectCallStillAssignsTheController)
{
    // The connect call raises inside Ruby; the controller must be assigned all the same and the
    // exception cleared.
    load("$runtime_double.refuse(:controller_one_connected)");
    attach(SDL_JOYSTICK_TYPE_GAMECONTROLLER, "Pad");
    frame();
    EXPECT_EQ(take("controller_"), (std::vector<std::string>{"controller_one_connected()"}));
    EXPECT_NE(player_controllers[0], nullptr);
    EXPECT_EQ(mrb->exc, nullptr);
}

// ---- Raw joysticks

TEST_F(InputTest, AnUnmappableDeviceReachesTheRawJoystickCalls)
{
    Device odd = attach(SDL_JOYSTICK_TYPE_UNKNOWN, "Odd Stick", 0x1234, 0x5678);
    ASSERT_FALSE(SDL_IsGameController(odd.index));
    char guid[33];
    SDL_JoystickGetGUIDString(SDL_JoystickGetDeviceGUID(odd.index), guid, sizeof(guid));
    frame();
    const std::string id = std::to_string(odd.instance);
    EXPECT_EQ(take(), (std::vector<std::string>{"rawjoystick_connected(" + id + ", \"Odd Stick\", \"" + guid + "\")"}));
    std::vector<std::string> log = drain_log_texts("Engine");
    EXPECT_TRUE(has_line(log, "New non-controller joystick connected! idx=" + std::to_string(odd.index) +
                                  " name='Odd Stick' vendor=0x1234, product=0x5678, ignore=false"));
    EXPECT_TRUE(has_line(log, "Opened joystick 'Odd Stick': idx=" + std::to_string(odd.index) + " jid=" + id +
                                  " guid='" + guid + "'"));
    EXPECT_EQ(player_controllers[0], nullptr);

    SDL_Joystick *j = opened(odd.instance);
    SDL_JoystickSetVirtualButton(j, 1, 1);
    SDL_JoystickSetVirtualHat(j, 0, SDL_HAT_UP);
    SDL_JoystickSetVirtualAxis(j, 1, -1234);
    frame();
    std::vector<std::string> calls = take();
    for (const std::string &want : {"rawjoystick_button(" + id + ", 1, true)", "rawjoystick_hat(" + id + ", 0, 1)",
                                    "rawjoystick_axis(" + id + ", 1, -1234)"}) {
        EXPECT_TRUE(has_line(calls, want)) << want;
    }
    detach(odd.instance);
    frame();
    EXPECT_TRUE(has_line(take(), "rawjoystick_disconnected(" + id + ")"));
    EXPECT_TRUE(has_line(drain_log_texts("Engine"), "Joystick jid " + id + " disconnected."));
}

TEST_F(InputTest, TheConfigurationSettingDecidesWhatBecomesRaw)
{
    struct Case {
        int32_t config_ui;
        SDL_JoystickType type;
        bool raw, player;
        const char *line;
    } cases[] = {
        {0, SDL_JOYSTICK_TYPE_GAMECONTROLLER, false, true, NULL},
        {1, SDL_JOYSTICK_TYPE_GAMECONTROLLER, true, false, "New non-controller joystick connected! idx=0 name='Pad'"},
        {5, SDL_JOYSTICK_TYPE_UNKNOWN, true, false, "New non-controller joystick connected! idx=0 name='Pad'"},
        {-1, SDL_JOYSTICK_TYPE_GAMECONTROLLER, false, true,
         "New non-controller joystick connected, but cvar_controller_config_ui is set to not configure them. "
         "Ignoring."},
        {-3, SDL_JOYSTICK_TYPE_UNKNOWN, false, false,
         "New non-controller joystick connected, but cvar_controller_config_ui is set to not configure them. "
         "Ignoring."},
    };
    for (const Case &c : cases) {
        SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
        for (auto &p : player_controllers)
            p = NULL;
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0);
        frame();
        take();
        drain_log_texts("Engine");
        cvar_controller_config_ui = c.config_ui;
        attach(c.type, "Pad");
        frame();
        const std::vector<std::string> calls = take();
        bool raw = false, player = false;
        for (const std::string &call : calls) {
            raw |= call.rfind("rawjoystick_connected(", 0) == 0;
            player |= call == "controller_one_connected()";
        }
        EXPECT_EQ(raw, c.raw) << c.config_ui;
        EXPECT_EQ(player, c.player) << c.config_ui;
        EXPECT_EQ(player_controllers[0] != NULL, c.player) << c.config_ui;
        if (c.line) {
            bool found = false;
            for (const std::string &l : drain_log_texts("Engine"))
                found |= l.rfind(c.line, 0) == 0;
            EXPECT_TRUE(found) << c.config_ui << ": " << c.line;
        }
    }
}

TEST_F(InputTest, TheIgnoredReceiverIsLoggedAndNeverOpened)
{
    Device dongle = attach(SDL_JOYSTICK_TYPE_UNKNOWN, "Receiver", 0x046D, 0xC626);
    frame();
    EXPECT_TRUE(take("rawjoystick_connected").empty());
    EXPECT_TRUE(has_line(drain_log_texts("Engine"),
                         "New non-controller joystick connected! idx=" + std::to_string(dongle.index) +
                             " name='Receiver' vendor=0x46D, product=0xC626, ignore=true"));
    EXPECT_EQ(SDL_JoystickFromInstanceID(dongle.instance), nullptr);
}

TEST_F(InputTest, ARemovedControllerSDLNoLongerKnowsIsOnlyLogged)
{
    attach(SDL_JOYSTICK_TYPE_GAMECONTROLLER, "Pad");
    frame();
    take();
    drain_log_texts("Engine");
    SDL_Event e = plain(SDL_CONTROLLERDEVICEREMOVED);
    e.cdevice.which = 4242;
    push(e);
    frame();
    EXPECT_TRUE(take("controller_").empty());
    EXPECT_TRUE(has_line(drain_log_texts("Engine"), "Game controller disconnect: instance=4242 ([don't know name?])"));
    EXPECT_NE(player_controllers[0], nullptr);
}

// ---- Both threads at once

int simulation_side(void *data)
{
    // Plays the simulation thread: the same order as frame() without the drawing, repeated until
    // the flag is set.
    SDL_atomic_t *done = (SDL_atomic_t *)data;
    while (!SDL_AtomicGet(done)) {
        for (int p = 1; p <= 4; p++)
            player_buttons_dispatch(&game_state.players[p - 1], p);
        process_input_events();
        for (int p = 1; p <= 4; p++)
            player_buttons_poll(p);
        // Gives the render side time to queue more, so the packets do not all arrive in one
        // intake.
        SDL_Delay(1);
    }
    return 0;
}

// The intake on a thread of its own while the render thread polls, resizes
// the window and the virtual pad changes: every event arrives once, and the
// sizes and focus flags the two threads share are never torn (run it under
// ThreadSanitizer).
TEST_F(InputTest, IntakeRunsBesideTheRenderThread)
{
    // With hd the intake itself converts positions by the window size, which is the data that both
    // threads touch here.
    ASSERT_NO_FATAL_FAILURE(open_window({1, 1600, 1000}));
    Device pad = attach(SDL_JOYSTICK_TYPE_GAMECONTROLLER, "Pad");
    frame();
    take();
    SDL_Joystick *j = opened(pad.instance);
    const Uint32 own = ctx->window_id;

    SDL_atomic_t done;
    SDL_AtomicSet(&done, 0);
    // From here until SDL_WaitThread the interpreter belongs to the other thread. This side must
    // not call take(), load() or frame() in between.
    SDL_Thread *sim = SDL_CreateThread(simulation_side, "simulation", &done);
    ASSERT_NE(sim, nullptr);
    const int rounds = 200;
    for (int i = 0; i < rounds; i++) {
        push(motion(800, 500, 1, 1));
        // Focus alternates from round to round. The last round, 199, is odd and gains it, which
        // the final check relies on.
        push(window(own, i % 2 ? SDL_WINDOWEVENT_FOCUS_GAINED : SDL_WINDOWEVENT_FOCUS_LOST));
        // Changes every ten rounds, so that a press lasts long enough for the other thread's poll
        // to see it.
        SDL_JoystickSetVirtualButton(j, SDL_CONTROLLER_BUTTON_A, (Uint8)(i / 10 % 2));
        // Every 25 rounds the window switches: to 2880 x 1800 at 0, 50, 100 and 150, and to 1600 x
        // 1000 at 25, 75, 125 and 175.
        if (i % 25 == 0) SDL_SetWindowSize(ctx->window, i % 50 ? 1600 : 2880, i % 50 ? 1000 : 1800);
        draw_iteration(ctx);
    }
    SDL_AtomicSet(&done, 1);
    SDL_WaitThread(sim, NULL);
    // Handles the packets queued after the thread's last intake; without this the move count could
    // fall short.
    process_input_events();

    int moves = 0, downs = 0;
    for (const std::string &call : take()) {
        // The point 800, 500 has two right answers: at 1600 x 1000 it is 800 / 1.25 = 640 and (500
        // - 50) / 1.25 = 360, at 2880 x 1800 it is (800 - 160) / 2 = 320 and (500 - 180) / 2 =
        // 160. A mixture of the two sizes gives another point.
        if (call == "mouse_move_relative(640, 360, 1, 1)" || call == "mouse_move_relative(320, 160, 1, 1)")
            moves++;
        else if (call.rfind("mouse_move_relative", 0) == 0)
            ADD_FAILURE() << "a point from torn sizes: " << call;
        if (call == "controller_key_down(1, 15)") downs++;
    }
    // Moves are events and must all arrive. Button presses are polled, so how many are seen
    // depends on timing and just one is demanded.
    EXPECT_EQ(moves, rounds);
    EXPECT_GE(downs, 1);
    EXPECT_EQ(SDL_AtomicGet(&ctx->keyboard_focus), 1);
}

// ---- The framework's own bridge and input model

class InputModelTest : public InputTest {
protected:
    void SetUp() override
    {
        InputTest::SetUp();
        // A fatal failure in the base SetUp returns from that function alone, so it has to be
        // checked before the interpreter is used.
        if (HasFatalFailure()) return;
        support::load_framework_image(mrb);
        ASSERT_NO_PENDING_EXCEPTION(mrb);
        // A small runtime on top of the framework's bridge, with the canvas size it needs to turn
        // y upwards. check() gathers mismatches in $failures instead of raising, so one run
        // reports them all.
        load(R"RUBY(
          # Only the inputs of args, so that these checks stand apart from the rest of it.
          class ModelArgs
            attr_reader :inputs
            def initialize
              @inputs = YEW::Inputs.new
            end
            def end_frame
              @inputs.clear_frame
            end
          end
          class ModelRuntime
            include YEW::Runtime::CBridge
            attr_reader :args
            def initialize(w, h)
              @logical_width = w
              @logical_height = h
              @args = ModelArgs.new
            end
          end
          $model = ModelRuntime.new(1280, 720)
          $failures = []
          def check(what, got, want)
            $failures << "#{what}: got #{got.inspect}, want #{want.inspect}" unless got == want
          end
        )RUBY");
        // Replaces the recorder after the base class has finished with it. Bridge calls now change
        // the model, so these tests ask through expect_ruby and not through take().
        game_state.runtime = mrb_gv_get(mrb, mrb_intern_lit(mrb, "$model"));
    }

    // Runs Ruby checks (calls of `check`) and reports the ones that failed.
    void expect_ruby(const char *code)
    {
        // Cleared first, so that a failure is reported by the call that caused it and not again by
        // later ones.
        load("$failures.clear");
        load(code);
        mrb_value f =
            mrb_funcall(mrb, mrb_gv_get(mrb, mrb_intern_lit(mrb, "$failures")), "join", 1, mrb_str_new_lit(mrb, "\n"));
        // The joined list is empty when the checks passed; otherwise gtest prints the mismatches,
        // one per line.
        EXPECT_EQ(std::string(RSTRING_PTR(f), RSTRING_LEN(f)), "");
    }

    // Ends the model's frame: one-frame states such as key_down, key_up, text and click are
    // cleared, while held keys stay. Without it, presses from an earlier frame() would still count
    // as new.
    void end_frame() { load("$model.args.end_frame"); }
};

TEST_F(InputModelTest, KeyboardKeysGoDownAreHeldAndComeUp)
{
    push(key(SDL_KEYDOWN, SDLK_a, KMOD_LSHIFT));
    push(key(SDL_KEYDOWN, SDLK_LSHIFT, KMOD_LSHIFT));
    // Both shift keys are down now. The model keeps each of them and a common `shift`, which
    // appears once in the list of new presses.
    push(key(SDL_KEYDOWN, SDLK_RSHIFT, KMOD_LSHIFT | KMOD_RSHIFT));
    push(text("A"));
    frame();
    expect_ruby(R"RUBY(
      k = $model.args.inputs.keyboard
      check "down", k.key_down.truthy_keys, [:a, :shift_left, :shift, :shift_right]
      check "down.a", k.key_down.a, true
      check "held.a", k.key_held.a, true
      check "up.a", k.key_up.a, false
      check "shift", k.shift, true
      check "control", k.control, false
      check "keyboard.a", k.a, true
      check "left (a)", k.left, true
      check "left_right", [k.left_right, $model.args.inputs.left_right, k.up_down], [-1, -1, 0]
      check "text", $model.args.inputs.text, ["A"]
    )RUBY");
    end_frame();
    // The last argument marks an automatic repeat: the key stays held and is not pressed anew.
    push(key(SDL_KEYDOWN, SDLK_a, KMOD_LSHIFT, 1));
    // The right shift is still down, so `shift` stays held and is not reported as released.
    push(key(SDL_KEYUP, SDLK_LSHIFT, KMOD_RSHIFT));
    frame();
    expect_ruby(R"RUBY(
      k = $model.args.inputs.keyboard
      check "a repeat is no new press", k.key_down.truthy_keys, []
      check "held", k.key_held.truthy_keys.sort, [:a, :shift, :shift_right]
      check "up", k.key_up.truthy_keys, [:shift_left]
      check "text cleared", $model.args.inputs.text, []
    )RUBY");
    end_frame();
    // Pressed and let go within one frame: down and up, not held.
    push(key(SDL_KEYDOWN, SDLK_SPACE, 0));
    push(key(SDL_KEYUP, SDLK_SPACE, 0));
    push(key(SDL_KEYUP, SDLK_RSHIFT, 0));
    // No Ctrl key event is sent: `control` becomes true from the modifier bits that come with F5.
    push(key(SDL_KEYDOWN, SDLK_F5, KMOD_LCTRL));
    frame();
    expect_ruby(R"RUBY(
      k = $model.args.inputs.keyboard
      check "space down", k.key_down.space, true
      check "space up", k.key_up.space, true
      check "space held", k.key_held.space, false
      check "shift up with the last shift key", k.key_up.shift, true
      check "f5", k.key_held.f5, true
      check "control", k.control, true
      check "shift", k.shift, false
    )RUBY");
}

TEST_F(InputModelTest, TheMouseIsInGridCoordinates)
{
    push(motion(100, 200, 0, 0));
    // Grid y counts from the bottom: 720 - 220 = 500, and the point before it was 720 - 200 = 520.
    // Moving down 20 pixels is therefore a relative y of -20.
    push(motion(110, 220, 10, 20));
    push(button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT));
    push(wheel(0, 2, SDL_MOUSEWHEEL_NORMAL));
    // A flipped wheel counts negatively and adds to the one before: x is 0 - 1 = -1 and y is 2 - 1
    // = 1.
    push(wheel(1, 1, SDL_MOUSEWHEEL_FLIPPED));
    frame();
    expect_ruby(R"RUBY(
      m = $model.args.inputs.mouse
      check "x", m.x, 110
      check "y", m.y, 500
      check "previous", [m.previous_x, m.previous_y], [100, 520]
      check "relative", [m.relative_x, m.relative_y], [10, -20]
      check "moved", m.moved, true
      check "left", m.button_left, true
      check "click", [m.click.x, m.click.y, m.click.button], [110, 500, 1]
      check "inputs.click", $model.args.inputs.click, m.click
      check "up", m.up, nil
      check "wheel", m.wheel, { x: -1, y: 1 }
      check "inside", m.inside_rect?({ x: 100, y: 490, w: 20, h: 20 }), true
      check "outside", m.inside_rect?([0, 0, 10, 10]), false
    )RUBY");
    end_frame();
    // No motion goes with the release, so its point is the last known position, 110, 500.
    push(button(SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT));
    push(window(ctx->window_id, SDL_WINDOWEVENT_LEAVE));
    frame();
    expect_ruby(R"RUBY(
      m = $model.args.inputs.mouse
      check "click cleared", m.click, nil
      check "moved cleared", m.moved, false
      check "wheel cleared", m.wheel, nil
      check "left", m.button_left, false
      check "up", [m.up.x, m.up.y], [110, 500]
      check "focus", m.has_focus, false
    )RUBY");
}

TEST_F(InputModelTest, TouchesKnowTheirOrderAndHalf)
{
    push(finger(SDL_FINGERDOWN, 1, 1, 0.75f, 0.5f));
    // On the grid this finger is at 0.25 * 1280 = 320 and 720 - 0.25 * 720 = 540, in the left
    // half; the first one at x = 960 is in the right half.
    push(finger(SDL_FINGERDOWN, 1, 2, 0.25f, 0.25f));
    frame();
    expect_ruby(R"RUBY(
      i = $model.args.inputs
      check "count", i.touch.size, 2
      check "one", [i.finger_one.x, i.finger_one.y], [960, 360]
      check "two", [i.finger_two.x, i.finger_two.y], [320, 540]
      check "left", i.finger_left, i.finger_two
      check "right", i.finger_right, i.finger_one
      check "mouse follows the first", [i.mouse.x, i.mouse.y, i.mouse.button_left], [960, 360, true]
    )RUBY");
    end_frame();
    // Moves to x = 640, exactly the middle, which counts as the right half.
    push(finger(SDL_FINGERMOTION, 1, 2, 0.5f, 0.25f));
    // The first finger goes, so finger_one now gives the one left, which keeps its id 2, and the
    // mouse button is released.
    push(finger(SDL_FINGERUP, 1, 1, 0.75f, 0.5f));
    frame();
    expect_ruby(R"RUBY(
      i = $model.args.inputs
      check "count", i.touch.size, 1
      check "one is now the second finger", i.finger_one.id, 2
      check "moved", [i.finger_one.x, i.finger_one.moved], [640, true]
      check "halves", [i.finger_left, i.finger_right.id], [nil, 2]
      check "mouse let go", i.mouse.button_left, false
    )RUBY");
}

TEST_F(InputModelTest, ControllersHaveNamedButtonsAndSticks)
{
    Device pad = attach(SDL_JOYSTICK_TYPE_GAMECONTROLLER, "Pad");
    frame();
    SDL_Joystick *j = opened(pad.instance);
    SDL_JoystickSetVirtualButton(j, SDL_CONTROLLER_BUTTON_A, 1);
    // Full deflection is beyond the press threshold, so the same stick gives both an analog value
    // and the direction `right`. The two values below stay under it.
    SDL_JoystickSetVirtualAxis(j, SDL_CONTROLLER_AXIS_LEFTX, 32767);
    SDL_JoystickSetVirtualAxis(j, SDL_CONTROLLER_AXIS_LEFTY, -16999);
    SDL_JoystickSetVirtualAxis(j, SDL_CONTROLLER_AXIS_RIGHTY, 999);
    frame();
    // The tick hands the polled sticks over after the intake.
    load(R"RUBY(
      $model.left_analog_x_player_1(32767)
      $model.left_analog_y_player_1(-16999)
      $model.right_analog_x_player_1(0)
      $model.right_analog_y_player_1(999)
    )RUBY");
    // Confirms that the numbers handed to the model by hand are those the poll stored.
    EXPECT_EQ(game_state.analog[0], 32767);
    EXPECT_EQ(game_state.analog[1], -16999);
    frame();
    // Raw values are cut to whole thousands: 32767 becomes 32000, -16999 becomes 16000 with up
    // positive, and 999 becomes 0. The fraction is taken from the cut value: 32000 / 32767 = 0.977
    // and 16000 / 32767 = 0.488.
    expect_ruby(R"RUBY(
      c = $model.args.inputs.controller_one
      check "connected", c.connected, true
      check "others", $model.args.inputs.controller_two.connected, false
      check "a down", c.key_down.a, true
      check "a held", c.key_held.a, true
      check "right", c.key_down.right, true
      check "a", c.a, true
      check "b", c.b, false
      check "left x", [c.left_analog_x_raw, (c.left_analog_x_perc * 1000).round], [32000, 977]
      check "left y, up positive", [c.left_analog_y_raw, (c.left_analog_y_perc * 1000).round], [16000, 488]
      check "right y under a step", c.right_analog_y_raw, 0
    )RUBY");
    end_frame();
    SDL_JoystickSetVirtualButton(j, SDL_CONTROLLER_BUTTON_A, 0);
    // Two frames are needed: the first polls the released button and the second reports it.
    frame();
    frame();
    expect_ruby(R"RUBY(
      c = $model.args.inputs.controller_one
      check "a down cleared", c.key_down.a, false
      check "a up", c.key_up.a, true
      check "a held", c.key_held.a, false
    )RUBY");
    detach(pad.instance);
    frame();
    expect_ruby(R"RUBY(check "disconnected", $model.args.inputs.controller_one.connected, false)RUBY");
    // The bridge raises on a slot without a button name and on a player outside 1 to 4. The check
    // inside each begin block is reached only if nothing was raised, and then records a failure.
    expect_ruby(R"RUBY(
      begin
        $model.controller_key_down(1, 6)
        check "slot 6 raises", true, false
      rescue KeyError
      end
      begin
        $model.controller_key_down(0, 15)
        check "player 0 raises", true, false
      rescue ArgumentError
      end
    )RUBY");
}

TEST_F(InputModelTest, RawJoysticksAreRecordedByTheConfiguration)
{
    Device odd = attach(SDL_JOYSTICK_TYPE_UNKNOWN, "Odd Stick", 0x1234, 0x5678);
    frame();
    SDL_Joystick *j = opened(odd.instance);
    SDL_JoystickSetVirtualButton(j, 2, 1);
    SDL_JoystickSetVirtualHat(j, 0, SDL_HAT_RIGHT);
    frame();
    // The instance id differs from run to run of the device list, so it is handed to the Ruby
    // checks through a global.
    mrb_value id = mrb_int_value(mrb, odd.instance);
    mrb_gv_set(mrb, mrb_intern_lit(mrb, "$id"), id);
    expect_ruby(R"RUBY(
      cfg = $model.args.inputs.controller_config
      js = cfg.joysticks[$id]
      check "known", js && js.name, "Odd Stick"
      check "guid", js && js.guid.size, 32
      check "button", js && js.buttons[2], true
      check "hat", js && js.hats[0], 2
      check "events", cfg.events.map(&:first).include?(:button), true
      check "controllers' own axes are not kept", cfg.joysticks.size, 1
    )RUBY");
    end_frame();
    // Unplugging removes the joystick's entry, while the list of events ends with a record of the
    // disconnection.
    detach(odd.instance);
    frame();
    expect_ruby(R"RUBY(
      cfg = $model.args.inputs.controller_config
      check "gone", cfg.joysticks.key?($id), false
      check "event", cfg.events.last, [:disconnected, $id]
    )RUBY");
}

} // namespace
