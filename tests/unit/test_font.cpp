// Fonts and the glyph atlas: DejaVu Sans (font.ttf beside the binary)
// checked against fontTools, the skyline packer's properties, measuring and
// the font map.

#include <gtest/gtest.h>

#include <math.h>

#include <atomic>
#include <map>
#include <set>
#include <random>
#include <sstream>
#include <thread>

#include "render/font.h"
#include "render/font_internal.h"
#include "render/render_context.h"
#include "render/texture_cache.h"
#include "support/images.h"

using namespace images_test;

// Puts a scratch directory, a headless-style video set-up and one atlas of the test font around
// each test. Teardown runs in the reverse order of set-up: the atlas goes before the renderer,
// because its page textures belong to that renderer.
class FontTest : public ::testing::Test {
protected:
    Scratch scratch;
    Video video;
    // Starts as null because TearDown still runs when an ASSERT stops SetUp early, and
    // fontatlas_delete accepts null.
    FontAtlas *atlas = nullptr;
    void SetUp() override
    {
        ASSERT_TRUE(scratch.setup());
        // The last argument appends the build directory to the search path, so anything mounted
        // before it is searched first.
        ASSERT_TRUE(PHYSFS_mount(build_dir().c_str(), nullptr, 1)) << build_dir();
        ASSERT_TRUE(video.setup()) << SDL_GetError();
        atlas = fontatlas_new(video.renderer, "font.ttf");
        ASSERT_NE(atlas, nullptr) << SDL_GetError();
    }
    void TearDown() override
    {
        fontatlas_delete(atlas);
        PHYSFS_unmount(build_dir().c_str());
        video.teardown();
        scratch.teardown();
    }
    float width_of(const char *text, int32_t size)
    {
        // Starts at -1, a width no text can have, so a call that writes nothing is not mistaken
        // for a width of zero.
        float w = -1;
        fontatlas_calcstringrect(atlas, text, size, &w, nullptr);
        return w;
    }
    void write_scratch(const char *name, const std::vector<uint8_t> &bytes)
    {
        // A failed ASSERT leaves only this helper. The calling test is marked as failed but
        // carries on.
        ASSERT_TRUE(write_native(scratch.path(name), bytes.data(), bytes.size()));
    }
    std::vector<uint8_t> font_bytes() { return read_native(build_dir() + "/font.ttf"); }
};

// Metrics in unscaled font units, with glyphs keyed by code point and kerning by the ordered pair
// (left, right). The zero defaults let a test notice that the script printed nothing.
struct FontToolsMetrics {
    int ascent = 0, descent = 0, line_gap = 0;
    struct Glyph {
        int advance, lsb, xmin, ymin, xmax, ymax;
    };
    std::map<uint32_t, Glyph> glyphs;
    std::map<std::pair<uint32_t, uint32_t>, int> kerning;
};

// Runs the script and reads its output as records split by white space, each led by a word that
// tells how many numbers follow. The arguments stand in single quotes for the shell, so neither
// text nor pairs may contain one. A leading word that matches no branch is skipped by itself.
static FontToolsMetrics fonttools_metrics(const std::string &font, const std::string &text, const std::string &pairs)
{
    FontToolsMetrics m;
    std::string out = run("/usr/bin/python3 '" + fixture_script("font_metrics.py") + "' '" + font + "' '" + text +
                          "' '" + pairs + "'");
    std::istringstream in(out);
    std::string kind;
    while (in >> kind) {
        if (kind == "hhea") {
            in >> m.ascent >> m.descent >> m.line_gap;
        } else if (kind == "glyph") {
            uint32_t cp;
            FontToolsMetrics::Glyph g;
            in >> cp >> g.advance >> g.lsb >> g.xmin >> g.ymin >> g.xmax >> g.ymax;
            m.glyphs[cp] = g;
        } else if (kind == "kern") {
            uint32_t a, b;
            int v;
            in >> a >> b >> v;
            m.kerning[{a, b}] = v;
        }
    }
    return m;
}

