/*
 * Turns scene commands into a stream of 4-byte-aligned words and back again. A writer packs a
 * command code and then walks that command's field table over a plain record. The reading side
 * takes a code with one of the two loop functions, then calls the matching reader or
 * scene_skip_fields, which moves the same read position past the fields. Sprites have their own
 * block-copy path in both directions that must produce and accept the same bytes as the table
 * walk. Errors collect in the stream's failed flag, while the read functions for single commands
 * return nothing.
 */
#include "render/scene_format.h"

#include <stddef.h>
#include <string.h>

const uint32_t scene_scale_percents[SCENE_SCALE_PERCENT_COUNT] = {100, 125, 150, 200, 250, 300, 400};

// Indexed by blend number; the stream's numbers are ours, SDL's enum values
// are not, so this is a table and never a cast.
static const SDL_BlendMode scene_blend_table[] = {
    SDL_BLENDMODE_NONE,  // SCENE_BLEND_NONE
    SDL_BLENDMODE_BLEND, // SCENE_BLEND_ALPHA
    SDL_BLENDMODE_ADD,   // SCENE_BLEND_ADD
    SDL_BLENDMODE_MOD,   // SCENE_BLEND_MOD
    SDL_BLENDMODE_MUL,   // SCENE_BLEND_MUL
};

// A number past the end of the table falls back to alpha blending, so an unexpected value still
// draws. A new blend number needs its row at the matching index.
SDL_BlendMode scene_blend_mode(uint32_t blendmode_enum)
{
    if (blendmode_enum < SDL_arraysize(scene_blend_table)) return scene_blend_table[blendmode_enum];
    return SDL_BLENDMODE_BLEND;
}


// Both loop functions use this to tell drawing commands from the rest. The range test relies on
// the codes from SCENE_SOLID to SCENE_BORDER being consecutive; SCENE_TRIANGLE lies apart from
// them and is tested by itself. A new drawing code outside the range has to be added here, or it
// ends the top-level loop's opposite case wrongly: it would be skipped inside a pass.
int scene_is_primitive(uint32_t code)
{
    return (code >= SCENE_SOLID && code <= SCENE_BORDER) || code == SCENE_TRIANGLE;
}

// Answers whether a command may be carried out again when a kept scene is redrawn. The listed
// codes act once, so repeating them would, for example, open a URL on every redraw. The default
// says yes for any other known code, so a new one-time command must be listed here; unknown codes
// give 0.
int scene_command_repeats(uint32_t code)
{
    switch (code) {
    case SCENE_SCREENSHOT:
    case SCENE_UNLOAD_SPRITE:
    case SCENE_TOGGLE_CURSOR:
    case SCENE_TOGGLE_FULLSCREEN:
    case SCENE_UPLOAD_PIXEL_ARRAY:
    case SCENE_OPEN_URL:
    case SCENE_SET_CURSOR:
    case SCENE_SET_SYSTEM_CURSOR:
    case SCENE_SET_MOUSE_GRAB: return 0;
    default: return code < SCENE_COMMAND_COUNT;
    }
}

// Exact match only: 125 gives 1, while 175, though it lies between two entries, gives 0.
int scene_scale_percent_is_fixed(uint32_t scale_percent)
{
    for (int i = 0; i < SCENE_SCALE_PERCENT_COUNT; i++)
        if (scene_scale_percents[i] == scale_percent) return 1;
    return 0;
}

// Wraps a C string without copying it, so the text must outlive the returned buffer. NULL gives a
// null buffer, which the stream keeps distinct from a text of length 0: the first is written as
// the null marker, the second as a count of 0 plus a padded NUL.
SceneBuffer scene_buffer(const char *text)
{
    SceneBuffer b;
    b.data = text;
    b.len = text ? (uint64_t)SDL_strlen(text) : 0;
    return b;
}

// ---- Field tables
//
// Each command's fields are listed once, in stream order; the writers and
// the readers both walk these tables, so they cannot disagree. i32 fields
// travel as u32.

