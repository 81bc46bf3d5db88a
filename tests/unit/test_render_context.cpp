// The render context: the window and canvas arithmetic, the fallback
// texture as the renderer holds it, and a real context on SDL's dummy video
// driver with the software renderer.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <SDL.h>
#include <physfs.h>

#include "core/cvar.h"
#include "core/metadata.h"
#include "render/render_context.h"
#include "render/scene_executor.h"
#include "render/scene_format.h"
#include "render/threadstream.h"
#include "support/render_services.h"

namespace {

// ---- Window size

struct WindowCase {
    // Printed when a row fails; the values don't depend on it.
    const char *what;
    int32_t logical_w, logical_h;
    // When 0, the display size is unknown and the window takes the canvas size.
    int have_display;
    int32_t display_w, display_h;
    int32_t want_w, want_h;
};

TEST(RenderContextArithmetic, WindowFitsTheDisplayKeepingTheCanvasAspect)
{
    // Results are truncated to whole pixels: the portrait row gives 720 * 1080 / 1280 = 607.5, so
    // 607. With both steps, the width is fitted first: 1280x720 on 1000x500 becomes 1000x562, and
    // fitting the height then gives 1000 * 500 / 562 = 889. A display larger than the canvas never
    // enlarges the window.
    const WindowCase cases[] = {
        {"1024x768 display", 1280, 720, 1, 1024, 768, 1024, 576},
        {"1280x800 display: width equal, height stays", 1280, 720, 1, 1280, 800, 1280, 720},
        {"portrait on 1920x1080", 720, 1280, 1, 1920, 1080, 607, 1080},
        {"display larger than the canvas", 1280, 720, 1, 2560, 1440, 1280, 720},
        {"1920x1080 display", 1280, 720, 1, 1920, 1080, 1280, 720},
        {"display exactly the canvas", 1280, 720, 1, 1280, 720, 1280, 720},
        {"narrow and short display: both steps", 1280, 720, 1, 1000, 500, 889, 500},
        {"no display bounds", 1280, 720, 0, 0, 0, 1280, 720},
        {"display reporting 0x0 is ignored", 1280, 720, 1, 0, 0, 1280, 720},
    };
    for (const WindowCase &c : cases) {
        // Starting from -1, a size that the call fails to write shows up as a mismatch.
        int32_t w = -1, h = -1;
        render_context_window_size(c.logical_w, c.logical_h, c.have_display, c.display_w, c.display_h, &w, &h);
        EXPECT_EQ(w, c.want_w) << c.what;
        EXPECT_EQ(h, c.want_h) << c.what;
    }
}

// ---- Scale snapping

TEST(RenderContextArithmetic, ScaleSnapsDownWithItsPercent)
{
    struct Case {
        float s;
        float snapped;
        int32_t percent;
    };
    // The scale drops to the nearest step at or below it: 0.1, 0.25, 0.5, 0.75, 1, 1.25, 1.5, 2,
    // 2.5, 3 or 4. Under 0.1 it is kept as it is, and above 4 it stays at 4. The percent follows
    // the snapped scale but is never below 100, so 0.49 gives 0.25 with 100, and 1.49 gives 1.25
    // with 125.
    const Case cases[] = {
        {0.05f, 0.05f, 100}, {0.0999f, 0.0999f, 100}, {0.1f, 0.1f, 100},   {0.2f, 0.1f, 100},   {0.25f, 0.25f, 100},
        {0.49f, 0.25f, 100}, {0.5f, 0.5f, 100},       {0.74f, 0.5f, 100},  {0.75f, 0.75f, 100}, {0.99f, 0.75f, 100},
        {1.0f, 1.0f, 100},   {1.125f, 1.0f, 100},     {1.25f, 1.25f, 125}, {1.49f, 1.25f, 125}, {1.5f, 1.5f, 150},
        {1.99f, 1.5f, 150},  {2.0f, 2.0f, 200},       {2.2f, 2.0f, 200},   {2.5f, 2.5f, 250},   {2.99f, 2.5f, 250},
        {3.0f, 3.0f, 300},   {3.99f, 3.0f, 300},      {4.0f, 4.0f, 400},   {11.0f, 4.0f, 400},
    };
    for (const Case &c : cases) {
        int32_t percent = -1;
        EXPECT_FLOAT_EQ(render_context_snap_scale(c.s, &percent), c.snapped) << "s=" << c.s;
        EXPECT_EQ(percent, c.percent) << "s=" << c.s;
    }
}

TEST(RenderContextArithmetic, AtlasPercentIsTheLargestNotAbovePercentTimesDensity)
{
    struct Case {
        int32_t percent;
        float density;
        int32_t want;
    };
    // The product is rounded down to an available percent: 100 x 1.2 is 120 and gives 100, 250 x
    // 1.5 is 375 and gives 300. It is held between 100 and 400, so 100 x 0.5 still gives 100 and
    // 400 x 2 gives 400.
    const Case cases[] = {
        {100, 2.0f, 200}, {150, 1.0f, 150}, {100, 1.2f, 100}, {100, 1.25f, 125},
        {125, 1.0f, 125}, {250, 1.5f, 300}, {400, 2.0f, 400}, {100, 0.5f, 100},
    };
    for (const Case &c : cases)
        EXPECT_EQ(render_context_atlas_percent(c.percent, c.density), c.want) << c.percent << " x " << c.density;
}

// ---- The hd mapping

TEST(RenderContextArithmetic, HdMappingOfTheCanvas)
{
    struct Case {
        const char *what;
        // The window size is in window units and the output size in pixels; on a high-density
        // display the two differ, as in the first row.
        int32_t window_w, window_h, out_w, out_h;
        int allscreen;
        // A percent that limits the scale only when allscreen is set and the value is one of the
        // known steps.
        int32_t max_scale;
        float scale;
        int32_t atlas, letterbox_x, letterbox_y;
    };
    // In the first row, 1280x720 at scale 2 covers 2560x1440 of the 2880x1800 output; the 320 and
    // 360 pixels left over are halved into letterboxes of 160 and 180. For 2816x1584 the fit is
    // 2.2, which snaps to 2; a cap of 125 brings it to 1.25, or 1600x900, with letterboxes of 608
    // and 342. The cap of 175 matches no step and has no effect.
    const Case cases[] = {
        {"retina 1440x900", 1440, 900, 2880, 1800, 0, 100, 2.0f, 200, 160, 180},
        {"1920x1080 plain", 1920, 1080, 1920, 1080, 0, 100, 1.5f, 150, 0, 0},
        {"allscreen capped at 125", 2816, 1584, 2816, 1584, 1, 125, 1.25f, 125, 608, 342},
        {"allscreen cap not in the list", 2816, 1584, 2816, 1584, 1, 175, 2.0f, 200, 128, 72},
        {"cap ignored without allscreen", 2816, 1584, 2816, 1584, 0, 125, 2.0f, 200, 128, 72},
        {"dummy display window", 1024, 576, 1024, 576, 0, 100, 0.75f, 100, 32, 18},
        // The canvas is larger than the output: negative letterbox.
        {"tiny window, unsnapped", 100, 50, 100, 50, 0, 100, 50.0f / 720.0f, 100, 5, 0},
    };
    for (const Case &c : cases) {
        RenderHdSizes hd;
        // ASSERT, because a refused call leaves hd unwritten and the checks below would read
        // indeterminate values.
        ASSERT_EQ(render_context_compute_hd(1280, 720, c.window_w, c.window_h, c.out_w, c.out_h, c.allscreen,
                                            c.max_scale, &hd),
                  1)
            << c.what;
        EXPECT_FLOAT_EQ(hd.render_scale, c.scale) << c.what;
        EXPECT_EQ(hd.texture_atlas_percent, c.atlas) << c.what;
        EXPECT_EQ(hd.letterbox_x, c.letterbox_x) << c.what;
        EXPECT_EQ(hd.letterbox_y, c.letterbox_y) << c.what;
    }
}

TEST(RenderContextArithmetic, HdMappingRefusesEmptyOrNegativeSizes)
{
    // Columns are window width and height, then output width and height. One size of zero or less
    // is enough for a refusal.
    const int32_t sizes[][4] = {
        {0, 900, 2880, 1800},     {1440, 0, 2880, 1800}, {1440, 900, 0, 1800}, {1440, 900, 2880, 0},
        {-1440, 900, 2880, 1800}, {1440, 900, 2880, -5}, {0, 0, 0, 0},
    };
    for (const auto &s : sizes) {
        RenderHdSizes hd;
        // The fill gives the struct known content, so the memcmp shows that a refused call leaves
        // the caller's struct as it was.
        memset(&hd, 0x5A, sizeof(hd));
        RenderHdSizes untouched = hd;
        EXPECT_EQ(render_context_compute_hd(1280, 720, s[0], s[1], s[2], s[3], 0, 100, &hd), 0);
        EXPECT_EQ(memcmp(&hd, &untouched, sizeof(hd)), 0);
    }
}

// ---- The fallback pattern, written here square by square rather than per
// pixel: 16x16 squares with columns grouped 1-16, 17-32, ..., then a red
// one-pixel frame.
static void expected_fallback(uint8_t *out)
{
    const int n = 256;
    for (int sy = 0; sy < 16; sy++) {
        // There are 17 column groups because the squares are shifted by one pixel: group 0 is
        // column 0 alone, group 1 is columns 1 to 16, and group 16 is cut short at columns 241 to
        // 255.
        for (int col_group = 0; col_group <= 16; col_group++) {
            // An odd sum is white. Pixel (1,1) is in row 0, group 1, so it is white; (17,1) is in
            // group 2 and black; (17,17) is in row 1, group 2 and white again.
            const bool white = (sy + col_group) % 2 == 1;
            const int x_first = col_group == 0 ? 0 : (col_group - 1) * 16 + 1;
            const int x_last = col_group == 16 ? n - 1 : col_group * 16;
            for (int y = sy * 16; y < sy * 16 + 16; y++) {
                for (int x = x_first; x <= x_last && x < n; x++) {
                    uint8_t *p = out + (y * n + x) * 4;
                    p[0] = p[1] = p[2] = white ? 0xFF : 0x00;
                    p[3] = 0xFF;
                }
            }
        }
    }
    // The frame goes on last because it overwrites the outermost pixels of the squares, including
    // all of column group 0.
    for (int i = 0; i < n; i++) {
        // One step paints a pixel on each of the four edges: top, bottom, left and right. The
        // corners are painted twice in the same colour.
        const int frame[4][2] = {{i, 0}, {i, n - 1}, {0, i}, {n - 1, i}};
        for (const auto &xy : frame) {
            uint8_t *p = out + (xy[1] * n + xy[0]) * 4;
            p[0] = 0xFF;
            p[1] = 0;
            p[2] = 0;
            p[3] = 0xFF;
        }
    }
}

// Tests against a real context. start_services runs before each test but stop_services only once,
// after the last, so anything a test changes in the services must be put back by that test.
class RenderContextLive : public ::testing::Test {
protected:
    static void TearDownTestSuite() { stop_services(); }
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(start_services()); }
    void TearDown() override
    {
        // Runs after a failed ASSERT too, so the context is released on that path as well. A test
        // that deletes the context itself must set ctx to NULL, or it would be deleted twice here.
        render_context_delete(ctx);
        ctx = NULL;
        // These settings are globals that outlive the context; left set, they would shape the
        // contexts of later tests. The orientation is just cleared, not freed, since the tests
        // point it at string literals.
        cvar_game_metadata_hd = 0;
        cvar_game_metadata_orientation = NULL;
        cvar_renderer_start_headless = 0;
    }
    RenderContext *ctx = NULL;
};