// Checks that the atlas keeps the font-wide metrics unscaled and applies the scale for each pixel
// size only to what it hands out.
TEST_F(FontTest, MetricsAndKerningMatchFontTools)
{
    FontToolsMetrics want = fonttools_metrics(build_dir() + "/font.ttf", "AVWg .\xc3\xa9j", "AV,VA,AT,Te,LT,Yo,AW,ab");
    ASSERT_NE(want.ascent, 0) << "fontTools gave nothing";
    // The text holds A, V, W, g, space, full stop, é and j: é takes two bytes but counts as one
    // glyph.
    ASSERT_EQ(want.glyphs.size(), 8u);
    EXPECT_EQ(atlas->ascent, (float)want.ascent);
    EXPECT_EQ(atlas->descent, (float)want.descent);
    EXPECT_EQ(atlas->line_gap, (float)want.line_gap);

    for (int32_t size : {12, 22, 40, 97}) {
        const float scale = fontatlas_get_scale(atlas, size);
        // Descent is negative below the baseline, so the subtraction adds it: the scale makes the
        // span from ascent to descent exactly size pixels.
        EXPECT_FLOAT_EQ(scale, (float)size / (float)(want.ascent - want.descent));
        EXPECT_FLOAT_EQ(fontatlas_get_ascent(atlas, scale), (float)want.ascent * scale);
        for (const auto &[cp, g] : want.glyphs) {
            SCOPED_TRACE(testing::Message() << "U+" << std::hex << cp << std::dec << " at " << size);
            GlyphEntry *e = fontatlas_getglyph(atlas, cp, size);
            ASSERT_NE(e, nullptr);
            EXPECT_FLOAT_EQ(e->advance, (float)g.advance * scale);
            EXPECT_FLOAT_EQ(e->lsb, (float)g.lsb * scale);
            // The bitmap box: the outline box at scale, y flipped, rounded out.
            EXPECT_EQ(e->x0, floorf((float)g.xmin * scale));
            // Font y grows upwards and bitmap y downwards, so the top edge comes from ymax. An
            // outline reaching 9.3 pixels above the baseline gives y0 = floor(-9.3) = -10.
            EXPECT_EQ(e->y0, floorf((float)-g.ymax * scale));
            EXPECT_EQ(e->x1, ceilf((float)g.xmax * scale));
            // A tail 3.2 pixels below the baseline has a scaled ymin of -3.2, which gives y1 =
            // ceil(3.2) = 4.
            EXPECT_EQ(e->y1, ceilf((float)-g.ymin * scale));
            EXPECT_EQ(e->w, (uint32_t)(e->x1 - e->x0));
            EXPECT_EQ(e->h, (uint32_t)(e->y1 - e->y0));
        }
        for (const auto &[pair, value] : want.kerning) {
            SCOPED_TRACE(testing::Message() << (char)pair.first << (char)pair.second);
            EXPECT_FLOAT_EQ(fontatlas_get_kerningadvance(atlas, pair.first, pair.second, scale), value * scale);
        }
    }
    // Code point 0 on either side means there is no neighbour to kern with, so the ends of a text
    // need no special case.
    EXPECT_EQ(fontatlas_get_kerningadvance(atlas, 0, 'V', 1.0f), 0.0f);
    EXPECT_EQ(fontatlas_get_kerningadvance(atlas, 'A', 0, 1.0f), 0.0f);
}

// Pins down how a width is summed: each advance is cut to whole pixels first, and kerning is then
// added unrounded. Advances of 13.9 and 14.2 with a kern of -1.3 give 13 + 14 - 1.3 = 25.7.
TEST_F(FontTest, MeasuringAVShowsKerning)
{
    FontToolsMetrics ft = fonttools_metrics(build_dir() + "/font.ttf", "AV", "AV");
    ASSERT_EQ(ft.kerning.size(), 1u);
    const int32_t size = 22;
    const float scale = fontatlas_get_scale(atlas, size);
    const float a = truncf(ft.glyphs['A'].advance * scale), v = truncf(ft.glyphs['V'].advance * scale);
    const float kern = ft.kerning[{'A', 'V'}] * scale;
    // The comparison of AV with A plus V below shows something only if this pair really pulls
    // together.
    ASSERT_LT(kern, 0.0f);
    EXPECT_FLOAT_EQ(width_of("AV", size), a + kern + v);
    EXPECT_LT(width_of("AV", size), width_of("A", size) + width_of("V", size));
    EXPECT_FLOAT_EQ(width_of("A", size), a);
    EXPECT_EQ(width_of("", size), 0.0f);
    // Cached glyphs measure the same as uncached ones.
    fontatlas_getglyph(atlas, 'A', size);
    EXPECT_FLOAT_EQ(width_of("AV", size), a + kern + v);
    // Bytes that are not UTF-8 and code points the font lacks add nothing
    // and do not kern.
    EXPECT_FLOAT_EQ(width_of("A\xff"
                             "V",
                             size),
                    a + v);
    // These four bytes are valid UTF-8 for U+10FFFF. The result is a + v without the kern, so a
    // skipped character still separates its neighbours.
    EXPECT_FLOAT_EQ(width_of("A\xf4\x8f\xbf\xbf"
                             "V",
                             size),
                    a + v);

    // The height is the line height and does not depend on the text.
    float h1 = -1, h2 = -1, h3 = -1;
    fontatlas_calcstringrect(atlas, "AV", size, nullptr, &h1);
    fontatlas_calcstringrect(atlas, "", size, nullptr, &h2);
    fontatlas_calcstringrect(atlas, "gjy\xc3\xa9", size, nullptr, &h3);
    // The line gap is part of the height, and the negative descent adds to it.
    EXPECT_FLOAT_EQ(h1, (ft.ascent - ft.descent + ft.line_gap) * scale);
    EXPECT_EQ(h1, h2);
    EXPECT_EQ(h1, h3);
    // Either output pointer may be null, here both at once. The check is simply that the call
    // returns.
    fontatlas_calcstringrect(atlas, "AV", size, nullptr, nullptr);
}

