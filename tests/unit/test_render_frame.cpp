// One frame of the render thread, on SDL's dummy video driver with the
// software renderer. The scene executor, the recorder and SDL_Delay are
// replaced at link time by doubles that log their calls, so the frame's
// order of work can be checked; events are real SDL events pushed with
// SDL_PushEvent, and SDL's allocator is wrapped to count allocations.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <SDL.h>
#include <physfs.h>

#include "core/metadata.h"
#include "render/render_context.h"
#include "render/render_frame.h"
#include "render/scene_format.h"
#include "render/threadstream.h"
#include "support/render_services.h"

// ---- SDL's allocator, wrapped before SDL makes its first allocation.

static SDL_atomic_t allocations;
// Zero switches this off, since count_realloc tests n != 0 before comparing. The exact match lets
// one chosen growth step fail while other reallocs go through.
static SDL_atomic_t fail_realloc_to; // a realloc to exactly this many bytes fails
static void *watched_free;           // set when this pointer is freed
static SDL_atomic_t watched_freed;

static void *count_malloc(size_t n)
{
    SDL_AtomicIncRef(&allocations);
    return malloc(n);
}
static void *count_calloc(size_t a, size_t b)
{
    SDL_AtomicIncRef(&allocations);
    return calloc(a, b);
}
// A refused call returns NULL and leaves p alone, as realloc itself does, so the caller still owns
// the old block.
static void *count_realloc(void *p, size_t n)
{
    SDL_AtomicIncRef(&allocations);
    if (n != 0 && (size_t)SDL_AtomicGet(&fail_realloc_to) == n) return NULL;
    return realloc(p, n);
}
static void count_free(void *p)
{
    if (p && p == watched_free) SDL_AtomicSet(&watched_freed, 1);
    free(p);
}

// This initializer runs before main, and so before the tests start SDL. Swapping later could hand
// blocks from one allocator to the free function of another. SetUp checks that the result is 0.
static const int memory_hooked = SDL_SetMemoryFunctions(count_malloc, count_calloc, count_realloc, count_free);

// ---- Doubles for what the frame calls.

struct Call {
    std::string what; // "execute" or "record"
    // For comparing only: the record double frees the stream right after logging it, and the pool
    // may already have reused it.
    ThreadStream *scene;
    int32_t skip, repeat;
};
static std::vector<Call> calls;

// What the executor double does to the screen.
enum ExecutorMode { EXECUTOR_DRAWS_NOTHING, EXECUTOR_CLEARS_BLUE };
static ExecutorMode executor_mode = EXECUTOR_DRAWS_NOTHING;

void scene_execute(RenderContext *ctx, ThreadStream *scene, int32_t skip, int32_t repeat)
{
    calls.push_back({"execute", scene, skip, repeat});
    // This makes the rewind testable: without it read_position could still be 0 and the checks on
    // the kept scene would prove nothing.
    if (scene) scene->read_position = scene->length; // a reader leaves the position where it stopped
    if (executor_mode == EXECUTOR_CLEARS_BLUE) {
        // Reports that a screen pass cleared the screen. EXECUTOR_DRAWS_NOTHING leaves the flag
        // untouched, which is how a scene without a screen pass looks.
        ctx->screen_uncleared = 0;
        SDL_SetRenderDrawColor(ctx->renderer, 0, 0, 255, 255);
        SDL_RenderClear(ctx->renderer);
    }
}

int renderstream_queue_scene(ThreadStream *stream)
{
    calls.push_back({"record", stream, -1, -1});
    threadstream_free(stream); // the recorder owns what it is handed
    return 1;
}

static std::vector<uint32_t> delays;
// Returns at once and notes the time asked for. C linkage makes the name match SDL's symbol; a
// mangled name would not replace it.
extern "C" void SDL_Delay(Uint32 ms) { delays.push_back(ms); }

namespace {

class DrawFrame : public ::testing::Test {
protected:
    static void TearDownTestSuite() { stop_services(); }

    void SetUp() override
    {
        ASSERT_EQ(memory_hooked, 0);
        ASSERT_NO_FATAL_FAILURE(start_services());
        make_context();
    }

