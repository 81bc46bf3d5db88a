// The texture and cursor caches over a real software renderer, and the
// texture sizes measured without it. Cursor tests need a video driver that
// can make cursors; they run under Xvfb with SDL's x11 driver (see
// tests/integration/test_cursor_x11.py) and are skipped elsewhere.

#include <gtest/gtest.h>

#include <utime.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/log.h"
#include "render/image.h"
#include "render/render_context.h"
#include "render/font.h"
#include "render/texture_cache.h"
#include "render/threadstream.h"
#include "support/images.h"
#include "support/log.h"

using namespace images_test;

class TextureCacheTest : public ::testing::Test {
protected:
    Scratch scratch;
    Video video;
    RenderContext ctx;
    void SetUp() override
    {
        ASSERT_TRUE(scratch.setup());
        ASSERT_TRUE(make_image_fixtures(scratch.dir));
        ASSERT_TRUE(video.setup()) << SDL_GetError();
        SDL_zero(ctx);
        ctx.window = video.window;
        ctx.renderer = video.renderer;
        ctx.fallback_texture =
            SDL_CreateTexture(video.renderer, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_STATIC, 256, 256);
        ASSERT_NE(ctx.fallback_texture, nullptr);
    }
    void TearDown() override
    {
        texture_map_delete(ctx.texture_map);
        cursor_map_delete(ctx.cursor_map);
        if (ctx.fallback_texture) SDL_DestroyTexture(ctx.fallback_texture);
        video.teardown();
        scratch.teardown();
    }
    void copy_fixture(const char *from, const char *to)
    {
        std::vector<uint8_t> d = read_native(scratch.path(from));
        ASSERT_TRUE(write_native(scratch.path(to), d.data(), d.size()));
    }
    bool video_makes_cursors()
    {
        const char *driver = SDL_GetCurrentVideoDriver();
        return driver && strcmp(driver, "dummy") != 0 && strcmp(driver, "offscreen") != 0;
    }
};

TEST(TextureHash, KeysAndBuckets)
{
    EXPECT_EQ(texture_hash_key(""), 5381u);
    EXPECT_EQ(texture_hash_key("a"), (5381u * 33u) ^ 97u);
    EXPECT_EQ(texture_hash_key("a") % 256, 196u);
    EXPECT_EQ(texture_hash_key("a") % 16, 4u);
    EXPECT_EQ(texture_hash_key("") % 256, 5u);
    // Bytes above 0x7F are taken unsigned, and the value wraps at 32 bits.
    EXPECT_EQ(texture_hash_key("\xff"), (5381u * 33u) ^ 0xFFu);
    uint32_t h = 5381;
    for (int i = 0; i < 40; i++)
        h = (h * 33u) ^ (uint32_t)'z';
    EXPECT_EQ(texture_hash_key(std::string(40, 'z').c_str()), h);
}

TEST_F(TextureCacheTest, LoadsOnceAndReadsBackThePixels)
{
    Expected want = read_expected(scratch.path("rgba.expect"));
    TextureLookup a = lookup_texture(&ctx, "rgba.png");
    ASSERT_NE(a.entry, nullptr);
    ASSERT_NE(a.texture, ctx.fallback_texture);
    EXPECT_EQ(a.kind, 0u);
    EXPECT_EQ(a.entry->texture, a.texture);
    EXPECT_STREQ(a.entry->name, "rgba.png");

    Uint32 format = 0;
    int access = 0, w = 0, h = 0;
    ASSERT_EQ(SDL_QueryTexture(a.texture, &format, &access, &w, &h), 0);
    EXPECT_EQ(format, (Uint32)SDL_PIXELFORMAT_ABGR8888);
    EXPECT_EQ(access, (int)SDL_TEXTUREACCESS_STATIC);
    EXPECT_EQ(w, want.w);
    EXPECT_EQ(h, want.h);
    SDL_BlendMode blend;
    SDL_GetTextureBlendMode(a.texture, &blend);
    EXPECT_EQ(blend, SDL_BLENDMODE_BLEND);
    EXPECT_EQ(video.read_texture(a.texture, w, h), want.pixels);

    // Deleting the file does not matter: the second lookup is served from
    // the cache.
    ASSERT_EQ(unlink(scratch.path("rgba.png").c_str()), 0);
    TextureLookup b = lookup_texture(&ctx, "rgba.png");
    EXPECT_EQ(b.texture, a.texture);
    EXPECT_EQ(b.entry, a.entry);
}

