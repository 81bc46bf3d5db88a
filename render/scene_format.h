#pragma once
// The scene stream: one simulation tick's frame of draw commands, carried in
// a ThreadStream from the simulation thread to the render thread and then,
// unchanged, into the render-stream recording.
//
// This header is the one place that fixes the bytes: command codes, the
// header, the field order of every command, the blend-number table and the
// sentinel values. Writers use the scene_write_* functions (or the same
// encodings in place); the executor uses the scene_read_* functions and the
// scene_next_* loop helpers, so both sides agree by construction.
//
// Layout from byte 0: u32 time_ms, u32 StreamRecordKind (1), then top-level
// commands up to the end of the written bytes. Each command is a u32 code
// followed by its fields; there is no length prefix and no end marker.

#include <stdint.h>
#include <SDL.h>

#include "render/threadstream.h"

// Second word of a scene stream and of every recorder record.
enum StreamRecordKind : uint32_t {
    STREAM_RECORD_AUDIO = 0,
    STREAM_RECORD_SCENE = 1,
};

// Bytes of the stream header (time_ms, kind).
#define SCENE_HEADER_SIZE 8u
// Byte offset of time_ms, which the tick fills in when it queues the scene.
#define SCENE_TIME_OFFSET 0u

enum SceneCommand : uint32_t {
    SCENE_NOP = 0,
    SCENE_SOLID = 1,
    SCENE_SPRITE = 2,
    SCENE_LABEL = 3,
    SCENE_LINE = 4,
    SCENE_BORDER = 5,
    SCENE_SCREENSHOT = 6,
    SCENE_SET_GRID = 7,
    SCENE_PASSES = 8,
    SCENE_END_PASS = 9,
    SCENE_UNLOAD_SPRITE = 10,
    SCENE_TOGGLE_CURSOR = 11,
    SCENE_TOGGLE_FULLSCREEN = 12,
    SCENE_UPLOAD_PIXEL_ARRAY = 13,
    SCENE_OPEN_URL = 14,
    SCENE_SET_CURSOR = 15,
    SCENE_SET_SYSTEM_CURSOR = 16,
    SCENE_TRIANGLE = 17,
    SCENE_SET_MOUSE_GRAB = 18,
};
#define SCENE_COMMAND_COUNT 19u

// Blend numbers as the stream carries them; any other value is alpha blending.
enum SceneBlendMode : uint32_t {
    SCENE_BLEND_NONE = 0,
    SCENE_BLEND_ALPHA = 1,
    SCENE_BLEND_ADD = 2,
    SCENE_BLEND_MOD = 3,
    SCENE_BLEND_MUL = 4,
};
#define SCENE_BLEND_DEFAULT SCENE_BLEND_ALPHA

// Sentinels.
#define SCENE_NULL_BUFFER   THREADSTREAM_NULL_MARKER // count word of a NULL buffer
#define SCENE_TILE_NONE_X   0.0f                     // 0, 0, -1, -1: no tile
#define SCENE_TILE_NONE_Y   0.0f
#define SCENE_TILE_NONE_W   (-1.0f)
#define SCENE_TILE_NONE_H   (-1.0f)
#define SCENE_SOURCE_WHOLE  (-1.0f) // source_w / source_h: whole image
#define SCENE_ANCHOR_CENTER 0.5f
// Image resolutions a sprite or triangle may name; any other scale_percent
// means the render scale.
#define SCENE_SCALE_PERCENT_COUNT 7
extern const uint32_t scene_scale_percents[SCENE_SCALE_PERCENT_COUNT];
// Label size: nominal pixels = base + 2 * (int)size_enum.
#define SCENE_LABEL_BASE_SIZE 22
// Label alignment values.
#define SCENE_ALIGN_LEFT    0u
#define SCENE_ALIGN_CENTER  1u
#define SCENE_ALIGN_RIGHT   2u
#define SCENE_VALIGN_BOTTOM 0u
#define SCENE_VALIGN_CENTER 1u
#define SCENE_VALIGN_TOP    2u
// SCENE_SET_GRID y_direction.
#define SCENE_Y_DOWN 1
#define SCENE_Y_UP   (-1)
// SCENE_SET_MOUSE_GRAB modes.
#define SCENE_MOUSE_FREE     0
#define SCENE_MOUSE_GRABBED  1
#define SCENE_MOUSE_RELATIVE 2
// The white texture that untextured triangles name.
#define SCENE_WHITE_TEXTURE_PATH "pixel"