TEST_F(FontTest, PixelSizesBelowOneAreRefusedAndHugeOnesCapped)
{
    // INT32_MIN is included because it has no positive counterpart, so negating it would overflow.
    for (int32_t bad : {0, -1, -22, INT32_MIN}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(fontatlas_getglyph(atlas, 'A', bad), nullptr);
        EXPECT_EQ(fontatlas_get_scale(atlas, bad), 0.0f);
        // Both start at -1 so that the zeros expected below must have been written by the call.
        float w = -1, h = -1;
        fontatlas_calcstringrect(atlas, "AV", bad, &w, &h);
        EXPECT_EQ(w, 0.0f);
        EXPECT_EQ(h, 0.0f);
    }
    // SetUp caches no glyph, so a page here could only come from one of the refused sizes.
    EXPECT_EQ(atlas->cache->pages, nullptr);
    GlyphEntry *capped = fontatlas_getglyph(atlas, 'A', FONT_MAX_PIXEL_SIZE);
    ASSERT_NE(capped, nullptr);
    // Comparing pointers shows that larger sizes are brought down to the cap before the cache is
    // searched. They share one entry instead of adding one per requested size.
    EXPECT_EQ(fontatlas_getglyph(atlas, 'A', INT32_MAX), capped);
    EXPECT_EQ(fontatlas_getglyph(atlas, 'A', 1 << 20), capped);
    EXPECT_EQ(width_of("A", INT32_MAX), width_of("A", FONT_MAX_PIXEL_SIZE));
    // So big it cannot fit a page: measured, never drawn.
    EXPECT_EQ(capped->texture, nullptr);
    EXPECT_GT(capped->advance, 1000.0f);
    EXPECT_EQ(atlas->cache->pages, nullptr);
}

// Covers glyphs that a page cannot hold: they get an entry with metrics, but no texture, no
// position and no page, so text containing them can still be measured.
TEST_F(FontTest, GlyphTooLargeForAPageKeepsMetricsAndIsNotRasterised)
{
    // A glyph needs a one-pixel margin on every side, so a 64 x 64 page takes bitmaps of at most
    // 62 x 62.
    FontAtlas *small = fontatlas_new_sized(video.renderer, "font.ttf", 64, 64);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(small->cache->page_width, 64u);
    const float scale = fontatlas_get_scale(small, 200);
    GlyphEntry *w = fontatlas_getglyph(small, 'W', 200);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->texture, nullptr);
    EXPECT_EQ(w->x, 0u);
    EXPECT_EQ(w->y, 0u);
    EXPECT_GT(w->w, 62u);
    // 2025 is the advance of W in this font's units. Another font file would need another number
    // here and below.
    EXPECT_FLOAT_EQ(w->advance, 2025 * scale);
    // No page was made for it.
    EXPECT_EQ(small->cache->pages, nullptr);
    float width = 0;
    fontatlas_calcstringrect(small, "W", 200, &width, nullptr);
    EXPECT_EQ(width, truncf(2025 * scale));
    // One that fits gets a page.
    GlyphEntry *dot = fontatlas_getglyph(small, '.', 10);
    ASSERT_NE(dot, nullptr);
    EXPECT_NE(dot->texture, nullptr);
    EXPECT_NE(small->cache->pages, nullptr);
    // This atlas belongs to the test and must go while the renderer still exists, that is before
    // TearDown.
    fontatlas_delete(small);
}

// Each axis is limited separately to at most 1024, and a limit of zero or less counts as no limit:
// 4096 x 300 gives 1024 x 300, and -1 x 2048 gives 1024 x 1024.
TEST_F(FontTest, PageSizeFollowsTheTextureLimit)
{
    struct Case {
        int32_t w, h;
        uint32_t want_w, want_h;
    } cases[] = {{512, 512, 512, 512}, {0, 0, 1024, 1024}, {4096, 300, 1024, 300}, {-1, 2048, 1024, 1024}};
    for (const Case &c : cases) {
        FontAtlas *a = fontatlas_new_sized(video.renderer, "font.ttf", c.w, c.h);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->cache->page_width, c.want_w);
        EXPECT_EQ(a->cache->page_height, c.want_h);
        EXPECT_EQ(a->cache->renderer, video.renderer);
        fontatlas_delete(a);
    }
    SDL_RendererInfo info;
    ASSERT_EQ(SDL_GetRendererInfo(video.renderer, &info), 0);
    // A reported maximum of 0 must fall through to 1024, otherwise the expected page would have no
    // width.
    uint32_t want = info.max_texture_width && (uint32_t)info.max_texture_width < 1024 ? info.max_texture_width : 1024;
    EXPECT_EQ(atlas->cache->page_width, want);
}