    // Tests that need the hd setting delete the context from SetUp, set the cvar and call this
    // again. The old context must go first, since ctx is overwritten here.
    void make_context()
    {
        ctx = render_context_new();
        ASSERT_NE(ctx, nullptr) << SDL_GetError();
        draw_init(ctx, "/nonexistent/game");
        // Let the window's own start-up events pass, then start clean.
        draw_iteration(ctx);
        drain_input();
        calls.clear();
        delays.clear();
        // These flags are globals that outlive a context, so values from the frame above or an
        // earlier test would otherwise reach the next check.
        SDL_AtomicSet(&atomic_resize_occurred, 0);
        SDL_AtomicSet(&sleep_occurred_flag, 0);
        SDL_AtomicSet(&wake_occurred_flag, 0);
        executor_mode = EXECUTOR_DRAWS_NOTHING;
    }

    void TearDown() override
    {
        // The packets are reached through ctx, so they have to be taken out before it is deleted.
        drain_input();
        render_context_delete(ctx);
        ctx = NULL;
        cvar_game_metadata_hd = 0;
        cvar_renderer_background_sleep = 0;
    }

    void drain_input()
    {
        while (ThreadStream *packet = threadstreamqueue_getitem(ctx->input_queue))
            threadstream_free(packet);
    }

    static void push_user_event(int32_t code)
    {
        SDL_Event event;
        SDL_zero(event);
        event.type = SDL_USEREVENT;
        event.user.code = code;
        // SDL_PushEvent returns 0 when an event is filtered out and a negative number on error, so
        // comparing with 1 catches both.
        ASSERT_EQ(SDL_PushEvent(&event), 1) << SDL_GetError();
    }

    ThreadStream *queue_scene()
    {
        ThreadStream *scene = threadstream_allocate();
        EXPECT_NE(scene, nullptr);
        scene_write_header(scene);
        threadstreamqueue_putitem(ctx->scene_queue, scene);
        // The queue owns the scene from here on. Tests compare the returned pointer, and read
        // through it only while the context still keeps the scene.
        return scene;
    }

    // The screen's pixel at (x, y), as R, G, B, A in one word.
    uint32_t screen_pixel(int x, int y)
    {
        uint8_t p[4] = {0, 0, 0, 0};
        const SDL_Rect rect = {x, y, 1, 1};
        // ABGR8888 is a packed format: on a little-endian machine its bytes lie in memory as R, G,
        // B, A, so p[0] is red. Colour 10, 20, 30 with alpha 255 then gives 0x0A141EFF.
        EXPECT_EQ(SDL_RenderReadPixels(ctx->renderer, &rect, SDL_PIXELFORMAT_ABGR8888, p, 4), 0) << SDL_GetError();
        return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
    }

    void paint_screen(uint8_t r, uint8_t g, uint8_t b)
    {
        SDL_SetRenderDrawColor(ctx->renderer, r, g, b, 255);
        SDL_RenderClear(ctx->renderer);
    }

    RenderContext *ctx = NULL;
};

// ---- Events

TEST_F(DrawFrame, PushedEventsArriveInOnePacketInOrder)
{
    draw_iteration(ctx);
    EXPECT_EQ(threadstreamqueue_getcount(ctx->input_queue), 0) << "a frame without events sends no packet";

    for (int32_t code = 0; code < 3; code++)
        push_user_event(100 + code);
    draw_iteration(ctx);

    ASSERT_EQ(threadstreamqueue_getcount(ctx->input_queue), 1);
    ThreadStream *packet = threadstreamqueue_getitem(ctx->input_queue);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->length, 8u + 3u * 56u);
    EXPECT_EQ(threadstream_unpack_size_t(packet), 3u);
    for (int32_t code = 0; code < 3; code++) {
        SDL_Event event;
        memcpy(&event, packet->data + packet->read_position, sizeof(event));
        // Unpacking the count moved read_position to 8; memcpy does not move it, so the loop steps
        // over each event by hand.
        packet->read_position += 56;
        EXPECT_EQ(event.type, (Uint32)SDL_USEREVENT);
        EXPECT_EQ(event.user.code, 100 + code);
    }
    threadstream_free(packet);
}

