// One frame of the game against a recording runtime: which calls, in which order, with what.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <algorithm>
#include <string>
#include <vector>

#include <SDL.h>
#include <physfs.h>
#include <mruby.h>
#include <mruby/compile.h>
#include <mruby/string.h>
#include <mruby/variable.h>

#include "core/cvar.h"
#include "host/engine.h"
#include "host/game.h"
#include "core/log.h"
#include "core/metadata.h"
#include "core/ruby_call.h"
#include "host/tick.h"
#include "bindings/draw/draw_symbols.h"
#include "render/render_context.h"
#include "render/render_frame.h"
#include "render/threadstream.h"
#include "support/interpreter.h"

namespace {

// Runs single game frames against a Ruby object that records what it is asked, then checks the
// calls, their order and their arguments. The methods of the Recorder below append their name and
// arguments to $calls and answer nil, an empty list or a flag, and the fixture installs $rt as the
// game's runtime. A test sets Ruby globals or the render context's atomics, calls tick(), which
// empties $calls and runs one simulation_tick, and reads the outcome back as text through ruby().
// $reload is replaced with a new list as it is handed out, so one frame sees each request.
const char *recording_runtime = R"RUBY(
$calls = []
$reload = []
$quit = false
class Recorder
  names = %w(current_fps left_controller_position right_controller_position headset_position
             device_and_render_sizes set_resize_occurred __sdl_tick__ reload_complete pixel_arrays
             take_screenshot draw_screenshots new_log_entry new_http_request
             controller_key_down controller_key_held controller_key_up)
  (1..4).each { |p| %w(left_analog_x left_analog_y right_analog_x right_analog_y).each { |a| names << "#{a}_player_#{p}" } }
  names.each do |name|
    define_method(name) { |*args| $calls << [name.to_sym, *args]; nil }
  end
  def get_ruby_reload_list
    $calls << [:get_ruby_reload_list]
    list = $reload
    $reload = []
    list
  end
  def passes
    $calls << [:passes]
    []
  end
  def quit_requested?
    $calls << [:quit_requested?]
    $quit
  end
end
$rt = Recorder.new
def names
  $calls.map { |c| c[0].to_s }
end
)RUBY";

