// The bridge into the script layer: the ARGV text, the runtime's creation and $cvars.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <SDL.h>
#include <mruby.h>
#include <mruby/compile.h>
#include <mruby/hash.h>
#include <mruby/string.h>
#include <mruby/variable.h>

#include "audio/audio.h"
#include "core/cvar.h"
#include "host/game.h"
#include "host/game_internal.h"
#include "core/janitor.h"
#include "host/tick.h"
#include "support/interpreter.h"

namespace {

// Checks the C side of the bridge: packing argv into a fixed, zero-filled buffer, creating the
// runtime object and mirroring cvars into $cvars. The argument tests go through build, which
// leaves the skipped arguments in this shared vector. The bridge tests put their own Ruby class
// under the name YEWRuntime before calling game_pre_init and then game_init, so the constructor
// can record what it gets or raise. Where game_init is expected to end the process, it runs in a
// death test's child.
std::vector<std::string> warned;
void record_warning(const char *arg) { warned.push_back(arg); }

std::string build(std::vector<std::string> args)
{
    // The pointers lead into the strings of args, a by-value copy that outlives the call below.
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    char out[GAME_ARGV_BYTES];
    // Emptied per call, so a test sees only the warnings of its latest build.
    warned.clear();
    game_build_argv((int32_t)argv.size(), argv.data(), out, record_warning);
    // Copied by size, not up to the first zero byte, so the tests can check the padding as well.
    return std::string(out, GAME_ARGV_BYTES);
}

TEST(GameArgv, FitsWithinTheLimitCountingOneBlankPerArgument)
{
    struct Case {
        size_t second_len; // after "prog" (4 chars + blank = 5 used)
        bool kept;
    };
    // used + len must stay within 253: 5 + 248 = 253 fits, 249 does not.
    const Case cases[] = {{247, true}, {248, true}, {249, false}, {254, false}};
    for (const Case &c : cases) {
        std::string arg(c.second_len, 'a');
        std::string text = build({"prog", arg, "z"});
        ASSERT_EQ(text.size(), (size_t)GAME_ARGV_BYTES);
        const std::string expected_prefix = c.kept ? "prog " + arg + " " : "prog ";
        EXPECT_EQ(text.compare(0, expected_prefix.size(), expected_prefix), 0) << c.second_len;
        // Everything after the text is zero bytes.
        EXPECT_EQ(text.find_first_not_of('\0', text.find('\0')), std::string::npos) << c.second_len;
        // The "z" alone would fit, 5 + 1 = 6, so its warning shows that packing stops at the first
        // misfit instead of trying shorter arguments.
        if (!c.kept) {
            // The misfit and every argument after it are left out, each with a warning.
            EXPECT_EQ(warned, (std::vector<std::string>{arg, "z"})) << c.second_len;
        }
    }
}

TEST(GameArgv, ExactlyFullAndPastTheFirstSkippedArgument)
{
    // 4+1 + 247+1 = 253 used: a one-character argument no longer fits.
    std::string text = build({"prog", std::string(247, 'b'), "c", "d"});
    EXPECT_EQ(warned, (std::vector<std::string>{"c", "d"}));
    EXPECT_EQ(text.substr(0, 253), "prog " + std::string(247, 'b') + " ");
    // The first byte after the 253 used; nothing of "c" may have been written there.
    EXPECT_EQ(text[253], '\0');
}

TEST(GameArgv, NoArgumentsGiveZeroBytes)
{
    char out[GAME_ARGV_BYTES];
    // Filled with a non-zero byte first, so the zeros found afterwards must have been written by
    // the call. With a count of 0 the null argv must not be read.
    memset(out, 'x', sizeof(out));
    game_build_argv(0, NULL, out, record_warning);
    for (char ch : out)
        EXPECT_EQ(ch, '\0');
}

class GameBridge : public ::testing::Test {
protected:
    void SetUp() override
    {
        cvar_init();
        mrb = support::open_game_interpreter();
    }
    void TearDown() override
    {
        // The callback is taken out before the cvars and the interpreter go, so no later
        // registration can reach a closed interpreter.
        cvar_set_register_callback(NULL, NULL);
        cvar_quit();
        support::close_game_interpreter(mrb);
    }
    void load(const char *code)
    {
        // Ruby checks report by raising, which leaves the exception in mrb->exc. The assertion
        // returns only from this helper; the calling test carries on.
        mrb_load_string(mrb, code);
        ASSERT_EQ(mrb->exc, nullptr);
    }
    mrb_state *mrb;
};

// The constructor accepts any number of arguments, so a wrong count is caught by the test's own
// check. It also creates $cvars, which means the mirror has no hash to fill until the runtime
// exists.
const char *recording_runtime = R"RUBY(
module YEW; class OpenEntity; end; class StrictEntity; end; end
class Recorder
  attr_reader :args
  def initialize(*args); @args = args; $cvars ||= {}; end
  def ffi_draw; :the_draw_object; end
end
class FakeCvar
  attr_reader :parts
  def initialize(*parts); @parts = parts; end
end
YEWRuntime = Recorder
YEWCvar = FakeCvar
)RUBY";