TEST_F(RenderContextLive, CreationFillsTheRecord)
{
    SKIP_UNLESS_DUMMY_DISPLAY();
    ctx = render_context_new();
    ASSERT_NE(ctx, nullptr) << SDL_GetError();
    EXPECT_NE(ctx->window, nullptr);
    EXPECT_NE(ctx->renderer, nullptr);
    EXPECT_NE(ctx->scene_queue, nullptr);
    EXPECT_NE(ctx->input_queue, nullptr);
    EXPECT_NE(ctx->render_lock, nullptr);
    EXPECT_NE(ctx->default_font, nullptr);
    EXPECT_NE(ctx->font_map, nullptr);
    // No scene has been shown yet, so there is none to keep.
    EXPECT_EQ(ctx->last_scene, nullptr);
    EXPECT_EQ(ctx->window_id, SDL_GetWindowID(ctx->window));
    EXPECT_EQ(ctx->landscape, 1);
    EXPECT_EQ(ctx->logical_width, 1280);
    EXPECT_EQ(ctx->logical_height, 720);
    EXPECT_EQ(SDL_AtomicGet(&ctx->keyboard_focus), 1);
    EXPECT_EQ(SDL_AtomicGet(&ctx->mouse_focus), 1);
    // The flag is already raised on a new context, before any resize has happened. Tests that look
    // for a change have to clear it first.
    EXPECT_EQ(SDL_AtomicGet(&ctx->sizes_changed), 1);

    // The dummy driver's display is 1024x768: the window keeps 16:9.
    int w = 0, h = 0;
    SDL_GetWindowSize(ctx->window, &w, &h);
    EXPECT_EQ(w, 1024);
    EXPECT_EQ(h, 576);
    EXPECT_TRUE(SDL_GetWindowFlags(ctx->window) & SDL_WINDOW_RESIZABLE);

    SDL_RendererInfo info;
    ASSERT_EQ(SDL_GetRendererInfo(ctx->renderer, &info), 0);
    // The limits must be the ones the renderer itself reports, whatever the driver.
    EXPECT_EQ(ctx->max_texture_width, info.max_texture_width);
    EXPECT_EQ(ctx->max_texture_height, info.max_texture_height);
}