// googletest builds a new fixture for each test and SetUp opens a new interpreter, so tests may
// reopen Recorder or define globals without affecting each other. Process-wide state, such as
// render_context and the two atomic flags, has to be reset by hand.
class TickTest : public ::testing::Test {
protected:
    // The order matters in places: the recording script must have run before $rt is read, and the
    // metadata cvars are registered once cvar_init has run.
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/brambleoak-tick-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_NE(PHYSFS_init(NULL), 0);
        // A NULL mount point means the root of the PhysFS tree, so a file written as dir/a.rb is
        // found there as plain a.rb, the form the reload lists use.
        ASSERT_NE(PHYSFS_mount(dir.c_str(), NULL, 0), 0);
        ASSERT_EQ(threadstream_init(), 1);
        cvar_init();
        ASSERT_EQ(register_metadata_cvars(), 1);
        log_init();
        mrb = support::open_game_interpreter();
        mrb_load_string(mrb, recording_runtime);
        ASSERT_NO_PENDING_EXCEPTION(mrb);
        game_state.runtime = mrb_gv_get(mrb, mrb_intern_lit(mrb, "$rt"));
        char prog[] = "prog";
        char *argv[] = {prog};
        game_pre_init(&game_state, 1, argv);
        draw_symbols_intern(mrb);
        // Zeroed memory leaves sizes_changed and grid_set at 0, so no size report is due until a
        // test raises both.
        ctx = (RenderContext *)SDL_calloc(1, sizeof(RenderContext));
        ctx->scene_queue = threadstreamqueue_allocate();
        ctx->input_queue = threadstreamqueue_allocate();
        ctx->shared_lock = SDL_CreateMutex();
        // The numbers fit together: 1280x720 at scale 2 is 2560x1440, which leaves 1600 - 1440 =
        // 160 rows, or 80 above and 80 below, the letterbox_y set here.
        ctx->logical_width = 1280;
        ctx->logical_height = 720;
        ctx->output_width = 2560;
        ctx->output_height = 1600;
        ctx->render_scale = 2.0f;
        ctx->letterbox_x = 0;
        ctx->letterbox_y = 80;
        ctx->texture_atlas_percent = 200;
        render_context = ctx;
        // These flags are globals that outlive the fixture; a sleep flag left at 1 by an earlier
        // test would make the next test's frames do nothing.
        SDL_AtomicSet(&sleep_occurred_flag, 0);
        SDL_AtomicSet(&atomic_resize_occurred, 0);
    }

    // The queues and the mutex go before the context that holds their pointers, and render_context
    // is cleared so that the global does not point at freed memory.
    void TearDown() override
    {
        threadstreamqueue_free(ctx->scene_queue);
        threadstreamqueue_free(ctx->input_queue);
        SDL_DestroyMutex(ctx->shared_lock);
        SDL_free(ctx);
        render_context = NULL;
        support::close_game_interpreter(mrb);
        log_quit();
        cvar_quit();
        threadstream_quit();
        PHYSFS_deinit();
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // Returns void because googletest's ASSERT macros need that. A failed open therefore leaves
    // this helper only, and the calling test carries on.
    void write_file(const std::string &rel, const std::string &text)
    {
        FILE *f = fopen((dir + "/" + rel).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }

    // Evaluates code and gives the result's to_s: nil becomes an empty string, and an array its
    // inspect form, such as "[0, 1280]". A raise is cleared and returned as "(raised)", so it
    // shows up as a mismatch in the caller's comparison.
    std::string ruby(const char *code)
    {
        mrb_value v = mrb_load_string(mrb, code);
        if (mrb->exc) {
            mrb->exc = NULL;
            return "(raised)";
        }
        mrb_value s = mrb_obj_as_string(mrb, v);
        return std::string(RSTRING_PTR(s), RSTRING_LEN(s));
    }

    // Runs one frame and passes on its result: 1 to go on, 0 to quit. $calls is emptied first, so
    // checks made afterwards concern this frame alone.
    int tick()
    {
        mrb_load_string(mrb, "$calls = []");
        int r = simulation_tick();
        // The queued scene is the render thread's: hand it back here.
        while (ThreadStream *s = threadstreamqueue_getitem(ctx->scene_queue))
            threadstream_free(s);
        return r;
    }

    std::string dir;
    mrb_state *mrb = nullptr;
    // Also reachable as the global render_context, so a change made through either pointer is seen
    // through both.
    RenderContext *ctx = nullptr;
};

TEST_F(TickTest, FrameCallsComeInTheirOrder)
{
    EXPECT_EQ(tick(), 1);
    std::string expected =
        "get_ruby_reload_list,current_fps,"
        "left_analog_x_player_1,left_analog_y_player_1,right_analog_x_player_1,right_analog_y_player_1,"
        "left_analog_x_player_2,left_analog_y_player_2,right_analog_x_player_2,right_analog_y_player_2,"
        "left_analog_x_player_3,left_analog_y_player_3,right_analog_x_player_3,right_analog_y_player_3,"
        "left_analog_x_player_4,left_analog_y_player_4,right_analog_x_player_4,right_analog_y_player_4,"
        "left_controller_position,right_controller_position,headset_position,"
        "set_resize_occurred,__sdl_tick__,pixel_arrays,passes,take_screenshot,quit_requested?";
    std::string got = ruby("names.join(',')");
    // Log entries, if any were written, come last.
    EXPECT_EQ(got.substr(0, expected.size()), expected);
    EXPECT_EQ(ruby("$calls.find { |c| c[0] == :headset_position }[1..-1]"), "[0.0, 0.0, 0.0, 0.0, 0.0, 0.0]");
}

TEST_F(TickTest, BackgroundFramesDoNothing)
{
    // The result stays 1 because a sleeping frame is not a quit; the runtime is not even asked for
    // its reload list.
    SDL_AtomicSet(&sleep_occurred_flag, 1);
    EXPECT_EQ(tick(), 1);
    EXPECT_EQ(ruby("$calls.size"), "0");
    EXPECT_EQ(threadstreamqueue_getcount(ctx->scene_queue), 0);
}

TEST_F(TickTest, ReloadCompleteOnlyAfterANonEmptyList)
{
    tick();
    EXPECT_EQ(ruby("names.include?('reload_complete')"), "false");
    // A path that cannot be read still counts as a reload.
    ruby("$reload = ['app/missing.rb']");
    tick();
    EXPECT_EQ(ruby("names.include?('reload_complete')"), "true");
    // Both names come from the same frame, since $calls was emptied at its start: the runtime
    // hears of the reload after its own tick has run.
    EXPECT_EQ(ruby("names.index('reload_complete') > names.index('__sdl_tick__')"), "true");
}

TEST_F(TickTest, SourceAndBytecodeReloads)
{
    write_file("a.rb", "$from_source = 42");
    write_file("noext", "$from_noext = 7");
    // A compiled image made by the build's own compiler; the upper-case extension still counts.
    const char *mrbc = getenv("BRAMBLEOAK_MRBC");
    // An unset or empty variable fails the test instead of skipping it, and the pointer is tested
    // before it is read.
    ASSERT_TRUE(mrbc && *mrbc);
    write_file("img_src.rb", "$from_image = 99");
    const std::string cmd = std::string(mrbc) + " -o '" + dir + "/img.RBC' '" + dir + "/img_src.rb'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    ruby("$reload = ['a.rb', 'noext', 'img.RBC']");
    tick();
    EXPECT_EQ(ruby("$from_source"), "42");
    EXPECT_EQ(ruby("$from_noext"), "7");
    EXPECT_EQ(ruby("$from_image"), "99");
}

TEST_F(TickTest, TruncatedImageIsSkipped)
{
    write_file("bad.rbc", "RITE0300\x00\x00\x00\xff");
    ruby("$reload = ['bad.rbc']");
    // A bad image neither ends the game nor hides the reload: the frame returns 1 and
    // reload_complete is still called.
    EXPECT_EQ(tick(), 1);
    EXPECT_EQ(ruby("names.include?('reload_complete')"), "true");
}

TEST_F(TickTest, AFileThatRaisesDoesNotStopTheNextFromLoading)
{
    write_file("boom.rb", "$before = 1\nraise 'boom'");
    write_file("after.rb", "$after = 2");
    ruby("$reload = ['boom.rb', 'after.rb']");
    EXPECT_EQ(tick(), 1);
    // The line ahead of the raise has taken effect: a failing file is not undone, it just stops
    // where it raised.
    EXPECT_EQ(ruby("$before"), "1");
    EXPECT_EQ(ruby("$after"), "2");
    EXPECT_NO_PENDING_EXCEPTION(mrb);
}

TEST_F(TickTest, ReloadCompleteIsToldWhetherAFileFailed)
{
    write_file("good.rb", "$good = 1");
    write_file("boom.rb", "raise 'boom'");
    write_file("syntax.rb", "def tick args\n  if true\nend end end\n");
    write_file("bad.rbc", "RITE0300\x00\x00\x00\xff");
    // The failing file stands first in one list and last in another, so the flag must cover the
    // whole list and not just the file loaded last.
    const struct {
        const char *list;
        const char *failed;
    } cases[] = {
        {"['good.rb']", "false"}, {"['boom.rb', 'good.rb']", "true"}, {"['good.rb', 'syntax.rb']", "true"},
        {"['bad.rbc']", "true"},  {"['missing.rb']", "true"},
    };
    for (const auto &c : cases) {
        ruby((std::string("$calls = []; $reload = ") + c.list).c_str());
        tick();
        // Taking everything after the name also checks that reload_complete gets exactly one
        // argument.
        EXPECT_EQ(ruby("$calls.find { |call| call[0] == :reload_complete }[1..-1]"), std::string("[") + c.failed + "]")
            << c.list;
        EXPECT_NO_PENDING_EXCEPTION(mrb) << c.list;
    }
}

// What SDL_Log prints while a test runs, line by line.
class SdlLogCapture {
public:
    SdlLogCapture()
    {
        SDL_LogGetOutputFunction(&before, &before_data);
        lines().clear();
        SDL_LogSetOutputFunction([](void *, int, SDL_LogPriority, const char *m) { lines().push_back(m); }, NULL);
    }
    ~SdlLogCapture() { SDL_LogSetOutputFunction(before, before_data); }
    static std::vector<std::string> &lines()
    {
        static std::vector<std::string> captured;
        return captured;
    }

private:
    SDL_LogOutputFunction before = NULL;
    void *before_data = NULL;
};

// A file that fails says whether it ever loaded, and where it raised; the same text reaches
// the log, at error level, for its file.
TEST_F(TickTest, LoadFailuresNameTheFileAndLine)
{
    write_file("lib.rb", "def deep_helper\n  raise 'deep'\nend\n");
    write_file("user.rb", "x = 1\n\ndeep_helper\n");
    write_file("boom.rb", "SPEED = Settings.speed\n");
    write_file("syntax.rb", "def tick args\n  if true\nend\n");
    const struct {
        const char *list;
        const char *said;
    } cases[] = {
        {"['lib.rb', 'user.rb']", "* Failed to load user.rb\nuser.rb:3: deep (RuntimeError)"},
        {"['boom.rb']", "* Failed to load boom.rb\nboom.rb:1: uninitialized constant Settings (NameError)"},
        // It ran, up to its raise: what failed now is a reload.
        {"['boom.rb']", "* Failed to reload boom.rb\nboom.rb:1: uninitialized constant Settings (NameError)"},
        {"['syntax.rb']", "* Failed to load syntax.rb\nline 4:0: "},
        // Never parsed, so never loaded.
        {"['syntax.rb']", "* Failed to load syntax.rb\nline 4:0: "},
    };
    SdlLogCapture capture;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.list);
        SdlLogCapture::lines().clear();
        ruby((std::string("$reload = ") + c.list).c_str());
        EXPECT_EQ(tick(), 1);
        ASSERT_EQ(SdlLogCapture::lines().size(), 1u);
        EXPECT_EQ(SdlLogCapture::lines()[0].rfind(c.said, 0), 0u) << SdlLogCapture::lines()[0];
        const std::string logged = ruby("$calls.select { |c| c[0] == :new_log_entry && c[4].start_with?('* Failed') "
                                        "}.map { |c| [c[1], c[3], c[4]] }"
                                        ".inspect");
        std::string text = SdlLogCapture::lines()[0];
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        mrb_value want = mrb_str_new(mrb, text.data(), text.size());
        mrb_value want_text = mrb_inspect(mrb, want);
        EXPECT_EQ(logged, "[[4, \"Engine\", " + std::string(RSTRING_PTR(want_text), RSTRING_LEN(want_text)) + "]]");
    }
}

