/*
 * Checks the binary scene stream from both ends: commands are written with the scene_write_*
 * functions, then compared with golden bytes or read back through scene_read_*. The sample
 * builders supply the same commands to several tests, and walk turns a whole stream into a list of
 * strings, so that reader behaviour can be compared as text. Much of the rest concerns damage:
 * tests shorten a stream's length or pack stray words, then check which values are still read and
 * whether the stream's failed flag is set. Reading starts after the command's code word, which
 * must be consumed first.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "render/scene_format.h"
#include "support/streams.h"

class SceneFormatTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so no test packs into a stream without
    // a successful init. TearDown still runs in that case.
    void SetUp() override { ASSERT_EQ(1, threadstream_init()); }
    void TearDown() override { threadstream_quit(); }
};

// The ninth value wraps to 4294967289, and the fifth is negative. Having static storage, the
// rectangle can be used by lambdas that capture nothing.
static const SceneRect sample_rect = {10, 20, 0, 100, -50, 1, 2, 3, (uint32_t)-7, 2};

static SceneSprite sample_sprite()
{
    // Zeroing first gives unset fields such as z a known value. The read-back test compares
    // everything after the path with memcmp, so an unset field would make it unreliable.
    SceneSprite c = {};
    c.path = scene_buffer("sprites/hero.png");
    c.x = 1, c.y = 2, c.w = 32, c.h = 48, c.angle = 45;
    c.r = 255, c.g = 128, c.b = 64, c.a = 200;
    c.tile_x = SCENE_TILE_NONE_X, c.tile_y = SCENE_TILE_NONE_Y;
    c.tile_w = SCENE_TILE_NONE_W, c.tile_h = SCENE_TILE_NONE_H;
    c.source_x = 4, c.source_y = 5, c.source_w = SCENE_SOURCE_WHOLE, c.source_h = 16;
    c.flip_horizontally = 1;
    c.angle_anchor_x = 0.5f, c.angle_anchor_y = 0.25f;
    c.blendmode_enum = SCENE_BLEND_ALPHA;
    c.scale_percent = 200;
    return c;
}

static SceneLabel sample_label()
{
    SceneLabel c = {};
    c.x = 640, c.y = 360;
    c.text = scene_buffer("Hello, world");
    // A NULL font has to come back as a null pointer, not as an empty string;
    // CommandsReadBackAsWritten checks this.
    c.font = scene_buffer(NULL);
    c.size_enum = 0.7f;
    c.alignment_enum = SCENE_ALIGN_CENTER;
    c.r = 10, c.g = 20, c.b = 30, c.a = 255;
    c.vertical_alignment_enum = SCENE_VALIGN_TOP;
    c.blendmode_enum = 1;
    return c;
}

static SceneTriangle sample_triangle()
{
    SceneTriangle c = {};
    c.x2 = 10, c.y3 = 10;
    // Two channels lie outside 0 to 255: (uint32_t)-5 wraps to 4294967291, and 300 is too large.
    // scene_clamp_channel maps these to 0 and 255, as BlendNumbersAndChannels shows.
    c.r = (uint32_t)-5, c.g = 300, c.b = 128, c.a = 255;
    c.path = scene_buffer(SCENE_WHITE_TEXTURE_PATH);
    c.source_x2 = 1, c.source_y3 = 1;
    c.blendmode_enum = SCENE_BLEND_MOD;
    c.scale_percent = 100;
    return c;
}

// Each case writes one command into a fresh stream, and its name is the key of the expected bytes.
// A new case therefore needs an entry of the same name in the golden data.
TEST_F(SceneFormatTest, EveryCommandMatchesStructPack)
{
    auto golden = load_stream_golden();
    ASSERT_FALSE(golden.empty()) << "golden.py did not run";
    // The upload_pixel_array lambda captures this array by reference, so it has to outlive the
    // loop that runs the cases. Its 8 bytes are 2 x 1 pixels at 4 bytes each.
    const uint8_t pixels[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    typedef std::function<int(ThreadStream *)> Writer;
    const std::vector<std::pair<const char *, Writer>> cases = {
        {"header", scene_write_header},
        {"nop", scene_write_nop},
        {"screenshot",
         [](ThreadStream *s) {
             SceneScreenshot c = {scene_buffer("shot.png"), 1, 2, 300, 400, -3, 10, 20, 30, 40};
             return scene_write_screenshot(s, &c);
         }},
        {"set_grid",
         [](ThreadStream *s) {
             SceneSetGrid c = {0, 720, SCENE_Y_UP};
             return scene_write_set_grid(s, &c);
         }},
        {"passes",
         [](ThreadStream *s) {
             ScenePasses c = {2, 1};
             return scene_write_passes(s, &c);
         }},
        {"pass_header_screen",
         [](ThreadStream *s) {
             ScenePassHeader c = {1, 2, 3, 255, scene_buffer(NULL), 1280, 720, 0, 1};
             return scene_write_pass_header(s, &c);
         }},
        {"pass_header_target",
         [](ThreadStream *s) {
             ScenePassHeader c = {0, 0, 0, 0, scene_buffer("rt"), 200, 100, 1, 0};
             return scene_write_pass_header(s, &c);
         }},
        {"end_pass", scene_write_end_pass},
        {"unload_sprite", [](ThreadStream *s) { return scene_write_unload_sprite(s, scene_buffer("sprites/a.png")); }},
        {"toggle_cursor", [](ThreadStream *s) { return scene_write_toggle_cursor(s, 1); }},
        {"toggle_fullscreen", [](ThreadStream *s) { return scene_write_toggle_fullscreen(s, 0); }},
        {"upload_pixel_array",
         [&](ThreadStream *s) {
             SceneUploadPixelArray c = {scene_buffer("pa"), 2, 1, {(const char *)pixels, sizeof pixels}};
             return scene_write_upload_pixel_array(s, &c);
         }},
        {"open_url", [](ThreadStream *s) { return scene_write_open_url(s, scene_buffer("https://example.invalid/")); }},
        {"set_cursor",
         [](ThreadStream *s) {
             SceneSetCursor c = {scene_buffer("cur.png"), 3, -4};
             return scene_write_set_cursor(s, &c);
         }},
        {"set_system_cursor", [](ThreadStream *s) { return scene_write_set_system_cursor(s, scene_buffer("hand")); }},
        {"set_mouse_grab", [](ThreadStream *s) { return scene_write_set_mouse_grab(s, SCENE_MOUSE_RELATIVE); }},
        {"solid", [](ThreadStream *s) { return scene_write_solid(s, &sample_rect); }},
        {"border", [](ThreadStream *s) { return scene_write_border(s, &sample_rect); }},
        {"line",
         [](ThreadStream *s) {
             SceneLine c = {1.5f, 2.5f, 0, 3.5f, 4.5f, 255, 0, 0, 255, 1};
             return scene_write_line(s, &c);
         }},
        {"sprite",
         [](ThreadStream *s) {
             SceneSprite c = sample_sprite();
             return scene_write_sprite(s, &c);
         }},
        {"sprite_null_path",
         [](ThreadStream *s) {
             SceneSprite c = {};
             return scene_write_sprite(s, &c);
         }},
        {"label",
         [](ThreadStream *s) {
             SceneLabel c = sample_label();
             return scene_write_label(s, &c);
         }},
        {"triangle",
         [](ThreadStream *s) {
             SceneTriangle c = sample_triangle();
             return scene_write_triangle(s, &c);
         }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.first);
        // Checked before the lookup below because operator[] on a missing name would insert an
        // empty entry and report a byte mismatch instead of a missing case.
        ASSERT_TRUE(golden.count(c.first));
        ThreadStream *s = threadstream_allocate();
        // Fresh memory may happen to be zero. With 0xEE everywhere, a padding byte that the writer
        // leaves unset shows up as a difference from the golden bytes.
        memset(s->data, 0xEE, s->capacity);
        EXPECT_EQ(1, c.second(s));
        EXPECT_EQ(golden[c.first], stream_bytes(s));
        threadstream_free(s);
    }
}

// Four commands share one stream and are read in the order written, so a reader that takes too few
// or too many bytes also upsets the code word of the next command.
TEST_F(SceneFormatTest, CommandsReadBackAsWritten)
{
    ThreadStream *s = threadstream_allocate();
    const SceneSprite sprite = sample_sprite();
    const SceneLabel label = sample_label();
    const SceneTriangle tri = sample_triangle();
    // Twelve of the 16 bytes are zero, so the pixels survive only if their stored length is used
    // and not a terminator. The size is 2 x 2 pixels at 4 bytes each.
    const uint8_t pixels[16] = {9, 8, 7, 6};
    SceneUploadPixelArray up = {scene_buffer("pa"), 2, 2, {(const char *)pixels, sizeof pixels}};
    scene_write_sprite(s, &sprite);
    scene_write_label(s, &label);
    scene_write_triangle(s, &tri);
    scene_write_upload_pixel_array(s, &up);

    EXPECT_EQ((uint32_t)SCENE_SPRITE, threadstream_unpack_int(s));
    SceneSprite sp;
    scene_read_sprite(s, &sp);
    EXPECT_STREQ("sprites/hero.png", sp.path.data);
    EXPECT_EQ(16u, sp.path.len);
    // The leading SceneBuffer is left out because it holds a pointer, which need not be equal
    // after reading; the path's text and length are checked above. All later fields must match bit
    // for bit.
    EXPECT_EQ(0, memcmp((const char *)&sprite + sizeof(SceneBuffer), (const char *)&sp + sizeof(SceneBuffer),
                        sizeof sp - sizeof(SceneBuffer)));

    EXPECT_EQ((uint32_t)SCENE_LABEL, threadstream_unpack_int(s));
    SceneLabel lb;
    scene_read_label(s, &lb);
    EXPECT_STREQ("Hello, world", lb.text.data);
    EXPECT_EQ(nullptr, lb.font.data);
    EXPECT_FLOAT_EQ(0.7f, lb.size_enum);
    EXPECT_EQ(SCENE_VALIGN_TOP, lb.vertical_alignment_enum);

    EXPECT_EQ((uint32_t)SCENE_TRIANGLE, threadstream_unpack_int(s));
    SceneTriangle tr;
    scene_read_triangle(s, &tr);
    EXPECT_STREQ("pixel", tr.path.data);
    EXPECT_EQ(100u, tr.scale_percent);
    EXPECT_EQ(3u, tr.blendmode_enum);
    EXPECT_FLOAT_EQ(10.0f, tr.y3);
    EXPECT_FLOAT_EQ(1.0f, tr.source_y3);

    EXPECT_EQ((uint32_t)SCENE_UPLOAD_PIXEL_ARRAY, threadstream_unpack_int(s));
    SceneUploadPixelArray u;
    scene_read_upload_pixel_array(s, &u);
    EXPECT_EQ(2, u.w);
    EXPECT_EQ(16u, u.pixels.len);
    EXPECT_EQ(0, memcmp(pixels, u.pixels.data, 16));
    // Being exactly at the end shows that the four readers together consumed every byte written.
    EXPECT_EQ(1, threadstream_eos(s));
    EXPECT_EQ(0u, s->failed);
    threadstream_free(s);
}

// A reader built the way the executor reads: it records what it would do.
static std::vector<std::string> walk(ThreadStream *s)
{
    std::vector<std::string> done;
    // Without a full header no command is looked at, and the result is an empty list.
    if (!scene_read_header(s)) return done;
    uint32_t code;
    // The loop ends at the end of the stream and also at a word that is not allowed at top level,
    // such as a primitive or an unknown code. A nop is passed over without reaching the body, so
    // it leaves no entry.
    while (scene_next_top_level(s, &code)) {
        if (code != SCENE_PASSES) {
            if (code == SCENE_SET_GRID) {
                SceneSetGrid g;
                scene_read_set_grid(s, &g);
                // The casts to int keep the text short: 720.0 becomes "720", not "720.000000".
                done.push_back("grid " + std::to_string((int)g.origin_x) + "," + std::to_string((int)g.origin_y) + "," +
                               std::to_string(g.y_direction));
            } else {
                // The fields must be consumed even though they are not used; otherwise the next
                // code word would be read from the middle of this command.
                scene_skip_fields(s, code);
                done.push_back("top " + std::to_string(code));
            }
            continue;
        }
        ScenePasses p;
        scene_read_passes(s, &p);
        done.push_back("passes " + std::to_string(p.pass_count));
        // A count of zero or below runs no pass, and reading goes on with the next top-level
        // command. The count decides how many pass headers are read, whatever the stream holds.
        for (int i = 0; i < p.pass_count; i++) {
            ScenePassHeader h;
            scene_read_pass_header(s, &h);
            // A null target means the pass draws to the screen.
            done.push_back(std::string("pass ") + (h.target.data ? h.target.data : "screen"));
            uint32_t prim;
            bool ended = false;
            // Only primitives and the end of the pass come out of this call; other words are
            // stepped over inside it. It returns false when the stream runs out, which leaves
            // ended false.
            while (scene_next_in_pass(s, &prim)) {
                if (prim == SCENE_END_PASS) {
                    ended = true;
                    break;
                }
                scene_skip_fields(s, prim);
                done.push_back("draw " + std::to_string(prim));
            }
            if (!ended) {
                done.push_back("cut");
                // Returning here leaves out any passes still counted, since there is nothing left
                // to read for them.
                return done;
            }
            done.push_back("end");
        }
    }
    return done;
}

TEST_F(SceneFormatTest, ReaderRules)
{
    const ScenePassHeader screen = {0, 0, 0, 255, scene_buffer(NULL), 1280, 720, 0, 0};
    const SceneSetCursor cursor = {scene_buffer("c.png"), 0, 0};
    const SceneSetGrid grid = {0, 720, -1};
    // One scene: write adds commands after the header, expect is the list walk must return, and
    // failed is the flag's value afterwards. A scene may stop early and still have failed at 0.
    struct Case {
        const char *name;
        std::function<void(ThreadStream *)> write;
        std::vector<std::string> expect;
        uint32_t failed;
    };
    const std::vector<Case> cases = {
        {"header only", [](ThreadStream *) {}, {}, 0},
        {"no passes, then a command",
         [&](ThreadStream *s) {
             ScenePasses p = {0, 0};
             scene_write_passes(s, &p);
             scene_write_set_cursor(s, &cursor);
         },
         {"passes 0", "top 15"},
         0},
        {"negative pass count",
         [&](ThreadStream *s) {
             ScenePasses p = {-1, 1};
             scene_write_passes(s, &p);
             scene_write_toggle_cursor(s, 1);
         },
         {"passes -1", "top 11"},
         0},
        {"primitive at top level ends the scene",
         [&](ThreadStream *s) {
             scene_write_nop(s);
             scene_write_set_grid(s, &grid);
             // The solid is only valid inside a pass, so reading stops here: the grid before it
             // has been acted on, the cursor after it is never reached, and the stream does not
             // count as failed.
             scene_write_solid(s, &sample_rect);
             scene_write_set_cursor(s, &cursor);
         },
         {"grid 0,720,-1"},
         0},
        {"end pass at top level ends the scene",
         [&](ThreadStream *s) {
             scene_write_end_pass(s);
             scene_write_set_grid(s, &grid);
         },
         {},
         0},
        {"unknown code at top level ends the scene",
         [&](ThreadStream *s) {
             // At top level, 42 ends the scene, while inside a pass the same word is skipped, as
             // the stray words case shows.
             threadstream_pack_int(s, 42);
             scene_write_set_grid(s, &grid);
         },
         {},
         0},
        {"stray words inside a pass are skipped one by one",
         [&](ThreadStream *s) {
             ScenePasses p = {1, 0};
             scene_write_passes(s, &p);
             scene_write_pass_header(s, &screen);
             scene_write_solid(s, &sample_rect);
             // None of these words may take fields with it. If one did, it would swallow part of
             // the border that follows, and "draw 5" would be missing from the list.
             for (uint32_t w : {0u, 6u, 42u, 8u})
                 threadstream_pack_int(s, w);
             scene_write_border(s, &sample_rect);
             scene_write_end_pass(s);
             scene_write_set_cursor(s, &cursor);
         },
         {"passes 1", "pass screen", "draw 1", "draw 5", "end", "top 15"},
         0},
        {"two passes",
         [&](ThreadStream *s) {
             ScenePasses p = {2, 0};
             ScenePassHeader rt = screen;
             rt.target = scene_buffer("rt");
             scene_write_passes(s, &p);
             scene_write_pass_header(s, &rt);
             SceneTriangle t = sample_triangle();
             scene_write_triangle(s, &t);
             scene_write_end_pass(s);
             scene_write_pass_header(s, &screen);
             SceneLabel l = sample_label();
             scene_write_label(s, &l);
             SceneSprite sp = sample_sprite();
             scene_write_sprite(s, &sp);
             scene_write_end_pass(s);
         },
         {"passes 2", "pass rt", "draw 17", "end", "pass screen", "draw 3", "draw 2", "end"},
         0},
        {"pass without its end",
         [&](ThreadStream *s) {
             ScenePasses p = {1, 0};
             scene_write_passes(s, &p);
             scene_write_pass_header(s, &screen);
             scene_write_solid(s, &sample_rect);
         },
         {"passes 1", "pass screen", "draw 1", "cut"},
         1},
        {"command cut short still acts on what was read",
         [&](ThreadStream *s) {
             threadstream_pack_int(s, SCENE_SET_GRID);
             threadstream_pack_float(s, 5.0f);
             scene_write_set_cursor(s, &cursor);
             // Keeps the 8-byte header plus 8 bytes: the code word and origin_x. The other grid
             // fields then read as zero, giving "grid 5,0,0", and the cursor command is cut off
             // entirely.
             s->length = 8 + 8;
         },
         {"grid 5,0,0"},
         1},
        {"code word cut short",
         [&](ThreadStream *s) {
             threadstream_pack_int(s, SCENE_TOGGLE_CURSOR);
             // Leaves 2 of the code word's 4 bytes. That counts as damage and sets failed, unlike
             // a stream that ends exactly between commands.
             s->length -= 2;
         },
         {},
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ThreadStream *s = threadstream_allocate();
        scene_write_header(s);
        c.write(s);
        EXPECT_EQ(c.expect, walk(s));
        EXPECT_EQ(c.failed, s->failed);
        threadstream_free(s);
    }

    // Fewer than 8 bytes: nothing runs and the stream is failed.
    ThreadStream *s = threadstream_allocate();
    threadstream_pack_int(s, 0);
    threadstream_pack_int(s, 1);
    s->length = 6;
    EXPECT_TRUE(walk(s).empty());
    EXPECT_EQ(1u, s->failed);
    threadstream_free(s);
}

TEST_F(SceneFormatTest, WriterFailuresMarkTheScene)
{
    // A pixel buffer of 4 GiB cannot be framed: the scene is failed, not cut.
    static const char byte = 0;
    ThreadStream *s = threadstream_allocate();
    scene_write_header(s);
    // 32768 x 32768 x 4 is 4294967296, one more than a 32-bit length can hold. The cast makes the
    // product 64-bit, as int would overflow. Only one real byte stands behind the pointer, so the
    // writer must refuse before it copies anything.
    SceneUploadPixelArray up = {scene_buffer("big"), 32768, 32768, {&byte, (uint64_t)32768 * 32768 * 4}};
    EXPECT_EQ(0, scene_write_upload_pixel_array(s, &up));
    EXPECT_EQ(1u, s->failed);
    // Every later command is refused and adds nothing.
    const uint64_t len = s->length;
    EXPECT_EQ(0, scene_write_solid(s, &sample_rect));
    EXPECT_EQ(0, scene_write_nop(s));
    EXPECT_EQ(len, s->length);
    threadstream_free(s);
    // With no stream to mark as failed, the writer reports the refusal by returning 0.
    EXPECT_EQ(0, scene_write_solid(NULL, &sample_rect));
}

TEST_F(SceneFormatTest, PrimitiveCutShortReadsZeros)
{
    ThreadStream *s = threadstream_allocate();
    SceneSprite sp = sample_sprite();
    scene_write_sprite(s, &sp);
    // The 16-character path takes 24 bytes in all, so the cut falls on a field boundary: w is the
    // last whole field and h the first missing one.
    s->length = 4 + 24 + 4 * 4; // code, path, x, y, z, w
    threadstream_unpack_int(s);
    SceneSprite got;
    // With 0x55 in every byte beforehand, a zero in a missing field proves that the reader stored
    // it.
    memset(&got, 0x55, sizeof got);
    scene_read_sprite(s, &got);
    EXPECT_STREQ("sprites/hero.png", got.path.data);
    EXPECT_FLOAT_EQ(32.0f, got.w);
    EXPECT_FLOAT_EQ(0.0f, got.h);
    EXPECT_EQ(0u, got.a);
    EXPECT_EQ(0u, got.scale_percent);
    EXPECT_EQ(1u, s->failed);
    threadstream_free(s);
}

// A sprite is read in one step when it is all there; cut anywhere, it must read exactly as the
// stream's own readers take it field by field: the same values, position and failed flag.
TEST_F(SceneFormatTest, SpritesReadAsTheFieldReadersTakeThem)
{
    // Three paths: a real name, a null pointer and an empty string, so that null and empty are
    // each tried at every cut.
    SceneSprite named = sample_sprite(), unnamed = sample_sprite(), empty = sample_sprite();
    unnamed.path = scene_buffer(NULL);
    empty.path = scene_buffer("");
    for (const SceneSprite *sp : {&named, &unnamed, &empty}) {
        ThreadStream *s = threadstream_allocate();
        scene_write_sprite(s, sp);
        const uint64_t full = s->length;
        // Starts at 4, just after the code word, and includes the full length, so the uncut sprite
        // is tested too. Shortening length leaves the bytes in place, which lets each later cut
        // reveal one more.
        for (uint64_t cut = 4; cut <= full; cut++) {
            SCOPED_TRACE(cut);
            s->length = cut;
            s->failed = 0;
            s->read_position = 4;
            SceneSprite want;
            uint32_t n = 0;
            want.path.data = threadstream_unpack_buffer(s, &n);
            want.path.len = n;
            // The 26 words are the sprite's fields after its path, copied in one block from x on.
            // This relies on those fields being 4 bytes each with no gaps; a new field needs a
            // larger count.
            uint32_t words[26];
            for (uint32_t &w : words)
                w = threadstream_unpack_int(s);
            memcpy(&want.x, words, sizeof words);
            const uint64_t want_position = s->read_position;
            const uint32_t want_failed = s->failed;

            // The first pass may have set failed and has moved the position. Both are put back so
            // that scene_read_sprite starts from the same state and its own flag is what gets
            // compared.
            s->failed = 0;
            s->read_position = 4;
            SceneSprite got;
            memset(&got, 0x55, sizeof got);
            scene_read_sprite(s, &got);
            // Compares addresses, not text: both readers must return the very same pointer, so a
            // reader that made its own copy of the path would not pass.
            EXPECT_EQ(want.path.data, got.path.data);
            EXPECT_EQ(want.path.len, got.path.len);
            EXPECT_EQ(0, memcmp(&want.x, &got.x, sizeof words));
            EXPECT_EQ(want_position, s->read_position);
            EXPECT_EQ(want_failed, s->failed);
        }
        threadstream_free(s);
    }
}

// Blend numbers other than 0 to 4 tried here fall back to ordinary blending, including negative
// ones that wrap to large unsigned values.
TEST_F(SceneFormatTest, BlendNumbersAndChannels)
{
    const struct {
        uint32_t number;
        SDL_BlendMode mode;
    } blends[] = {
        {0, SDL_BLENDMODE_NONE},
        {1, SDL_BLENDMODE_BLEND},
        {2, SDL_BLENDMODE_ADD},
        {3, SDL_BLENDMODE_MOD},
        {4, SDL_BLENDMODE_MUL},
        {5, SDL_BLENDMODE_BLEND},
        {255, SDL_BLENDMODE_BLEND},
        {(uint32_t)-1, SDL_BLENDMODE_BLEND},
        {(uint32_t)-4, SDL_BLENDMODE_BLEND},
    };
    for (auto &b : blends)
        EXPECT_EQ(b.mode, scene_blend_mode(b.number)) << b.number;

    EXPECT_EQ(0, scene_clamp_channel((uint32_t)-5));
    EXPECT_EQ(255, scene_clamp_channel(300));
    EXPECT_EQ(128, scene_clamp_channel(128));
    // The channel is judged as a signed number: 0x7FFFFFFF is the largest positive value and gives
    // 255, while 0x80000000, one higher, is negative and gives 0.
    EXPECT_EQ(255, scene_clamp_channel(0x7FFFFFFF));
    EXPECT_EQ(0, scene_clamp_channel(0x80000000u));

    for (uint32_t p : {100u, 125u, 150u, 200u, 250u, 300u, 400u})
        EXPECT_TRUE(scene_scale_percent_is_fixed(p)) << p;
    // Percentages must match exactly: 99 and 175 are not rounded to a neighbouring fixed scale.
    for (uint32_t p : {0u, 99u, 175u, 500u})
        EXPECT_FALSE(scene_scale_percent_is_fixed(p)) << p;

    EXPECT_TRUE(scene_command_repeats(SCENE_SET_GRID));
    EXPECT_TRUE(scene_command_repeats(SCENE_PASSES));
    for (uint32_t c : {6u, 10u, 11u, 12u, 13u, 14u, 15u, 16u, 18u})
        EXPECT_FALSE(scene_command_repeats(c)) << c;
}