// Compares the page texture with a bitmap that stb_truetype draws separately at the same scale, to
// prove both the position and the pixels.
TEST_F(FontTest, GlyphPixelsLandInsideTheirMargin)
{
    GlyphEntry *e = fontatlas_getglyph(atlas, 'A', 40);
    ASSERT_NE(e, nullptr);
    ASSERT_NE(e->texture, nullptr);
    int pw = (int)atlas->cache->page_width, ph = (int)atlas->cache->page_height;
    Uint32 format = 0;
    SDL_QueryTexture(e->texture, &format, nullptr, nullptr, nullptr);
    EXPECT_EQ(format, (Uint32)SDL_PIXELFORMAT_ARGB8888);
    std::vector<uint8_t> page = video.read_texture(e->texture, pw, ph);
    ASSERT_EQ(page.size(), (size_t)pw * ph * 4);

    const float scale = fontatlas_get_scale(atlas, 40);
    int w = 0, h = 0;
    unsigned char *coverage = stbtt_GetCodepointBitmap(&atlas->info, scale, scale, 'A', &w, &h, nullptr, nullptr);
    ASSERT_NE(coverage, nullptr);
    ASSERT_EQ((uint32_t)w, e->w);
    ASSERT_EQ((uint32_t)h, e->h);
    int inked = 0;
    // Runs one pixel past the bitmap on each side, so the margin is checked to be transparent too.
    // The entry lies at least one pixel inside the page, which keeps the index in range.
    for (int y = -1; y <= h; y++) {
        for (int x = -1; x <= w; x++) {
            // Four bytes per pixel, row by row; the fourth byte is compared as alpha and the other
            // three as colour.
            const uint8_t *p = &page[((size_t)(e->y + y) * pw + (e->x + x)) * 4];
            bool inside = x >= 0 && y >= 0 && x < w && y < h;
            uint8_t want_alpha = inside ? coverage[y * w + x] : 0;
            ASSERT_EQ(p[3], want_alpha) << x << "," << y;
            // Covered pixels must be pure white whatever their coverage, which is held in alpha
            // alone. The colour of fully transparent pixels is left open.
            if (want_alpha) {
                inked++;
                EXPECT_EQ(p[0], 255);
                EXPECT_EQ(p[1], 255);
                EXPECT_EQ(p[2], 255);
            }
        }
    }
    // Keeps an empty bitmap from passing, since comparing nothing but zeros would succeed.
    EXPECT_GT(inked, 50);
    stbtt_FreeBitmap(coverage, nullptr);
}

TEST(GlyphPacker, FirstGlyphOnAnEmptyPage)
{
    // A null renderer is accepted, so the packing arithmetic can be tested without video.
    GlyphCache *cache = glyphcache_new(nullptr, 1024, 1024);
    ASSERT_NE(cache, nullptr);
    GlyphBitmap bm = {};
    bm.w = 20;
    bm.h = 30;
    bm.key = fontatlas_glyph_key('x', 22);
    ASSERT_EQ(fontatlas_pack_glyph(cache, &bm), 1);
    GlyphEntry *e = glyphcache_find(cache, bm.key);
    ASSERT_NE(e, nullptr);
    // The 20 x 30 bitmap takes a 22 x 32 cell at the corner of the page, and the entry points past
    // the margin, to (1, 1).
    EXPECT_EQ(e->x, 1u);
    EXPECT_EQ(e->y, 1u);
    EXPECT_EQ(e->w, 20u);
    EXPECT_EQ(e->h, 30u);
    ASSERT_NE(cache->pages, nullptr);
    // Without a renderer the page exists with no texture.
    EXPECT_EQ(cache->pages->texture, nullptr);
    SkylineNode *n = cache->pages->skyline;
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->x, 0u);
    // The skyline holds the first free y over each stretch of columns: 32 over the 22 columns just
    // used and 0 over the other 1024 - 22 = 1002.
    EXPECT_EQ(n->y, 32u);
    EXPECT_EQ(n->width, 22u);
    ASSERT_NE(n->next, nullptr);
    EXPECT_EQ(n->next->x, 22u);
    EXPECT_EQ(n->next->y, 0u);
    EXPECT_EQ(n->next->width, 1002u);
    EXPECT_EQ(n->next->next, nullptr);
    // An empty box still takes a 2 x 2 cell.
    GlyphBitmap space = {};
    space.key = fontatlas_glyph_key(' ', 22);
    ASSERT_EQ(fontatlas_pack_glyph(cache, &space), 1);
    GlyphEntry *s = glyphcache_find(cache, space.key);
    ASSERT_NE(s, nullptr);
    // The low stretch starts at x = 22, so the next cell goes there and its margin puts the entry
    // at 23.
    EXPECT_EQ(s->x, 23u);
    EXPECT_EQ(s->y, 1u);
    glyphcache_delete(cache);
}

