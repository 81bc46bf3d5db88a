#include "bindings/draw/ffi_draw.h"

#include <string.h>

#include <SDL.h>
#include <mruby.h>
#include <mruby/array.h>
#include <mruby/string.h>

#include "core/game_state.h"
#include "render/current_scene.h"
#include "bindings/draw/draw_symbols.h"
#include "bindings/draw/packers.h"
#include "render/scene_format.h"
#include "render/threadstream.h"

// Every method reads all of its arguments first (a wrong count or kind raises before anything
// is written), then writes into the scene being built, if there is one that can still be written.
static ThreadStream *open_scene(void)
{
    ThreadStream *s = current_scene_stream;
    return s && !s->failed ? s : NULL;
}

static inline float f32(mrb_value v, float fallback) { return ruby_value_to_f32(v, fallback); }
static inline uint32_t u32(mrb_value v, uint32_t fallback) { return ruby_value_to_u32(v, fallback); }

// A path, font or text that may be nil (the NULL buffer) or a String (its bytes).
static SceneBuffer nil_or_string(mrb_state *mrb, mrb_value v, const char *what)
{
    SceneBuffer b;
    b.data = NULL;
    b.len = 0;
    if (mrb_nil_p(v)) return b;
    if (!mrb_string_p(v))
        mrb_raisef(mrb, E_TYPE_ERROR, "%s must be a String or nil, not %C", what, mrb_obj_class(mrb, v));
    b.data = RSTRING_PTR(v);
    b.len = (uint64_t)RSTRING_LEN(v);
    return b;
}

static SceneBuffer string_bytes(mrb_value str)
{
    SceneBuffer b;
    b.data = RSTRING_PTR(str);
    b.len = (uint64_t)RSTRING_LEN(str);
    return b;
}

// ---- Solids and borders: x, y, w, h, r, g, b, a[, blendmode_enum[, z]]

static void write_rect(uint32_t code, const mrb_value v[8], mrb_value blend, mrb_value z)
{
    if (ruby_alpha_drops(v[7])) return;
    ThreadStream *s = open_scene();
    if (!s) return;
    SceneRect c;
    c.x = f32(v[0], 0.0f);
    c.y = f32(v[1], 0.0f);
    c.z = f32(z, 0.0f);
    c.w = f32(v[2], 0.0f);
    c.h = f32(v[3], 0.0f);
    c.r = u32(v[4], 0);
    c.g = u32(v[5], 0);
    c.b = u32(v[6], 0);
    c.a = u32(v[7], 255);
    c.blendmode_enum = u32(blend, SCENE_BLEND_DEFAULT);
    if (code == SCENE_SOLID) {
        scene_write_solid(s, &c);
    } else {
        scene_write_border(s, &c);
    }
}

#define ARGS8(v) &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]

static mrb_value rect_8(mrb_state *mrb, uint32_t code)
{
    mrb_value v[8];
    mrb_get_args(mrb, "oooooooo", ARGS8(v));
    write_rect(code, v, mrb_nil_value(), mrb_nil_value());
    return mrb_nil_value();
}

static mrb_value rect_9(mrb_state *mrb, uint32_t code)
{
    mrb_value v[8], blend;
    mrb_get_args(mrb, "ooooooooo", ARGS8(v), &blend);
    write_rect(code, v, blend, mrb_nil_value());
    return mrb_nil_value();
}

static mrb_value rect_vr(mrb_state *mrb, uint32_t code)
{
    mrb_value v[8], blend, z;
    mrb_get_args(mrb, "oooooooooo", ARGS8(v), &blend, &z);
    write_rect(code, v, blend, z);
    return mrb_nil_value();
}