TEST_F(RenderContextLive, OrientationIsPortraitOnlyForTheExactWord)
{
    SKIP_UNLESS_DUMMY_DISPLAY();
    struct Case {
        const char *value;
        int32_t landscape, w, h;
    };
    // The comparison is case-sensitive: "Portrait" gives a landscape canvas, just like any other
    // word.
    const Case cases[] = {{"portrait", 0, 720, 1280}, {"Portrait", 1, 1280, 720}, {"landscape", 1, 1280, 720}};
    for (const Case &c : cases) {
        // Set before the context is created, since the checks look at the canvas chosen at
        // creation.
        cvar_game_metadata_orientation = (char *)c.value;
        ctx = render_context_new();
        ASSERT_NE(ctx, nullptr) << SDL_GetError();
        EXPECT_EQ(ctx->landscape, c.landscape) << c.value;
        EXPECT_EQ(ctx->logical_width, c.w) << c.value;
        EXPECT_EQ(ctx->logical_height, c.h) << c.value;
        if (!c.landscape) {
            int w = 0, h = 0;
            SDL_GetWindowSize(ctx->window, &w, &h);
            // The 720x1280 canvas is too tall for the 768 pixels of the display, so the width
            // shrinks along with the height: 720 * 768 / 1280 = 432.
            EXPECT_EQ(h, 768) << "fits the dummy display's height";
            EXPECT_EQ(w, 432);
        }
        // Each round creates its own context and TearDown only knows the last one, so this one
        // must be deleted before ctx is overwritten.
        render_context_delete(ctx);
        ctx = NULL;
    }
}