TEST_F(TextureCacheTest, MissingImageFallsBackAndIsRetried)
{
    TextureLookup miss = lookup_texture(&ctx, "later.png");
    EXPECT_EQ(miss.texture, ctx.fallback_texture);
    EXPECT_EQ(miss.entry, nullptr);
    EXPECT_EQ(miss.kind, 0u);
    TextureEntry *empty = lookup_texture_no_fallback(&ctx, "later.png");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->texture, nullptr);

    // Undecodable files fall back the same way.
    EXPECT_EQ(lookup_texture(&ctx, "truncated.png").texture, ctx.fallback_texture);
    EXPECT_EQ(lookup_texture(&ctx, "not_an_image.png").texture, ctx.fallback_texture);

    copy_fixture("grey.png", "later.png");
    TextureLookup hit = lookup_texture(&ctx, "later.png");
    ASSERT_NE(hit.texture, ctx.fallback_texture);
    EXPECT_EQ(hit.entry, empty);
    const uint8_t want[8] = {10, 10, 10, 255, 200, 200, 200, 255};
    std::vector<uint8_t> got = video.read_texture(hit.texture, 2, 1);
    ASSERT_EQ(got.size(), 8u);
    EXPECT_EQ(0, memcmp(got.data(), want, 8));
}

// The warnings logged since the last call that name `path`.
static int warnings_naming(const char *path)
{
    int n = 0;
    for (const LoggedLine &l : drain_log())
        if (l.level == LOG_LEVEL_WARN && l.text.find(path) != std::string::npos) n++;
    return n;
}

TEST_F(TextureCacheTest, FailedImagesAreReadAgainOnlyOnceTheyChange)
{
    ASSERT_TRUE(log_init());
    drain_log();
    // grey.png with its zlib header spoiled: the same length, undecodable.
    const std::vector<uint8_t> good = read_native(scratch.path("grey.png"));
    std::vector<uint8_t> bad = good;
    const std::string text(bad.begin(), bad.end());
    const size_t idat = text.find("IDAT");
    ASSERT_NE(idat, std::string::npos);
    bad[idat + 4] = bad[idat + 5] = 0;
    const std::string file = scratch.path("broken.png");
    auto write_at = [&](const std::vector<uint8_t> &bytes, time_t when) {
        ASSERT_TRUE(write_native(file, bytes.data(), bytes.size()));
        const struct utimbuf times = {when, when};
        ASSERT_EQ(utime(file.c_str(), &times), 0);
    };
    const time_t then = 1000000000;
    write_at(bad, then);

    for (int i = 0; i < 50; i++)
        EXPECT_EQ(lookup_texture(&ctx, "broken.png").texture, ctx.fallback_texture);
    EXPECT_EQ(warnings_naming("=broken.png="), 1);

    // Good bytes behind the same size and time are not looked for: the
    // file is not read again.
    write_at(good, then);
    EXPECT_EQ(lookup_texture(&ctx, "broken.png").texture, ctx.fallback_texture);
    // A new modification time is: the image loads.
    write_at(good, then + 10);
    TextureLookup hit = lookup_texture(&ctx, "broken.png");
    ASSERT_NE(hit.texture, ctx.fallback_texture);
    EXPECT_EQ(video.read_texture(hit.texture, 2, 1), std::vector<uint8_t>({10, 10, 10, 255, 200, 200, 200, 255}));
    EXPECT_EQ(warnings_naming("=broken.png="), 0);

    // A missing file warns once too, and loads as soon as it appears.
    for (int i = 0; i < 50; i++)
        lookup_texture(&ctx, "absent.png");
    EXPECT_EQ(warnings_naming("=absent.png="), 1);
    copy_fixture("grey.png", "absent.png");
    EXPECT_NE(lookup_texture(&ctx, "absent.png").texture, ctx.fallback_texture);
    log_quit();
}