static mrb_value draw_solid_m(mrb_state *mrb, mrb_value) { return rect_8(mrb, SCENE_SOLID); }
static mrb_value draw_solid_2_m(mrb_state *mrb, mrb_value) { return rect_9(mrb, SCENE_SOLID); }
static mrb_value draw_border_m(mrb_state *mrb, mrb_value) { return rect_8(mrb, SCENE_BORDER); }
static mrb_value draw_border_2_m(mrb_state *mrb, mrb_value) { return rect_9(mrb, SCENE_BORDER); }
static mrb_value draw_vr_solid_m(mrb_state *mrb, mrb_value) { return rect_vr(mrb, SCENE_SOLID); }
static mrb_value draw_vr_border_m(mrb_state *mrb, mrb_value) { return rect_vr(mrb, SCENE_BORDER); }

// ---- Lines: x, y, x2, y2, r, g, b, a[, blendmode_enum[, z]]

static mrb_value line_m(mrb_state *mrb, bool blend, bool vr)
{
    mrb_value v[10];
    if (vr) {
        mrb_get_args(mrb, "oooooooooo", ARGS8(v), &v[8], &v[9]);
    } else if (blend) {
        mrb_get_args(mrb, "ooooooooo", ARGS8(v), &v[8]);
    } else {
        mrb_get_args(mrb, "oooooooo", ARGS8(v));
    }
    // The line writer keeps every line; these methods drop one whose alpha fails the rule.
    if (ruby_alpha_drops(v[7])) return mrb_nil_value();
    LineValues l;
    line_values_start(&l);
    static const LineAttr order[8] = {LINE_X, LINE_Y, LINE_X2, LINE_Y2, LINE_R, LINE_G, LINE_B, LINE_A};
    for (int i = 0; i < 8; i++)
        l.v[order[i]] = v[i];
    if (blend || vr) l.v[LINE_BLEND] = v[8];
    if (vr) {
        l.z = v[9];
        // The depth line always ends at x2, y2, as given.
        if (mrb_nil_p(l.v[LINE_Y2])) l.v[LINE_Y2] = mrb_fixnum_value(0);
    }
    write_line_values(open_scene(), &l);
    return mrb_nil_value();
}

static mrb_value draw_line_m(mrb_state *mrb, mrb_value) { return line_m(mrb, false, false); }
static mrb_value draw_line_2_m(mrb_state *mrb, mrb_value) { return line_m(mrb, true, false); }
static mrb_value draw_vr_line_m(mrb_state *mrb, mrb_value) { return line_m(mrb, true, true); }

// ---- Sprites: the positional fields of a sprite (the path a String), then blendmode_enum, then,
// with depth, z, angle_x and angle_y.

enum { SPRITE_ARGS_MAX = DRAW_SPRITE_POSITIONAL_COUNT + 4 };

// Reads `count` arguments; the path must be a String.
static void sprite_args(mrb_state *mrb, int count, mrb_value v[SPRITE_ARGS_MAX])
{
    static_assert(DK_PATH == 4, "the path is the fifth argument");
    static const char format[SPRITE_ARGS_MAX + 1] = "ooooSooooooooooooooooooooo";
    char f[SPRITE_ARGS_MAX + 1];
    memcpy(f, format, (size_t)count);
    f[count] = 0;
    mrb_value *p[SPRITE_ARGS_MAX];
    for (int i = 0; i < SPRITE_ARGS_MAX; i++) {
        v[i] = mrb_nil_value();
        p[i] = &v[i];
    }
    mrb_get_args(mrb, f, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11], p[12], p[13], p[14],
                 p[15], p[16], p[17], p[18], p[19], p[20], p[21], p[22], p[23], p[24], p[25]);
}