TEST_F(RenderContextLive, CanvasMappingFollowsHd)
{
    SKIP_UNLESS_DUMMY_DISPLAY();
    struct Case {
        int32_t hd, out_w, out_h;
        float scale;
        int32_t atlas, letterbox_x, letterbox_y;
    };
    // With hd the fit is 1024 / 1280 = 0.8, which snaps down to 0.75. The canvas then covers
    // 960x540 of the 1024x576 window, and half of what remains is 32 and 18.
    const Case cases[] = {
        // Without hd the canvas is the output and SDL does the scaling.
        {0, 1280, 720, 1.0f, 100, 0, 0},
        // With hd the renderer is addressed in the 1024x576 window's pixels.
        {1, 1024, 576, 0.75f, 100, 32, 18},
    };
    for (const Case &c : cases) {
        cvar_game_metadata_hd = c.hd;
        ctx = render_context_new();
        ASSERT_NE(ctx, nullptr) << SDL_GetError();
        RenderContextSizes sizes;
        // Sizes are read as a snapshot copied into a local struct, not from the context's fields.
        render_context_get_sizes(ctx, &sizes);
        EXPECT_EQ(sizes.output_width, c.out_w) << "hd " << c.hd;
        EXPECT_EQ(sizes.output_height, c.out_h) << "hd " << c.hd;
        EXPECT_FLOAT_EQ(sizes.render_scale, c.scale) << "hd " << c.hd;
        EXPECT_EQ(sizes.texture_atlas_percent, c.atlas) << "hd " << c.hd;
        EXPECT_EQ(sizes.letterbox_x, c.letterbox_x) << "hd " << c.hd;
        EXPECT_EQ(sizes.letterbox_y, c.letterbox_y) << "hd " << c.hd;
        int lw = 0, lh = 0;
        // SDL's logical size has to agree with the reported output size, because draw positions
        // are worked out in those units.
        SDL_RenderGetLogicalSize(ctx->renderer, &lw, &lh);
        EXPECT_EQ(lw, c.out_w) << "hd " << c.hd;
        EXPECT_EQ(lh, c.out_h) << "hd " << c.hd;
        render_context_delete(ctx);
        ctx = NULL;
    }
}