TEST_F(DrawFrame, OwnWindowResizeRecomputesSizesAtOnce)
{
    SKIP_UNLESS_DUMMY_DISPLAY();
    render_context_delete(ctx);
    cvar_game_metadata_hd = 1;
    make_context();

    RenderContextSizes before;
    render_context_get_sizes(ctx, &before);
    // The plain ratio 1024 / 1280 would be 0.8. At 0.75 a 1280x720 picture becomes 960x540, which
    // leaves the borders of 32 and 18 pixels that simulation_side expects for this window.
    EXPECT_FLOAT_EQ(before.render_scale, 0.75f); // 1024x576 window

    SDL_SetWindowSize(ctx->window, 1280, 720);
    draw_iteration(ctx);

    EXPECT_EQ(SDL_AtomicGet(&atomic_resize_occurred), 1);
    RenderContextSizes after;
    render_context_get_sizes(ctx, &after);
    EXPECT_EQ(after.output_width, 1280);
    EXPECT_EQ(after.output_height, 720);
    EXPECT_FLOAT_EQ(after.render_scale, 1.0f);
    EXPECT_EQ(after.letterbox_x, 0);
    EXPECT_EQ(after.letterbox_y, 0);

    // The size change also travels on to the simulation thread.
    bool seen = false;
    while (ThreadStream *packet = threadstreamqueue_getitem(ctx->input_queue)) {
        const uint64_t count = threadstream_unpack_size_t(packet);
        for (uint64_t i = 0; i < count; i++) {
            SDL_Event event;
            memcpy(&event, packet->data + 8 + i * 56, sizeof(event));
            seen |= event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_SIZE_CHANGED;
        }
        threadstream_free(packet);
    }
    EXPECT_TRUE(seen);
}

TEST_F(DrawFrame, AnotherWindowsResizeIsOnlyPassedOn)
{
    render_context_delete(ctx);
    cvar_game_metadata_hd = 1;
    make_context();
    // Building a context may leave this set. Cleared here, it shows whether the foreign event
    // touched it.
    SDL_AtomicSet(&ctx->sizes_changed, 0);

    SDL_Event event;
    SDL_zero(event);
    event.type = SDL_WINDOWEVENT;
    event.window.windowID = ctx->window_id + 77;
    event.window.event = SDL_WINDOWEVENT_SIZE_CHANGED;
    event.window.data1 = 10;
    event.window.data2 = 10;
    ASSERT_EQ(SDL_PushEvent(&event), 1);
    draw_iteration(ctx);

    EXPECT_EQ(SDL_AtomicGet(&atomic_resize_occurred), 0);
    EXPECT_EQ(SDL_AtomicGet(&ctx->sizes_changed), 0);
    ASSERT_EQ(threadstreamqueue_getcount(ctx->input_queue), 1);
    ThreadStream *packet = threadstreamqueue_getitem(ctx->input_queue);
    EXPECT_EQ(threadstream_unpack_size_t(packet), 1u);
    SDL_Event got;
    memcpy(&got, packet->data + 8, sizeof(got));
    EXPECT_EQ(got.window.windowID, ctx->window_id + 77);
    threadstream_free(packet);
}

TEST_F(DrawFrame, BackgroundAndForegroundSetTheSleepAndWakeFlags)
{
    struct Case {
        Uint32 type;
        int sleep, wake;
    };
    // The order of the rows matters, because the flags carry over. Row two shows that returning
    // clears the sleep flag, and row three that leaving clears the wake flag, which was still 0 in
    // row one.
    const Case cases[] = {
        {SDL_APP_WILLENTERBACKGROUND, 1, 0},
        {SDL_APP_DIDENTERFOREGROUND, 0, 1},
        {SDL_APP_WILLENTERBACKGROUND, 1, 0},
    };
    for (const Case &c : cases) {
        SDL_Event event;
        SDL_zero(event);
        event.type = c.type;
        ASSERT_EQ(SDL_PushEvent(&event), 1);
        draw_iteration(ctx);
        EXPECT_EQ(SDL_AtomicGet(&sleep_occurred_flag), c.sleep) << c.type;
        EXPECT_EQ(SDL_AtomicGet(&wake_occurred_flag), c.wake) << c.type;
    }
}