// Height decides first, and width only between equal heights: 12 x 20 comes before 9 x 20, and
// both come after 3 x 30.
TEST(GlyphPacker, BatchesAreSortedTallestThenWidest)
{
    GlyphBitmap b[5] = {};
    const uint32_t sizes[5][2] = {{4, 10}, {3, 30}, {9, 20}, {12, 20}, {1, 10}};
    for (int i = 0; i < 5; i++) {
        b[i].w = sizes[i][0];
        b[i].h = sizes[i][1];
    }
    SDL_qsort(b, 5, sizeof(GlyphBitmap), fontatlas_glyph_compare);
    const uint32_t want[5][2] = {{3, 30}, {12, 20}, {9, 20}, {4, 10}, {1, 10}};
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(b[i].w, want[i][0]) << i;
        EXPECT_EQ(b[i].h, want[i][1]) << i;
    }
    // Equal boxes must compare as 0, since a sort needs a consistent order.
    EXPECT_EQ(fontatlas_glyph_compare(&b[0], &b[0]), 0);
}

// Checks the skyline's invariant: the nodes run from left to right, each starting where the last
// one ended, together span the page width, and no two neighbours share a height. The ASSERTs
// require a void function and return only from here.
static void check_skyline(const AtlasPage *page, uint32_t pw, uint32_t ph)
{
    uint32_t x = 0;
    const SkylineNode *prev = nullptr;
    for (const SkylineNode *n = page->skyline; n; prev = n, n = n->next) {
        ASSERT_EQ(n->x, x) << "gap or overlap in the skyline";
        ASSERT_GT(n->width, 0u);
        // A node's y may equal the page height, which means that those columns are full.
        ASSERT_LE(n->y, ph);
        if (prev) {
            ASSERT_NE(prev->y, n->y) << "unmerged neighbours";
        }
        x += n->width;
    }
    ASSERT_EQ(x, pw);
}

// Packs random batches and checks what must hold for any input: each key is found, cells stay
// inside their page and do not overlap, and each page's skyline is whole. The seeds are fixed, so
// a failure can be repeated from the traced seed.
TEST_F(FontTest, PackerPropertiesOverRandomBatches)
{
    const uint32_t pw = 128, ph = 96;
    for (uint32_t seed = 1; seed <= 25; seed++) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        GlyphCache *cache = glyphcache_new(video.renderer, pw, ph);
        ASSERT_NE(cache, nullptr);
        std::vector<uint64_t> keys;
        for (int batch = 0; batch < 6; batch++) {
            std::vector<GlyphBitmap> bms(1 + rng() % 30);
            for (GlyphBitmap &bm : bms) {
                // Mostly small, sometimes empty, sometimes too big for a page.
                uint32_t r = rng() % 20;
                // The widest bitmap that fits is 126. One case in twenty gives 128 to 137, which
                // never fits.
                bm.w = r == 0 ? 0 : r == 1 ? pw + rng() % 10 : rng() % 40;
                // The tallest that fits is 94, and the special case gives 95 to 98, all just too
                // tall.
                bm.h = r == 2 ? 0 : r == 3 ? ph - 1 + rng() % 4 : rng() % 40;
                // The count of keys so far plus one serves as the code point, so keys are unique
                // and 0 is avoided.
                bm.key = fontatlas_glyph_key((uint32_t)keys.size() + 1, 22);
                keys.push_back(bm.key);
            }
            // Packing takes one glyph at a time, so the order within a batch has to be set here.
            // The call reports 1 for a glyph too big for a page as well.
            SDL_qsort(bms.data(), bms.size(), sizeof(GlyphBitmap), fontatlas_glyph_compare);
            for (GlyphBitmap &bm : bms)
                ASSERT_EQ(fontatlas_pack_glyph(cache, &bm), 1);
        }
        struct Cell {
            SDL_Texture *page;
            int64_t x, y, w, h;
        };
        std::vector<Cell> cells;
        // Looked up only after all six batches, so a later batch must not have dropped or moved
        // earlier glyphs. They all share one pixel size.
        for (uint64_t key : keys) {
            GlyphEntry *e = glyphcache_find(cache, key);
            ASSERT_NE(e, nullptr);
            // Widened to 64 bits so that adding the margin cannot wrap round.
            if ((uint64_t)e->w + 2 > pw || (uint64_t)e->h + 2 > ph) {
                EXPECT_EQ(e->texture, nullptr);
                EXPECT_EQ(e->x, 0u);
                EXPECT_EQ(e->y, 0u);
                continue;
            }
            ASSERT_NE(e->texture, nullptr);
            // The bitmap with its one-pixel margin lies inside the page.
            ASSERT_GE(e->x, 1u);
            ASSERT_GE(e->y, 1u);
            ASSERT_LE((uint64_t)e->x + e->w + 1, pw);
            ASSERT_LE((uint64_t)e->y + e->h + 1, ph);
            // Widened by the margin again, so the overlap test covers the whole cell and not just
            // the bitmap.
            cells.push_back({e->texture, (int64_t)e->x - 1, (int64_t)e->y - 1, (int64_t)e->w + 2, (int64_t)e->h + 2});
        }
        for (size_t i = 0; i < cells.size(); i++) {
            for (size_t j = i + 1; j < cells.size(); j++) {
                const Cell &a = cells[i], &b = cells[j];
                if (a.page != b.page) continue;
                // Two cells are apart if, along either axis, one ends at or before the start of
                // the other. Touching edges are allowed: x = 0 with width 22 and x = 22 do not
                // overlap.
                bool apart = a.x + a.w <= b.x || b.x + b.w <= a.x || a.y + a.h <= b.y || b.y + b.h <= a.y;
                ASSERT_TRUE(apart) << "cells " << i << " and " << j << " overlap";
            }
        }
        int pages = 0;
        for (AtlasPage *p = cache->pages; p; p = p->next) {
            pages++;
            check_skyline(p, pw, ph);
        }
        EXPECT_GE(pages, 1);
        glyphcache_delete(cache);
    }
}