enum SceneFieldKind : uint8_t { SF_U32, SF_F32, SF_BUF };
// One member of a record: how it is encoded and where it sits. The offset has 16 bits, so a record
// described this way must keep its fields within the first 64 KiB.
struct SceneField {
    SceneFieldKind kind;
    uint16_t offset;
};
// Borrows a static field array; the order of its entries is the order of the words in the stream,
// whatever the member order in the struct.
struct SceneLayout {
    const SceneField *fields;
    int count;
};

// The three field macros take the offset from the member's name, so a renamed member stops the
// build. The letter is not checked against the member's type, so it has to be chosen by hand.
#define U(T, f)                                                                                                        \
    {                                                                                                                  \
        SF_U32, (uint16_t)offsetof(T, f)                                                                               \
    }
#define F(T, f)                                                                                                        \
    {                                                                                                                  \
        SF_F32, (uint16_t)offsetof(T, f)                                                                               \
    }
#define B(T, f)                                                                                                        \
    {                                                                                                                  \
        SF_BUF, (uint16_t)offsetof(T, f)                                                                               \
    }
// Must be given the array itself and not a pointer, since the count comes from the array's size.
#define LAYOUT(name)                                                                                                   \
    {                                                                                                                  \
        name, (int)SDL_arraysize(name)                                                                                 \
    }

// Rows are read left to right, then downward. Reordering them changes the stream for writer and
// reader alike, so scenes already written would no longer read back correctly.
static const SceneField screenshot_fields[] = {
    B(SceneScreenshot, path), F(SceneScreenshot, x),         F(SceneScreenshot, y), F(SceneScreenshot, w),
    F(SceneScreenshot, h),    U(SceneScreenshot, tolerance), U(SceneScreenshot, r), U(SceneScreenshot, g),
    U(SceneScreenshot, b),    U(SceneScreenshot, a),
};
static const SceneField set_grid_fields[] = {
    F(SceneSetGrid, origin_x),
    F(SceneSetGrid, origin_y),
    U(SceneSetGrid, y_direction),
};
static const SceneField passes_fields[] = {
    U(ScenePasses, pass_count),
    U(ScenePasses, take_screenshot),
};
// This record follows no command code of its own, which is why its layout stands outside the table
// indexed by code.
static const SceneField pass_header_fields[] = {
    U(ScenePassHeader, background_r),  U(ScenePassHeader, background_g),     U(ScenePassHeader, background_b),
    U(ScenePassHeader, background_a),  B(ScenePassHeader, target),           U(ScenePassHeader, render_width),
    U(ScenePassHeader, render_height), U(ScenePassHeader, render_transient), U(ScenePassHeader, clear_before_render),
};
static const SceneField upload_fields[] = {
    B(SceneUploadPixelArray, name),
    U(SceneUploadPixelArray, w),
    U(SceneUploadPixelArray, h),
    B(SceneUploadPixelArray, pixels),
};
static const SceneField set_cursor_fields[] = {
    B(SceneSetCursor, path),
    U(SceneSetCursor, hot_x),
    U(SceneSetCursor, hot_y),
};
// One buffer or one u32 alone.
static const SceneField one_buffer_fields[] = {{SF_BUF, 0}};
// Offset 0 lets a pointer to a bare variable serve as the record, which is how the single-value
// writers and readers pass their argument.
static const SceneField one_u32_fields[] = {{SF_U32, 0}};
// Shared by SCENE_SOLID and SCENE_BORDER, so a change here alters both commands.
static const SceneField rect_fields[] = {
    F(SceneRect, x), F(SceneRect, y), F(SceneRect, z), F(SceneRect, w), F(SceneRect, h),
    U(SceneRect, r), U(SceneRect, g), U(SceneRect, b), U(SceneRect, a), U(SceneRect, blendmode_enum),
};
static const SceneField line_fields[] = {
    F(SceneLine, x), F(SceneLine, y), F(SceneLine, z), F(SceneLine, x2), F(SceneLine, y2),
    U(SceneLine, r), U(SceneLine, g), U(SceneLine, b), U(SceneLine, a),  U(SceneLine, blendmode_enum),
};
// The order after the path must also match the member order in SceneSprite, because the sprite
// fast paths copy those 26 words as one block instead of walking this table.
static const SceneField sprite_fields[] = {
    B(SceneSprite, path),
    F(SceneSprite, x),
    F(SceneSprite, y),
    F(SceneSprite, z),
    F(SceneSprite, w),
    F(SceneSprite, h),
    F(SceneSprite, angle_x),
    F(SceneSprite, angle_y),
    F(SceneSprite, angle),
    U(SceneSprite, r),
    U(SceneSprite, g),
    U(SceneSprite, b),
    U(SceneSprite, a),
    F(SceneSprite, tile_x),
    F(SceneSprite, tile_y),
    F(SceneSprite, tile_w),
    F(SceneSprite, tile_h),
    F(SceneSprite, source_x),
    F(SceneSprite, source_y),
    F(SceneSprite, source_w),
    F(SceneSprite, source_h),
    U(SceneSprite, flip_horizontally),
    U(SceneSprite, flip_vertically),
    F(SceneSprite, angle_anchor_x),
    F(SceneSprite, angle_anchor_y),
    U(SceneSprite, blendmode_enum),
    U(SceneSprite, scale_percent),
};
// size_enum travels as a float despite its name, unlike the other enum fields here, which are u32.
static const SceneField label_fields[] = {
    F(SceneLabel, x),
    F(SceneLabel, y),
    F(SceneLabel, z),
    B(SceneLabel, text),
    B(SceneLabel, font),
    F(SceneLabel, size_enum),
    U(SceneLabel, alignment_enum),
    U(SceneLabel, r),
    U(SceneLabel, g),
    U(SceneLabel, b),
    U(SceneLabel, a),
    U(SceneLabel, vertical_alignment_enum),
    U(SceneLabel, blendmode_enum),
};
static const SceneField triangle_fields[] = {
    F(SceneTriangle, x),
    F(SceneTriangle, y),
    F(SceneTriangle, z),
    F(SceneTriangle, x2),
    F(SceneTriangle, y2),
    F(SceneTriangle, z2),
    F(SceneTriangle, x3),
    F(SceneTriangle, y3),
    F(SceneTriangle, z3),
    U(SceneTriangle, r),
    U(SceneTriangle, g),
    U(SceneTriangle, b),
    U(SceneTriangle, a),
    B(SceneTriangle, path),
    F(SceneTriangle, source_x),
    F(SceneTriangle, source_y),
    F(SceneTriangle, source_x2),
    F(SceneTriangle, source_y2),
    F(SceneTriangle, source_x3),
    F(SceneTriangle, source_y3),
    U(SceneTriangle, blendmode_enum),
    U(SceneTriangle, scale_percent),
};