TEST_F(RenderContextLive, FallbackTextureHoldsTheCheckerboard)
{
    ctx = render_context_new();
    ASSERT_NE(ctx, nullptr) << SDL_GetError();

    Uint32 format = 0;
    int access = 0, w = 0, h = 0;
    ASSERT_EQ(SDL_QueryTexture(ctx->fallback_texture, &format, &access, &w, &h), 0);
    // Format, access and size are pinned first, since the byte comparison below assumes four bytes
    // per pixel and 256 pixels per row.
    EXPECT_EQ(format, (Uint32)SDL_PIXELFORMAT_ABGR8888);
    EXPECT_EQ(access, (int)SDL_TEXTUREACCESS_STATIC);
    EXPECT_EQ(w, 256);
    EXPECT_EQ(h, 256);
    SDL_BlendMode blend;
    ASSERT_EQ(SDL_GetTextureBlendMode(ctx->fallback_texture, &blend), 0);
    EXPECT_EQ(blend, SDL_BLENDMODE_BLEND);

    // Copy it 1:1 into a target of its size and read that back.
    SDL_Texture *target =
        SDL_CreateTexture(ctx->renderer, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_TARGET, 256, 256);
    ASSERT_NE(target, nullptr) << SDL_GetError();
    // Turns off logical scaling, which could otherwise stretch or shift the copy and break the
    // pixel-for-pixel comparison.
    SDL_RenderSetLogicalSize(ctx->renderer, 0, 0);
    ASSERT_EQ(SDL_SetRenderTarget(ctx->renderer, target), 0);
    // Without blending the texture's bytes replace the target's, so the uncleared content of the
    // new target can't mix in.
    SDL_SetTextureBlendMode(ctx->fallback_texture, SDL_BLENDMODE_NONE);
    const SDL_Rect rect = {0, 0, 256, 256};
    ASSERT_EQ(SDL_RenderCopy(ctx->renderer, ctx->fallback_texture, NULL, &rect), 0);
    // Each buffer takes 262,144 bytes; static storage keeps them off the stack.
    static uint8_t got[256 * 256 * 4], want[256 * 256 * 4];
    // Reads from the current render target, so it has to happen before the target is switched back
    // and destroyed.
    ASSERT_EQ(SDL_RenderReadPixels(ctx->renderer, &rect, SDL_PIXELFORMAT_ABGR8888, got, 256 * 4), 0) << SDL_GetError();
    SDL_SetRenderTarget(ctx->renderer, NULL);
    SDL_DestroyTexture(target);

    expected_fallback(want);
    int mismatches = 0;
    // Stops after five mismatches, so a wholly wrong texture doesn't print 65,536 failures.
    for (int i = 0; i < 256 * 256 && mismatches < 5; i++) {
        if (memcmp(got + i * 4, want + i * 4, 4) != 0) {
            ADD_FAILURE() << "pixel " << i % 256 << "," << i / 256;
            mismatches++;
        }
    }
    // Packs red into the top byte and alpha into the lowest, so 0xFF0000FF reads as opaque red and
    // 0x000000FF as opaque black.
    auto pixel = [&](int x, int y) {
        const uint8_t *p = got + (y * 256 + x) * 4;
        return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
    };
    // These fixed values check the pattern independently of expected_fallback: two corners of the
    // frame, then points on both sides of the square borders at 16 and 17.
    EXPECT_EQ(pixel(0, 0), 0xFF0000FFu);
    EXPECT_EQ(pixel(255, 255), 0xFF0000FFu);
    EXPECT_EQ(pixel(1, 1), 0xFFFFFFFFu);
    EXPECT_EQ(pixel(17, 1), 0x000000FFu);
    EXPECT_EQ(pixel(1, 17), 0x000000FFu);
    EXPECT_EQ(pixel(17, 17), 0xFFFFFFFFu);
}

