// Controller buttons: thresholds, the D-pad's double slots and the state machine across frames.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <SDL.h>
#include <mruby.h>
#include <mruby/compile.h>
#include <mruby/string.h>
#include <mruby/variable.h>

#include "bindings/controller.h"
#include "host/game.h"
#include "support/interpreter.h"

namespace {

TEST(ControllerReadings, AxisThresholdsAreStrict)
{
    // A reading of exactly 20000 either way is not a press; 20001 is. Both sticks share the
    // direction slots 1 to 4, so right stick up lands in slot 1 like left stick up. -32768 is
    // included because its positive counterpart does not fit in an int16_t.
    struct Case {
        int axis;
        int16_t value;
        int slot; // -1: nothing pressed
    } cases[] = {
        {SDL_CONTROLLER_AXIS_LEFTY, -20000, -1},       {SDL_CONTROLLER_AXIS_LEFTY, -20001, 1},
        {SDL_CONTROLLER_AXIS_LEFTY, 20001, 2},         {SDL_CONTROLLER_AXIS_LEFTX, -20001, 3},
        {SDL_CONTROLLER_AXIS_RIGHTX, 20001, 4},        {SDL_CONTROLLER_AXIS_RIGHTY, -32768, 1},
        {SDL_CONTROLLER_AXIS_TRIGGERLEFT, 20000, -1},  {SDL_CONTROLLER_AXIS_TRIGGERLEFT, 20001, 22},
        {SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767, 23},
    };
    for (const Case &c : cases) {
        // All other readings stay at zero, so the one value under test must account for everything
        // pressed.
        int16_t axes[6] = {};
        uint8_t buttons[21] = {};
        uint8_t pressed[PLAYER_BUTTON_SLOTS];
        axes[c.axis] = c.value;
        player_buttons_pressed_from_readings(axes, buttons, pressed);
        // Checks every slot, so a press that also leaks into a wrong slot fails too.
        for (int s = 0; s < PLAYER_BUTTON_SLOTS; s++) {
            EXPECT_EQ(pressed[s], s == c.slot ? 1 : 0) << "axis " << c.axis << " value " << c.value << " slot " << s;
        }
    }
}

TEST(ControllerReadings, ButtonsFillTheirSlots)
{
    // A D-pad direction fills two slots: the one it shares with the sticks, 1 to 4, and one of its
    // own, 24 to 27. The other buttons listed have a single slot.
    struct Case {
        int button;
        std::vector<int> slots;
    } cases[] = {
        {SDL_CONTROLLER_BUTTON_DPAD_UP, {1, 24}},
        {SDL_CONTROLLER_BUTTON_DPAD_DOWN, {2, 25}},
        {SDL_CONTROLLER_BUTTON_DPAD_LEFT, {3, 26}},
        {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, {4, 27}},
        {SDL_CONTROLLER_BUTTON_START, {13}},
        {SDL_CONTROLLER_BUTTON_B, {14}},
        {SDL_CONTROLLER_BUTTON_A, {15}},
        {SDL_CONTROLLER_BUTTON_X, {16}},
        {SDL_CONTROLLER_BUTTON_Y, {17}},
        {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, {18}},
        {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, {19}},
        {SDL_CONTROLLER_BUTTON_LEFTSTICK, {20}},
        {SDL_CONTROLLER_BUTTON_RIGHTSTICK, {21}},
        {SDL_CONTROLLER_BUTTON_BACK, {28}},
        {SDL_CONTROLLER_BUTTON_GUIDE, {29}},
    };
    for (const Case &c : cases) {
        int16_t axes[6] = {};
        uint8_t buttons[21] = {};
        uint8_t pressed[PLAYER_BUTTON_SLOTS];
        buttons[c.button] = 1;
        player_buttons_pressed_from_readings(axes, buttons, pressed);
        for (int s = 0; s < PLAYER_BUTTON_SLOTS; s++) {
            const bool want = std::find(c.slots.begin(), c.slots.end(), s) != c.slots.end();
            EXPECT_EQ(pressed[s], want ? 1 : 0) << "button " << c.button << " slot " << s;
        }
    }
}

// What dispatch would report for a slot, then advances it as dispatch does.
char report(PlayerButtons *b, int slot)
{
    // A reference, so the step to the next state is written back into the slots. Down becomes held
    // and up becomes idle once reported; held and idle stay until a poll changes them.
    uint32_t &st = b->slots[slot];
    switch (st) {
    case PLAYER_BUTTON_DOWN: st = PLAYER_BUTTON_HELD; return 'D';
    case PLAYER_BUTTON_HELD: return 'H';
    case PLAYER_BUTTON_UP: st = PLAYER_BUTTON_IDLE; return 'U';
    default: return '.';
    }
}

TEST(PlayerButtons, ReportsOneFrameAfterThePoll)
{
    // Tracing "1000": frame 1 reports nothing and its poll sets down. Frame 2 reports D, moves to
    // held, and its poll finds the button released and sets up. Frame 3 reports U and goes idle,
    // and frame 4 reports nothing, giving ".DU.".
    struct Case {
        const char *polls;   // pressed per frame, '1' or '0'
        const char *reports; // what each frame's dispatch reports, before that frame's poll
    } cases[] = {
        {"11100", ".DHHU"}, // held across three polls, released at the fourth
        {"1000", ".DU."},   // a one-poll tap: down, then up, no held
        {"10100", ".DUDU"},
    };
    for (const Case &c : cases) {
        PlayerButtons b = {};
        std::string got;
        for (const char *p = c.polls; *p; p++) {
            // Reporting comes before the poll within a frame, which is where the one-frame delay
            // comes from. With the two swapped, the first character would be D.
            got += report(&b, 15);
            uint8_t pressed[PLAYER_BUTTON_SLOTS] = {};
            pressed[15] = *p == '1';
            player_buttons_apply_poll(&b, pressed);
        }
        EXPECT_EQ(got, c.reports) << c.polls;
    }
}

} // namespace