// A reload list that cannot be emptied fails the same way every tick: said once, said again
// after a tick without that failure, and the game goes on ticking.
TEST_F(TickTest, AFrozenReloadListIsReportedOnceUntilItChanges)
{
    write_file("ok.rb", "$loaded = 3");
    ruby("class Recorder; def get_ruby_reload_list; $calls << [:get_ruby_reload_list]; $list; end; end");
    const struct {
        const char *list;
        size_t reports;
    } ticks[] = {
        {"['ok.rb'].freeze", 1},
        {"$list", 0},
        {"$list", 0},
        {"['a.rb', 'ok.rb'].freeze", 0}, // the same failure, of another list
        {"['ok.rb']", 0},
        {"['a.rb', 'ok.rb'].freeze", 1},
    };
    SdlLogCapture capture;
    for (const auto &t : ticks) {
        SCOPED_TRACE(t.list);
        ruby((std::string("$list = ") + t.list).c_str());
        SdlLogCapture::lines().clear();
        EXPECT_EQ(tick(), 1);
        EXPECT_EQ(ruby("names.include?('quit_requested?')"), "true");
        size_t reports = 0;
        for (const std::string &l : SdlLogCapture::lines())
            reports += l.find("FrozenError") != std::string::npos;
        EXPECT_EQ(reports, t.reports);
    }
}