// By command code; codes without fields have an empty layout. SCENE_PASSES
// lists only its own two words: its pass blocks follow as separate items.
static const SceneLayout scene_layouts[SCENE_COMMAND_COUNT] = {
    {NULL, 0},                 // SCENE_NOP
    LAYOUT(rect_fields),       // SCENE_SOLID
    LAYOUT(sprite_fields),     // SCENE_SPRITE
    LAYOUT(label_fields),      // SCENE_LABEL
    LAYOUT(line_fields),       // SCENE_LINE
    LAYOUT(rect_fields),       // SCENE_BORDER
    LAYOUT(screenshot_fields), // SCENE_SCREENSHOT
    LAYOUT(set_grid_fields),   // SCENE_SET_GRID
    LAYOUT(passes_fields),     // SCENE_PASSES
    {NULL, 0},                 // SCENE_END_PASS
    LAYOUT(one_buffer_fields), // SCENE_UNLOAD_SPRITE: path
    LAYOUT(one_u32_fields),    // SCENE_TOGGLE_CURSOR: visible
    LAYOUT(one_u32_fields),    // SCENE_TOGGLE_FULLSCREEN: fullscreen
    LAYOUT(upload_fields),     // SCENE_UPLOAD_PIXEL_ARRAY
    LAYOUT(one_buffer_fields), // SCENE_OPEN_URL: url
    LAYOUT(set_cursor_fields), // SCENE_SET_CURSOR
    LAYOUT(one_buffer_fields), // SCENE_SET_SYSTEM_CURSOR: name
    LAYOUT(triangle_fields),   // SCENE_TRIANGLE
    LAYOUT(one_u32_fields),    // SCENE_SET_MOUSE_GRAB: mode
};
// Kept apart because a pass header has no command code to index by.
static const SceneLayout pass_header_layout = LAYOUT(pass_header_fields);