TEST_F(TextureCacheTest, EntriesAreFoundByNameWithinTheirBucket)
{
    EXPECT_EQ(lookup_texture_no_fallback(&ctx, nullptr), nullptr);
    EXPECT_EQ(lookup_texture_no_fallback(nullptr, "x"), nullptr);
    TextureEntry *a = lookup_texture_no_fallback(&ctx, "a");
    ASSERT_NE(ctx.texture_map, nullptr);
    EXPECT_EQ(ctx.texture_map[196], a);
    TextureEntry *empty = lookup_texture_no_fallback(&ctx, "");
    EXPECT_EQ(ctx.texture_map[5], empty);
    // Two names of one bucket: the newer heads the chain, both are found.
    std::string other;
    for (int i = 0; other.empty(); i++) {
        std::string s = "n" + std::to_string(i);
        if ((texture_hash_key(s.c_str()) & 255) == 196) other = s;
    }
    TextureEntry *b = lookup_texture_no_fallback(&ctx, other.c_str());
    EXPECT_EQ(ctx.texture_map[196], b);
    EXPECT_EQ(b->next, a);
    EXPECT_EQ(lookup_texture_no_fallback(&ctx, "a"), a);
    EXPECT_EQ(lookup_texture_no_fallback(&ctx, other.c_str()), b);
    EXPECT_EQ(a->kind, 0u);
    EXPECT_EQ(a->warned, 0u);
}

TEST_F(TextureCacheTest, RenderTargetKeepsItsKind)
{
    TextureEntry *e = lookup_texture_no_fallback(&ctx, "target");
    ASSERT_NE(e, nullptr);
    e->texture = SDL_CreateTexture(video.renderer, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_TARGET, 8, 8);
    e->kind = TEXTURE_KIND_RENDER_TARGET;
    TextureLookup l = lookup_texture(&ctx, "target");
    EXPECT_EQ(l.kind, 1u);
    EXPECT_EQ(l.texture, e->texture);
    EXPECT_EQ(l.entry, e);
}

TEST_F(TextureCacheTest, UnloadedTextureIsLoadedAgainAndWarningCleared)
{
    TextureLookup a = lookup_texture(&ctx, "rgb.png");
    ASSERT_NE(a.entry, nullptr);
    a.entry->warned = 1;
    SDL_DestroyTexture(a.entry->texture);
    a.entry->texture = NULL;
    TextureLookup b = lookup_texture(&ctx, "rgb.png");
    ASSERT_NE(b.entry, nullptr);
    EXPECT_NE(b.texture, ctx.fallback_texture);
    EXPECT_EQ(b.entry->warned, 0u);
}

TEST_F(TextureCacheTest, DeletingMapsThatWereNeverMadeDoesNothing)
{
    texture_map_delete(nullptr);
    cursor_map_delete(nullptr);
    EXPECT_EQ(ctx.texture_map, nullptr);
    EXPECT_EQ(ctx.cursor_map, nullptr);
}