TEST_F(DrawFrame, DroppedFileStringsAreFreedNotPassedOn)
{
    EXPECT_EQ(SDL_GetEventState(SDL_DROPFILE), SDL_DISABLE);
    EXPECT_EQ(SDL_GetEventState(SDL_DROPTEXT), SDL_DISABLE);

    // Even when something turns them back on, the packet owns no string.
    SDL_EventState(SDL_DROPFILE, SDL_ENABLE);
    SDL_Event event;
    SDL_zero(event);
    event.type = SDL_DROPFILE;
    // SDL_strdup allocates through the wrapped functions, so the frame's free of this string
    // passes through count_free.
    event.drop.file = SDL_strdup("sprites/dropped.png");
    event.drop.windowID = ctx->window_id;
    watched_free = event.drop.file;
    SDL_AtomicSet(&watched_freed, 0);
    ASSERT_EQ(SDL_PushEvent(&event), 1);
    draw_iteration(ctx);
    SDL_EventState(SDL_DROPFILE, SDL_DISABLE);

    EXPECT_EQ(SDL_AtomicGet(&watched_freed), 1);
    watched_free = NULL;
    ThreadStream *packet = threadstreamqueue_getitem(ctx->input_queue);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(threadstream_unpack_size_t(packet), 1u);
    SDL_Event got;
    memcpy(&got, packet->data + 8, sizeof(got));
    EXPECT_EQ(got.type, (Uint32)SDL_DROPFILE);
    // The string is gone by now, so a copied address would leave the packet's reader with a
    // dangling pointer.
    EXPECT_EQ(got.drop.file, nullptr);
    threadstream_free(packet);
}

TEST_F(DrawFrame, PacketThatRunsOutOfMemoryIsDroppedWhole)
{
    // Start from an empty pool so the packet is a fresh 1024-byte stream:
    // 18 events fit (8 + 18 x 56 = 1016), the 19th needs 2048 bytes.
    drain_input();
    threadstream_quit();
    ASSERT_EQ(threadstream_init(), 1);
    for (int32_t code = 0; code < 20; code++)
        push_user_event(code);

    // The 19th event would bring the packet to 8 + 19 x 56 = 1072 bytes, and the growth to 2048 is
    // refused. The next frame can allocate again.
    SDL_AtomicSet(&fail_realloc_to, 2048);
    draw_iteration(ctx);
    SDL_AtomicSet(&fail_realloc_to, 0);
    EXPECT_EQ(threadstreamqueue_getcount(ctx->input_queue), 0);
    EXPECT_GE(threadstream_pool_count(), 1) << "the failed packet went back to the pool";

    // What was not polled arrives with the next frame.
    draw_iteration(ctx);
    ASSERT_EQ(threadstreamqueue_getcount(ctx->input_queue), 1);
    ThreadStream *packet = threadstreamqueue_getitem(ctx->input_queue);
    // Codes 0 to 17 went down with the dropped packet, while 18 and 19 stayed in SDL's queue. That
    // needs the frame to make room before it polls an event.
    ASSERT_EQ(threadstream_unpack_size_t(packet), 2u);
    SDL_Event first;
    memcpy(&first, packet->data + 8, sizeof(first));
    EXPECT_EQ(first.user.code, 18);
    threadstream_free(packet);
}

// ---- Scenes