static mrb_value sprite_m(mrb_state *mrb, int count)
{
    mrb_value v[SPRITE_ARGS_MAX];
    sprite_args(mrb, count, v);
    SpriteFields f;
    sprite_fields_start(&f);
    sprite_fields_set_positional(&f, v);
    sprite_fields_set(&f, DK_BLENDMODE_ENUM, v[DRAW_SPRITE_POSITIONAL_COUNT]);
    const bool vr = count == SPRITE_ARGS_MAX;
    if (vr) {
        f.c.z = ruby_value_to_f32(v[DRAW_SPRITE_POSITIONAL_COUNT + 1], 0.0f);
        f.c.angle_x = ruby_value_to_f32(v[DRAW_SPRITE_POSITIONAL_COUNT + 2], 0.0f);
        f.c.angle_y = ruby_value_to_f32(v[DRAW_SPRITE_POSITIONAL_COUNT + 3], 0.0f);
    }
    // The sprites with depth take no texture variant.
    write_sprite_fields(open_scene(), mrb, &f, !vr);
    return mrb_nil_value();
}

static mrb_value draw_sprite_m(mrb_state *mrb, mrb_value) { return sprite_m(mrb, 5); }
static mrb_value draw_sprite_2_m(mrb_state *mrb, mrb_value) { return sprite_m(mrb, 7); }
static mrb_value draw_sprite_3_m(mrb_state *mrb, mrb_value) { return sprite_m(mrb, DRAW_SPRITE_POSITIONAL_COUNT); }
static mrb_value draw_sprite_4_m(mrb_state *mrb, mrb_value) { return sprite_m(mrb, DRAW_SPRITE_POSITIONAL_COUNT + 1); }
static mrb_value draw_vr_sprite_m(mrb_state *mrb, mrb_value) { return sprite_m(mrb, SPRITE_ARGS_MAX); }

static mrb_value draw_sprite_hash_m(mrb_state *mrb, mrb_value)
{
    mrb_value hash;
    mrb_get_args(mrb, "H", &hash);
    if (open_scene()) draw_sprite_from_hash(mrb, hash);
    return mrb_nil_value();
}

// ---- Triangles: written here rather than by the triangle packer, since a nil path stays NULL.

struct TriangleArgs {
    mrb_value x, y, z, x2, y2, z2, x3, y3, z3, r, g, b, a, path;
    mrb_value source_x, source_y, source_x2, source_y2, source_x3, source_y3, blend;
};

static void write_triangle(mrb_state *mrb, const TriangleArgs &t)
{
    const SceneBuffer path = nil_or_string(mrb, t.path, "path");
    if (ruby_alpha_drops(t.a)) return;
    ThreadStream *s = open_scene();
    if (!s) return;
    SceneTriangle c;
    c.x = f32(t.x, 0.0f);
    c.y = f32(t.y, 0.0f);
    c.z = f32(t.z, 0.0f);
    c.x2 = f32(t.x2, 0.0f);
    c.y2 = f32(t.y2, 0.0f);
    c.z2 = f32(t.z2, 0.0f);
    c.x3 = f32(t.x3, 0.0f);
    c.y3 = f32(t.y3, 0.0f);
    c.z3 = f32(t.z3, 0.0f);
    c.r = u32(t.r, 0);
    c.g = u32(t.g, 0);
    c.b = u32(t.b, 0);
    c.a = u32(t.a, 255);
    c.path = path;
    c.source_x = f32(t.source_x, 0.0f);
    c.source_y = f32(t.source_y, 0.0f);
    c.source_x2 = f32(t.source_x2, 0.0f);
    c.source_y2 = f32(t.source_y2, 0.0f);
    c.source_x3 = f32(t.source_x3, 0.0f);
    c.source_y3 = f32(t.source_y3, 0.0f);
    c.blendmode_enum = u32(t.blend, SCENE_BLEND_DEFAULT);
    c.scale_percent = 100;
    scene_write_triangle(s, &c);
}

static mrb_value draw_triangle_m(mrb_state *mrb, mrb_value)
{
    TriangleArgs t;
    t.z = t.z2 = t.z3 = mrb_nil_value();
    mrb_get_args(mrb, "oooooooooooooooooo", &t.x, &t.y, &t.x2, &t.y2, &t.x3, &t.y3, &t.r, &t.g, &t.b, &t.a, &t.path,
                 &t.source_x, &t.source_y, &t.source_x2, &t.source_y2, &t.source_x3, &t.source_y3, &t.blend);
    write_triangle(mrb, t);
    return mrb_nil_value();
}