TEST_F(FontTest, CachingDetails)
{
    // A space has an empty box but a cell and an advance.
    GlyphEntry *space = fontatlas_getglyph(atlas, ' ', 30);
    ASSERT_NE(space, nullptr);
    EXPECT_EQ(space->w, 0u);
    EXPECT_EQ(space->h, 0u);
    // 651 is the advance of the space in this font's units.
    EXPECT_FLOAT_EQ(space->advance, 651 * fontatlas_get_scale(atlas, 30));

    // Code point 0 and code points the font lacks give nothing and cache
    // nothing.
    EXPECT_EQ(fontatlas_getglyph(atlas, 0, 30), nullptr);
    EXPECT_EQ(fontatlas_getglyph(atlas, 0x10FFFF, 30), nullptr);
    EXPECT_EQ(fontatlas_getglyph(atlas, 0xFFFFFFFFu, 30), nullptr);
    // A missing glyph leaves no entry behind, not even one that marks it as missing.
    EXPECT_EQ(glyphcache_find(atlas->cache, fontatlas_glyph_key(0x10FFFF, 30)), nullptr);

    // Listed twice in one call: rasterised twice, the lookup finds the one
    // inserted last (the head of its bucket).
    const uint32_t twice[2] = {'B', 'B'};
    fontatlas_cacheglyphs(atlas, 30, twice, 2);
    const uint64_t key = fontatlas_glyph_key('B', 30);
    int nodes = 0;
    GlyphCacheNode *first = nullptr;
    for (GlyphCacheNode *n = atlas->cache->buckets[fontatlas_glyph_bucket(key)]; n; n = n->next) {
        // Different keys can share a bucket, so others in the chain are passed over.
        if (n->key != key) continue;
        if (!first) first = n;
        nodes++;
    }
    EXPECT_EQ(nodes, 2);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(fontatlas_getglyph(atlas, 'B', 30), first->entry);
    // Asking again caches nothing new.
    fontatlas_cacheglyphs(atlas, 30, twice, 2);
    nodes = 0;
    for (GlyphCacheNode *n = atlas->cache->buckets[fontatlas_glyph_bucket(key)]; n; n = n->next)
        nodes += n->key == key;
    EXPECT_EQ(nodes, 2);
    // A null list, even with a count above zero, and a count of zero must both simply return.
    fontatlas_cacheglyphs(atlas, 30, nullptr, 3);
    fontatlas_cacheglyphs(atlas, 30, twice, 0);
}

// Runs far more sizes through the cache than it may keep. The page and size limits must hold after
// every step, while an entry used on every step keeps its address.
TEST_F(FontTest, AnimatedSizesStayWithinTheCacheBudget)
{
    // A label whose size_enum runs through t % 500 asks for pixel sizes 22 to
    // 1020, and then again; the title at 22 is drawn every frame meanwhile.
    GlyphEntry *title = fontatlas_getglyph(atlas, 'T', 22);
    ASSERT_NE(title, nullptr);
    // Copied by value because this entry is dropped later, which would leave a pointer dangling.
    // The loop's sizes are 22, 28, 34 and so on, and 300 is not among them, so nothing renews it.
    const GlyphEntry first_e = *fontatlas_getglyph(atlas, 'e', 300);
    GlyphCache *cache = atlas->cache;
    uint32_t most_pages = 0;
    for (int round = 0; round < 2; round++) {
        for (int size_enum = 0; size_enum < 500; size_enum += 3) {
            const int32_t px = 22 + 2 * size_enum;
            for (uint32_t cp : {(uint32_t)'H', (uint32_t)'e', (uint32_t)'y'})
                ASSERT_NE(fontatlas_getglyph(atlas, cp, px), nullptr) << px;
            // Comparing the pointer proves that the entry stayed, rather than being dropped and
            // made again. The lookup itself also counts as this step's use of size 22.
            ASSERT_EQ(fontatlas_getglyph(atlas, 'T', 22), title) << "the size in use every frame was dropped";

            uint32_t pages = 0;
            for (AtlasPage *p = cache->pages; p; p = p->next)
                pages++;
            std::set<uint32_t> sizes;
            for (GlyphCacheNode *const &head : cache->buckets)
                for (GlyphCacheNode *n = head; n; n = n->next)
                    sizes.insert((uint32_t)n->key);
            ASSERT_EQ(pages, cache->page_count);
            ASSERT_LE(pages, FONT_CACHE_MAX_PAGES) << px;
            ASSERT_LE(sizes.size(), (size_t)FONT_CACHE_MAX_SIZES) << px;
            most_pages = std::max(most_pages, pages);
        }
    }
    // With a single page in use throughout, the page limit would hardly have been tested.
    EXPECT_GT(most_pages, 1u);
    // A dropped size comes back as it was.
    ASSERT_EQ(glyphcache_find(cache, fontatlas_glyph_key('e', 300)), nullptr);
    const GlyphEntry *again = fontatlas_getglyph(atlas, 'e', 300);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->w, first_e.w);
    EXPECT_EQ(again->h, first_e.h);
    EXPECT_FLOAT_EQ(again->advance, first_e.advance);
    EXPECT_FLOAT_EQ(again->y0, first_e.y0);
}