TEST_F(GameBridge, RuntimeGetsTenArgumentsAndMirrorsCvars)
{
    load(recording_runtime);
    // Registered before the runtime is created, so these two can reach $cvars only if game_init
    // passes on the cvars that already exist.
    cvar_register_string("early.one", "first help", NULL, "x");
    cvar_register_int("early.two", "second help", NULL, 3);
    char prog[] = "prog";
    char *argv[] = {prog};
    game_pre_init(&game_state, 1, argv);
    // 720 wide and 1280 high, taller than wide, which is why :portrait is expected below.
    game_init(&game_state, 1, argv, 720, 1280, 0);
    ASSERT_EQ(mrb->exc, nullptr);
    load("$a = $yew_args = YEWRuntime; $r = nil");
    mrb_value runtime = game_state.runtime;
    // Game state holds the runtime on the C side; the global gives the Ruby checks a way to reach
    // its recorded arguments.
    mrb_gv_set(mrb, mrb_intern_lit(mrb, "$rt"), runtime);
    // Each check raises with its own label, so the pending exception names what differed. The cvar
    // keys are sorted first, leaving the order of mirroring open.
    load(R"RUBY(
      a = $rt.args
      raise "count #{a.size}" unless a.size == 10
      raise "platform" unless a[0] == "Linux"
      raise "production" unless a[1] == false
      raise "sizes" unless a[3] == 720 && a[4] == 1280
      raise "argv" unless a[5].bytesize == 255 && a[5].start_with?("prog ")
      raise "binary" unless a[6] == "prog"
      raise "yoffset" unless a[7] == -43.0
      raise "orientation" unless a[8] == :portrait
      raise "hotload" unless a[9] == false
      raise "cvars #{$cvars.keys}" unless $cvars.keys.sort == ["early.one", "early.two"]
      raise "parts" unless $cvars["early.two"].parts == ["early.two", "second help", "int"]
    )RUBY");
    // The recorder's ffi_draw returns a symbol, so comparing symbols shows that game state keeps
    // the result of that call.
    EXPECT_EQ(mrb_symbol(game_state.ffi_draw), mrb_intern_lit(mrb, "the_draw_object"));
    // Registered after the callback is installed: mirrored at once.
    cvar_register_bool("late.flag", "late help", NULL, 1);
    load(R"RUBY(raise "late" unless $cvars["late.flag"].parts == ["late.flag", "late help", "bool"])RUBY");
}

TEST_F(GameBridge, CvarMirrorIgnoresMissingCvarsHash)
{
    load(recording_runtime);
    // No runtime is constructed in this test, so $cvars is set by hand. An integer in place of the
    // hash must be ignored without a raise.
    load("$cvars = 5");
    game_cvar_registered(&game_state, "x", "y", 1);
    EXPECT_EQ(mrb->exc, nullptr);
    load("$cvars = {}");
    game_cvar_registered(&game_state, "x", "y", 9); // unknown type
    // A null help text arrives as an empty string and type 4 as "float". The key check below also
    // proves that type 9 added no entry.
    game_cvar_registered(&game_state, "z", NULL, 4);
    load(
        R"RUBY(raise "keys #{$cvars.keys}" unless $cvars.keys == ["z"] && $cvars["z"].parts == ["z", "", "float"])RUBY");
}

TEST_F(GameBridge, ConstructorExceptionIsPrintedAndExitsWith255)
{
    // Accepting any arguments makes the raise come from the body, not from a mismatch in the
    // argument count.
    load(R"RUBY(
      class Broken
        def initialize(*args); raise ArgumentError, "constructor broke"; end
      end
      YEWRuntime = Broken
    )RUBY");
    char prog[] = "prog";
    char *argv[] = {prog};
    game_pre_init(&game_state, 1, argv);
    // The inspect text goes to standard output; route it where the death test looks.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            game_init(&game_state, 1, argv, 1280, 720, 1);
        },
        ::testing::ExitedWithCode(255), "constructor broke \\(ArgumentError\\)");
}

// What is still running when the process's exit handlers (OpenAL's clean-up among them) run.
void report_what_still_runs()
{
    // Written to standard error because that is the stream a death test matches against.
    fprintf(stderr, "at exit: audio %s, job pool %s\n", SDL_WasInit(SDL_INIT_AUDIO) ? "running" : "closed",
            janitor_thread_count() > 0 ? "running" : "stopped");
}

TEST_F(GameBridge, ConstructorExceptionStopsAudioAndTheJobPoolBeforeExiting)
{
    load(R"RUBY(
      class Broken
        def initialize(*args); raise "constructor broke"; end
      end
      YEWRuntime = Broken
    )RUBY");
    char prog[] = "prog";
    char *argv[] = {prog};
    game_pre_init(&game_state, 1, argv);
    // Audio and the job pool start inside the child, so the parent never runs them. A failed start
    // leaves with 3 through _exit, which skips the exit handlers and cannot be mistaken for 255.
    // Exit handlers run in reverse order of registration, so the report comes before any handler
    // registered earlier, and such a handler cannot be what closed the audio.
    EXPECT_EXIT(
        {
            setenv("SDL_AUDIODRIVER", "dummy", 1);
            // In the engine's order: the audio thread queues into the job pool.
            if (!janitor_init_with_cpu_count(4) || janitor_thread_count() == 0 || !audio_init()) _exit(3);
            atexit(report_what_still_runs);
            game_init(&game_state, 1, argv, 1280, 720, 1);
        },
        ::testing::ExitedWithCode(255), "at exit: audio closed, job pool stopped");
}

TEST_F(GameBridge, PendingExceptionIsPrintedAndCleared)
{
    mrb_load_string(mrb, "raise 'boom'");
    ASSERT_NE(mrb->exc, nullptr);
    // The result tells whether an exception was pending: 1 for the raise above, then 0 once it has
    // been cleared.
    EXPECT_EQ(print_and_clear_exception(mrb), 1);
    EXPECT_EQ(mrb->exc, nullptr);
    EXPECT_EQ(print_and_clear_exception(mrb), 0);
}

} // namespace