TEST_F(DrawFrame, OlderScenesAreSkippedAndRecordedInOrderTheNewestKept)
{
    ThreadStream *kept = queue_scene();
    // The return value counts the skipped scenes: 0 for a single one, 2 for the three queued
    // below.
    EXPECT_EQ(draw_iteration(ctx), 0);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].what, "record");
    EXPECT_EQ(calls[0].scene, nullptr) << "no scene was kept before the first";
    EXPECT_EQ(calls[1].what, "execute");
    EXPECT_EQ(calls[1].scene, kept);
    EXPECT_EQ(ctx->last_scene, kept);
    calls.clear();

    ThreadStream *a = queue_scene();
    ThreadStream *b = queue_scene();
    ThreadStream *c = queue_scene();
    EXPECT_EQ(draw_iteration(ctx), 2);

    // The scene kept so far is recorded first, since no repeat of it will follow. Then a and b run
    // in skip mode and are recorded straight after, while c is drawn in full and held until a
    // newer scene replaces it.
    const std::vector<Call> want = {
        {"record", kept, -1, -1}, {"execute", a, 1, 0},  {"record", a, -1, -1},
        {"execute", b, 1, 0},     {"record", b, -1, -1}, {"execute", c, 0, 0},
    };
    ASSERT_EQ(calls.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(calls[i].what, want[i].what) << "call " << i;
        EXPECT_EQ(calls[i].scene, want[i].scene) << "call " << i;
        EXPECT_EQ(calls[i].skip, want[i].skip) << "call " << i;
        EXPECT_EQ(calls[i].repeat, want[i].repeat) << "call " << i;
    }
    EXPECT_EQ(ctx->last_scene, c);
    EXPECT_EQ(c->read_position, 0u) << "the kept scene is rewound for its repeat";
    EXPECT_EQ(threadstreamqueue_getcount(ctx->scene_queue), 0);
    calls.clear();

    // Nothing new: the kept scene is drawn again in repeat mode, not recorded.
    EXPECT_EQ(draw_iteration(ctx), 0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].what, "execute");
    EXPECT_EQ(calls[0].scene, c);
    EXPECT_EQ(calls[0].skip, 0);
    EXPECT_EQ(calls[0].repeat, 1);
    EXPECT_EQ(ctx->last_scene, c);
    EXPECT_EQ(c->read_position, 0u);
}

TEST_F(DrawFrame, NoSceneEverShowsOpaqueBlack)
{
    paint_screen(200, 0, 0);
    EXPECT_EQ(draw_iteration(ctx), 0);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(screen_pixel(512, 288), 0x000000FFu);
    EXPECT_EQ(SDL_AtomicGet(&atomic_draw_occurred), 1);
}

TEST_F(DrawFrame, SceneWithoutScreenPassIsClearedWithTheLastBackground)
{
    ctx->clear_r = 10;
    ctx->clear_g = 20;
    ctx->clear_b = 30;
    queue_scene();
    paint_screen(200, 0, 0);
    draw_iteration(ctx);
    EXPECT_EQ(screen_pixel(512, 288), 0x0A141EFFu);

    // A scene whose screen pass cleared the screen is left as drawn.
    executor_mode = EXECUTOR_CLEARS_BLUE;
    queue_scene();
    draw_iteration(ctx);
    EXPECT_EQ(screen_pixel(512, 288), 0x0000FFFFu);
}

TEST_F(DrawFrame, SteadyStateFramesAllocateNothing)
{
    // The first 8 frames are a warm-up in which pools and queues may still grow. Odd frames queue
    // no scene, so new scenes and repeats are both covered.
    for (int frame = 0; frame < 40; frame++) {
        for (int32_t code = 0; code < 3; code++)
            push_user_event(code);
        if (frame % 2 == 0) queue_scene();
        // Reset after the pushes and queue_scene, so that the frame's own work is what counts. The
        // vectors in the doubles use operator new, which these counters do not see.
        SDL_AtomicSet(&allocations, 0);
        draw_iteration(ctx);
        const int made = SDL_AtomicGet(&allocations);
        if (frame >= 8) {
            EXPECT_EQ(made, 0) << "frame " << frame;
        }
        drain_input();
    }
}

// ---- Background sleep and the small things

TEST_F(DrawFrame, BackgroundSleepOnlyWithoutFocusAndWhenEnabled)
{
    struct Case {
        int focus;
        uint32_t sleep_ms;
        std::vector<uint32_t> want;
    };
    // The first row has focus, so its 50 ms are ignored. The third lacks focus but has a time of
    // 0, which must cause no call rather than SDL_Delay(0).
    const Case cases[] = {
        {1, 50, {}},
        {0, 50, {50}},
        {0, 0, {}},
        {0, 7, {7}},
    };
    for (const Case &c : cases) {
        delays.clear();
        SDL_AtomicSet(&ctx->keyboard_focus, c.focus);
        cvar_renderer_background_sleep = c.sleep_ms;
        draw_iteration(ctx);
        EXPECT_EQ(delays, c.want) << "focus " << c.focus << " sleep " << c.sleep_ms;
    }
}