TEST_F(TextureCacheTest, SizesWithoutTheRenderer)
{
    int32_t w = -1, h = -1;
    // Before any texture exists, from the file's header.
    ASSERT_EQ(texture_size_lookup(&ctx, "rgba.png", &w, &h), 1);
    EXPECT_EQ(w, 5);
    EXPECT_EQ(h, 3);
    EXPECT_EQ(ctx.texture_map, nullptr);
    // Unknown names leave the outputs alone.
    w = h = -1;
    EXPECT_EQ(texture_size_lookup(&ctx, "nothing.png", &w, &h), 0);
    EXPECT_EQ(texture_size_lookup(&ctx, "not_an_image.png", &w, &h), 0);
    EXPECT_EQ(texture_size_lookup(&ctx, nullptr, &w, &h), 0);
    EXPECT_EQ(w, -1);

    // A texture made under a name (render target, uploaded pixels) answers
    // with the size recorded for it; forgetting goes back to the file.
    texture_size_record("rgba.png", 64, 32);
    ASSERT_EQ(texture_size_lookup(&ctx, "rgba.png", &w, &h), 1);
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 32);
    texture_size_forget("rgba.png");
    ASSERT_EQ(texture_size_lookup(&ctx, "rgba.png", &w, &h), 1);
    EXPECT_EQ(w, 5);

    // Loading a texture records its size, so the file is not needed again.
    ASSERT_NE(lookup_texture(&ctx, "palette.png").entry, nullptr);
    ASSERT_EQ(unlink(scratch.path("palette.png").c_str()), 0);
    ASSERT_EQ(texture_size_lookup(&ctx, "palette.png", &w, &h), 1);
    EXPECT_EQ(w, 4);
    EXPECT_EQ(h, 2);
    // The render context's deletion drops them all.
    texture_map_delete(ctx.texture_map);
    ctx.texture_map = nullptr;
    EXPECT_EQ(texture_size_lookup(&ctx, "palette.png", &w, &h), 0);
}

TEST_F(TextureCacheTest, MeasuringOnAnotherThreadWhileTexturesLoad)
{
    // The simulation thread measures while the render thread loads and
    // unloads textures; neither waits for the other's renderer work.
    std::atomic<bool> stop{false};
    std::atomic<int> answers{0};
    std::thread sim([&] {
        while (!stop.load()) {
            int32_t w = 0, h = 0;
            if (texture_size_lookup(&ctx, "rgba.png", &w, &h) && w == 5 && h == 3) answers++;
            if (texture_size_lookup(&ctx, "grey.png", &w, &h) && w == 2 && h == 1) answers++;
        }
    });
    for (int i = 0; i < 200; i++) {
        TextureLookup l = lookup_texture(&ctx, i % 2 ? "rgba.png" : "grey.png");
        ASSERT_NE(l.entry, nullptr);
        SDL_DestroyTexture(l.entry->texture);
        l.entry->texture = NULL;
        texture_size_forget(l.entry->name);
    }
    // Let the other thread finish at least one round before stopping it.
    for (long i = 0; i < 100000000L && answers.load() == 0; i++)
        std::this_thread::yield();
    stop = true;
    sim.join();
    EXPECT_GT(answers.load(), 0);
}

TEST_F(TextureCacheTest, ImageCursorsAreMadeOnceAndRetried)
{
    if (!video_makes_cursors()) GTEST_SKIP() << "the video driver cannot make cursors";
    SDL_Cursor *def = SDL_GetDefaultCursor();
    ASSERT_NE(def, nullptr);
    SDL_Cursor *c = lookup_cursor(&ctx, "rgba.png", 1, 2);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c, def);
    // The first hot spot stays for that path.
    EXPECT_EQ(lookup_cursor(&ctx, "rgba.png", 4, 0), c);
    SDL_SetCursor(c);
    EXPECT_EQ(SDL_GetCursor(), c);
    SDL_SetCursor(def);

    // Missing, undecodable or with a hot spot outside the image: the
    // default cursor, and the next request tries again.
    EXPECT_EQ(lookup_cursor(&ctx, "arrow.png", 0, 0), def);
    EXPECT_EQ(lookup_cursor(&ctx, "not_an_image.png", 0, 0), def);
    EXPECT_EQ(lookup_cursor(&ctx, "grey.png", 50, 50), def);
    copy_fixture("rgba.png", "arrow.png");
    SDL_Cursor *later = lookup_cursor(&ctx, "arrow.png", 0, 0);
    EXPECT_NE(later, def);
    EXPECT_NE(later, c);
    CursorEntry *e = lookup_cursor_no_fallback(&ctx, "arrow.png");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->cursor, later);
    bool chained = false;
    for (CursorEntry *n = ctx.cursor_map[texture_hash_key("arrow.png") & 15]; n; n = n->next)
        chained = chained || n == e;
    EXPECT_TRUE(chained);
}