static mrb_value draw_vr_triangle_m(mrb_state *mrb, mrb_value)
{
    TriangleArgs t;
    mrb_get_args(mrb, "ooooooooooooooooooooo", &t.x, &t.y, &t.z, &t.x2, &t.y2, &t.z2, &t.x3, &t.y3, &t.z3, &t.r, &t.g,
                 &t.b, &t.a, &t.path, &t.source_x, &t.source_y, &t.source_x2, &t.source_y2, &t.source_x3, &t.source_y3,
                 &t.blend);
    write_triangle(mrb, t);
    return mrb_nil_value();
}

// ---- Labels: x, y, text, size_enum, alignment_enum, r, g, b, a, font[, valign[, blend[, z]]]

struct LabelArgs {
    mrb_value x, y, text, size_enum, alignment_enum, r, g, b, a, font, valign, blend, z;
};

#define LABEL_ARGS10(l) &l.x, &l.y, &l.text, &l.size_enum, &l.alignment_enum, &l.r, &l.g, &l.b, &l.a, &l.font

static mrb_value write_label(mrb_state *mrb, const LabelArgs &l)
{
    const SceneBuffer font = nil_or_string(mrb, l.font, "font");
    if (ruby_alpha_drops(l.a)) return mrb_nil_value();
    ThreadStream *s = open_scene();
    if (!s) return mrb_nil_value();
    SceneLabel c;
    c.x = f32(l.x, 0.0f);
    c.y = f32(l.y, 0.0f);
    c.z = f32(l.z, 0.0f);
    c.text = string_bytes(l.text);
    c.font = font;
    c.size_enum = f32(l.size_enum, 0.0f);
    c.alignment_enum = u32(l.alignment_enum, SCENE_ALIGN_LEFT);
    c.r = u32(l.r, 0);
    c.g = u32(l.g, 0);
    c.b = u32(l.b, 0);
    c.a = u32(l.a, 255);
    c.vertical_alignment_enum = u32(l.valign, SCENE_VALIGN_TOP);
    c.blendmode_enum = u32(l.blend, SCENE_BLEND_DEFAULT);
    scene_write_label(s, &c);
    return mrb_nil_value();
}

static void label_args_nil(LabelArgs *l) { l->valign = l->blend = l->z = mrb_nil_value(); }

static mrb_value draw_label_m(mrb_state *mrb, mrb_value)
{
    LabelArgs l;
    label_args_nil(&l);
    mrb_get_args(mrb, "ooSooooooo", LABEL_ARGS10(l));
    return write_label(mrb, l);
}

static mrb_value draw_label_2_m(mrb_state *mrb, mrb_value)
{
    LabelArgs l;
    label_args_nil(&l);
    mrb_get_args(mrb, "ooSoooooooo", LABEL_ARGS10(l), &l.valign);
    return write_label(mrb, l);
}

static mrb_value draw_label_3_m(mrb_state *mrb, mrb_value)
{
    LabelArgs l;
    label_args_nil(&l);
    mrb_get_args(mrb, "ooSooooooooo", LABEL_ARGS10(l), &l.valign, &l.blend);
    return write_label(mrb, l);
}

static mrb_value draw_vr_label_m(mrb_state *mrb, mrb_value)
{
    LabelArgs l;
    label_args_nil(&l);
    mrb_get_args(mrb, "ooSoooooooooo", LABEL_ARGS10(l), &l.valign, &l.blend, &l.z);
    return write_label(mrb, l);
}

// ---- Screenshots: the attributes of a screenshot primitive in the order of a sprite's, with the
// angle's place holding the colour-key tolerance; tiles, flips, anchors and source are not used.