#undef U
#undef F
#undef B
#undef LAYOUT

// ---- Writing
//
// Every field is packed even after a failure: the packers return 0 at once on
// a failed stream, and the owner drops the whole scene.

// Field by field through the stream's packers: used when the fast path
// below does not apply, and so gives the packers' answer to every oddity.
static int scene_write_fields_slow(ThreadStream *s, const SceneLayout &layout, const void *record)
{
    const char *base = (const char *)record;
    int ok = 1;
    for (int i = 0; i < layout.count; i++) {
        const SceneField &f = layout.fields[i];
        if (f.kind == SF_BUF) {
            const SceneBuffer *b = (const SceneBuffer *)(base + f.offset);
            // The result is gathered with &= so that one refused field makes the whole call report
            // 0 while the loop still runs to its end.
            ok &= threadstream_pack_buffer(s, b->data, b->len);
        } else {
            uint32_t v;
            // Copying the raw bits lets a float and an integer share this branch: the float's bit
            // pattern is packed as an integer, with no numeric conversion.
            memcpy(&v, base + f.offset, 4);
            ok &= threadstream_pack_int(s, v);
        }
    }
    return ok;
}

// The whole command is measured first so the stream grows at most once,
// then written in place with the same encodings as the packers (u32 and
// f32 are both 4 raw little-endian bytes; buffers are count, bytes, NUL and
// zero padding).
static int scene_write_fields(ThreadStream *s, const SceneLayout &layout, const void *record)
{
    if (!s) return 0;
    if (s->failed) return 0;
    const char *base = (const char *)record;
    uint64_t need = 0;
    for (int i = 0; i < layout.count; i++) {
        const SceneField &f = layout.fields[i];
        if (f.kind != SF_BUF) {
            need += 4;
            continue;
        }
        const SceneBuffer *b = (const SceneBuffer *)(base + f.offset);
        // A null buffer is the marker word alone, with no bytes, NUL or padding after it.
        if (!b->data) {
            need += 4;
        } else if (b->len >= THREADSTREAM_NULL_MARKER) {
            // A length at or above the marker could not be told from a null buffer, or would not
            // fit the 32-bit count.
            return scene_write_fields_slow(s, layout, record); // refused there
        } else {
            // One count word, then the bytes and a NUL rounded up to a multiple of 4. For 5 bytes:
            // (5 + 1 + 3) rounded down to a multiple of 4 is 8, plus 4 for the count makes 12.
            need += 4 + ((b->len + 1 + 3) & ~(uint64_t)3);
        }
    }
    // The padding is worked out from each buffer's own length, which keeps words aligned only if
    // the stream starts on a 4-byte boundary.
    if (s->length % 4 != 0) return scene_write_fields_slow(s, layout, record);
    if (!threadstream_claim_space(s, need)) return 0;
    // Taken only after the claim, because growing the stream may move its data.
    uint8_t *out = s->data + s->length;
    for (int i = 0; i < layout.count; i++) {
        const SceneField &f = layout.fields[i];
        if (f.kind != SF_BUF) {
            uint32_t v;
            memcpy(&v, base + f.offset, 4);
            // Puts the word in little-endian order on any machine; on a little-endian one this
            // changes nothing.
            v = SDL_SwapLE32(v);
            memcpy(out, &v, 4);
            out += 4;
            continue;
        }
        const SceneBuffer *b = (const SceneBuffer *)(base + f.offset);
        // The measuring loop has already sent longer lengths to the slow path, so the cast cannot
        // cut anything off.
        uint32_t count = b->data ? (uint32_t)b->len : THREADSTREAM_NULL_MARKER;
        count = SDL_SwapLE32(count);
        memcpy(out, &count, 4);
        out += 4;
        if (!b->data) continue;
        const uint64_t padded = (b->len + 1 + 3) & ~(uint64_t)3;
        if (b->len) memcpy(out, b->data, (size_t)b->len);
        // Between 1 and 4 zero bytes are written, so there is always room for the NUL: 3 bytes of
        // text leave 1 zero, and 4 bytes leave 4.
        memset(out + b->len, 0, (size_t)(padded - b->len));
        out += padded;
    }
    // The length moves only once the whole record is in place, and by exactly the amount measured;
    // both loops must therefore agree on the size of every field.
    s->length += need;
    return 1;
}

