// The scene executor on SDL's software renderer: scenes are written here by
// hand, word by word with the stream packers, executed, and the frame is
// read back with SDL_RenderReadPixels. Shapes that are not pixel-exact are
// compared with Pillow, labels with DejaVu's metrics as fontTools reads
// them, screenshots are decoded by Pillow and checked by pngcheck.
//
// The cases named X11* need a video driver that makes cursors and has a
// mouse to grab; tests/integration/test_executor_x11.py runs them under
// Xvfb, and they are skipped elsewhere.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <SDL.h>
#include <physfs.h>

#include "core/log.h"
#include "core/metadata.h"
#include "render/font.h"
#include "render/image.h"
#include "render/render_context.h"
#include "render/render_frame.h"
#include "render/scene_executor.h"
#include "render/texture_cache.h"
#include "render/threadstream.h"
#include "support/allocations.h"
#include "support/log.h"
#include "support/oracle.h"
#include "support/paths.h"
#include "support/render_services.h"

namespace {

// ---- Paths and helper processes

using support::source_dir;

std::string fixture(const char *name) { return source_dir() + "/tests/fixtures/executor/" + name; }

using support::run_command;

std::string python(const std::string &script, const std::string &args)
{
    int status = 0;
    std::string out = run_command("/usr/bin/python3 " + fixture(script.c_str()) + " " + args, &status);
    EXPECT_EQ(status, 0) << script << " " << args;
    return out;
}

// A number out of a flat JSON text: the value after "key": (first match).
double json_number(const std::string &json, const std::string &key, size_t from = 0)
{
    const size_t at = json.find("\"" + key + "\":", from);
    if (at == std::string::npos) {
        ADD_FAILURE() << "no " << key << " in " << json;
        return 0;
    }
    return strtod(json.c_str() + at + key.size() + 3, NULL);
}

// The integers of a JSON text in order (sizes and pixel values of png_probe),
// outside its strings (a mode such as "1" or "I;16" is not a number).
std::vector<long> json_integers(const std::string &json)
{
    std::vector<long> out;
    const char *p = json.c_str();
    while (*p) {
        if (*p == '"') {
            const char *close = strchr(p + 1, '"');
            p = close ? close + 1 : p + strlen(p);
        } else if ((*p >= '0' && *p <= '9') || *p == '-') {
            char *end;
            out.push_back(strtol(p, &end, 10));
            p = end;
        } else {
            p++;
        }
    }
    return out;
}

// ---- Writing scenes by hand

struct Rgba {
    int32_t r, g, b, a;
};
const Rgba BLACK = {0, 0, 0, 255};
const Rgba WHITE = {255, 255, 255, 255};
const Rgba RED = {255, 0, 0, 255};
const Rgba GREEN = {0, 255, 0, 255};
const Rgba BLUE = {0, 0, 255, 255};

struct Sprite {
    const char *path = "grad.png";
    float x = 0, y = 0, w = 64, h = 64;
    float angle = 0;
    Rgba colour = WHITE;
    float tile_x = 0, tile_y = 0, tile_w = -1, tile_h = -1;
    float source_x = 0, source_y = 0, source_w = -1, source_h = -1;
    uint32_t flip_h = 0, flip_v = 0;
    float anchor_x = 0.5f, anchor_y = 0.5f;
    int32_t blend = 1;
    uint32_t scale_percent = 100;
};

struct Label {
    float x = 0, y = 0;
    const char *text = "H";
    const char *font = NULL;
    float size_enum = 0;
    uint32_t align = 0;
    Rgba colour = WHITE;
    uint32_t valign = 2;
    int32_t blend = 1;
};

struct Triangle {
    float x1, y1, x2, y2, x3, y3;
    Rgba colour;
    const char *path;
    float u1, v1, u2, v2, u3, v3;
    int32_t blend;
    uint32_t scale_percent;
};

struct Scene {
    ThreadStream *s;
    Scene() : s(threadstream_allocate())
    {
        u(0).u(1); // time_ms, scene record
    }
    ~Scene() { threadstream_free(s); }
    Scene(const Scene &) = delete;
    Scene &operator=(const Scene &) = delete;

    Scene &u(uint32_t v)
    {
        threadstream_pack_int(s, v);
        return *this;
    }
    Scene &i(int32_t v) { return u((uint32_t)v); }
    Scene &f(float v)
    {
        threadstream_pack_float(s, v);
        return *this;
    }
    Scene &str(const char *t)
    {
        threadstream_pack_buffer(s, t, t ? strlen(t) : 0);
        return *this;
    }
    Scene &colour(const Rgba &c) { return i(c.r).i(c.g).i(c.b).i(c.a); }