// A buffer field. Writing: data NULL writes the NULL buffer, else len bytes.
// Reading: data points into the stream (NUL-terminated), NULL for a NULL
// buffer, "" after an overrun; len is the byte count.
struct SceneBuffer {
    const char *data;
    uint64_t len;
};

// ---- Command records, fields in stream order.

struct SceneScreenshot {
    SceneBuffer path;
    float x, y, w, h;
    int32_t tolerance;
    uint32_t r, g, b;
    uint32_t a;
};

struct SceneSetGrid {
    float origin_x, origin_y;
    int32_t y_direction;
};

struct ScenePasses {
    int32_t pass_count;
    uint32_t take_screenshot;
};

struct ScenePassHeader {
    uint32_t background_r, background_g, background_b, background_a;
    SceneBuffer target;
    int32_t render_width, render_height;
    uint32_t render_transient;
    uint32_t clear_before_render;
};

struct SceneUploadPixelArray {
    SceneBuffer name;
    int32_t w, h;
    SceneBuffer pixels;
};

struct SceneSetCursor {
    SceneBuffer path;
    int32_t hot_x, hot_y;
};

// SCENE_SOLID and SCENE_BORDER share this layout.
struct SceneRect {
    float x, y, z, w, h;
    uint32_t r, g, b, a;
    uint32_t blendmode_enum;
};

struct SceneLine {
    float x, y, z, x2, y2;
    uint32_t r, g, b, a;
    uint32_t blendmode_enum;
};

struct SceneSprite {
    SceneBuffer path;
    float x, y, z, w, h;
    float angle_x, angle_y, angle;
    uint32_t r, g, b, a;
    float tile_x, tile_y, tile_w, tile_h;
    float source_x, source_y, source_w, source_h;
    uint32_t flip_horizontally, flip_vertically;
    float angle_anchor_x, angle_anchor_y;
    uint32_t blendmode_enum;
    uint32_t scale_percent;
};

struct SceneLabel {
    float x, y, z;
    SceneBuffer text;
    SceneBuffer font;
    float size_enum;
    uint32_t alignment_enum;
    uint32_t r, g, b, a;
    uint32_t vertical_alignment_enum;
    uint32_t blendmode_enum;
};

struct SceneTriangle {
    float x, y, z, x2, y2, z2, x3, y3, z3;
    uint32_t r, g, b, a;
    SceneBuffer path;
    float source_x, source_y, source_x2, source_y2, source_x3, source_y3;
    uint32_t blendmode_enum;
    uint32_t scale_percent;
};

// ---- Values

// Blend number to SDL's blend mode, by table; unknown numbers blend.
SDL_BlendMode scene_blend_mode(uint32_t blendmode_enum);
// A colour channel as the reader uses it: signed, clamped to 0..255.
static inline uint8_t scene_clamp_channel(uint32_t value)
{
    const int32_t v = (int32_t)value;
    if (v < 0) return 0;
    if (v > 255) return 255;
    return (uint8_t)v;
}
// 1 for the codes that draw inside a pass (1 to 5 and 17).
int scene_is_primitive(uint32_t code);
// 1 for a code that acts when the scene is run again in repeat mode.
int scene_command_repeats(uint32_t code);
// 1 when scale_percent names one of the fixed image resolutions.
int scene_scale_percent_is_fixed(uint32_t scale_percent);
// Buffer shorthand for writers.
SceneBuffer scene_buffer(const char *text);

// ---- Writing: each appends the code word and every field. 1/0 as the
// stream's packers answer; a failure leaves the stream failed.