TEST_F(TextureCacheTest, SystemCursorsAreCachedUnderTheirKey)
{
    if (!video_makes_cursors()) GTEST_SKIP() << "the video driver cannot make cursors";
    SDL_Cursor *hand = lookup_system_cursor(&ctx, SDL_SYSTEM_CURSOR_HAND);
    ASSERT_NE(hand, nullptr);
    EXPECT_NE(hand, SDL_GetDefaultCursor());
    EXPECT_EQ(lookup_system_cursor(&ctx, SDL_SYSTEM_CURSOR_HAND), hand);
    CursorEntry *e = lookup_cursor_no_fallback(&ctx, "$BOYEW$11");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->cursor, hand);
    // Ids SDL does not know give the default cursor.
    EXPECT_EQ(lookup_system_cursor(&ctx, 999), SDL_GetDefaultCursor());
    EXPECT_EQ(lookup_system_cursor(&ctx, -1), SDL_GetDefaultCursor());
}

TEST_F(TextureCacheTest, CursorsOnTheDummyDriverFallBack)
{
    if (video_makes_cursors()) GTEST_SKIP() << "covered by the cursor tests";
    // Nothing can be made here, so every lookup must give the default
    // cursor (possibly NULL on this driver) and keep retrying.
    EXPECT_EQ(lookup_cursor(&ctx, "rgba.png", 0, 0), SDL_GetDefaultCursor());
    EXPECT_EQ(lookup_system_cursor(&ctx, 3), SDL_GetDefaultCursor());
    CursorEntry *e = lookup_cursor_no_fallback(&ctx, "rgba.png");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->cursor, nullptr);
}

// The whole road on the render context itself: PNGs become textures, glyphs
// go into atlas pages, and the simulation thread measures sprites and text
// without the renderer.
TEST(RealRenderContext, TexturesGlyphsAndMeasuringFromAnotherThread)
{
    Scratch scratch;
    ASSERT_TRUE(scratch.setup());
    ASSERT_TRUE(make_image_fixtures(scratch.dir));
    ASSERT_TRUE(PHYSFS_mount(build_dir().c_str(), nullptr, 1));
    SDL_SetHint(SDL_HINT_RENDER_DRIVER, "software");
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    ASSERT_EQ(threadstream_init(), 1);
    RenderContext *ctx = render_context_new();
    ASSERT_NE(ctx, nullptr) << SDL_GetError();
    ASSERT_NE(ctx->default_font, nullptr);

    SDL_LockMutex(ctx->render_lock);
    TextureLookup t = lookup_texture(ctx, "rgba.png");
    ASSERT_NE(t.entry, nullptr);
    Video view;
    view.renderer = ctx->renderer;
    EXPECT_EQ(view.read_texture(t.texture, 5, 3), read_expected(scratch.path("rgba.expect")).pixels);
    EXPECT_EQ(lookup_texture(ctx, "missing.png").texture, ctx->fallback_texture);
    GlyphEntry *g = fontatlas_getglyph(ctx->default_font, 'A', 22);
    ASSERT_NE(g, nullptr);
    EXPECT_NE(g->texture, nullptr);
    float render_width = 0;
    fontatlas_calcstringrect(ctx->default_font, "AV", 22, &render_width, nullptr);
    SDL_UnlockMutex(ctx->render_lock);

    int32_t w = 0, h = 0;
    float width = 0, height = 0;
    FontAtlas *font = nullptr;
    std::thread sim([&] {
        texture_size_lookup(ctx, "rgba.png", &w, &h);
        font = lookup_font(ctx, "font.ttf");
        fontatlas_calcstringrect(lookup_font(ctx, nullptr), "AV", 22, &width, &height);
    });
    sim.join();
    EXPECT_EQ(w, 5);
    EXPECT_EQ(h, 3);
    EXPECT_NE(font, nullptr);
    EXPECT_NE(font, ctx->default_font);
    EXPECT_GT(width, 0.0f);
    EXPECT_EQ(width, render_width);
    EXPECT_GT(height, 0.0f);

    render_context_delete(ctx);
    threadstream_quit();
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    PHYSFS_unmount(build_dir().c_str());
    scratch.teardown();
}