TEST(GlyphKey, KeyAndBucket)
{
    // The code point fills the high 32 bits and the size the low 32, so no two pairs share a key.
    EXPECT_EQ(fontatlas_glyph_key(0x41, 22), (0x41ull << 32) | 22u);
    // Thomas Wang's hash of (0x41 << 16) | 22, worked by hand.
    uint32_t a = (0x41u << 16) | 22u;
    // Unsigned arithmetic wraps at 32 bits, as the hash needs. The start value 0x00410016 becomes
    // 0x0041006A here and 0x024903BA after the multiplication by 9.
    a = (a ^ 61u) ^ (a >> 16);
    a *= 9u;
    a ^= a >> 4;
    a *= 0x27D4EB2Du;
    a ^= a >> 15;
    // The mask keeps five bits, which gives a bucket from 0 to 31.
    EXPECT_EQ(fontatlas_glyph_bucket(fontatlas_glyph_key(0x41, 22)), a & 31u);
    // Only the low 16 bits of the size take part in the bucket.
    EXPECT_EQ(fontatlas_glyph_bucket(fontatlas_glyph_key(7, 0x10016)),
              fontatlas_glyph_bucket(fontatlas_glyph_key(7, 0x16)));
}

TEST_F(FontTest, LoadingFailuresSayWhy)
{
    EXPECT_EQ(fontatlas_new(video.renderer, "nope.ttf"), nullptr);
    // Compares just the 26 characters of the fixed prefix, because the reason after it comes from
    // the file layer.
    EXPECT_EQ(strncmp(SDL_GetError(), "Couldn't load 'nope.ttf': ", 26), 0) << SDL_GetError();

    write_scratch("text.ttf", std::vector<uint8_t>(100, 'x'));
    std::vector<uint8_t> cut = font_bytes();
    // Makes sure that the resize below shortens the file instead of padding it, so the header is
    // real but the data breaks off.
    ASSERT_GT(cut.size(), 5000u);
    cut.resize(5000);
    write_scratch("cut.ttf", cut);
    write_scratch("empty.ttf", {});
    for (const char *bad : {"text.ttf", "cut.ttf", "empty.ttf"}) {
        SCOPED_TRACE(bad);
        // Cleared so that a message left by the previous file cannot satisfy the check.
        SDL_ClearError();
        EXPECT_EQ(fontatlas_new(video.renderer, bad), nullptr);
        std::string want = std::string("Font '") + bad + "' is bogus or corrupt";
        EXPECT_EQ(want, SDL_GetError());
    }
    fontatlas_delete(nullptr);
    font_map_delete(nullptr);
}

// Adds a render context with a font map to the atlas fixture. The map owns the fonts it loads but
// not the default atlas, which FontTest deletes, so the map has to go first, while the renderer is
// alive.
class FontMapTest : public FontTest {
protected:
    RenderContext ctx;
    void SetUp() override
    {
        FontTest::SetUp();
        // Zeroing also leaves the texture limits at 0, so tests that care about page size set them
        // themselves.
        SDL_zero(ctx);
        ctx.renderer = video.renderer;
        ctx.default_font = atlas;
        ctx.font_map = font_map_allocate();
        ASSERT_NE(ctx.font_map, nullptr);
    }
    void TearDown() override
    {
        font_map_delete(ctx.font_map);
        FontTest::TearDown();
    }
};