TEST_F(RenderContextLive, GridWritesReachTheSnapshotAndFlagTheSizes)
{
    ctx = render_context_new();
    ASSERT_NE(ctx, nullptr) << SDL_GetError();
    // A new context starts with the flag at 1, so it is cleared to make the rise caused by
    // set_grid visible.
    SDL_AtomicSet(&ctx->sizes_changed, 0);
    RenderContextSizes sizes;
    render_context_get_sizes(ctx, &sizes);
    EXPECT_EQ(sizes.grid_set, 0);

    render_context_set_grid(ctx, 640, 360, -1);
    render_context_get_sizes(ctx, &sizes);
    EXPECT_EQ(sizes.grid_set, 1);
    EXPECT_EQ(sizes.grid_origin_x, 640);
    EXPECT_EQ(sizes.grid_origin_y, 360);
    EXPECT_EQ(sizes.grid_y_direction, -1);
    EXPECT_EQ(SDL_AtomicGet(&ctx->sizes_changed), 1);

    SDL_AtomicSet(&ctx->sizes_changed, 0);
    // Changes only the vertical origin: the new value reaches the snapshot while the flag stays at
    // 0, unlike with set_grid.
    render_context_set_grid_origin_y(ctx, 300);
    render_context_get_sizes(ctx, &sizes);
    EXPECT_EQ(sizes.grid_origin_y, 300);
    EXPECT_EQ(SDL_AtomicGet(&ctx->sizes_changed), 0) << "a pass's target switch is no size change";
}

TEST_F(RenderContextLive, DeletionReturnsKeptAndQueuedStreamsToThePool)
{
    ctx = render_context_new();
    ASSERT_NE(ctx, nullptr) << SDL_GetError();
    // Counted after creation, so streams that the context itself may have taken don't disturb the
    // sum.
    const int pooled = threadstream_pool_count();
    ThreadStream *a = threadstream_allocate();
    ThreadStream *b = threadstream_allocate();
    ThreadStream *c = threadstream_allocate();
    ASSERT_TRUE(a && b && c);
    // How far the pool shrank for three allocations, which is less than three if it ran empty and
    // new streams had to be made.
    const int in_use = pooled - threadstream_pool_count();
    // The three places where a context holds streams: the kept scene and both queues. From here on
    // the streams belong to the context, so the test must not free them.
    ctx->last_scene = a;
    threadstreamqueue_putitem(ctx->scene_queue, b);
    threadstreamqueue_putitem(ctx->input_queue, c);
    render_context_delete(ctx);
    ctx = NULL;
    // pooled - in_use is the count just before deletion, and all three streams must come on top of
    // it. With 5 pooled and 3 in use, that is 2 + 3 = 5.
    EXPECT_EQ(threadstream_pool_count(), pooled - in_use + 3);
}

TEST_F(RenderContextLive, CreationFailsCleanlyWithoutTheDefaultFont)
{
    // Take the build directory (and its font.ttf) out of the search path.
    const char *build_dir = font_dir();
    ASSERT_NE(PHYSFS_unmount(build_dir), 0);
    const int pooled = threadstream_pool_count();
    // Held in a local rather than in ctx, because creation is expected to return NULL.
    RenderContext *failed = render_context_new();
    EXPECT_EQ(failed, nullptr);
    EXPECT_STRNE(SDL_GetError(), "");
    // A creation that fails halfway must leave the pool as full as it found it.
    EXPECT_EQ(threadstream_pool_count(), pooled);
    // The services are shared by the whole suite; without the font back in the search path, later
    // tests couldn't create a context.
    ASSERT_NE(PHYSFS_mount(build_dir, NULL, 0), 0);
}