    Scene &grid(float ox, float oy, int32_t d) { return u(7).f(ox).f(oy).i(d); }
    Scene &passes(int32_t n, uint32_t shot = 0) { return u(8).i(n).u(shot); }
    Scene &pass(Rgba bg, const char *target = NULL, int32_t rw = 1280, int32_t rh = 720, uint32_t transient = 0,
                uint32_t clear = 0)
    {
        return colour(bg).str(target).i(rw).i(rh).u(transient).u(clear);
    }
    Scene &end_pass() { return u(9); }
    Scene &rect(uint32_t code, float x, float y, float w, float h, Rgba c, int32_t blend)
    {
        return u(code).f(x).f(y).f(0).f(w).f(h).colour(c).i(blend);
    }
    Scene &solid(float x, float y, float w, float h, Rgba c, int32_t blend = 1)
    {
        return rect(1, x, y, w, h, c, blend);
    }
    Scene &border(float x, float y, float w, float h, Rgba c, int32_t blend = 1)
    {
        return rect(5, x, y, w, h, c, blend);
    }
    Scene &line(float x, float y, float x2, float y2, Rgba c, int32_t blend = 1)
    {
        return u(4).f(x).f(y).f(0).f(x2).f(y2).colour(c).i(blend);
    }
    Scene &sprite(const Sprite &p)
    {
        u(2).str(p.path).f(p.x).f(p.y).f(0).f(p.w).f(p.h).f(0).f(0).f(p.angle).colour(p.colour);
        f(p.tile_x).f(p.tile_y).f(p.tile_w).f(p.tile_h);
        f(p.source_x).f(p.source_y).f(p.source_w).f(p.source_h);
        return u(p.flip_h).u(p.flip_v).f(p.anchor_x).f(p.anchor_y).i(p.blend).u(p.scale_percent);
    }
    Scene &label(const Label &l)
    {
        return u(3)
            .f(l.x)
            .f(l.y)
            .f(0)
            .str(l.text)
            .str(l.font)
            .f(l.size_enum)
            .u(l.align)
            .colour(l.colour)
            .u(l.valign)
            .i(l.blend);
    }
    Scene &triangle(const Triangle &t)
    {
        u(17).f(t.x1).f(t.y1).f(0).f(t.x2).f(t.y2).f(0).f(t.x3).f(t.y3).f(0).colour(t.colour).str(t.path);
        return f(t.u1).f(t.v1).f(t.u2).f(t.v2).f(t.u3).f(t.v3).i(t.blend).u(t.scale_percent);
    }
    Scene &screenshot(const char *path, float x, float y, float w, float h, int32_t tolerance = -1, Rgba key = BLACK)
    {
        return u(6).str(path).f(x).f(y).f(w).f(h).i(tolerance).i(key.r).i(key.g).i(key.b).i(key.a);
    }
    Scene &upload(const char *name, int32_t w, int32_t h, const void *pixels, uint64_t n)
    {
        u(13).str(name).i(w).i(h);
        threadstream_pack_buffer(s, pixels, n);
        return *this;
    }
    Scene &unload(const char *path) { return u(10).str(path); }
    Scene &toggle_cursor(uint32_t v) { return u(11).u(v); }
    Scene &fullscreen(uint32_t v) { return u(12).u(v); }
    Scene &url(const char *text) { return u(14).str(text); }
    Scene &set_cursor(const char *path, int32_t hx, int32_t hy) { return u(15).str(path).i(hx).i(hy); }
    Scene &system_cursor(const char *name) { return u(16).str(name); }
    Scene &grab(int32_t mode) { return u(18).i(mode); }
};

// ---- Reading frames back

struct Pixel {
    uint8_t r, g, b, a;
    bool operator==(const Pixel &o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
};
std::ostream &operator<<(std::ostream &os, const Pixel &p)
{
    return os << "(" << (int)p.r << "," << (int)p.g << "," << (int)p.b << "," << (int)p.a << ")";
}
Pixel px(const Rgba &c) { return {(uint8_t)c.r, (uint8_t)c.g, (uint8_t)c.b, (uint8_t)c.a}; }

struct Frame {
    int w = 0, h = 0;
    std::vector<uint8_t> bytes;
    Pixel at(int x, int y) const
    {
        if (x < 0 || y < 0 || x >= w || y >= h) return {0, 0, 0, 0};
        const uint8_t *p = &bytes[((size_t)y * w + x) * 4];
        return {p[0], p[1], p[2], p[3]};
    }
    bool lit(int x, int y) const
    {
        const Pixel p = at(x, y);
        return p.r || p.g || p.b;
    }
    // Bounding box of every lit pixel: left, top, right, bottom (exclusive).
    bool lit_box(int *l, int *t, int *r, int *b) const
    {
        *l = w, *t = h, *r = -1, *b = -1;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                if (lit(x, y)) {
                    *l = std::min(*l, x), *t = std::min(*t, y);
                    *r = std::max(*r, x + 1), *b = std::max(*b, y + 1);
                }
        return *r >= 0;
    }
};

Frame read_target(SDL_Renderer *renderer)
{
    Frame f;
    SDL_GetRendererOutputSize(renderer, &f.w, &f.h);
    f.bytes.assign((size_t)f.w * f.h * 4, 0);
    EXPECT_EQ(SDL_RenderReadPixels(renderer, NULL, SDL_PIXELFORMAT_ABGR8888, f.bytes.data(), f.w * 4), 0)
        << SDL_GetError();
    return f;
}

bool near(const Pixel &a, const Pixel &b, int tolerance)
{
    return abs(a.r - b.r) <= tolerance && abs(a.g - b.g) <= tolerance && abs(a.b - b.b) <= tolerance;
}

// The gradient fixture: pixel (x, y) is (4x, 4y, 200, 255).
Pixel grad(int x, int y) { return {(uint8_t)(x * 4), (uint8_t)(y * 4), 200, 255}; }

std::vector<std::string> read_lines(const std::string &path)
{
    std::vector<std::string> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

bool file_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// ---- The fixture

class Executor : public ::testing::Test {
protected:
    RenderContext *ctx = NULL;
    std::string game_dir;

    static void SetUpTestSuite() { log_init(); }
    static void TearDownTestSuite() { stop_services(); }

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(start_services());
        PHYSFS_mount((source_dir() + "/tests/fixtures/executor").c_str(), NULL, 1);
        char tmpl[] = "/tmp/executor-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        game_dir = tmpl;
        cvar_game_metadata_hd = 0;
        cvar_game_metadata_allscreen = 0;
        cvar_renderer_vsync = 0;
        ASSERT_NO_FATAL_FAILURE(open_context(1280, 720));
        drain_log();
    }

    void TearDown() override
    {
        render_context_delete(ctx);
        ctx = NULL;
        cvar_game_metadata_hd = 0;
        cvar_game_metadata_allscreen = 0;
        int status = 0;
        run_command("rm -rf '" + game_dir + "'", &status);
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    }

    // A fresh render context whose window is w x h; with hd the canvas is
    // mapped by the engine's own scale and letterbox.
    void open_context(int w, int h, int hd = 0)
    {
        if (ctx) render_context_delete(ctx);
        cvar_game_metadata_hd = hd;
        ctx = render_context_new();
        ASSERT_NE(ctx, nullptr) << SDL_GetError();
        draw_init(ctx, game_dir.c_str());
        SDL_SetWindowSize(ctx->window, w, h);
        SDL_PumpEvents();
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
        render_context_update_sizes(ctx);
        int ow = 0, oh = 0;
        SDL_GetRendererOutputSize(ctx->renderer, &ow, &oh);
        ASSERT_EQ(ow, w);
        ASSERT_EQ(oh, h);
    }

    // As the frame runs a scene: from the screen, with the clear flag set.
    void run(Scene &scene, int32_t skip = 0, int32_t repeat = 0)
    {
        SDL_SetRenderTarget(ctx->renderer, NULL);
        ctx->screen_uncleared = 1;
        scene.s->read_position = 0;
        scene_execute(ctx, scene.s, skip, repeat);
    }

    Frame screen()
    {
        SDL_SetRenderTarget(ctx->renderer, NULL);
        return read_target(ctx->renderer);
    }

    Frame texture_pixels(SDL_Texture *texture)
    {
        SDL_SetRenderTarget(ctx->renderer, texture);
        Frame f = read_target(ctx->renderer);
        SDL_SetRenderTarget(ctx->renderer, NULL);
        return f;
    }

    SDL_Texture *cached(const char *name)
    {
        TextureEntry *e = lookup_texture_no_fallback(ctx, name);
        return e ? e->texture : NULL;
    }

    // One screen pass on a black background under a y-down grid at 0,0,
    // holding what `body` writes.
    template <typename F> Frame draw(F body, Rgba background = BLACK)
    {
        Scene s;
        s.grid(0, 0, 1).passes(1).pass(background);
        body(s);
        s.end_pass();
        run(s);
        EXPECT_EQ(s.s->failed, 0u);
        return screen();
    }
};

// ---- Reading rules

TEST_F(Executor, HeaderOnlyAndShortStreams)
{
    Scene header_only;
    run(header_only);
    EXPECT_EQ(header_only.s->failed, 0u);
    EXPECT_EQ(ctx->screen_uncleared, 1);

    ThreadStream *six = threadstream_allocate();
    threadstream_pack_int(six, 0);
    threadstream_pack_int(six, 0);
    six->length = 6;
    scene_execute(ctx, six, 0, 0);
    EXPECT_EQ(six->failed, 1u);
    threadstream_free(six);

    scene_execute(ctx, NULL, 0, 0); // nothing to do, nothing to crash
}

TEST_F(Executor, APrimitiveAtTopLevelEndsTheScene)
{
    Scene s;
    s.grid(3, 4, 1).solid(0, 0, 10, 10, WHITE).grid(50, 60, -1);
    run(s);
    EXPECT_EQ(ctx->grid_origin_x, 3);
    EXPECT_EQ(ctx->grid_origin_y, 4);
    EXPECT_EQ(ctx->grid_y_direction, 1);
    EXPECT_EQ(s.s->read_position, 8u + 16u + 4u); // stopped right after the solid's code
}

TEST_F(Executor, PassCountsOfZeroOrLessAreFollowedByTopLevel)
{
    for (int32_t count : {0, -1}) {
        Scene s;
        s.passes(count).grid(7, 8, 1);
        run(s);
        EXPECT_EQ(ctx->grid_origin_x, 7) << count;
        EXPECT_EQ(s.s->failed, 0u);
    }
}

TEST_F(Executor, StrayWordsInsideAPassAreSkippedOneByOne)
{
    Frame f = draw([](Scene &s) {
        s.solid(10, 10, 20, 20, RED);
        s.u(0).u(6).u(42).u(8);
        s.solid(100, 10, 20, 20, GREEN);
    });
    EXPECT_EQ(f.at(15, 15), px(RED));
    EXPECT_EQ(f.at(105, 15), px(GREEN));
}

TEST_F(Executor, ASceneEndingInsideARenderTargetPassReturnsToTheScreen)
{
    Scene s;
    s.grid(0, 720, -1).passes(1).pass(BLACK, "target", 100, 100, 0, 1).solid(0, 0, 10, 10, RED);
    run(s);
    EXPECT_EQ(s.s->failed, 1u);
    EXPECT_EQ(SDL_GetRenderTarget(ctx->renderer), nullptr);
    EXPECT_EQ(ctx->grid_origin_y, 720);
    // The solid was drawn before the data ran out.
    Frame t = texture_pixels(cached("target"));
    EXPECT_EQ(t.at(5, 95), px(RED));

    // A failed scene run again stops at once.
    run(s, 0, 1);
    EXPECT_EQ(s.s->read_position, 8u);
}

TEST_F(Executor, RepeatRedoesTheGridButNotOneTimeRequests)
{
    const uint8_t pixels[16] = {1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255};
    Scene s;
    s.grid(10, 20, 1).upload("upload", 2, 2, pixels, sizeof pixels);
    run(s, 0, 1);
    EXPECT_EQ(ctx->grid_origin_x, 10);
    EXPECT_EQ(cached("upload"), nullptr);
    run(s, 1, 0); // skip mode performs top-level requests
    EXPECT_NE(cached("upload"), nullptr);
}

// ---- Placement

TEST_F(Executor, PlacementOnTheGridHasExactEdges)
{
    struct Case {
        float x, y, w, h;
        int left, top, right, bottom; // exclusive right and bottom, in canvas pixels
    } cases[] = {
        {10, 20, 100, 50, 10, 650, 110, 700},
        {10, 20, -100, 50, 0, 650, 10, 700}, // -90..10, clipped by the canvas
        {200, 100, 30, -40, 200, 620, 230, 660},
        {300, 300, -20, -20, 280, 420, 300, 440},
    };
    for (const Case &c : cases) {
        Scene s;
        s.grid(0, 720, -1).passes(1).pass(BLACK).solid(c.x, c.y, c.w, c.h, WHITE).end_pass();
        run(s);
        Frame f = screen();
        int l, t, r, b;
        ASSERT_TRUE(f.lit_box(&l, &t, &r, &b)) << c.x << "," << c.y;
        EXPECT_EQ(l, c.left) << c.x << "," << c.y << " w " << c.w << " h " << c.h;
        EXPECT_EQ(t, c.top) << c.x << "," << c.y << " w " << c.w << " h " << c.h;
        EXPECT_EQ(r, c.right) << c.x << "," << c.y << " w " << c.w << " h " << c.h;
        EXPECT_EQ(b, c.bottom) << c.x << "," << c.y << " w " << c.w << " h " << c.h;
    }
}

TEST_F(Executor, WithoutAGridShapesCollapseAndLabelsStartTopLeft)
{
    Scene s;
    s.passes(1).pass(BLACK).solid(100, 100, 200, 200, WHITE);
    Sprite sp;
    sp.x = 100, sp.y = 100;
    s.sprite(sp).end_pass();
    run(s);
    int l, t, r, b;
    EXPECT_FALSE(screen().lit_box(&l, &t, &r, &b));

    Scene text;
    Label lb;
    lb.x = 500, lb.y = 500;
    text.passes(1).pass(BLACK).label(lb).end_pass();
    run(text);
    ASSERT_TRUE(screen().lit_box(&l, &t, &r, &b));
    EXPECT_LT(r, 30);
    EXPECT_LT(b, 30);
}

TEST_F(Executor, HdScaleAndLetterboxOnScreenAndInRenderTargets)
{
    // A 2880 x 1800 output: render scale 2, letterbox 160 x 180.
    ASSERT_NO_FATAL_FAILURE(open_context(2880, 1800, 1));
    ASSERT_FLOAT_EQ(ctx->render_scale, 2.0f);
    ASSERT_EQ(ctx->letterbox_x, 160);
    ASSERT_EQ(ctx->letterbox_y, 180);

    Scene s;
    s.grid(0, 720, -1).passes(2);
    s.pass(BLACK, "rt", 400, 300, 0, 1).solid(0, 0, 10, 10, RED).end_pass();
    s.pass(BLACK).solid(0, 0, 10, 10, GREEN).end_pass();
    run(s);
    EXPECT_EQ(ctx->grid_origin_y, 720);

    // Screen: point (0, 0) lands at (160, 1620); the solid goes up from there.
    Frame f = screen();
    int l, t, r, b;
    ASSERT_TRUE(f.lit_box(&l, &t, &r, &b));
    EXPECT_EQ(l, 160);
    EXPECT_EQ(t, 1600);
    EXPECT_EQ(r, 180);
    EXPECT_EQ(b, 1620);

    // Render target of height 300: point (0, 0) is at (0, 600), no letterbox.
    SDL_Texture *rt = cached("rt");
    ASSERT_NE(rt, nullptr);
    int tw = 0, th = 0;
    SDL_QueryTexture(rt, NULL, NULL, &tw, &th);
    EXPECT_EQ(tw, 800);
    EXPECT_EQ(th, 600);
    Frame inside = texture_pixels(rt);
    ASSERT_TRUE(inside.lit_box(&l, &t, &r, &b));
    EXPECT_EQ(l, 0);
    EXPECT_EQ(t, 580);
    EXPECT_EQ(r, 20);
    EXPECT_EQ(b, 600);
}

TEST_F(Executor, EachTargetSwitchMovesTheYOriginToThePassHeight)
{
    // Up-growing y: every switch puts y = 0 at the bottom of the new target.
    Scene s;
    s.grid(0, 720, -1).passes(3);
    s.pass(BLACK).end_pass();
    s.pass(BLACK, "tall", 100, 300, 0, 1).solid(0, 0, 10, 10, RED).end_pass();
    s.pass(BLACK, "short", 100, 200, 0, 1).solid(0, 0, 10, 10, GREEN).end_pass();
    run(s);
    EXPECT_EQ(ctx->grid_origin_y, 720);
    int l, t, r, b;
    ASSERT_TRUE(texture_pixels(cached("tall")).lit_box(&l, &t, &r, &b));
    EXPECT_EQ(t, 290);
    EXPECT_EQ(b, 300);
    ASSERT_TRUE(texture_pixels(cached("short")).lit_box(&l, &t, &r, &b));
    EXPECT_EQ(t, 190);
    EXPECT_EQ(b, 200);

    // Down-growing y keeps the origin the grid set.
    Scene down;
    down.grid(0, 5, 1).passes(1).pass(BLACK, "tall", 100, 300, 0, 1).solid(0, 0, 10, 10, RED).end_pass();
    run(down);
    EXPECT_EQ(ctx->grid_origin_y, 5);
    ASSERT_TRUE(texture_pixels(cached("tall")).lit_box(&l, &t, &r, &b));
    EXPECT_EQ(t, 5);
    EXPECT_EQ(b, 15);
}

TEST_F(Executor, LetterboxBarsCoverWhatSpillsOutOfTheCanvas)
{
    ASSERT_NO_FATAL_FAILURE(open_context(2880, 1800, 1));
    const Rgba bg = {20, 40, 300, 255}; // clamped to 255 for the bars, low 8 bits (44) for the clear
    Scene s;
    s.grid(0, 0, 1).passes(1).pass(bg).solid(-200, -200, 1680, 1120, WHITE).end_pass();
    run(s);
    Frame f = screen();
    const Pixel bar = {20, 40, 255, 255};
    EXPECT_EQ(f.at(10, 900), bar);    // left
    EXPECT_EQ(f.at(2870, 900), bar);  // right
    EXPECT_EQ(f.at(1400, 10), bar);   // top
    EXPECT_EQ(f.at(1400, 1790), bar); // bottom
    EXPECT_EQ(f.at(160, 180), px(WHITE));
    EXPECT_EQ(f.at(2719, 1619), px(WHITE));
    EXPECT_EQ(f.at(159, 900), bar);
    EXPECT_EQ(f.at(2720, 900), bar);
    EXPECT_EQ(ctx->clear_b, 44);

    // With allscreen the canvas may fill the bars.
    cvar_game_metadata_allscreen = 1;
    run(s);
    f = screen();
    EXPECT_EQ(f.at(10, 900), px(WHITE));
    EXPECT_EQ(f.at(1400, 10), px(WHITE));
}

// ---- Passes and render targets

TEST_F(Executor, RenderTargetsAreReusedWhileTheirSizeMatches)
{
    // A 1920 x 1080 output gives render scale 1.5.
    ASSERT_NO_FATAL_FAILURE(open_context(1920, 1080, 1));
    ASSERT_FLOAT_EQ(ctx->render_scale, 1.5f);

    Scene first;
    first.grid(0, 0, 1).passes(1).pass(BLUE, "rt", 200, 100, 0, 1).solid(0, 0, 10, 10, RED).end_pass();
    run(first);
    SDL_Texture *rt = cached("rt");
    ASSERT_NE(rt, nullptr);
    int access = 0, w = 0, h = 0;
    SDL_QueryTexture(rt, NULL, &access, &w, &h);
    EXPECT_EQ(access, (int)SDL_TEXTUREACCESS_TARGET);
    EXPECT_EQ(w, 300);
    EXPECT_EQ(h, 150);
    EXPECT_EQ(lookup_texture(ctx, "rt").kind, (uint32_t)TEXTURE_KIND_RENDER_TARGET);

    // Same size, no clear: the contents stay and more is drawn on top.
    Scene second;
    second.grid(0, 0, 1).passes(1).pass(BLACK, "rt", 200, 100, 0, 0).solid(50, 50, 10, 10, GREEN).end_pass();
    run(second);
    Frame kept = texture_pixels(cached("rt"));
    EXPECT_EQ(kept.at(5, 5), px(RED));
    EXPECT_EQ(kept.at(80, 80), px(GREEN));
    EXPECT_EQ(kept.at(200, 20), px(BLUE));

    // Same size with a clear: only the new drawing.
    Scene third;
    third.grid(0, 0, 1).passes(1).pass(WHITE, "rt", 200, 100, 0, 1).end_pass();
    run(third);
    Frame cleared = texture_pixels(cached("rt"));
    EXPECT_EQ(cleared.at(5, 5), px(WHITE));

    // Another size: replaced, and a new target starts transparent.
    Scene other;
    other.grid(0, 0, 1).passes(1).pass(WHITE, "rt", 100, 100, 0, 0).end_pass();
    run(other);
    SDL_QueryTexture(cached("rt"), NULL, NULL, &w, &h);
    EXPECT_EQ(w, 150);
    EXPECT_EQ(h, 150);
    EXPECT_EQ(texture_pixels(cached("rt")).at(5, 5), (Pixel{0, 0, 0, 0}));
    int32_t mw = 0, mh = 0;
    ASSERT_TRUE(texture_size_lookup(ctx, "rt", &mw, &mh));
    EXPECT_EQ(mw, 150);
    EXPECT_EQ(mh, 150);

    // Pixels uploaded under a name are not a render target: a pass replaces them.
    const std::vector<uint8_t> pixels(4 * 150 * 150, 0);
    Scene upload;
    upload.upload("img", 150, 150, pixels.data(), pixels.size());
    run(upload);
    SDL_Texture *image = cached("img");
    ASSERT_NE(image, nullptr);
    Scene into;
    into.grid(0, 0, 1).passes(1).pass(RED, "img", 100, 100, 0, 1).end_pass();
    run(into);
    SDL_QueryTexture(cached("img"), NULL, &access, NULL, NULL);
    EXPECT_EQ(access, (int)SDL_TEXTUREACCESS_TARGET);
}

TEST_F(Executor, SkipModeDrawsOnlyNonTransientTargets)
{
    Scene s;
    s.grid(0, 0, 1).passes(3);
    s.pass(RED, "transient", 50, 50, 1, 1).end_pass();
    s.pass(GREEN, "kept", 50, 50, 0, 1).end_pass();
    s.pass(BLUE).solid(0, 0, 100, 100, WHITE).end_pass();
    run(s, 1, 0);
    EXPECT_EQ(texture_pixels(cached("kept")).at(10, 10), px(GREEN));
    EXPECT_EQ(texture_pixels(cached("transient")).at(10, 10), (Pixel{0, 0, 0, 0}));
    EXPECT_EQ(ctx->screen_uncleared, 1); // the screen pass was not drawn

    run(s);
    EXPECT_EQ(texture_pixels(cached("transient")).at(10, 10), px(RED));
    EXPECT_EQ(ctx->screen_uncleared, 0);
    EXPECT_EQ(ctx->clear_b, 255);
    EXPECT_EQ(screen().at(50, 50), px(WHITE));
}

TEST_F(Executor, BlendNumbers)
{
    const Rgba bg = {100, 50, 200, 255};
    const Rgba src = {200, 100, 40, 128};
    auto blend = [](int s, int d, int a, int mode) {
        switch (mode) {
        case 0: return s;
        case 2: return std::min(255, s * a / 255 + d);
        case 3: return s * d / 255;
        case 4: return std::min(255, s * d / 255 + d * (255 - a) / 255);
        default: return s * a / 255 + d * (255 - a) / 255;
        }
    };
    for (int32_t mode : {0, 1, 2, 3, 4, 5, -1}) {
        Frame f = draw([&](Scene &s) { s.solid(10, 10, 20, 20, src, mode); }, bg);
        const Pixel want = {(uint8_t)blend(src.r, bg.r, src.a, mode), (uint8_t)blend(src.g, bg.g, src.a, mode),
                            (uint8_t)blend(src.b, bg.b, src.a, mode), 255};
        EXPECT_TRUE(near(f.at(20, 20), want, 2)) << "blend " << mode << ": " << f.at(20, 20) << " want " << want;
    }
}

TEST_F(Executor, ColourChannelsAreClamped)
{
    Frame f = draw([](Scene &s) {
        s.solid(0, 0, 10, 10, Rgba{-5, 300, 128, 999});
        s.border(20, 0, 10, 10, Rgba{256, -1, 7, 255});
        s.line(40, 5, 60, 5, Rgba{1, 2, 0x1FF, 255});
    });
    EXPECT_EQ(f.at(5, 5), (Pixel{0, 255, 128, 255}));
    EXPECT_EQ(f.at(20, 5), (Pixel{255, 0, 7, 255}));
    EXPECT_EQ(f.at(25, 5), (Pixel{0, 0, 0, 255})); // a border is hollow
    EXPECT_EQ(f.at(50, 5), (Pixel{1, 2, 255, 255}));
}

// ---- Sprites

TEST_F(Executor, SpriteSourceAndTileRectangles)
{
    struct Case {
        const char *name;
        Sprite sp;
        int w, h;                   // destination size, 1:1 with the source
        int (*sx)(int), (*sy)(int); // image pixel shown at destination offset
    };
    auto same = [](int v) { return v; };
    std::vector<Case> cases;
    {
        Case c{"whole", Sprite(), 64, 64, same, same};
        cases.push_back(c);
    }
    {
        // At 200 percent a source height of 16 is 32 texture rows, from the bottom.
        Case c{"bottom rows", Sprite(), 64, 32, same, [](int v) { return 32 + v; }};
        c.sp.scale_percent = 200, c.sp.source_h = 16, c.sp.w = 64, c.sp.h = 32;
        cases.push_back(c);
    }
    {
        Case c{"source", Sprite(), 16, 8, [](int v) { return 10 + v; }, [](int v) { return 36 + v; }};
        c.sp.source_x = 10, c.sp.source_y = 20, c.sp.source_w = 16, c.sp.source_h = 8, c.sp.w = 16, c.sp.h = 8;
        cases.push_back(c);
    }
    {
        // A tile's y counts from the image's top.
        Case c{"tile", Sprite(), 16, 8, [](int v) { return 8 + v; }, [](int v) { return 4 + v; }};
        c.sp.tile_x = 8, c.sp.tile_y = 4, c.sp.tile_w = 16, c.sp.tile_h = 8, c.sp.w = 16, c.sp.h = 8;
        cases.push_back(c);
    }
    {
        Case c{"tile of whole height", Sprite(), 16, 64, [](int v) { return 40 + v; }, same};
        c.sp.tile_x = 40, c.sp.tile_y = 0, c.sp.tile_w = 16, c.sp.tile_h = -1, c.sp.w = 16;
        cases.push_back(c);
    }
    {
        Case c{"flip h", Sprite(), 64, 64, [](int v) { return 63 - v; }, same};
        c.sp.flip_h = 1;
        cases.push_back(c);
    }
    {
        Case c{"flip v", Sprite(), 64, 64, same, [](int v) { return 63 - v; }};
        c.sp.flip_v = 1;
        cases.push_back(c);
    }
    {
        Case c{"flip both", Sprite(), 64, 64, [](int v) { return 63 - v; }, [](int v) { return 63 - v; }};
        c.sp.flip_h = c.sp.flip_v = 1;
        cases.push_back(c);
    }
    for (Case &c : cases) {
        c.sp.x = 100, c.sp.y = 200;
        Frame f = draw([&](Scene &s) { s.sprite(c.sp); });
        int bad = 0;
        for (int y = 0; y < c.h; y++)
            for (int x = 0; x < c.w; x++)
                if (!(f.at(100 + x, 200 + y) == grad(c.sx(x), c.sy(y))) && bad++ < 3)
                    ADD_FAILURE() << c.name << " at " << x << "," << y << ": " << f.at(100 + x, 200 + y) << " want "
                                  << grad(c.sx(x), c.sy(y));
        EXPECT_EQ(bad, 0) << c.name;
        EXPECT_EQ(f.at(100 + c.w, 200 + c.h), px(BLACK)) << c.name;
        EXPECT_EQ(f.at(99, 199), px(BLACK)) << c.name;
    }
}

TEST_F(Executor, SpriteRotationTurnsCounterClockwiseAboutTheAnchor)
{
    Sprite sp;
    sp.x = 300, sp.y = 300, sp.angle = 90;
    Frame f = draw([&](Scene &s) { s.sprite(sp); });
    // About the centre (332, 332): the image's top row turns to the left side.
    EXPECT_TRUE(near(f.at(312, 332), grad(32, 12), 8)) << f.at(312, 332);
    EXPECT_TRUE(near(f.at(332, 352), grad(12, 32), 8)) << f.at(332, 352);
    EXPECT_TRUE(near(f.at(352, 332), grad(32, 52), 8)) << f.at(352, 332);

    // Anchored at the bottom-left corner (300, 364) the sprite swings to the
    // left of x: it now spans x 236..300, y 300..364.
    sp.anchor_x = 0, sp.anchor_y = 0;
    f = draw([&](Scene &s) { s.sprite(sp); });
    EXPECT_TRUE(f.lit(250, 330));
    EXPECT_FALSE(f.lit(310, 330));
    // Image point (a, 64 - b) from the pivot goes to (-b, -a).
    EXPECT_TRUE(near(f.at(300 - 10, 364 - 20), grad(20, 54), 8)) << f.at(290, 344);
}

TEST_F(Executor, SpriteFallbackAndModulation)
{
    for (const char *path : {(const char *)NULL, "missing.png"}) {
        Sprite sp;
        sp.path = path, sp.x = 10, sp.y = 10, sp.w = 256, sp.h = 256;
        Frame f = draw([&](Scene &s) { s.sprite(sp); });
        EXPECT_EQ(f.at(10, 10), px(RED)) << (path ? path : "NULL");
        EXPECT_EQ(f.at(11, 11), px(WHITE));
        EXPECT_EQ(f.at(27, 11), px(BLACK));
        EXPECT_EQ(f.at(27, 27), px(WHITE));
    }

    Sprite tinted;
    tinted.colour = Rgba{255, 0, 128, 255};
    Frame f = draw([&](Scene &s) { s.sprite(tinted); });
    EXPECT_TRUE(near(f.at(40, 20), Pixel{160, 0, 100, 255}, 1)) << f.at(40, 20);

    Sprite faded;
    faded.colour = Rgba{255, 255, 255, 0};
    f = draw([&](Scene &s) { s.sprite(faded); });
    EXPECT_FALSE(f.lit(40, 20));
}

// Sprites of one texture in a row share its lookup, its size and the modulation already set:
// each must still get its own colour, alpha and blending, also after a triangle of the same
// texture set another blend, and a texture replaced by another size is measured again.
TEST_F(Executor, SpritesOfOneTextureInARowKeepTheirOwnLook)
{
    std::vector<uint8_t> grey(4 * 4 * 4, 200), striped(8 * 4 * 4, 200);
    for (size_t i = 0; i < grey.size(); i += 4)
        grey[i + 3] = 255;
    for (size_t i = 0; i < striped.size(); i += 4) {
        striped[i + 3] = 255;
        if ((i / 4) % 8 >= 4) striped[i] = 10, striped[i + 1] = 20, striped[i + 2] = 30; // the right half
    }
    Scene s;
    s.upload("pa", 4, 4, grey.data(), grey.size()).grid(0, 0, 1).passes(1).pass(BLACK);
    Sprite sp;
    sp.path = "pa", sp.y = 10, sp.w = 4, sp.h = 4;
    const Rgba looks[] = {{255, 0, 0, 255}, WHITE, {0, 255, 0, 128}, {255, 255, 255, 128}, {0, 0, 255, 255}};
    for (int i = 0; i < 5; i++) {
        sp.x = 10.0f + 10.0f * (float)i;
        sp.colour = looks[i];
        sp.blend = i == 4 ? 2 : 1; // the last one additive
        if (i == 3) {              // half over a dark red square, just after the triangle's own blending
            s.solid(sp.x, sp.y, 4, 4, Rgba{40, 0, 0, 255});
            Triangle t = {0, 100, 4, 100, 0, 104, WHITE, "pa", 0, 0, 4, 0, 0, 4, 0, 100};
            s.triangle(t); // blending none, on the same texture
        }
        s.sprite(sp);
    }
    s.end_pass();
    run(s);
    ASSERT_EQ(s.s->failed, 0u);
    Frame f = screen();
    EXPECT_EQ(f.at(11, 11), (Pixel{200, 0, 0, 255}));
    EXPECT_EQ(f.at(21, 11), (Pixel{200, 200, 200, 255}));
    EXPECT_TRUE(near(f.at(31, 11), Pixel{0, 100, 0, 255}, 2)) << f.at(31, 11);
    EXPECT_TRUE(near(f.at(41, 11), Pixel{120, 100, 100, 255}, 2)) << f.at(41, 11);
    EXPECT_EQ(f.at(51, 11), (Pixel{0, 0, 200, 255}));
    EXPECT_EQ(f.at(1, 101), (Pixel{200, 200, 200, 255}));

    sp.x = 10, sp.colour = WHITE, sp.blend = 1;
    sp.tile_x = 4, sp.tile_w = 4, sp.tile_h = 4; // beyond a width of 4: the new size must be known
    f = draw([&](Scene &s2) { s2.sprite(sp); });
    EXPECT_FALSE(f.lit(11, 11));
    Scene bigger;
    bigger.upload("pa", 8, 4, striped.data(), striped.size());
    run(bigger);
    f = draw([&](Scene &s2) { s2.sprite(sp); });
    EXPECT_EQ(f.at(11, 11), (Pixel{10, 20, 30, 255}));
}

TEST_F(Executor, ZeroSizedSpritesAndSourcesDrawNothing)
{
    std::vector<Sprite> cases(4);
    cases[0].w = 0;
    cases[1].source_w = 0;
    cases[2].tile_x = 64, cases[2].tile_w = 8; // starts past the right edge
    cases[3].source_y = -1, cases[3].source_h = 0.25f, cases[3].scale_percent = 100;
    cases[3].h = 0;
    for (size_t i = 0; i < cases.size(); i++) {
        cases[i].x = 100, cases[i].y = 100;
        Frame f = draw([&](Scene &s) { s.sprite(cases[i]); });
        int l, t, r, b;
        EXPECT_FALSE(f.lit_box(&l, &t, &r, &b)) << "case " << i;
    }
}

TEST_F(Executor, OutOfBoundsWarningOncePerLoadedTexture)
{
    Sprite sp;
    sp.tile_x = 32, sp.tile_y = 16, sp.tile_w = 64, sp.tile_h = 8;
    auto warnings = [&]() {
        int n = 0;
        for (const LoggedLine &l : drain_log())
            if (l.level == LOG_LEVEL_WARN && l.subsystem == "Engine" && l.text.find("* WARNING") == 0) {
                EXPECT_EQ(l.text,
                          "* WARNING: You are rendering passed the boundaries of the =grad.png=.\n"
                          "This will cause stretching of the sprite.\n"
                          "=grad.png='s ~w~ and ~h~ are: ~w: 64, h: 64~.\n"
                          "The ~rect~ you requested was: ~x: 32.000000, y: 16.000000, w: 64.000000, h: 8.000000]~.");
                n++;
            }
        return n;
    };
    drain_log();
    draw([&](Scene &s) { s.sprite(sp).sprite(sp); });
    EXPECT_EQ(warnings(), 1);
    draw([&](Scene &s) { s.sprite(sp); });
    EXPECT_EQ(warnings(), 0);

    Scene unload;
    unload.unload("grad.png");
    run(unload);
    EXPECT_EQ(cached("grad.png"), nullptr);
    draw([&](Scene &s) { s.sprite(sp); });
    EXPECT_EQ(warnings(), 1);

    // The fallback texture has no entry to remember a warning by: it never warns.
    sp.path = "missing.png", sp.tile_x = 250;
    draw([&](Scene &s) { s.sprite(sp); });
    EXPECT_EQ(warnings(), 0);
}

// ---- Pixel uploads

TEST_F(Executor, PixelUploadsCheckTheirSize)
{
    std::vector<uint8_t> pixels(8 * 8 * 4);
    for (size_t i = 0; i < pixels.size(); i += 4) {
        pixels[i] = (uint8_t)i, pixels[i + 1] = 77, pixels[i + 2] = 99, pixels[i + 3] = 255;
    }

    Scene short_by_one;
    short_by_one.upload("pa", 4, 4, pixels.data(), 63);
    run(short_by_one);
    EXPECT_EQ(cached("pa"), nullptr);

    Scene four;
    four.upload("pa", 4, 4, pixels.data(), 64);
    run(four);
    SDL_Texture *tex = cached("pa");
    ASSERT_NE(tex, nullptr);
    int w = 0, h = 0;
    SDL_QueryTexture(tex, NULL, NULL, &w, &h);
    EXPECT_EQ(w, 4);
    EXPECT_EQ(h, 4);
    Sprite sp;
    sp.path = "pa", sp.x = 10, sp.y = 10, sp.w = 4, sp.h = 4;
    Frame f = draw([&](Scene &s) { s.sprite(sp); });
    EXPECT_EQ(f.at(11, 10), (Pixel{4, 77, 99, 255}));
    EXPECT_EQ(f.at(10, 11), (Pixel{16, 77, 99, 255}));

    Scene eight;
    eight.upload("pa", 8, 8, pixels.data(), pixels.size());
    run(eight);
    SDL_QueryTexture(cached("pa"), NULL, NULL, &w, &h);
    EXPECT_EQ(w, 8);
    EXPECT_EQ(h, 8);

    // 65536 x 16384 x 4 wraps to 0 in 32 bits; an empty buffer must not pass for it.
    Scene wrapped;
    wrapped.upload("huge", 65536, 16384, "", 0);
    run(wrapped);
    EXPECT_EQ(cached("huge"), nullptr);

    for (auto bad : {std::make_pair(0, 4), std::make_pair(-4, -4), std::make_pair(4, 0)}) {
        Scene s;
        s.upload("bad", bad.first, bad.second, pixels.data(), 0);
        run(s);
        EXPECT_EQ(cached("bad"), nullptr);
    }
    Scene unnamed;
    unnamed.upload("", 4, 4, pixels.data(), 64).upload(NULL, 4, 4, pixels.data(), 64);
    run(unnamed);
    EXPECT_EQ(unnamed.s->failed, 0u);
    Scene no_pixels;
    no_pixels.upload("nopix", 1, 1, NULL, 0);
    run(no_pixels);
    EXPECT_EQ(cached("nopix"), nullptr);
}

TEST_F(Executor, PixelUploadsBeyondTheTextureLimitAreRefused)
{
    ctx->max_texture_width = 8;
    ctx->max_texture_height = 8;
    std::vector<uint8_t> pixels(16 * 4 * 4, 255);
    Scene wide;
    wide.upload("wide", 16, 4, pixels.data(), pixels.size());
    run(wide);
    EXPECT_EQ(cached("wide"), nullptr);
    Scene fits;
    fits.upload("fits", 8, 8, pixels.data(), 8 * 8 * 4);
    run(fits);
    EXPECT_NE(cached("fits"), nullptr);

    // A renderer without a limit of its own still gets one.
    ctx->max_texture_width = ctx->max_texture_height = 0;
    std::vector<uint8_t> row((SCENE_TEXTURE_MAX_SIDE + 1) * 4, 255);
    Scene longest;
    longest.upload("longest", SCENE_TEXTURE_MAX_SIDE, 1, row.data(), row.size() - 4);
    longest.upload("too long", SCENE_TEXTURE_MAX_SIDE + 1, 1, row.data(), row.size());
    run(longest);
    EXPECT_NE(cached("longest"), nullptr);
    EXPECT_EQ(cached("too long"), nullptr);
}

TEST_F(Executor, APassWithoutDestinationIsNotDrawnAnywhere)
{
    Scene s;
    s.grid(0, 0, 1).passes(3);
    s.pass(BLACK).end_pass();
    s.pass(BLUE, "huge", SCENE_TEXTURE_MAX_SIDE + 1, 10, 0, 1).solid(0, 0, 100, 100, RED).end_pass();
    s.pass(BLACK, "zero", 0, 10, 0, 1).solid(0, 0, 100, 100, RED).end_pass();
    run(s);
    EXPECT_EQ(s.s->failed, 0u);
    EXPECT_EQ(cached("huge"), nullptr);
    EXPECT_EQ(cached("zero"), nullptr);
    EXPECT_EQ(screen().at(50, 50), px(BLACK));
    EXPECT_EQ(SDL_GetRenderTarget(ctx->renderer), nullptr);
}

// ---- Labels

struct FontMetrics {
    double ascent, descent, line_gap;
    double x_min, y_min, x_max, y_max, advance;
};

FontMetrics dejavu_metrics(char ch)
{
    const char *build = getenv("BRAMBLEOAK_BUILD_DIR");
    std::string font = std::string(build && *build ? build : font_dir()) + "/font.ttf";
    const std::string json = python("font_metrics.py", font + " " + std::string(1, ch));
    FontMetrics m;
    m.ascent = json_number(json, "ascent");
    m.descent = json_number(json, "descent");
    m.line_gap = json_number(json, "line_gap");
    const size_t g = json.find("\"glyphs\"");
    m.x_min = json_number(json, "x_min", g);
    m.y_min = json_number(json, "y_min", g);
    m.x_max = json_number(json, "x_max", g);
    m.y_max = json_number(json, "y_max", g);
    m.advance = json_number(json, "advance", g);
    return m;
}

TEST_F(Executor, LabelLitBoxMatchesTheFontsMetrics)
{
    const FontMetrics m = dejavu_metrics('H');
    for (uint32_t valign : {2u, 1u, 0u}) {
        Label lb;
        lb.x = 100, lb.y = 100, lb.valign = valign;
        Frame f = draw([&](Scene &s) { s.label(lb); });
        int l, t, r, b;
        ASSERT_TRUE(f.lit_box(&l, &t, &r, &b));
        // Size 22 px for the line from descender to ascender.
        const double scale = 22.0 / (m.ascent - m.descent);
        const int line = (int)((m.ascent - m.descent + m.line_gap) * scale);
        const int v = valign == 2 ? 0 : valign == 1 ? -(line / 2) : -line;
        const int baseline = 100 + (int)(m.ascent * scale) + v;
        // The glyph's box on whole pixels; antialiasing may leave its outermost
        // pixels unlit.
        const int want_l = 100 + (int)floor(m.x_min * scale), want_r = 100 + (int)ceil(m.x_max * scale);
        const int want_t = baseline + (int)floor(-m.y_max * scale), want_b = baseline + (int)ceil(-m.y_min * scale);
        EXPECT_GE(l, want_l) << "valign " << valign;
        EXPECT_LE(l, want_l + 1) << "valign " << valign;
        EXPECT_LE(r, want_r) << "valign " << valign;
        EXPECT_GE(r, want_r - 1) << "valign " << valign;
        EXPECT_GE(t, want_t) << "valign " << valign;
        EXPECT_LE(t, want_t + 1) << "valign " << valign;
        EXPECT_LE(b, want_b) << "valign " << valign;
        EXPECT_GE(b, want_b - 1) << "valign " << valign;
    }
}

TEST_F(Executor, LabelAlignmentIsSymmetric)
{
    const FontMetrics m = dejavu_metrics('H');
    const double width = 3 * m.advance * 22.0 / (m.ascent - m.descent);
    int left[3], right[3];
    for (uint32_t align : {0u, 1u, 2u}) {
        Label lb;
        lb.x = 640, lb.y = 300, lb.text = "HHH", lb.align = align;
        Frame f = draw([&](Scene &s) { s.label(lb); });
        int t, b;
        ASSERT_TRUE(f.lit_box(&left[align], &t, &right[align], &b));
    }
    EXPECT_NEAR(left[0] - left[1], width / 2, 1.0);
    EXPECT_NEAR(left[1] - left[2], width / 2, 1.0);
    EXPECT_NEAR(right[0] - right[1], width / 2, 1.0);
    EXPECT_NEAR(right[1] - right[2], width / 2, 1.0);
    // Centred text sits on the anchor: as much ink on each side.
    EXPECT_NEAR((left[1] + right[1]) / 2.0, 640, 1.5);
}

TEST_F(Executor, LabelSizeStepsTruncateTwiceTheEnum)
{
    auto frame = [&](float size_enum) {
        Label lb;
        lb.x = 100, lb.y = 100, lb.text = "Hg", lb.size_enum = size_enum;
        return draw([&](Scene &s) { s.label(lb); });
    };
    const Frame a = frame(0.7f), b = frame(0.5f), c = frame(1.0f), d = frame(0.4f);
    EXPECT_TRUE(a.bytes == b.bytes);  // both 23 px
    EXPECT_FALSE(a.bytes == c.bytes); // 24 px
    EXPECT_FALSE(a.bytes == d.bytes); // 22 px
}

TEST_F(Executor, LabelSizesPastTheIntegerRangeAreSafe)
{
    auto frame = [&](float size_enum) {
        Label lb;
        lb.x = 100, lb.y = 100, lb.text = "Hg", lb.size_enum = size_enum;
        return draw([&](Scene &s) { s.label(lb); });
    };
    // Twice the enum saturates; the base size added to it must not overflow.
    for (float huge : {1.0e10f, 1.5e9f, INFINITY})
        frame(huge);
    EXPECT_TRUE(frame(NAN).bytes == frame(0.0f).bytes);
}

TEST_F(Executor, LabelXIsScaledOnceUnderSdlsScaling)
{
    // A 1024 x 576 window without hd: SDL scales the canvas by 0.8.
    ASSERT_NO_FATAL_FAILURE(open_context(1024, 576));
    Label lb;
    lb.x = 500, lb.y = 100, lb.text = "H";
    Frame f = draw([&](Scene &s) { s.label(lb); });
    int l, t, r, b;
    ASSERT_TRUE(f.lit_box(&l, &t, &r, &b));
    const FontMetrics m = dejavu_metrics('H');
    const int size = (int)(22 * 0.8f);
    const double scale = size / (m.ascent - m.descent);
    EXPECT_NEAR(l, 400 + floor(m.x_min * scale), 1.0);
    EXPECT_NEAR(t, 80 + (int)(m.ascent * 22.0 / (m.ascent - m.descent)) * 0.8 - m.y_max * scale, 1.5);
    // The renderer's own scaling is back for what follows.
    float sx = 0, sy = 0;
    SDL_RenderGetScale(ctx->renderer, &sx, &sy);
    EXPECT_FLOAT_EQ(sx, 0.8f);
    int lw = 0, lh = 0;
    SDL_RenderGetLogicalSize(ctx->renderer, &lw, &lh);
    EXPECT_EQ(lw, 1280);
    EXPECT_EQ(lh, 720);
}

TEST_F(Executor, LabelsWithoutTextOrWithUnknownFonts)
{
    int l, t, r, b;
    Label none;
    none.text = NULL, none.x = 100, none.y = 100;
    Label empty = none;
    empty.text = "";
    EXPECT_FALSE(draw([&](Scene &s) { s.label(none).label(empty); }).lit_box(&l, &t, &r, &b));

    Label standard;
    standard.x = 100, standard.y = 100, standard.text = "Ab";
    Label unknown = standard;
    unknown.font = "fonts/missing.ttf";
    const Frame a = draw([&](Scene &s) { s.label(standard); });
    const Frame c = draw([&](Scene &s) { s.label(unknown); });
    EXPECT_TRUE(a.lit_box(&l, &t, &r, &b));
    EXPECT_TRUE(a.bytes == c.bytes);

    Label coloured = standard;
    coloured.colour = Rgba{300, -3, 255, 255};
    const Frame d = draw([&](Scene &s) { s.label(coloured); });
    int red = 0, green = 0;
    for (int y = 90; y < 140; y++)
        for (int x = 90; x < 140; x++)
            red += d.at(x, y).r > 200, green += d.at(x, y).g > 0;
    EXPECT_GT(red, 20);
    EXPECT_EQ(green, 0);
}

// ---- Triangles

TEST_F(Executor, SolidTrianglesMatchPillow)
{
    const uint8_t white[4] = {255, 255, 255, 255};
    Scene up;
    up.upload("white", 1, 1, white, 4);
    run(up);
    const Triangle tri = {100, 100, 400, 150, 200, 500, Rgba{-5, 300, 128, 255}, "white", 0, 0, 1, 0, 0, 1, 1, 100};
    Frame f = draw([&](Scene &s) { s.triangle(tri); });
    const std::string ref = python("triangle_ref.py", "1280 720 100 100 400 150 200 500 solid 0 255 128");
    ASSERT_EQ(ref.size(), (size_t)1280 * 720 * 4);
    int mismatches = 0, inside = 0;
    for (int i = 0; i < 1280 * 720; i++) {
        const bool want = ref[(size_t)i * 4 + 3] != 0;
        const bool got = f.lit(i % 1280, i / 1280);
        inside += want;
        if (want != got) {
            mismatches++;
        } else if (got && !near(f.at(i % 1280, i / 1280), Pixel{0, 255, 128, 255}, 1)) {
            ADD_FAILURE() << "colour at " << i % 1280 << "," << i / 1280 << ": " << f.at(i % 1280, i / 1280);
            return;
        }
    }
    // Edges may differ by a pixel (Pillow fills the outline, SDL leaves the
    // bottom and right edges out); the perimeter is about 1,100 pixels long.
    EXPECT_GT(inside, 50000);
    EXPECT_LT(mismatches, 900);
}

TEST_F(Executor, TexturedTrianglesMatchPillow)
{
    // The gradient's corners, y from the image's bottom, mapped at four
    // screen pixels per image pixel, at 200 percent (so the source points are
    // given in half units).
    const Triangle tri = {300, 100, 556, 100, 300, 356, WHITE, "grad.png", 0, 32, 32, 32, 0, 0, 1, 200};
    Frame f = draw([&](Scene &s) { s.triangle(tri); });
    const std::string ref =
        python("triangle_ref.py", "1280 720 300 100 556 100 300 356 texture " + fixture("grad.png") + " 0 0 64 0 0 64");
    ASSERT_EQ(ref.size(), (size_t)1280 * 720 * 4);
    int compared = 0, off = 0;
    for (int i = 0; i < 1280 * 720; i++) {
        if (!ref[(size_t)i * 4 + 3]) continue;
        compared++;
        const Pixel want = {(uint8_t)ref[(size_t)i * 4], (uint8_t)ref[(size_t)i * 4 + 1],
                            (uint8_t)ref[(size_t)i * 4 + 2], 255};
        if (!near(f.at(i % 1280, i / 1280), want, 8)) off++;
    }
    EXPECT_GT(compared, 25000);
    EXPECT_LT(off, compared / 50) << off << " of " << compared;

    // The triangle's own blend number counts, whatever a sprite set on the texture.
    Sprite sp;
    sp.colour = Rgba{0, 0, 0, 255};
    sp.blend = 0;
    const Triangle added = {300, 100, 556, 100, 300, 356, WHITE, "grad.png", 0, 32, 32, 32, 0, 0, 2, 200};
    f = draw([&](Scene &s) { s.sprite(sp).triangle(added); }, Rgba{0, 0, 40, 255});
    EXPECT_TRUE(near(f.at(310, 110), Pixel{(uint8_t)(2 * 4), (uint8_t)(2 * 4), 240, 255}, 8)) << f.at(310, 110);
}

TEST_F(Executor, LargeTrianglesFromLargeTexturesSampleInsideTheTexture)
{
    // SDL's software rasteriser multiplies a triangle's doubled fixed-point
    // area by its texel coordinates in int: half the screen textured from a
    // 1280x720 render target goes past 2^31 and samples far outside it.
    const struct {
        float w, h; // the triangle's legs, from the top left corner
    } sizes[] = {{1280, 720}, {1280, 360}, {400, 300}};
    for (const auto &size : sizes) {
        Scene s;
        s.grid(0, 0, 1).passes(2).pass(GREEN, "big", 1280, 720, 0, 1).end_pass().pass(BLACK);
        s.triangle({0, 0, size.w, 0, 0, size.h, WHITE, "big", 0, 720, 1280, 720, 0, 0, 1, 100});
        s.end_pass();
        run(s);
        const Frame f = screen();
        // Every pixel well inside the triangle shows the target's green.
        int wrong = 0, inside = 0;
        for (int y = 2; y < 720; y += 7)
            for (int x = 2; x < 1280; x += 7)
                if (x / size.w + y / size.h < 0.98f) {
                    inside++;
                    wrong += !(f.at(x, y) == px(GREEN));
                }
        EXPECT_GT(inside, 100);
        EXPECT_EQ(wrong, 0) << size.w << "x" << size.h << ": " << wrong << " of " << inside;
    }
}

// ---- Screenshots

struct Probe {
    int w = 0, h = 0;
    std::vector<Pixel> pixels;
};

Probe probe_png(const std::string &path, const std::vector<std::pair<int, int>> &points)
{
    std::string args = "'" + path + "'";
    for (const auto &p : points)
        args += " " + std::to_string(p.first) + "," + std::to_string(p.second);
    const std::vector<long> n = json_integers(python("png_probe.py", args));
    Probe out;
    if (n.size() != 2 + points.size() * 4) {
        ADD_FAILURE() << "unexpected probe output for " << path;
        return out;
    }
    out.w = (int)n[0], out.h = (int)n[1];
    for (size_t i = 0; i < points.size(); i++)
        out.pixels.push_back(
            {(uint8_t)n[2 + i * 4], (uint8_t)n[3 + i * 4], (uint8_t)n[4 + i * 4], (uint8_t)n[5 + i * 4]});
    return out;
}

bool pngcheck_ok(const std::string &path)
{
    int status = 0;
    const std::string out = run_command("pngcheck -q '" + path + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    return status == 0;
}

struct PngPoint {
    int x, y;
    Pixel want;
};

// The file is a valid PNG (pngcheck) of w x h pixels that Pillow decodes
// to the given values at the given points.
void expect_png(const std::string &file, int w, int h, const std::vector<PngPoint> &points)
{
    ASSERT_TRUE(file_exists(file)) << file;
    pngcheck_ok(file);
    std::vector<std::pair<int, int>> at;
    for (const PngPoint &p : points)
        at.push_back({p.x, p.y});
    const Probe probe = probe_png(file, at);
    EXPECT_EQ(probe.w, w) << file;
    EXPECT_EQ(probe.h, h) << file;
    ASSERT_EQ(probe.pixels.size(), points.size()) << file;
    for (size_t i = 0; i < points.size(); i++)
        EXPECT_EQ(probe.pixels[i], points[i].want) << file << " at " << points[i].x << "," << points[i].y;
}

const Pixel SHOT_BACKGROUND = {10, 20, 30, 255};

// Three passes with the screenshot taken of the last (the screen), then the
// screenshot request itself.
void screenshot_scene(Scene &s, const char *path, float x, float y, float w, float h, int32_t tolerance = -1,
                      Rgba key = BLACK)
{
    s.grid(0, 0, 1).passes(3, 1);
    s.pass(RED, "first", 10, 10, 0, 1).end_pass();
    s.pass(GREEN, "second", 10, 10, 0, 1).end_pass();
    s.pass(Rgba{10, 20, 30, 255}).solid(0, 0, 50, 50, RED).solid(1200, 0, 80, 10, GREEN).end_pass();
    s.screenshot(path, x, y, w, h, tolerance, key);
}

TEST_F(Executor, ScreenshotsWithoutHd)
{
    Scene s;
    screenshot_scene(s, "shots/plain.png", 0, 0, 100, 100);
    run(s);
    const std::string file = game_dir + "/shots/plain.png";
    expect_png(file, 100, 100,
               {{10, 10, px(RED)}, {49, 49, px(RED)}, {50, 50, SHOT_BACKGROUND}, {99, 99, SHOT_BACKGROUND}});
    // The last pass was drawn to the screen as well, and the targets as usual.
    EXPECT_EQ(screen().at(10, 10), px(RED));
    EXPECT_EQ(texture_pixels(cached("second")).at(1, 1), px(GREEN));

    // Drawn again from the kept scene: no second file.
    ASSERT_EQ(unlink(file.c_str()), 0);
    run(s, 0, 1);
    EXPECT_FALSE(file_exists(file));
}

TEST_F(Executor, ScreenshotsUnderHdShowExactlyTheRequestedCanvas)
{
    ASSERT_NO_FATAL_FAILURE(open_context(2880, 1800, 1));
    Scene s;
    screenshot_scene(s, "hd.png", 0, 0, 100, 100);
    run(s);
    // The canvas's corner, not the letterbox, at twice the size asked for.
    expect_png(game_dir + "/hd.png", 200, 200,
               {{0, 0, px(RED)}, {99, 99, px(RED)}, {100, 100, SHOT_BACKGROUND}, {199, 199, SHOT_BACKGROUND}});

    // The far corner of the canvas: the green solid at 1200..1280 x 0..10.
    Scene corner;
    screenshot_scene(corner, "corner.png", 1180, 0, 100, 20);
    run(corner);
    expect_png(game_dir + "/corner.png", 200, 40,
               {{39, 0, SHOT_BACKGROUND}, {40, 0, px(GREEN)}, {199, 19, px(GREEN)}, {199, 20, SHOT_BACKGROUND}});
}

TEST_F(Executor, ScreenshotColourKey)
{
    Scene s;
    s.grid(0, 0, 1).passes(1, 1);
    s.pass(BLACK).solid(0, 0, 10, 10, Rgba{5, 250, 9, 255}).solid(10, 0, 10, 10, Rgba{11, 250, 0, 255}).end_pass();
    s.screenshot("keyed.png", 0, 0, 20, 10, 10, Rgba{0, 255, 0, 7});
    run(s);
    expect_png(game_dir + "/keyed.png", 20, 10, {{5, 5, Pixel{5, 250, 9, 7}}, {15, 5, Pixel{11, 250, 0, 255}}});
}

TEST_F(Executor, ScreenshotEdgeCases)
{
    // No screenshot image yet: nothing is written.
    Scene early;
    early.grid(0, 0, 1).screenshot("early.png", 0, 0, 10, 10);
    run(early);
    EXPECT_FALSE(file_exists(game_dir + "/early.png"));

    // Part of the rectangle beyond the image stays transparent black.
    const std::string outside = "../" + game_dir.substr(game_dir.rfind('/') + 1) + "-outside.png";
    Scene s;
    screenshot_scene(s, "edge.png", 1260, 0, 40, 10);
    s.screenshot(NULL, 0, 0, 10, 10).screenshot("zero.png", 0, 0, 0.5f, 10).screenshot(outside.c_str(), 0, 0, 4, 4);
    // A NUL inside the path: no file named by the part before it.
    s.u(6);
    threadstream_pack_buffer(s.s, "cut.png\0.png", 12);
    s.f(0).f(0).f(10).f(10).i(-1).i(0).i(0).i(0).i(0);
    run(s);
    const Pixel none = {0, 0, 0, 0};
    expect_png(game_dir + "/edge.png", 40, 10, {{0, 0, px(GREEN)}, {19, 9, px(GREEN)}, {20, 0, none}, {39, 9, none}});
    EXPECT_FALSE(file_exists(game_dir + "/zero.png"));
    EXPECT_FALSE(file_exists(game_dir + "/" + outside));
    EXPECT_FALSE(file_exists(game_dir + "/cut.png"));
    EXPECT_EQ(s.s->failed, 0u);

    // A screen pass drawn into the image starts from its background, as the
    // screen does: nothing of the previous screenshot shows.
    Scene later;
    later.grid(0, 0, 1).passes(1, 1).pass(BLUE).end_pass().screenshot("later.png", 0, 0, 60, 60);
    run(later);
    expect_png(game_dir + "/later.png", 60, 60, {{10, 10, px(BLUE)}});
}

// ---- Hostile values
//
// Whatever a game puts in a primitive reaches SDL's software renderer only
// as numbers it can take: run under AddressSanitizer these must end without
// a report, and the renderer must still draw afterwards.

const float NOT_A_NUMBER = std::nanf("");
const float HOSTILE_VALUES[] = {NOT_A_NUMBER,   INFINITY,      -INFINITY,      1e30f, -1e30f,
                                -2147483648.0f, 2147483648.0f, -2147483000.0f, 5e4f};

// One scene drawing `body` into the screen (0), into a render target (1) or
// in a frame that takes a screenshot (2), followed by a marker solid that
// shows the renderer still draws.
template <typename F> void hostile_scene(Scene &s, int where, F body)
{
    s.grid(0, 720, -1);
    if (where == 1) {
        s.passes(2).pass(BLACK, "hostile", 1280, 720, 0, 1);
        body(s);
        s.end_pass().pass(BLACK).end_pass();
    } else {
        s.passes(1, where == 2).pass(BLACK);
        body(s);
        s.solid(0, 0, 4, 4, RED).end_pass();
        if (where == 2) s.screenshot("hostile.png", 0, 0, 16, 16);
    }
}

TEST_F(Executor, HostileNumbersInEveryFieldAreSafe)
{
    // Each row sets one field of an ordinary primitive to one hostile value.
    struct SpriteField {
        const char *name;
        float Sprite::*field;
    } sprite_fields[] = {
        {"x", &Sprite::x},
        {"y", &Sprite::y},
        {"w", &Sprite::w},
        {"h", &Sprite::h},
        {"angle", &Sprite::angle},
        {"angle_anchor_x", &Sprite::anchor_x},
        {"angle_anchor_y", &Sprite::anchor_y},
        {"source_x", &Sprite::source_x},
        {"source_y", &Sprite::source_y},
        {"source_w", &Sprite::source_w},
        {"source_h", &Sprite::source_h},
        {"tile_x", &Sprite::tile_x},
        {"tile_y", &Sprite::tile_y},
        {"tile_w", &Sprite::tile_w},
        {"tile_h", &Sprite::tile_h},
    };
    const uint32_t flips[][2] = {{0, 0}, {0, 1}, {1, 1}};
    for (int where = 0; where < 3; where++) {
        for (const float value : HOSTILE_VALUES) {
            for (const SpriteField &f : sprite_fields) {
                for (const auto &flip : flips) {
                    Sprite sp;
                    sp.x = 100, sp.y = 100, sp.angle = 30;
                    sp.flip_h = flip[0], sp.flip_v = flip[1];
                    sp.*(f.field) = value;
                    Scene s;
                    hostile_scene(s, where, [&](Scene &sc) { sc.sprite(sp); });
                    run(s);
                    ASSERT_EQ(s.s->failed, 0u) << f.name << " " << value;
                }
            }
            for (int field = 0; field < 12; field++) {
                Triangle tri = {100, 100, 300, 100, 100, 300, WHITE, "grad.png", 0, 0, 64, 0, 0, 64, 1, 100};
                float *fields[12] = {&tri.x1, &tri.y1, &tri.x2, &tri.y2, &tri.x3, &tri.y3,
                                     &tri.u1, &tri.v1, &tri.u2, &tri.v2, &tri.u3, &tri.v3};
                *fields[field] = value;
                Scene s;
                hostile_scene(s, where, [&](Scene &sc) { sc.triangle(tri); });
                run(s);
            }
            for (int field = 0; field < 4; field++) {
                float r[4] = {100, 100, 50, 40};
                r[field] = value;
                Label l;
                l.x = field == 0 ? value : 100, l.y = field == 1 ? value : 100, l.size_enum = field == 2 ? value : 0;
                l.align = 1, l.valign = 1;
                Scene s;
                hostile_scene(s, where, [&](Scene &sc) {
                    sc.solid(r[0], r[1], r[2], r[3], GREEN).border(r[0], r[1], r[2], r[3], BLUE);
                    sc.line(r[0], r[1], r[2], r[3], WHITE).label(l);
                });
                run(s);
            }
            // The screenshot's own rectangle.
            for (int field = 0; field < 4; field++) {
                float r[4] = {0, 0, 16, 16};
                r[field] = value;
                Scene s;
                hostile_scene(s, 2, [](Scene &) {});
                s.screenshot("hostile-rect.png", r[0], r[1], r[2], r[3]);
                run(s);
            }
        }
        // Still drawing: the marker of a plain scene shows.
        Scene after;
        hostile_scene(after, where, [](Scene &) {});
        run(after);
        if (where == 1)
            EXPECT_EQ(texture_pixels(cached("hostile")).at(1, 719), px(BLACK));
        else
            EXPECT_EQ(screen().at(1, 718), px(RED)) << where;
    }
}

// FNV-1a over a frame's bytes.
uint64_t frame_hash(const Frame &f)
{
    uint64_t h = 1469598103934665603ull;
    for (uint8_t b : f.bytes)
        h = (h ^ b) * 1099511628211ull;
    return h;
}

TEST_F(Executor, OrdinaryNumbersDrawAsTheyAlwaysHave)
{
    // Primitives within every limit, turned, flipped, cut and stretched: the
    // frames hash as they did before values were checked on their way to SDL.
    auto body = [](Scene &s) {
        Sprite turned;
        turned.x = 100, turned.y = 400, turned.angle = 30, turned.anchor_x = 0.25f, turned.anchor_y = 0.75f;
        turned.flip_h = 1;
        Sprite flipped;
        flipped.x = 300, flipped.y = 500, flipped.w = -80, flipped.h = 120, flipped.flip_v = 1;
        Sprite tiled;
        tiled.x = 500, tiled.y = 500, tiled.tile_x = 8, tiled.tile_y = 4, tiled.tile_w = 40, tiled.tile_h = 30;
        Sprite source;
        source.x = 700, source.y = 450, source.source_x = 3.5f, source.source_y = 2, source.source_w = 50,
        source.source_h = 33, source.angle = -75.5f;
        Sprite big;
        big.x = -900, big.y = -700, big.w = 3000, big.h = 2000, big.angle = 45, big.colour = Rgba{255, 255, 255, 90};
        Sprite off;
        off.x = -500, off.y = 200, off.angle = 200;
        s.sprite(big).sprite(turned).sprite(flipped).sprite(tiled).sprite(source).sprite(off);
        const Triangle tri = {900, 100, 1100, 180, 950, 330, Rgba{255, 200, 100, 255}, "grad.png", 0, 0,
                              64,  10,  5,    64,  1,   100};
        s.triangle(tri);
        s.solid(20.5f, 20.25f, 70.5f, 30.75f, GREEN).border(120.25f, 20.5f, 60.6f, 40.3f, BLUE);
        s.line(10, 600, 1270, 610, WHITE).line(-100, -100, 2000, 900, RED);
        Label l;
        l.x = 400, l.y = 100, l.text = "Ag", l.size_enum = 3;
        s.label(l);
    };
    // Screen, render target, screenshot frame (which shows on screen too).
    const uint64_t want[3] = {0x3ebdbe5e50ad0f9eull, 0x69ad333ace4b5c75ull, 0x3ebdbe5e50ad0f9eull};
    for (int where = 0; where < 3; where++) {
        Scene s;
        hostile_scene(s, where, body);
        run(s);
        const uint64_t got = frame_hash(where == 1 ? texture_pixels(cached("hostile")) : screen());
        EXPECT_EQ(got, want[where]) << where;
    }
}

TEST_F(Executor, ScreenshotsFarOffTheImageReadNothingOutsideIt)
{
    struct Case {
        const char *path;
        float x, y, w, h;
        std::vector<PngPoint> points;
    } cases[] = {
        // Entirely off the image: a transparent file of the size asked.
        {"below.png", 0, -3e9f, 100, 100, {{0, 0, Pixel{0, 0, 0, 0}}, {99, 99, Pixel{0, 0, 0, 0}}}},
        {"right.png", 3e9f, 0, 100, 100, {{50, 50, Pixel{0, 0, 0, 0}}}},
        // Half off to the left and the top: the part on the image in its place.
        {"corner.png", -20, -10, 60, 30, {{19, 9, Pixel{0, 0, 0, 0}}, {20, 10, px(RED)}, {59, 29, px(RED)}}},
    };
    for (const Case &c : cases) {
        Scene s;
        s.grid(0, 0, 1).passes(1, 1).pass(BLACK).solid(0, 0, 50, 50, RED).end_pass();
        s.screenshot(c.path, c.x, c.y, c.w, c.h);
        run(s);
        expect_png(game_dir + "/" + c.path, (int)c.w, (int)c.h, c.points);
    }
}

TEST_F(Executor, HugeSpritesAreCutToTheTarget)
{
    const std::vector<uint8_t> plain = {200, 100, 50, 255, 200, 100, 50, 255, 200, 100, 50, 255, 200, 100, 50, 255};
    Scene up;
    up.upload("plain", 2, 2, plain.data(), plain.size());
    run(up);

    // 50,000 square turned by 30 degrees about its centre: it covers the
    // whole target, into a render target and onto the screen.
    Sprite huge;
    huge.path = "plain", huge.x = -24360, huge.y = -24640, huge.w = 5e4f, huge.h = 5e4f, huge.angle = 30;
    huge.colour = Rgba{255, 128, 255, 255}; // tinted once: (200, 50, 50)
    Scene s;
    s.grid(0, 0, 1).passes(2).pass(BLACK, "huge", 1280, 720, 0, 1).sprite(huge).end_pass();
    s.pass(BLACK).sprite(huge).end_pass();
    run(s);
    const Pixel tinted = {200, 50, 50, 255};
    for (const Frame &f : {texture_pixels(cached("huge")), screen()})
        for (const auto &at : std::vector<std::pair<int, int>>{{0, 0}, {640, 360}, {1279, 719}})
            EXPECT_TRUE(near(f.at(at.first, at.second), tinted, 2)) << f.at(at.first, at.second);

    // Its corner on screen: a 6,000 square turned by 45 degrees about its
    // bottom-left corner at (640, 700); y grows down, so the square's sides
    // leave the pivot up-left and up-right, and only the wedge between shows.
    Sprite wedge;
    wedge.path = "plain", wedge.x = 640, wedge.y = 700 - 6000, wedge.w = 6000, wedge.h = 6000, wedge.angle = 45;
    wedge.anchor_x = 0, wedge.anchor_y = 0;
    Frame f = draw([&](Scene &sc) { sc.sprite(wedge); });
    EXPECT_TRUE(f.lit(640, 690));
    EXPECT_TRUE(f.lit(640, 100));
    EXPECT_TRUE(f.lit(450, 480));  // 190 to the left, 220 up: inside
    EXPECT_FALSE(f.lit(450, 530)); // 190 to the left, 170 up: outside
    EXPECT_TRUE(f.lit(830, 480));
    EXPECT_FALSE(f.lit(830, 530));
    EXPECT_FALSE(f.lit(640, 710));
}

// A sprite of a 64 x 64 image of four colours centred on the screen shows
// its quadrants' edges at the centre whatever its size, whether SDL draws it
// whole or it is cut to the target; a cut level bigger than the target keeps
// its thinnest lines where they are. GL puts every edge here as well.
struct Edges {
    int x, y; // first column of the right half (in row 200), first row of the bottom half (in column 300)
};

Edges quadrant_edges(const Frame &f)
{
    Edges e = {-1, -1};
    for (int x = 1; x < f.w && e.x < 0; x++)
        if (!(f.at(x, 200) == f.at(x - 1, 200))) e.x = x;
    for (int y = 1; y < f.h && e.y < 0; y++)
        if (!(f.at(300, y) == f.at(300, y - 1))) e.y = y;
    return e;
}

TEST_F(Executor, HugeSpritesShowTheirTexelsWhereAnUncutDrawWould)
{
    std::vector<uint8_t> quad(64 * 64 * 4);
    const Rgba colours[4] = {RED, GREEN, BLUE,
                             Rgba{255, 255, 0, 255}}; // top left, top right, bottom left, bottom right
    for (int y = 0; y < 64; y++)
        for (int x = 0; x < 64; x++) {
            const Rgba &c = colours[(y >= 32) * 2 + (x >= 32)];
            uint8_t *p = &quad[(y * 64 + x) * 4];
            p[0] = (uint8_t)c.r, p[1] = (uint8_t)c.g, p[2] = (uint8_t)c.b, p[3] = 255;
        }
    Scene up;
    up.upload("quad", 64, 64, quad.data(), quad.size());
    run(up);

    const struct Case {
        float size, angle;
        uint32_t flip_h;
        int slack;  // pixels an edge may be off
        int tl, br; // the colours at the screen's top left and bottom right corners
    } cases[] = {
        // Drawn whole, SDL's software stretch steps in 16.16 fixed point and
        // gathers a pixel over 2,000; GL has the edge at 640.
        {4000, 0, 0, 1, 0, 3},
        {4097, 0, 0, 0, 0, 3},
        {8192, 0, 0, 0, 0, 3},
        {1e5f, 0, 0, 0, 0, 3},
        {8192, 0, 1, 0, 1, 2},
        {1e5f, 0, 1, 0, 1, 2},
        {1e5f, 180, 0, 0, 3, 0},
        // Flipped, then a quarter turn counter-clockwise: the flipped top
        // right (red) comes to the top left.
        {1e5f, 90, 1, 0, 0, 3},
        {8192, 90, 0, 1, 1, 2},
    };
    for (const Case &c : cases) {
        Sprite s;
        s.path = "quad", s.x = 640 - c.size / 2, s.y = 360 - c.size / 2, s.w = s.h = c.size;
        s.angle = c.angle, s.flip_h = c.flip_h;
        const Frame f = draw([&](Scene &sc) { sc.sprite(s); });
        const Edges e = quadrant_edges(f);
        EXPECT_LE(abs(e.x - 640), c.slack)
            << e.x << " at " << c.size << " turned " << c.angle << " flipped " << c.flip_h;
        EXPECT_LE(abs(e.y - 360), c.slack)
            << e.y << " at " << c.size << " turned " << c.angle << " flipped " << c.flip_h;
        EXPECT_EQ(f.at(0, 0), px(colours[c.tl])) << c.size << " turned " << c.angle;
        EXPECT_EQ(f.at(1279, 719), px(colours[c.br])) << c.size << " turned " << c.angle;
    }

    // A level of 6,000 x 720 drawn 2,000 to the left: its 10-pixel bar at
    // 2,500 and its 1-pixel line at 2,600 show at 500 and 600, and nothing
    // else does. Drawn 2,600 to the left and turned half a turn about its
    // centre (400, 360), they show at 890 and 799, each within the pixel
    // that SDL's software turn may take.
    const struct LevelCase {
        float x, angle;
        std::vector<std::pair<int, int>> runs; // first lit column and width of each lit run
        int slack;
    } levels[] = {
        {-2000, 0, {{500, 10}, {600, 1}}, 0},
        {-2600, 180, {{799, 1}, {890, 10}}, 1},
    };
    for (const LevelCase &lc : levels) {
        Scene level;
        level.grid(0, 0, 1).passes(2).pass(BLACK, "level", 6000, 720, 0, 1);
        level.solid(2500, 0, 10, 720, WHITE).solid(2600, 0, 1, 720, WHITE).end_pass();
        Sprite whole;
        whole.path = "level", whole.x = lc.x, whole.y = 0, whole.w = 6000, whole.h = 720, whole.angle = lc.angle;
        level.pass(BLACK).sprite(whole).end_pass();
        run(level);
        const Frame f = screen();
        for (int y : {2, 360, 717}) {
            std::vector<std::pair<int, int>> runs;
            for (int x = 0; x < 1280; x++)
                if (f.lit(x, y)) {
                    if (runs.empty() || runs.back().first + runs.back().second != x) runs.push_back({x, 0});
                    runs.back().second++;
                }
            ASSERT_EQ(runs.size(), lc.runs.size()) << "row " << y << " turned " << lc.angle;
            for (size_t i = 0; i < runs.size(); i++) {
                EXPECT_LE(abs(runs[i].first - lc.runs[i].first), lc.slack) << runs[i].first << " row " << y;
                EXPECT_EQ(runs[i].second, lc.runs[i].second) << runs[i].first << " row " << y;
            }
        }
    }
}

TEST_F(Executor, HugeSpritesNeedNoMoreScratchThanTheLargestWholeOne)
{
    // SDL's software renderer turns a sprite on scratch surfaces the size of
    // its box. Cut for a 4,096 square target, a huge turned sprite needs no
    // bigger ones than a 4,096 square sprite turned by 45 degrees drawn
    // whole: pieces, not one cut the size of the target's turned box.
    const std::vector<uint8_t> plain(1024 * 1024 * 4, 200);
    Scene up;
    up.upload("plain", 1024, 1024, plain.data(), plain.size());
    run(up);
    Sprite whole;
    whole.path = "plain", whole.w = whole.h = 4096, whole.angle = 45;
    Sprite huge; // texels of 8 pixels
    huge.path = "plain", huge.x = huge.y = -2048, huge.w = huge.h = 8192, huge.angle = 45;
    size_t sizes[2];
    int i = 0;
    for (const Sprite &sp : {whole, huge}) {
        Scene s;
        s.grid(0, 0, 1).passes(2).pass(BLACK, "square", 4096, 4096, 0, 1).sprite(sp).end_pass().pass(BLACK).end_pass();
        sizes[i++] = support::largest_sdl_allocation([&] { run(s); });
        const Frame f = texture_pixels(cached("square"));
        EXPECT_TRUE(f.lit(2048, 2048));
    }
    // The pieces meet without a seam: the huge one covers the whole target.
    int dark = 0;
    const Frame f = texture_pixels(cached("square"));
    for (int y = 0; y < 4096; y += 3)
        for (int x = 0; x < 4096; x++)
            dark += !f.lit(x, y);
    EXPECT_EQ(dark, 0);
    EXPECT_LE(sizes[1], sizes[0] + sizes[0] / 8) << sizes[1] << " against " << sizes[0];
}

// ---- The grid across passes

TEST_F(Executor, RenderTargetsDrawFromTheirOwnOriginTheScreenFromTheGameGrid)
{
    const Rgba YELLOW = {255, 255, 0, 255};
    struct Case {
        const char *name;
        float ox, oy;
        int32_t d;
        int target_top; // where a 20 x 20 solid at grid 0, 0 starts in a 1000 x 800 target
        int target_left;
    } cases[] = {
        {"bottom left", 0, 720, -1, 780, 0},
        {"centre", 640, 360, -1, 780, 0},
        {"top left, y down", 0, 0, 1, 0, 0},
        {"centre, y down", 640, 360, 1, 360, 640}, // y down keeps the game's grid in targets too
    };
    for (const Case &c : cases) {
        // As the framework draws a frame: its 1 x 1 white target first, the
        // game's targets, the screen; then a target after a screen pass (the
        // next frame's) and the screen again, into the screenshot.
        Scene s;
        s.grid(c.ox, c.oy, c.d).passes(5, 1);
        s.pass(WHITE, "pixel", 1, 1, 0, 1).end_pass();
        s.pass(BLACK, "before", 1000, 800, 0, 1).solid(0, 0, 20, 20, RED).end_pass();
        s.pass(BLACK).solid(0, 0, 20, 20, GREEN).end_pass();
        s.pass(BLACK, "after", 1000, 800, 0, 1).solid(0, 0, 20, 20, BLUE).end_pass();
        s.pass(BLACK).solid(0, 0, 20, 20, YELLOW).end_pass();
        // 10 grid units around the solid, the y range flipped with the grid.
        s.screenshot("grid.png", -10, -10, 40, 40);
        run(s);

        // The grid the game set is still the one published.
        EXPECT_EQ(ctx->grid_origin_x, (int)c.ox) << c.name;
        EXPECT_EQ(ctx->grid_origin_y, (int)c.oy) << c.name;

        int l, t, r, b;
        Frame f = screen();
        ASSERT_TRUE(f.lit_box(&l, &t, &r, &b)) << c.name;
        const int top = c.d < 0 ? (int)c.oy - 20 : (int)c.oy;
        EXPECT_EQ(l, (int)c.ox) << c.name;
        EXPECT_EQ(t, top) << c.name;
        EXPECT_EQ(r, (int)c.ox + 20) << c.name;
        EXPECT_EQ(b, top + 20) << c.name;
        EXPECT_EQ(f.at(l, t), px(YELLOW)) << c.name;

        for (const char *target : {"before", "after"}) {
            Frame inside = texture_pixels(cached(target));
            ASSERT_TRUE(inside.lit_box(&l, &t, &r, &b)) << c.name << " " << target;
            EXPECT_EQ(l, c.target_left) << c.name << " " << target;
            EXPECT_EQ(t, c.target_top) << c.name << " " << target;
            EXPECT_EQ(r - l, 20) << c.name << " " << target;
            EXPECT_EQ(b - t, 20) << c.name << " " << target;
        }

        expect_png(game_dir + "/grid.png", 40, 40,
                   {{10, 10, px(YELLOW)}, {29, 29, px(YELLOW)}, {30, 15, px(BLACK)}, {35, 25, px(BLACK)}});
    }
}

// ---- Borders in a scaled window

TEST_F(Executor, BorderEdgesShowAtAnyWindowSize)
{
    struct Window {
        int w, h, hd;
    } windows[] = {{960, 540, 0}, {640, 360, 0}, {1280, 720, 0}, {1920, 1080, 1}};
    for (const Window &win : windows) {
        ASSERT_NO_FATAL_FAILURE(open_context(win.w, win.h, win.hd));
        // Output pixels per canvas unit, and where the canvas starts.
        const double s = win.hd ? ctx->render_scale : (double)win.w / 1280.0;
        const double lx = win.hd ? ctx->letterbox_x : 0, ly = win.hd ? ctx->letterbox_y : 0;
        struct Box {
            float x, y, w, h;
        };
        std::vector<Box> boxes;
        for (int i = 0; i < 24; i++)
            boxes.push_back({10.0f + i * 51.3f, 10.0f + i * 27.7f, 21.0f + i * 1.9f, 13.0f + (i % 7) * 3.3f});
        Frame f = draw([&](Scene &sc) {
            for (const Box &bx : boxes)
                sc.border(bx.x, bx.y, bx.w, bx.h, WHITE);
        });
        // The window's picture, as a PNG that Pillow reads back.
        uint64_t size = 0;
        uint8_t *png = encode_png(f.bytes.data(), f.w, f.h, 0, 0, &size);
        ASSERT_NE(png, nullptr);
        const std::string file = game_dir + "/borders.png";
        {
            std::ofstream out(file, std::ios::binary);
            out.write((const char *)png, (std::streamsize)size);
        }
        SDL_free(png);

        // Each edge's band of output pixels: the pixels its canvas unit
        // touches, one either side for rounding; one must be lit at the
        // middle of the edge.
        std::vector<std::pair<int, int>> points;
        std::vector<std::string> names;
        for (size_t i = 0; i < boxes.size(); i++) {
            const Box &bx = boxes[i];
            const double x0 = lx + bx.x * s, y0 = ly + bx.y * s, x1 = lx + (bx.x + bx.w) * s,
                         y1 = ly + (bx.y + bx.h) * s;
            const int mx = (int)((x0 + x1) / 2), my = (int)((y0 + y1) / 2);
            const int bands[4][2] = {
                {(int)floor(y0), 0}, {(int)ceil(y1) - 1, 0}, {(int)floor(x0), 1}, {(int)ceil(x1) - 1, 1}};
            const char *edge[4] = {"top", "bottom", "left", "right"};
            for (int e = 0; e < 4; e++)
                for (int k = -1; k <= 1; k++) {
                    const int at = bands[e][0] + k;
                    points.push_back(bands[e][1] ? std::make_pair(at, my) : std::make_pair(mx, at));
                    names.push_back(std::to_string(win.w) + "x" + std::to_string(win.h) + " box " + std::to_string(i) +
                                    " " + edge[e]);
                }
        }
        const Probe probe = probe_png(file, points);
        ASSERT_EQ(probe.pixels.size(), points.size());
        for (size_t i = 0; i < points.size(); i += 3) {
            int lit = 0;
            for (int k = 0; k < 3; k++)
                lit += probe.pixels[i + k].r > 128;
            EXPECT_GT(lit, 0) << names[i];
        }
    }
}

// ---- URLs

TEST_F(Executor, UrlsOpenWithTheSystemHandlerOnce)
{
    const std::string bin = game_dir + "/bin";
    const std::string record = game_dir + "/urls.txt";
    ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
    {
        std::ofstream script(bin + "/xdg-open");
        script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record << "'\n";
    }
    ASSERT_EQ(chmod((bin + "/xdg-open").c_str(), 0700), 0);
    const std::string old_path = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (bin + ":" + old_path).c_str(), 1);

    auto wait_for_lines = [&](size_t n) {
        for (int i = 0; i < 500 && read_lines(record).size() < n; i++)
            SDL_Delay(20);
        return read_lines(record);
    };

    Scene first;
    first.url("https://example.invalid/a?b=1&c=two words").url(NULL).url("");
    run(first);
    EXPECT_EQ(wait_for_lines(1), std::vector<std::string>{"https://example.invalid/a?b=1&c=two words"});
    run(first, 0, 1); // drawn again: not opened again

    Scene second;
    second.url("https://example.invalid/second");
    run(second, 1, 0); // an older scene that is not shown still opens its URL
    const std::vector<std::string> lines = wait_for_lines(2);
    SDL_Delay(200); // room for a wrongly repeated opening to show up
    setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(read_lines(record), (std::vector<std::string>{"https://example.invalid/a?b=1&c=two words",
                                                            "https://example.invalid/second"}));
}

// ---- Mouse grab values

TEST_F(Executor, InvalidMouseGrabValuesAreLoggedAtMostThirtyTimes)
{
    drain_log();
    Scene s;
    s.grab(7);
    run(s, 0, 1);
    EXPECT_TRUE(drain_log().empty()); // repeat mode performs nothing

    for (int i = 0; i < 35; i++)
        run(s);
    int errors = 0, notices = 0;
    for (const LoggedLine &l : drain_log()) {
        if (l.subsystem != "Engine" || l.level != LOG_LEVEL_ERROR) continue;
        errors += l.text == "App tried to set an invalid mouse grab value of 7, ignoring";
        notices += l.text == "(Too many logs entries like this, not logging it again.)";
    }
    EXPECT_EQ(errors, 30);
    EXPECT_EQ(notices, 1);
}

// ---- Window requests (need a real video driver)

bool x11() { return SDL_GetCurrentVideoDriver() && strcmp(SDL_GetCurrentVideoDriver(), "x11") == 0; }

TEST_F(Executor, X11Cursors)
{
    if (!x11()) GTEST_SKIP() << "needs the x11 video driver";
    Scene hand;
    hand.system_cursor("hand");
    run(hand);
    CursorEntry *e = lookup_cursor_no_fallback(ctx, "$BOYEW$11");
    ASSERT_NE(e, nullptr);
    ASSERT_NE(e->cursor, nullptr);
    SDL_Cursor *made = e->cursor;
    EXPECT_EQ(SDL_GetCursor(), made);
    run(hand);
    EXPECT_EQ(lookup_cursor_no_fallback(ctx, "$BOYEW$11")->cursor, made); // made once

    Scene arrow;
    arrow.system_cursor("arrow").system_cursor("pointer").system_cursor(NULL);
    run(arrow);
    CursorEntry *a = lookup_cursor_no_fallback(ctx, "$BOYEW$0");
    ASSERT_NE(a->cursor, nullptr);
    EXPECT_EQ(SDL_GetCursor(), a->cursor); // unknown names change nothing

    Scene image;
    image.set_cursor("cursor.png", 3, 4);
    run(image);
    CursorEntry *c = lookup_cursor_no_fallback(ctx, "cursor.png");
    ASSERT_NE(c->cursor, nullptr);
    EXPECT_EQ(SDL_GetCursor(), c->cursor);

    Scene missing;
    missing.set_cursor("no-such-cursor.png", 0, 0);
    run(missing);
    EXPECT_EQ(SDL_GetCursor(), SDL_GetDefaultCursor());

    run(image, 0, 1); // repeat: not set again
    EXPECT_EQ(SDL_GetCursor(), SDL_GetDefaultCursor());

    Scene hide;
    hide.toggle_cursor(0);
    run(hide);
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_DISABLE);
    Scene show;
    show.toggle_cursor(1);
    run(show, 0, 1);
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_DISABLE);
    run(show);
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE);
}