// Writes the code word and then the fields. The code indexes the layout table directly, so it must
// be below SCENE_COMMAND_COUNT, and the record must be the type that layout describes.
static int scene_write_command(ThreadStream *s, uint32_t code, const void *record)
{
    int ok = threadstream_pack_int(s, code);
    ok &= scene_write_fields(s, scene_layouts[code], record);
    return ok;
}

// Two words that must come first in the stream; scene_read_header steps over them by size without
// looking at their values.
int scene_write_header(ThreadStream *s)
{
    int ok = threadstream_pack_int(s, 0); // time_ms, filled in when the scene is queued
    ok &= threadstream_pack_int(s, STREAM_RECORD_SCENE);
    return ok;
}

int scene_write_nop(ThreadStream *s) { return threadstream_pack_int(s, SCENE_NOP); }
int scene_write_screenshot(ThreadStream *s, const SceneScreenshot *c)
{
    return scene_write_command(s, SCENE_SCREENSHOT, c);
}
int scene_write_set_grid(ThreadStream *s, const SceneSetGrid *c) { return scene_write_command(s, SCENE_SET_GRID, c); }
int scene_write_passes(ThreadStream *s, const ScenePasses *c) { return scene_write_command(s, SCENE_PASSES, c); }
// Writes no code word, so a reader has to know from its place in the stream that a pass header
// comes next.
int scene_write_pass_header(ThreadStream *s, const ScenePassHeader *c)
{
    return scene_write_fields(s, pass_header_layout, c);
}
int scene_write_end_pass(ThreadStream *s) { return threadstream_pack_int(s, SCENE_END_PASS); }
int scene_write_unload_sprite(ThreadStream *s, SceneBuffer path)
{
    return scene_write_command(s, SCENE_UNLOAD_SPRITE, &path);
}
int scene_write_toggle_cursor(ThreadStream *s, uint32_t visible)
{
    return scene_write_command(s, SCENE_TOGGLE_CURSOR, &visible);
}
int scene_write_toggle_fullscreen(ThreadStream *s, uint32_t fullscreen)
{
    return scene_write_command(s, SCENE_TOGGLE_FULLSCREEN, &fullscreen);
}
int scene_write_upload_pixel_array(ThreadStream *s, const SceneUploadPixelArray *c)
{
    return scene_write_command(s, SCENE_UPLOAD_PIXEL_ARRAY, c);
}
int scene_write_open_url(ThreadStream *s, SceneBuffer url) { return scene_write_command(s, SCENE_OPEN_URL, &url); }
int scene_write_set_cursor(ThreadStream *s, const SceneSetCursor *c)
{
    return scene_write_command(s, SCENE_SET_CURSOR, c);
}
int scene_write_set_system_cursor(ThreadStream *s, SceneBuffer name)
{
    return scene_write_command(s, SCENE_SET_SYSTEM_CURSOR, &name);
}
// The signed value goes out as its raw 32 bits, so -1 is stored as 0xFFFFFFFF and reads back as
// -1.
int scene_write_set_mouse_grab(ThreadStream *s, int32_t mode)
{
    return scene_write_command(s, SCENE_SET_MOUSE_GRAB, &mode);
}
int scene_write_solid(ThreadStream *s, const SceneRect *c) { return scene_write_command(s, SCENE_SOLID, c); }
int scene_write_border(ThreadStream *s, const SceneRect *c) { return scene_write_command(s, SCENE_BORDER, c); }
int scene_write_line(ThreadStream *s, const SceneLine *c) { return scene_write_command(s, SCENE_LINE, c); }
// Sprites are the bulk of most scenes. Their fields after the path are 4-byte values that lie in
// the record in stream order, so on a little-endian machine they are the stream's bytes already.
#define SCENE_SPRITE_FIXED_BYTES (offsetof(SceneSprite, scale_percent) + 4 - offsetof(SceneSprite, x))
// Catches an added field or compiler padding, but not two swapped members of the same size: their
// order must still be checked against sprite_fields.
static_assert(SCENE_SPRITE_FIXED_BYTES == 26 * 4, "a sprite's fields after the path are 26 words, packed");
static_assert(offsetof(SceneSprite, path) == 0, "the path comes first");