// ---- Reporting into the runtime

namespace {

// Tests dispatch against a Ruby object that takes the place of the runtime and writes down the
// calls it gets.
class Dispatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        mrb = support::open_game_interpreter();
        // Each handler records its line before it may raise, so a refused report still shows up in
        // take, which returns the lines joined by spaces and empties the list.
        mrb_load_string(mrb, R"RUBY(
          class Reports
            attr_accessor :refuse
            def initialize; @lines = []; end
            def take; t = @lines.join(' '); @lines = []; t; end
            %w(controller_key_down controller_key_held controller_key_up).each do |name|
              define_method(name) do |player, slot|
                @lines << "#{name.sub('controller_key_', '')}:#{player}:#{slot}"
                raise "refused" if @refuse
              end
            end
          end
          $reports = Reports.new
        )RUBY");
        ASSERT_EQ(mrb->exc, nullptr);
        // The global $reports keeps the object alive while C code holds this value.
        game_state.runtime = mrb_gv_get(mrb, mrb_intern_lit(mrb, "$reports"));
    }
    void TearDown() override { support::close_game_interpreter(mrb); }
    std::string take()
    {
        mrb_value t = mrb_funcall(mrb, game_state.runtime, "take", 0);
        return std::string(RSTRING_PTR(t), RSTRING_LEN(t));
    }
    mrb_state *mrb;
};

TEST_F(Dispatch, ReportsEachStateInSlotOrderAndAdvancesIt)
{
    // Runs the same checks with handlers that return and with handlers that raise.
    for (bool refuse : {false, true}) {
        mrb_funcall(mrb, game_state.runtime, "refuse=", 1, mrb_bool_value(refuse));
        PlayerButtons b = {};
        b.slots[0] = PLAYER_BUTTON_HELD;
        b.slots[4] = PLAYER_BUTTON_DOWN;
        b.slots[15] = PLAYER_BUTTON_UP;
        b.slots[20] = 7; // not a state: left alone
        // The 3 is handed to Ruby unchanged as the player number, the middle part of each recorded
        // line.
        player_buttons_dispatch(&b, 3);
        EXPECT_EQ(take(), "held:3:0 down:3:4 up:3:15") << refuse;
        // A raise changes nothing: the states advance and the exception does not linger.
        EXPECT_EQ(mrb->exc, nullptr) << refuse;
        EXPECT_EQ(b.slots[0], (uint32_t)PLAYER_BUTTON_HELD);
        EXPECT_EQ(b.slots[4], (uint32_t)PLAYER_BUTTON_HELD);
        EXPECT_EQ(b.slots[15], (uint32_t)PLAYER_BUTTON_IDLE);
        EXPECT_EQ(b.slots[20], 7u);
        // On the second pass slot 4, now held, is reported as held, and slot 15, now idle, is left
        // out.
        player_buttons_dispatch(&b, 3);
        EXPECT_EQ(take(), "held:3:0 held:3:4") << refuse;
    }
}

TEST_F(Dispatch, PollingWithoutAControllerReleasesEverythingAndZeroesTheSticks)
{
    // Player numbers start at 1 and the arrays at 0, so player 2 is index 1 here. With four stick
    // values per player, that player's values are analog[4] to analog[7].
    player_controllers[1] = NULL;
    game_state.players[1].slots[15] = PLAYER_BUTTON_HELD;
    game_state.players[1].slots[PLAYER_SLOT_QUIT] = 1;
    for (int a = 0; a < 4; a++)
        game_state.analog[4 + a] = 1234;
    player_buttons_poll(2);
    // The held button becomes up and not idle, so the next dispatch still tells the game about the
    // release.
    EXPECT_EQ(game_state.players[1].slots[15], (uint32_t)PLAYER_BUTTON_UP);
    EXPECT_EQ(game_state.players[1].slots[PLAYER_SLOT_QUIT], 1u) << "the quit mark is no button";
    for (int a = 0; a < 4; a++)
        EXPECT_EQ(game_state.analog[4 + a], 0);
}

} // namespace