TEST_F(TickTest, SizesAreReportedOnceAfterTheGridIsSet)
{
    SDL_AtomicSet(&ctx->sizes_changed, 1);
    tick();
    EXPECT_EQ(ruby("names.include?('device_and_render_sizes')"), "false");
    // sizes_changed is not raised again here: the request from before the first tick has to wait
    // until the grid is set. The third tick then finds it used up.
    SDL_AtomicSet(&ctx->grid_set, 1);
    tick();
    EXPECT_EQ(ruby("$calls.find { |c| c[0] == :device_and_render_sizes }[1..-1]"),
              "[0, 1280, 720, 0, 1280, 720, 0, 0, 2560, 1600, 2.0, 200]");
    tick();
    EXPECT_EQ(ruby("names.include?('device_and_render_sizes')"), "false");
}

// Stands in for the render thread: a resize lands while the runtime is being told the sizes.
mrb_value resize_during_report_m(mrb_state *mrb, mrb_value)
{
    SDL_LockMutex(render_context->shared_lock);
    render_context->output_width = 3840;
    SDL_UnlockMutex(render_context->shared_lock);
    // Raised after the new width is stored, so a reader that sees the flag can also find the new
    // size.
    SDL_AtomicSet(&render_context->sizes_changed, 1);
    return mrb_nil_value();
}