static mrb_value draw_screenshot_m(mrb_state *mrb, mrb_value)
{
    mrb_value path, x, y, w, h, tolerance, a, r, g, b, unused[10];
    mrb_bool flip_h, flip_v;
    mrb_get_args(mrb, "Sooooooooooooobboooooo", &path, &x, &y, &w, &h, &tolerance, &a, &r, &g, &b, &unused[0],
                 &unused[1], &unused[2], &unused[3], &flip_h, &flip_v, &unused[4], &unused[5], &unused[6], &unused[7],
                 &unused[8], &unused[9]);
    ThreadStream *s = open_scene();
    if (!s) return mrb_nil_value();
    SceneScreenshot c;
    c.path = string_bytes(path);
    c.x = f32(x, 0.0f);
    c.y = f32(y, 0.0f);
    c.w = f32(w, 0.0f);
    c.h = f32(h, 0.0f);
    c.tolerance = (int32_t)u32(tolerance, 0);
    c.r = u32(r, 0);
    c.g = u32(g, 0);
    c.b = u32(b, 0);
    c.a = u32(a, 0);
    scene_write_screenshot(s, &c);
    return mrb_nil_value();
}

// ---- One-time requests

static mrb_value set_grid_m(mrb_state *mrb, mrb_value)
{
    mrb_float origin_x, origin_y;
    mrb_int y_direction;
    mrb_get_args(mrb, "ffi", &origin_x, &origin_y, &y_direction);
    ThreadStream *s = open_scene();
    if (!s) return mrb_nil_value();
    SceneSetGrid c;
    c.origin_x = (float)origin_x;
    c.origin_y = (float)origin_y;
    c.y_direction = (int32_t)(uint32_t)(uint64_t)y_direction;
    scene_write_set_grid(s, &c);
    return mrb_nil_value();
}

static mrb_value unload_sprite_m(mrb_state *mrb, mrb_value)
{
    const char *path;
    mrb_get_args(mrb, "z", &path);
    ThreadStream *s = open_scene();
    if (s) scene_write_unload_sprite(s, scene_buffer(path));
    return mrb_nil_value();
}

static mrb_value set_cursor_m(mrb_state *mrb, mrb_value)
{
    const char *path;
    mrb_int hot_x, hot_y;
    mrb_get_args(mrb, "z!ii", &path, &hot_x, &hot_y);
    ThreadStream *s = open_scene();
    if (!s) return mrb_nil_value();
    SceneSetCursor c;
    c.path = scene_buffer(path);
    c.hot_x = (int32_t)(uint32_t)(uint64_t)hot_x;
    c.hot_y = (int32_t)(uint32_t)(uint64_t)hot_y;
    scene_write_set_cursor(s, &c);
    return mrb_nil_value();
}

static mrb_value set_system_cursor_m(mrb_state *mrb, mrb_value)
{
    const char *name;
    mrb_get_args(mrb, "z", &name);
    ThreadStream *s = open_scene();
    if (s) scene_write_set_system_cursor(s, scene_buffer(name));
    return mrb_nil_value();
}

static mrb_value toggle_cursor_m(mrb_state *mrb, mrb_value)
{
    mrb_bool visible;
    mrb_get_args(mrb, "b", &visible);
    ThreadStream *s = open_scene();
    if (s) scene_write_toggle_cursor(s, visible ? 1 : 0);
    return mrb_nil_value();
}

static mrb_value set_mouse_grab_m(mrb_state *mrb, mrb_value)
{
    mrb_int mode;
    mrb_get_args(mrb, "i", &mode);
    ThreadStream *s = open_scene();
    if (s) scene_write_set_mouse_grab(s, (int32_t)(uint32_t)(uint64_t)mode);
    return mrb_nil_value();
}

static mrb_value toggle_fullscreen_m(mrb_state *mrb, mrb_value)
{
    mrb_bool on;
    mrb_get_args(mrb, "b", &on);
    ThreadStream *s = open_scene();
    if (s) scene_write_toggle_fullscreen(s, on ? 1 : 0);
    return mrb_nil_value();
}