TEST_F(Executor, X11FullscreenAndGrab)
{
    if (!x11()) GTEST_SKIP() << "needs the x11 video driver";
    Scene on;
    on.fullscreen(1);
    run(on);
    EXPECT_TRUE(SDL_GetWindowFlags(ctx->window) & SDL_WINDOW_FULLSCREEN_DESKTOP);
    Scene off;
    off.fullscreen(0);
    run(off, 0, 1);
    EXPECT_TRUE(SDL_GetWindowFlags(ctx->window) & SDL_WINDOW_FULLSCREEN_DESKTOP);
    run(off);
    EXPECT_FALSE(SDL_GetWindowFlags(ctx->window) & SDL_WINDOW_FULLSCREEN);

    struct Case {
        int32_t mode;
        bool grabbed, relative;
    } cases[] = {{1, true, false},  {2, false, true}, {1, true, false},
                 {0, false, false}, {2, false, true}, {0, false, false}};
    for (const Case &c : cases) {
        Scene s;
        s.grab(c.mode);
        run(s);
        EXPECT_EQ((SDL_GetWindowFlags(ctx->window) & SDL_WINDOW_MOUSE_GRABBED) != 0, c.grabbed) << c.mode;
        EXPECT_EQ(SDL_GetRelativeMouseMode() == SDL_TRUE, c.relative) << c.mode;
    }
    Scene again;
    again.grab(2);
    run(again, 0, 1);
    EXPECT_EQ(SDL_GetRelativeMouseMode(), SDL_FALSE);
}

} // namespace