TEST_F(RenderContextLive, ExecutedSceneTakesItsGridAndClearsTheScreenWithItsBackground)
{
    ctx = render_context_new();
    ASSERT_NE(ctx, nullptr) << SDL_GetError();
    ThreadStream *scene = threadstream_allocate();
    ASSERT_NE(scene, nullptr);
    const SceneSetGrid grid = {640.0f, 360.0f, -1};
    ScenePassHeader pass;
    // Fields not set below are zero, so the pass carries no leftover stack bytes into the stream.
    memset(&pass, 0, sizeof(pass));
    pass.background_r = 10;
    pass.background_g = 20;
    pass.background_b = 30;
    pass.background_a = 255;
    pass.target = scene_buffer(NULL);
    pass.render_width = 1280;
    pass.render_height = 720;
    const ScenePasses passes = {1, 0};
    // The records go in the order in which the scene is read back: header, grid, passes, pass
    // header, end of pass. The && chain stops at the first write that fails.
    ASSERT_TRUE(scene_write_header(scene) && scene_write_set_grid(scene, &grid) && scene_write_passes(scene, &passes) &&
                scene_write_pass_header(scene, &pass) && scene_write_end_pass(scene));

    // Raised by hand, so the 0 expected below can only come from scene_execute having cleared the
    // screen.
    ctx->screen_uncleared = 1;
    scene_execute(ctx, scene, 0, 0);
    EXPECT_EQ(ctx->screen_uncleared, 0);
    EXPECT_EQ(ctx->clear_r, 10);
    EXPECT_EQ(ctx->clear_g, 20);
    EXPECT_EQ(ctx->clear_b, 30);
    RenderContextSizes sizes;
    render_context_get_sizes(ctx, &sizes);
    EXPECT_EQ(sizes.grid_set, 1);
    // The grid travels as floats in the scene and arrives in the snapshot as whole numbers.
    EXPECT_EQ(sizes.grid_origin_x, 640);
    EXPECT_EQ(sizes.grid_y_direction, -1);
    uint8_t p[4];
    const SDL_Rect one = {500, 300, 1, 1};
    // Reads one pixel back from the renderer: the background must have been drawn, not just stored
    // in the clear_ fields.
    ASSERT_EQ(SDL_RenderReadPixels(ctx->renderer, &one, SDL_PIXELFORMAT_ABGR8888, p, 4), 0);
    EXPECT_EQ(p[0], 10);
    EXPECT_EQ(p[1], 20);
    EXPECT_EQ(p[2], 30);
    // Executing the scene doesn't take it over, so the test still has to return the stream.
    threadstream_free(scene);
}

TEST(RenderContextCvars, RegisteredWithTheirDefaults)
{
    // Doesn't use the fixture: registration needs no window, and it is what gives the variables
    // the defaults checked next.
    ASSERT_EQ(register_renderer_cvars(), 1);
    EXPECT_EQ(cvar_renderer_fullscreen, 0u);
    EXPECT_EQ(cvar_renderer_start_headless, 0u);
    EXPECT_EQ(cvar_renderer_vsync, 1u);
    EXPECT_EQ(cvar_renderer_background_sleep, 50u);
    struct Case {
        const char *name;
        CvarType type;
        const char *help;
    };
    const Case cases[] = {
        {"renderer.fullscreen", CVAR_TYPE_BOOL, "True if we should use the whole display"},
        {"renderer.start_headless", CVAR_TYPE_BOOL, "True if we shouldn't show a window at startup"},
        {"renderer.vsync", CVAR_TYPE_BOOL, "True if we should sync-to-vblank when presenting"},
        {"renderer.background_sleep", CVAR_TYPE_UINT,
         "Milliseconds to sleep per frame when in the background (zero to disable)"},
    };
    for (const Case &c : cases) {
        // type and help start out empty, so the comparisons show that cvar_get filled them in.
        CvarType type = 0;
        const char *help = NULL;
        EXPECT_NE(cvar_get(c.name, &type, &help), nullptr) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
        EXPECT_STREQ(help, c.help) << c.name;
    }
    // The text "false" is converted for a bool and written through to the C variable, which the
    // next line reads directly.
    EXPECT_EQ(cvar_set("renderer.vsync", "false"), 1);
    EXPECT_EQ(cvar_renderer_vsync, 0u);
    // Drops the registrations, then zeroes the two variables whose defaults aren't zero, so no
    // other test in the process sees them.
    cvar_quit();
    cvar_renderer_vsync = 0;
    cvar_renderer_background_sleep = 0;
}

} // namespace