// A path is tried once, and its outcome is kept either way. A failed path gets an entry with a
// null atlas, and lookups of it answer with the default font.
TEST_F(FontMapTest, LoadsOnceAndRemembersFailures)
{
    EXPECT_EQ(lookup_font(&ctx, nullptr), atlas);
    FontAtlas *f = lookup_font(&ctx, "font.ttf");
    ASSERT_NE(f, nullptr);
    // The default atlas is not entered in the map, so asking for the same file by name loads a
    // second atlas.
    EXPECT_NE(f, atlas);
    EXPECT_EQ(lookup_font(&ctx, "font.ttf"), f);

    EXPECT_EQ(lookup_font(&ctx, "fonts/late.ttf"), atlas);
    // The low eight bits of the path's hash choose one of 256 chains, and the path is then
    // compared in full.
    FontMapEntry *e = ctx.font_map[texture_hash_key("fonts/late.ttf") & 255];
    while (e && strcmp(e->path, "fonts/late.ttf") != 0)
        e = e->next;
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->atlas, nullptr);
    // The file appearing later changes nothing: the failure is remembered.
    ASSERT_TRUE(PHYSFS_mkdir("fonts"));
    write_scratch("fonts/late.ttf", font_bytes());
    EXPECT_EQ(lookup_font(&ctx, "fonts/late.ttf"), atlas);

    write_scratch("bogus.ttf", std::vector<uint8_t>(64, 0));
    EXPECT_EQ(lookup_font(&ctx, "bogus.ttf"), atlas);
}

// Two paths in one bucket must be told apart by comparing the text, not the hash.
TEST_F(FontMapTest, PathsSharingABucketKeepTheirOwnFonts)
{
    std::string first = "a.ttf", second;
    const uint32_t bucket = texture_hash_key(first.c_str()) & 255;
    // Tries f0.ttf, f1.ttf and so on until one falls into the same bucket as a.ttf. With 256
    // buckets this takes few tries.
    for (int i = 0; second.empty(); i++) {
        std::string s = "f" + std::to_string(i) + ".ttf";
        if ((texture_hash_key(s.c_str()) & 255) == bucket) second = s;
    }
    write_scratch(first.c_str(), font_bytes());
    write_scratch(second.c_str(), font_bytes());
    FontAtlas *a = lookup_font(&ctx, first.c_str());
    FontAtlas *b = lookup_font(&ctx, second.c_str());
    ASSERT_NE(a, atlas);
    ASSERT_NE(b, atlas);
    EXPECT_NE(a, b);
    FontMapEntry *head = ctx.font_map[bucket];
    ASSERT_NE(head, nullptr);
    // A new entry goes in at the head of its chain, so the font loaded second comes first.
    EXPECT_STREQ(head->path, second.c_str());
    ASSERT_NE(head->next, nullptr);
    EXPECT_STREQ(head->next->path, first.c_str());
    // Found again without loading: the files can go.
    ASSERT_EQ(unlink(scratch.path(first).c_str()), 0);
    EXPECT_EQ(lookup_font(&ctx, first.c_str()), a);
    EXPECT_EQ(lookup_font(&ctx, second.c_str()), b);
}

TEST_F(FontMapTest, FontsAreUsableWithoutTouchingTheRenderer)
{
    // lookup_font takes the page size from the context (read once on the
    // render thread) rather than asking the renderer.
    ctx.max_texture_width = 256;
    ctx.max_texture_height = 128;
    FontAtlas *f = lookup_font(&ctx, "font.ttf");
    ASSERT_NE(f, atlas);
    EXPECT_EQ(f->cache->page_width, 256u);
    EXPECT_EQ(f->cache->page_height, 128u);
}

// Measures on one thread while another fills the same atlas, as the simulation and render threads
// do. Locking that is missing or too narrow would show up as a wrong width or a crash.
TEST_F(FontMapTest, MeasuringOnAnotherThreadWhileGlyphsAreCached)
{
    std::atomic<bool> stop{false};
    std::atomic<int> measured{0};
    // Taken before the second thread starts, so the expected width comes from an undisturbed
    // atlas.
    const float want = width_of("Brambleoak AV", 30);
    std::thread sim([&] {
        while (!stop.load()) {
            FontAtlas *f = lookup_font(&ctx, nullptr);
            float w = 0, h = 0;
            fontatlas_calcstringrect(f, "Brambleoak AV", 30, &w, &h);
            // Only rounds with the exact width count, so the final check also fails if every
            // answer was wrong.
            if (w == want && h > 0) measured++;
            // The first round loads this font on the measuring thread, and later rounds find it in
            // the map.
            lookup_font(&ctx, "font.ttf");
        }
    });
    // The render thread draws text of many sizes meanwhile.
    for (int32_t size = 8; size < 60; size++) {
        // The sizes run from 8 to 59 and so include 30: the measured text goes from uncached to
        // cached while the other thread is measuring it.
        const uint32_t cps[] = {'B', 'r', 'a', 'm', 'b', 'l', 'e', 'o', 'k', ' ', 'A', 'V'};
        fontatlas_cacheglyphs(atlas, size, cps, 12);
        ASSERT_NE(fontatlas_getglyph(atlas, 'x', size), nullptr);
    }
    // Let the other thread finish at least one round before stopping it.
    for (long i = 0; i < 100000000L && measured.load() == 0; i++)
        std::this_thread::yield();
    // Must be set before the join, since the thread's loop ends only on this flag. The thread
    // refers to locals and to the fixture, so it has to finish before the test returns.
    stop = true;
    sim.join();
    EXPECT_GT(measured.load(), 0);
    // Measuring from cached glyphs gives the same answer.
    EXPECT_EQ(width_of("Brambleoak AV", 30), want);
}