int scene_write_header(ThreadStream *s);
int scene_write_nop(ThreadStream *s);
int scene_write_screenshot(ThreadStream *s, const SceneScreenshot *c);
int scene_write_set_grid(ThreadStream *s, const SceneSetGrid *c);
// The code word, pass_count and take_screenshot; the pass blocks follow.
int scene_write_passes(ThreadStream *s, const ScenePasses *c);
// A pass header (no code word); primitives and scene_write_end_pass follow.
int scene_write_pass_header(ThreadStream *s, const ScenePassHeader *c);
int scene_write_end_pass(ThreadStream *s);
int scene_write_unload_sprite(ThreadStream *s, SceneBuffer path);
int scene_write_toggle_cursor(ThreadStream *s, uint32_t visible);
int scene_write_toggle_fullscreen(ThreadStream *s, uint32_t fullscreen);
int scene_write_upload_pixel_array(ThreadStream *s, const SceneUploadPixelArray *c);
int scene_write_open_url(ThreadStream *s, SceneBuffer url);
int scene_write_set_cursor(ThreadStream *s, const SceneSetCursor *c);
int scene_write_set_system_cursor(ThreadStream *s, SceneBuffer name);
int scene_write_set_mouse_grab(ThreadStream *s, int32_t mode);
int scene_write_solid(ThreadStream *s, const SceneRect *c);
int scene_write_border(ThreadStream *s, const SceneRect *c);
int scene_write_line(ThreadStream *s, const SceneLine *c);
int scene_write_sprite(ThreadStream *s, const SceneSprite *c);
int scene_write_label(ThreadStream *s, const SceneLabel *c);
int scene_write_triangle(ThreadStream *s, const SceneTriangle *c);

// ---- Reading: each reads the fields after the code word. A field past the
// end reads as 0 / 0.0 / "" and leaves the stream failed; the values read
// are still filled in.

// Skips the two header words; 0 (stream failed) when fewer than 8 bytes.
int scene_read_header(ThreadStream *s);
void scene_read_screenshot(ThreadStream *s, SceneScreenshot *c);
void scene_read_set_grid(ThreadStream *s, SceneSetGrid *c);
void scene_read_passes(ThreadStream *s, ScenePasses *c);
void scene_read_pass_header(ThreadStream *s, ScenePassHeader *c);
void scene_read_unload_sprite(ThreadStream *s, SceneBuffer *path);
void scene_read_toggle_cursor(ThreadStream *s, uint32_t *visible);
void scene_read_toggle_fullscreen(ThreadStream *s, uint32_t *fullscreen);
void scene_read_upload_pixel_array(ThreadStream *s, SceneUploadPixelArray *c);
void scene_read_open_url(ThreadStream *s, SceneBuffer *url);
void scene_read_set_cursor(ThreadStream *s, SceneSetCursor *c);
void scene_read_set_system_cursor(ThreadStream *s, SceneBuffer *name);
void scene_read_set_mouse_grab(ThreadStream *s, int32_t *mode);
void scene_read_rect(ThreadStream *s, SceneRect *c); // solid and border
void scene_read_line(ThreadStream *s, SceneLine *c);
void scene_read_sprite(ThreadStream *s, SceneSprite *c);
void scene_read_label(ThreadStream *s, SceneLabel *c);
void scene_read_triangle(ThreadStream *s, SceneTriangle *c);

// ---- The reader's loop rules.

// Top level: the next top-level command's code into *code and 1, or 0 when
// the scene ends (end of data, failed, a code without enough bytes, or a
// primitive, SCENE_END_PASS or unknown code at top level, which end the
// scene without being read further). SCENE_NOP is consumed and not returned.
int scene_next_top_level(ThreadStream *s, uint32_t *code);

// Inside a pass: the next primitive code or SCENE_END_PASS into *code and 1;
// other words are skipped one at a time. 0 when the data runs out where a
// code should be (the stream is then failed and the scene ends).
int scene_next_in_pass(ThreadStream *s, uint32_t *code);

// Reads the fields of a command code (top level or primitive) and drops
// them: for skipped passes and for commands not performed in repeat mode.
// For SCENE_PASSES only its two words are read, not the pass blocks; codes
// without fields read nothing.
void scene_skip_fields(ThreadStream *s, uint32_t code);