TEST_F(DrawFrame, InitAndNullContext)
{
    render_context_set_grid(ctx, 0, 720, -1);
    draw_init(ctx, "/games/demo");
    EXPECT_STREQ(draw_game_dir, "/games/demo");
    EXPECT_EQ(SDL_AtomicGet(&ctx->grid_set), 0);

    // The frame drawn in make_context may have set this, so it is cleared to show that a NULL
    // context leaves it alone.
    SDL_AtomicSet(&atomic_draw_occurred, 0);
    EXPECT_EQ(draw_iteration(NULL), 0);
    EXPECT_EQ(SDL_AtomicGet(&atomic_draw_occurred), 0);
}

// ---- The two threads together (run under ThreadSanitizer as well)

struct SimulationSide {
    RenderContext *ctx;
    SDL_atomic_t stop;
    // This and bad_snapshots can be plain ints: the thread writes them while it runs, and the test
    // reads them after SDL_WaitThread.
    int queued;
    int bad_snapshots;
};

// Plays the simulation on its own thread: it produces scenes, empties the input queue and reads
// the sizes. Mismatches are counted here and asserted by the test after the join.
static int simulation_side(void *data)
{
    SimulationSide *side = (SimulationSide *)data;
    while (!SDL_AtomicGet(&side->stop)) {
        // Caps the backlog, as this loop may turn faster than frames are drawn. No one else adds
        // scenes in this test, so the count cannot rise between check and put.
        if (threadstreamqueue_getcount(side->ctx->scene_queue) < 4) {
            ThreadStream *scene = threadstream_allocate();
            if (scene) {
                scene_write_header(scene);
                threadstreamqueue_putitem(side->ctx->scene_queue, scene);
                side->queued++;
            }
        }
        while (ThreadStream *packet = threadstreamqueue_getitem(side->ctx->input_queue))
            threadstream_free(packet);
        RenderContextSizes sizes;
        render_context_get_sizes(side->ctx, &sizes);
        // Every snapshot belongs to one of the two window sizes, never a mix.
        const bool small = sizes.output_width == 1024 && sizes.render_scale == 0.75f && sizes.letterbox_x == 32 &&
                           sizes.letterbox_y == 18;
        const bool large = sizes.output_width == 1280 && sizes.render_scale == 1.0f && sizes.letterbox_x == 0 &&
                           sizes.letterbox_y == 0;
        if (!small && !large) side->bad_snapshots++;
        SDL_AtomicSet(&side->ctx->keyboard_focus, 1);
        SDL_AtomicSet(&side->ctx->sizes_changed, 0);
        SDL_AtomicGet(&side->ctx->render_fps);
    }
    return 0;
}

TEST_F(DrawFrame, FramesWhileTheSimulationSideQueuesAndReads)
{
    SKIP_UNLESS_DUMMY_DISPLAY();
    render_context_delete(ctx);
    cvar_game_metadata_hd = 1;
    make_context();

    SimulationSide side;
    side.ctx = ctx;
    SDL_AtomicSet(&side.stop, 0);
    side.queued = 0;
    side.bad_snapshots = 0;
    SDL_Thread *thread = SDL_CreateThread(simulation_side, "simulation", &side);
    ASSERT_NE(thread, nullptr);
    for (int frame = 0; frame < 300; frame++) {
        // Switches the size every ten frames: 1280x720 at frame 0, 1024x576 at 10, 1280x720 at 20
        // and so on.
        if (frame % 10 == 0) SDL_SetWindowSize(ctx->window, frame % 20 ? 1024 : 1280, frame % 20 ? 576 : 720);
        push_user_event(frame);
        draw_iteration(ctx);
    }
    // The thread uses side and ctx, so it is told to stop and joined before the results are read
    // and the context is deleted.
    SDL_AtomicSet(&side.stop, 1);
    SDL_WaitThread(thread, NULL);

    EXPECT_EQ(side.bad_snapshots, 0);
    // Every queued scene went to the recorder once, or is the kept one, or is
    // still waiting.
    int recorded = 0;
    for (const Call &call : calls)
        recorded += call.what == "record" && call.scene != NULL;
    const int waiting = threadstreamqueue_getcount(ctx->scene_queue);
    // With 50 queued, for example, 47 recorded, 1 kept and 2 waiting add up. A lost scene lowers
    // the sum, and one recorded twice raises it.
    EXPECT_EQ(recorded + (ctx->last_scene ? 1 : 0) + waiting, side.queued);
    EXPECT_GT(side.queued, 0);
}

} // namespace