// Writes code, path and fixed words with a single space check, giving the same bytes as the table
// walk. Unlike that walk, a failed claim here leaves no code word behind.
int scene_write_sprite(ThreadStream *s, const SceneSprite *c)
{
    // Anything unusual takes the field-by-field road, which gives the packers' answer to it.
    if (SDL_BYTEORDER != SDL_LIL_ENDIAN || !s || s->failed || s->length % 4 != 0 ||
        c->path.len >= THREADSTREAM_NULL_MARKER)
        return scene_write_command(s, SCENE_SPRITE, c);
    // A null path takes no bytes here, while a path of length 0 still takes 4 for its NUL and
    // padding.
    const uint64_t path_bytes = c->path.data ? (c->path.len + 1 + 3) & ~(uint64_t)3 : 0;
    // Code word, path count, padded path, then 104 fixed bytes. A 10-byte path pads to 12, so the
    // command takes 4 + 4 + 12 + 104 = 124 bytes; a null path gives 112.
    const uint64_t need = 4 + 4 + path_bytes + SCENE_SPRITE_FIXED_BYTES;
    // Testing the room inline saves a call for the common sprite that already fits.
    if (s->capacity - s->length < need && !threadstream_claim_space(s, need)) return 0;
    uint8_t *out = s->data + s->length;
    // No byte swap is needed, as big-endian machines were sent to the general writer above.
    const uint32_t words[2] = {SCENE_SPRITE, c->path.data ? (uint32_t)c->path.len : THREADSTREAM_NULL_MARKER};
    memcpy(out, words, 8);
    out += 8;
    if (c->path.data) {
        // The last word of the path is zeroed first: it holds the NUL and the padding.
        memset(out + path_bytes - 4, 0, 4);
        // Copied after the zeroing, since the path may share that last word: with 10 bytes,
        // positions 8 to 11 are cleared, then 8 and 9 are overwritten and 10 and 11 stay zero.
        if (c->path.len) memcpy(out, c->path.data, (size_t)c->path.len);
        out += path_bytes;
    }
    // Copies from x through scale_percent in one go, which holds only while those members lie
    // together without gaps.
    memcpy(out, &c->x, SCENE_SPRITE_FIXED_BYTES);
    s->length += need;
    return 1;
}
int scene_write_label(ThreadStream *s, const SceneLabel *c) { return scene_write_command(s, SCENE_LABEL, c); }
int scene_write_triangle(ThreadStream *s, const SceneTriangle *c) { return scene_write_command(s, SCENE_TRIANGLE, c); }

// ---- Reading

static void scene_read_fields(ThreadStream *s, const SceneLayout &layout, void *record)
{
    char *base = (char *)record;
    for (int i = 0; i < layout.count; i++) {
        const SceneField &f = layout.fields[i];
        switch (f.kind) {
        case SF_U32: {
            const uint32_t v = threadstream_unpack_int(s);
            memcpy(base + f.offset, &v, 4);
            break;
        }
        case SF_F32: {
            const float v = threadstream_unpack_float(s);
            memcpy(base + f.offset, &v, 4);
            break;
        }
        case SF_BUF: {
            // The count starts at 0 so that the length is defined even if the unpacker does not
            // set it.
            SceneBuffer *b = (SceneBuffer *)(base + f.offset);
            uint32_t n = 0;
            b->data = threadstream_unpack_buffer(s, &n);
            b->len = n;
            break;
        }
        }
    }
}