// The flag goes up again in the middle of the report. Were the tick to clear it after calling the
// runtime, the new width would be lost, so it has to be cleared before.
TEST_F(TickTest, AResizeDuringTheSizeReportIsReportedNextTick)
{
    mrb_define_module_function(mrb, mrb_define_module(mrb, "RenderThread"), "resize", resize_during_report_m,
                               MRB_ARGS_NONE());
    // The resize happens only while $first_report is true; otherwise the second tick would raise
    // the flag again too.
    ruby("class Recorder; def device_and_render_sizes(*a); $calls << [:device_and_render_sizes, *a]; "
         "RenderThread.resize if $calls.count { |c| c[0] == :device_and_render_sizes } == 1 && $first_report; "
         "end; end; $first_report = true");
    SDL_AtomicSet(&ctx->sizes_changed, 1);
    SDL_AtomicSet(&ctx->grid_set, 1);
    tick();
    EXPECT_EQ(ruby("$calls.find { |c| c[0] == :device_and_render_sizes }[9]"), "2560");
    ruby("$first_report = false");
    tick();
    // Index 0 is the method name, so 9 is the output width. The empty array turns a missing report
    // into an empty string instead of a raise.
    EXPECT_EQ(ruby("($calls.find { |c| c[0] == :device_and_render_sizes } || [])[9]"), "3840");
}

TEST_F(TickTest, AllscreenSizes)
{
    cvar_unlock("game_metadata.allscreen");
    ASSERT_EQ(cvar_set("game_metadata.allscreen", "true"), 1);
    SDL_AtomicSet(&ctx->sizes_changed, 1);
    SDL_AtomicSet(&ctx->grid_set, 1);
    // The 1600 output rows are 1600 / 2 = 800 logical ones: 720 for the game and 40 on each side.
    // Hence the edges 760 (720 + 40) and -40.
    tick();
    // off_y = 80 / 2 = 40; the origin is the bottom left (grid_origin_x 0).
    EXPECT_EQ(ruby("$calls.find { |c| c[0] == :device_and_render_sizes }[1..-1]"),
              "[0, 1280, 760, -40, 640, 360, 0, 40, 2560, 1600, 2.0, 200]");
}

int set_allscreen_repeatedly(void *)
{
    // The last round has i = 199, which is odd, so the cvar ends as "true".
    for (int i = 0; i < 200; i++)
        cvar_set("game_metadata.allscreen", i % 2 ? "true" : "false");
    return 0;
}