static mrb_value openurl_m(mrb_state *mrb, mrb_value)
{
    const char *url;
    mrb_get_args(mrb, "z", &url);
    ThreadStream *s = open_scene();
    if (s) scene_write_open_url(s, scene_buffer(url));
    return mrb_nil_value();
}

// Only a whole image is written: both sizes positive, w x h x 4 bytes countable in a buffer, and
// at least w x h pixels in the Array. Anything less would make the reader reject the command or
// take bytes that were never converted.
static mrb_value upload_pixel_array_m(mrb_state *mrb, mrb_value)
{
    const char *name;
    mrb_int w, h;
    mrb_value pixels;
    mrb_get_args(mrb, "ziiA", &name, &w, &h, &pixels);
    ThreadStream *s = open_scene();
    if (!s || w <= 0 || h <= 0 || w > INT32_MAX || h > INT32_MAX) return mrb_nil_value();
    const uint64_t count = (uint64_t)w * (uint64_t)h;
    if (count > (THREADSTREAM_NULL_MARKER - 1) / 4 || (uint64_t)RARRAY_LEN(pixels) < count) return mrb_nil_value();
    uint32_t *block = (uint32_t *)SDL_malloc((size_t)(count * 4));
    if (!block) return mrb_nil_value();
    const mrb_value *values = RARRAY_PTR(pixels);
    for (uint64_t i = 0; i < count; i++)
        block[i] = SDL_SwapLE32(u32(values[i], 0));
    SceneUploadPixelArray c;
    c.name = scene_buffer(name);
    c.w = (int32_t)w;
    c.h = (int32_t)h;
    c.pixels.data = (const char *)block;
    c.pixels.len = count * 4;
    scene_write_upload_pixel_array(s, &c);
    SDL_free(block);
    return mrb_nil_value();
}

void ffi_init_draw(GameState *gs)
{
    mrb_state *mrb = gs->mrb;
    struct RClass *c = mrb_define_class_under(mrb, gs->ffi_module, "Draw", mrb->object_class);
    gs->draw_class = c;
    struct Method {
        const char *name;
        mrb_func_t fn;
    };
    // The interpreter takes each method's argument count from its argument reading.
    static const Method methods[] = {
        {"draw_solid", draw_solid_m},
        {"draw_solid_2", draw_solid_2_m},
        {"draw_border", draw_border_m},
        {"draw_border_2", draw_border_2_m},
        {"draw_line", draw_line_m},
        {"draw_line_2", draw_line_2_m},
        {"draw_sprite", draw_sprite_m},
        {"draw_sprite_2", draw_sprite_2_m},
        {"draw_sprite_3", draw_sprite_3_m},
        {"draw_sprite_4", draw_sprite_4_m},
        {"draw_sprite_hash", draw_sprite_hash_m},
        {"draw_triangle", draw_triangle_m},
        {"draw_label", draw_label_m},
        {"draw_label_2", draw_label_2_m},
        {"draw_label_3", draw_label_3_m},
        {"draw_screenshot", draw_screenshot_m},
        {"set_grid", set_grid_m},
        {"unload_sprite", unload_sprite_m},
        {"set_cursor", set_cursor_m},
        {"set_system_cursor", set_system_cursor_m},
        {"toggle_cursor", toggle_cursor_m},
        {"set_mouse_grab", set_mouse_grab_m},
        {"toggle_fullscreen", toggle_fullscreen_m},
        {"upload_pixel_array", upload_pixel_array_m},
        {"openurl", openurl_m},
        {"draw_vr_solid", draw_vr_solid_m},
        {"draw_vr_border", draw_vr_border_m},
        {"draw_vr_line", draw_vr_line_m},
        {"draw_vr_sprite", draw_vr_sprite_m},
        {"draw_vr_label", draw_vr_label_m},
        {"draw_vr_triangle", draw_vr_triangle_m},
    };
    for (const Method &m : methods)
        mrb_define_method(mrb, c, m.name, m.fn, MRB_ARGS_ANY());
}