// Sets the read position rather than advancing it, so calling this again rewinds the scene to its
// first command. A stream too short for the header is marked failed.
int scene_read_header(ThreadStream *s)
{
    if (!s) return 0;
    if (s->length < SCENE_HEADER_SIZE) {
        s->failed = 1;
        return 0;
    }
    s->read_position = SCENE_HEADER_SIZE;
    return 1;
}

void scene_read_screenshot(ThreadStream *s, SceneScreenshot *c)
{
    scene_read_fields(s, scene_layouts[SCENE_SCREENSHOT], c);
}
void scene_read_set_grid(ThreadStream *s, SceneSetGrid *c) { scene_read_fields(s, scene_layouts[SCENE_SET_GRID], c); }
void scene_read_passes(ThreadStream *s, ScenePasses *c) { scene_read_fields(s, scene_layouts[SCENE_PASSES], c); }
void scene_read_pass_header(ThreadStream *s, ScenePassHeader *c) { scene_read_fields(s, pass_header_layout, c); }
void scene_read_unload_sprite(ThreadStream *s, SceneBuffer *path)
{
    scene_read_fields(s, scene_layouts[SCENE_UNLOAD_SPRITE], path);
}
void scene_read_toggle_cursor(ThreadStream *s, uint32_t *visible)
{
    scene_read_fields(s, scene_layouts[SCENE_TOGGLE_CURSOR], visible);
}
void scene_read_toggle_fullscreen(ThreadStream *s, uint32_t *fullscreen)
{
    scene_read_fields(s, scene_layouts[SCENE_TOGGLE_FULLSCREEN], fullscreen);
}
void scene_read_upload_pixel_array(ThreadStream *s, SceneUploadPixelArray *c)
{
    scene_read_fields(s, scene_layouts[SCENE_UPLOAD_PIXEL_ARRAY], c);
}
void scene_read_open_url(ThreadStream *s, SceneBuffer *url)
{
    scene_read_fields(s, scene_layouts[SCENE_OPEN_URL], url);
}
void scene_read_set_cursor(ThreadStream *s, SceneSetCursor *c)
{
    scene_read_fields(s, scene_layouts[SCENE_SET_CURSOR], c);
}
void scene_read_set_system_cursor(ThreadStream *s, SceneBuffer *name)
{
    scene_read_fields(s, scene_layouts[SCENE_SET_SYSTEM_CURSOR], name);
}
void scene_read_set_mouse_grab(ThreadStream *s, int32_t *mode)
{
    scene_read_fields(s, scene_layouts[SCENE_SET_MOUSE_GRAB], mode);
}
// Serves both solids and borders, which share one field table; the caller knows from the code
// which of them it has read.
void scene_read_rect(ThreadStream *s, SceneRect *c) { scene_read_fields(s, scene_layouts[SCENE_SOLID], c); }
void scene_read_line(ThreadStream *s, SceneLine *c) { scene_read_fields(s, scene_layouts[SCENE_LINE], c); }
// The fixed words of a sprite are read in one copy once one check has found the whole command
// there; a command cut short is read field by field, which gives every reader rule its answer.
void scene_read_sprite(ThreadStream *s, SceneSprite *c)
{
    // The order matters: the position is compared with the length before the subtraction, which is
    // unsigned and would otherwise wrap to a huge value.
    if (SDL_BYTEORDER == SDL_LIL_ENDIAN && s && s->read_position % 4 == 0 && s->read_position <= s->length &&
        s->length - s->read_position >= 4) {
        const uint8_t *at = s->data + s->read_position;
        const uint64_t avail = s->length - s->read_position;
        uint32_t count;
        memcpy(&count, at, 4);
        // The count is widened to 64 bits before the rounding. In 32 bits, a count of 0xFFFFFFFE
        // plus 4 would wrap to 2 and pass the size check below.
        const uint64_t path_bytes = count == THREADSTREAM_NULL_MARKER ? 0 : ((uint64_t)count + 1 + 3) & ~(uint64_t)3;
        // The first test guarantees that the second subtraction cannot wrap. Together they require
        // the whole padded path and the 104 fixed bytes to be present.
        if (avail - 4 >= path_bytes && avail - 4 - path_bytes >= SCENE_SPRITE_FIXED_BYTES) {
            // The path points into the stream's own bytes and is not a copy, so it stays valid
            // only as long as the stream's data is neither moved nor freed.
            c->path.data = count == THREADSTREAM_NULL_MARKER ? NULL : (const char *)at + 4;
            c->path.len = count == THREADSTREAM_NULL_MARKER ? 0 : count;
            memcpy(&c->x, at + 4 + path_bytes, SCENE_SPRITE_FIXED_BYTES);
            s->read_position += 4 + path_bytes + SCENE_SPRITE_FIXED_BYTES;
            return;
        }
    }
    // Nothing has been consumed when the fast path is turned down, so this starts again from the
    // path's count word.
    scene_read_fields(s, scene_layouts[SCENE_SPRITE], c);
}
void scene_read_label(ThreadStream *s, SceneLabel *c) { scene_read_fields(s, scene_layouts[SCENE_LABEL], c); }
void scene_read_triangle(ThreadStream *s, SceneTriangle *c) { scene_read_fields(s, scene_layouts[SCENE_TRIANGLE], c); }