TEST_F(TickTest, AllscreenMayBeSetFromAnotherThreadWhileSizesAreReported)
{
    cvar_unlock("game_metadata.allscreen");
    SDL_AtomicSet(&ctx->grid_set, 1);
    SDL_Thread *setter = SDL_CreateThread(set_allscreen_repeatedly, "cvar setter", NULL);
    ASSERT_NE(setter, nullptr);
    // Raising the flag before each tick makes every frame build a report while the other thread
    // may be changing the cvar. That thread does not touch the interpreter, which must stay on one
    // thread.
    for (int i = 0; i < 20; i++) {
        SDL_AtomicSet(&ctx->sizes_changed, 1);
        tick();
    }
    SDL_WaitThread(setter, NULL);
    const std::string left = ruby("$calls.find { |c| c[0] == :device_and_render_sizes }[1]");
    // Left is 0 with allscreen on or off, so the check holds whichever value the last frame read.
    EXPECT_EQ(left, "0");
}

TEST_F(TickTest, APassDroppedByTheRuntimeMidWalkIsStillWalked)
{
    // passes returns the very array that $passes names, so clearing it drops the script's last
    // reference before the collection. Only a reference kept by the tick itself can keep the pass
    // and its @mark alive for static_solids, which is read after the solid is drawn.
    ruby(R"RUBY(
      class Recorder
        def passes; $calls << [:passes]; $passes = [TickPass.new]; end
        # A draw call that lets go of the frame's passes and collects.
        def draw_solid(e); $passes.clear; GC.start; end
      end
      class TickPass
        def initialize; @mark = true; end
        def solids; [1]; end
        def static_solids; $static_read = @mark; []; end
        def method_missing(*a); nil; end
      end
      $static_read = false
    )RUBY");
    EXPECT_EQ(tick(), 1);
    EXPECT_EQ(ruby("$static_read"), "true");
}

TEST_F(TickTest, OnlyTheRuntimesOwnPrimitivesTakesOverAPass)
{
    // A top-level def lands on Object, so Recorder inherits this helper. Merely asking whether the
    // runtime responds to primitives would find it and wrongly skip the layers.
    ruby(R"RUBY(
      class Recorder
        def passes; $calls << [:passes]; [LayerPass.new]; end
      end
      class LayerPass
        def solids; $layers_walked = true; []; end
        def primitives; []; end
        def method_missing(*a); nil; end
      end
      # A game's own helper of that name, at the top level.
      def primitives(*args); $game_helper_called = true; end
    )RUBY");
    tick();
    EXPECT_EQ(ruby("$layers_walked"), "true");
    EXPECT_EQ(ruby("$game_helper_called"), "");

    // Now Recorder itself defines the method, so it receives the whole pass and the layers stay
    // unread. $layers_walked is reset because the first half left it true.
    ruby(R"RUBY(
      $layers_walked = nil
      class Recorder
        def primitives(pass); $runtime_drew = pass.class; end
      end
    )RUBY");
    tick();
    EXPECT_EQ(ruby("$runtime_drew"), "LayerPass");
    EXPECT_EQ(ruby("$layers_walked"), "");
}

TEST_F(TickTest, ResizeIsReportedOnce)
{
    // The tick uses the flag up: the first frame reports true and the next false, with no reset by
    // the test.
    SDL_AtomicSet(&atomic_resize_occurred, 1);
    tick();
    EXPECT_EQ(ruby("$calls.find { |c| c[0] == :set_resize_occurred }[1]"), "true");
    tick();
    EXPECT_EQ(ruby("$calls.find { |c| c[0] == :set_resize_occurred }[1]"), "false");
}

TEST_F(TickTest, QuitByRuntimeOrByTheWindowsClose)
{
    EXPECT_EQ(tick(), 1);
    ruby("$quit = true");
    EXPECT_EQ(tick(), 0);
    ruby("$quit = false");
    EXPECT_EQ(tick(), 1);
    // The window's close arrives as SDL_QUIT in an input packet.
    ThreadStream *packet = threadstream_allocate();
    // The packet is an 8-byte event count followed by the events themselves, so one event needs 8
    // + sizeof(SDL_Event) bytes.
    ASSERT_TRUE(threadstream_claim_space(packet, 8 + sizeof(SDL_Event)));
    const uint64_t count = 1;
    memcpy(packet->data, &count, 8);
    SDL_Event quit;
    memset(&quit, 0, sizeof(quit));
    quit.type = SDL_QUIT;
    memcpy(packet->data + 8, &quit, sizeof(quit));
    packet->length = 8 + sizeof(SDL_Event);
    // The queue takes over the packet, so the test does not free it.
    threadstreamqueue_putitem(ctx->input_queue, packet);
    EXPECT_EQ(tick(), 0);
}

TEST_F(TickTest, ExceptionsArePrintedAndDoNotLinger)
{
    // current_fps is the second call of a frame, so quit_requested?, the last one expected, shows
    // that everything after the raise still ran.
    ruby("class Recorder; def current_fps(*a); raise 'fps broke'; end; end");
    EXPECT_EQ(tick(), 1);
    EXPECT_NO_PENDING_EXCEPTION(mrb);
    // A stale exception would make quit_requested? look truthy.
    EXPECT_EQ(ruby("names.include?('quit_requested?')"), "true");
}

// Hostile values in the frame's own calls: the tick goes on, nothing aborts, and a raise
// is printed and counts as "no".
TEST_F(TickTest, HostileReloadListsAndAnswersDoNotStopTheTick)
{
    write_file("ok.rb", "$loaded = 3");
    // Static because SDL takes a plain function pointer: the lambda below may not capture, but it
    // can reach a static.
    static std::vector<std::string> lines;
    SDL_LogOutputFunction before = NULL;
    void *before_data = NULL;
    // The previous output function is kept and put back at the end, or later tests would log into
    // this list.
    SDL_LogGetOutputFunction(&before, &before_data);
    SDL_LogSetOutputFunction([](void *, int, SDL_LogPriority, const char *m) { lines.push_back(m); }, NULL);
    const std::string unprintable = RUBY_UNPRINTABLE_EXCEPTION;
    struct Case {
        const char *setup;
        const char *check; // Ruby that must be true after the tick
        std::string said;  // a printed line holds this
    } cases[] = {
        // A path that is no String, nor has a to_s, is skipped; the next is still loaded.
        {"$reload = [BasicObject.new, 'ok.rb']", "$loaded == 3", "TypeError"},
        {"o = Object.new; def o.to_s; raise 'no path'; end; $reload = [o, 'ok.rb']", "$loaded == 3", "no path"},
        // A frozen list cannot be emptied: reported, and the rest of the tick runs.
        {"$reload = ['ok.rb'].freeze", "names.include?('quit_requested?')", "FrozenError"},
        // An exception whose inspect gives a BasicObject, or raises itself.
        {"class Recorder; def current_fps(*a); e = RuntimeError.new('x'); def e.inspect; BasicObject.new; end; "
         "raise e; end; end",
         "names.include?('quit_requested?')", unprintable},
        {"class Recorder; def current_fps(*a); e = RuntimeError.new('x'); def e.inspect; raise 'again'; end; "
         "raise e; end; end",
         "names.include?('quit_requested?')", unprintable},
        // A raising quit_requested? is not a quit; a raising take_screenshot is not "take one".
        {"class Recorder; def quit_requested?; raise 'no quit answer'; end; end", "true", "no quit answer"},
        {"class Recorder; def take_screenshot(*a); raise 'no shot answer'; end; end",
         "!names.include?('draw_screenshots')", "no shot answer"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setup);
        // Cases redefine methods on the shared Recorder class, so each one starts by restoring
        // them. Clearing $loaded keeps the 3 from one case from satisfying the next.
        ruby("$loaded = nil; class Recorder; def current_fps(*a); $calls << [:current_fps]; end; "
             "def quit_requested?; $calls << [:quit_requested?]; $quit; end; "
             "def take_screenshot(*a); $calls << [:take_screenshot]; nil; end; end");
        ruby(c.setup);
        // Emptied after the setup so that only lines logged from the tick onwards can match.
        lines.clear();
        EXPECT_EQ(tick(), 1);
        EXPECT_NO_PENDING_EXCEPTION(mrb);
        EXPECT_EQ(ruby(c.check), "true");
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [&](const std::string &l) { return l.find(c.said) != std::string::npos; }));
    }
    SDL_LogSetOutputFunction(before, before_data);
}

} // namespace