// ---- Loop rules

static int scene_read_code(ThreadStream *s, uint32_t *code)
{
    // A leftover of 1 to 3 bytes counts as a cut-off code and marks the stream failed.
    if (s->read_position > s->length || s->length - s->read_position < 4) {
        s->failed = 1;
        return 0;
    }
    // Read in place: the bounds are checked above, and this runs once per command.
    uint32_t v;
    memcpy(&v, s->data + s->read_position, 4);
    s->read_position += 4;
    *code = SDL_SwapLE32(v);
    return 1;
}

// Gives the next command that may stand outside a pass, leaving the read position at its fields;
// the caller must read or skip those before calling again. It returns 0 for the normal end as well
// as for an error, and only the failed flag tells a cut-off stream from a finished one.
int scene_next_top_level(ThreadStream *s, uint32_t *code)
{
    if (!s) return 0;
    for (;;) {
        // Reaching the exact end is normal here, so it is tested before scene_read_code, which
        // would mark the stream failed.
        if (s->read_position >= s->length || s->failed) return 0;
        uint32_t c;
        if (!scene_read_code(s, &c)) return 0;
        if (c == SCENE_NOP) continue;
        // A primitive or a pass end outside a pass, and any unknown code,
        // is taken as the end of the scene: nothing after it is read.
        if (c >= SCENE_COMMAND_COUNT || scene_is_primitive(c) || c == SCENE_END_PASS) return 0;
        *code = c;
        return 1;
    }
}

// Gives the next drawing command or the pass end. Unlike the top level, a pass must be closed by
// SCENE_END_PASS: running out of words first leaves the stream marked failed. Each turn uses up 4
// bytes, so the loop always finishes.
int scene_next_in_pass(ThreadStream *s, uint32_t *code)
{
    if (!s) return 0;
    for (;;) {
        uint32_t c;
        if (!scene_read_code(s, &c)) return 0;
        if (scene_is_primitive(c) || c == SCENE_END_PASS) {
            *code = c;
            return 1;
        }
        // Anything else inside a pass is skipped as one word.
    }
}

// Moves past the fields of a command whose code has just been read, by reading them into a record
// that is thrown away. Codes without fields move nothing, and for SCENE_PASSES only its own two
// words are passed, not the pass blocks after them.
void scene_skip_fields(ThreadStream *s, uint32_t code)
{
    if (!s || code >= SCENE_COMMAND_COUNT) return;
    // Large enough for any command record.
    union {
        // Records not named here have to fit within the largest member, so a new command with a
        // bigger record needs its own entry.
        SceneScreenshot screenshot;
        SceneUploadPixelArray upload;
        SceneSprite sprite;
        SceneLabel label;
        SceneTriangle triangle;
        ScenePassHeader pass;
    } scratch;
    // Sprites go through their own reader to gain its single-copy path.
    if (code == SCENE_SPRITE) {
        scene_read_sprite(s, &scratch.sprite);
        return;
    }
    scene_read_fields(s, scene_layouts[code], &scratch);
}
