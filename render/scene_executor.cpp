// The scene executor: reads one scene stream from its first byte and draws
// it. The byte layout and the reading rules live in render/scene_format.h;
// this file decides what each command does.
//
// Everything that persists between calls lives in the render context (grid
// values, the screenshot image, caches, the screen's clear colour); within
// one call only the pass being drawn is tracked, in an ExecPass.

#include "render/scene_executor.h"

#include <math.h>
#include <string.h>

#include "core/cvar.h"
#include "core/fileutil.h"
#include "core/log.h"
#include "core/metadata.h"
#include "core/saturate.h"
#include "render/font.h"
#include "render/image.h"
#include "render/render_context.h"
#include "render/render_frame.h"
#include "render/scene_format.h"
#include "render/texture_cache.h"
#include "render/threadstream.h"

// log_limited's counter for invalid mouse-grab values, over the program's life.
static int32_t mouse_grab_log_counter = 0;

// ---- Placement

struct Place {
    float ox, oy, d; // grid origin and y direction
    float s;         // render scale
    float lx, ly;    // letterbox, 0 when it does not apply
    int set;         // a grid has been set since draw_init
};

// What the pass's last sprite was drawn with. Within a pass no texture of the texture map is
// destroyed or replaced (unloads, uploads and render targets happen between passes; a first
// load only fills an empty entry), so a texture keeps the size SDL gave for it, and the
// modulation last set on it is still set. The entry's texture is read again each time.
struct SpriteMemo {
    TextureEntry *entry; // NULL: nothing remembered
    size_t name_len;
    SDL_Texture *texture; // the entry's texture when its size was asked
    int w, h;
    int mods_set; // the values below are set on `texture`
    SDL_BlendMode blend;
    uint8_t r, g, b, a;
};

// The pass being drawn.
struct ExecPass {
    int screen;          // the pass's target is NULL: letterbox applies (also into the screenshot image)
    int skipped;         // primitives are read and dropped
    SDL_Texture *target; // the renderer's current target; NULL for the screen
    Place place;         // how the pass's primitives are placed
    // What the renderer draws on, in its own units, and how many output
    // pixels one unit is: what lies wholly outside is never handed to SDL.
    float bound_w, bound_h;
    float scale_x, scale_y;
    SpriteMemo *memo; // forgotten when a pass begins
};

static Place exec_place(RenderContext *ctx, int with_letterbox)
{
    Place p;
    p.ox = (float)ctx->grid_origin_x;
    p.oy = (float)ctx->grid_origin_y;
    p.d = (float)ctx->grid_y_direction;
    p.s = ctx->render_scale;
    p.lx = with_letterbox ? (float)ctx->letterbox_x : 0.0f;
    p.ly = with_letterbox ? (float)ctx->letterbox_y : 0.0f;
    p.set = SDL_AtomicGet(&ctx->grid_set) != 0;
    return p;
}

static SDL_FPoint place_point(const Place &p, float x, float y)
{
    SDL_FPoint r = {0.0f, 0.0f};
    if (!p.set) return r;
    r.x = (x + p.ox) * p.s + p.lx;
    r.y = (y * p.d + p.oy) * p.s + p.ly;
    return r;
}

// A negative width or height extends the rectangle to the other side of
// its x or y; with y growing upwards y is the bottom edge.
static SDL_FRect place_rect(const Place &p, float x, float y, float w, float h)
{
    SDL_FRect r = {0.0f, 0.0f, 0.0f, 0.0f};
    if (!p.set) return r;
    const float hd = h * p.d;
    float left = x + p.ox;
    if (w < 0.0f) left += w;
    float top = y * p.d + p.oy;
    if (hd < 0.0f) top += hd;
    r.x = left * p.s + p.lx;
    r.y = top * p.s + p.ly;
    r.w = fabsf(w) * p.s;
    r.h = fabsf(hd) * p.s;
    return r;
}

// ---- Keeping SDL's numbers sane
//
// SDL's software renderer (the dummy driver's, and the last fallback)
// converts coordinates to int and sizes its scratch surfaces by the
// destination, so NaN, infinities and far-off or huge values crash it or
// make it allocate without bound. Each primitive is checked once here; one
// within these limits reaches SDL exactly as placed.

// How far from the target a coordinate may lie, in renderer units.
static const double EXEC_COORD_LIMIT = 16777216.0; // 2^24
// The largest side, in output pixels, of a sprite that SDL draws whole; a
// bigger one is cut to the texels that can show on the target.
static const double EXEC_SPRITE_SIDE_LIMIT = 4096.0;
// Slack around the target, in renderer units, so that culling and cutting
// never take away a pixel SDL would have drawn.
static const double EXEC_BOUND_MARGIN = 2.0;

static int finite4(float a, float b, float c, float d)
{
    return isfinite(a) && isfinite(b) && isfinite(c) && isfinite(d);
}

static int within_limit(double v) { return v >= -EXEC_COORD_LIMIT && v <= EXEC_COORD_LIMIT; }

// Whether the box [x0, x1] x [y0, y1] may show on the pass's target.
static int box_visible(const ExecPass &pass, double x0, double y0, double x1, double y1)
{
    return x1 >= -EXEC_BOUND_MARGIN && y1 >= -EXEC_BOUND_MARGIN && x0 <= pass.bound_w + EXEC_BOUND_MARGIN &&
           y0 <= pass.bound_h + EXEC_BOUND_MARGIN;
}

// Whether a geometry vertex lies within a target's size of the target.
static int near_target(const ExecPass &pass, double x, double y)
{
    const double g = SDL_max(pass.bound_w, pass.bound_h);
    return x >= -g && y >= -g && x <= pass.bound_w + g && y <= pass.bound_h + g;
}

// A rectangle far beyond the target is cut to just past its edges: the
// part SDL is not given would not have shown.
static SDL_FRect clamp_rect(const ExecPass &pass, const SDL_FRect &r)
{
    const double lo_x = -EXEC_BOUND_MARGIN, hi_x = pass.bound_w + EXEC_BOUND_MARGIN;
    const double lo_y = -EXEC_BOUND_MARGIN, hi_y = pass.bound_h + EXEC_BOUND_MARGIN;
    const double x0 = SDL_max((double)r.x, lo_x), y0 = SDL_max((double)r.y, lo_y);
    const double x1 = SDL_min((double)r.x + r.w, hi_x), y1 = SDL_min((double)r.y + r.h, hi_y);
    SDL_FRect out = {(float)x0, (float)y0, (float)(x1 - x0), (float)(y1 - y0)};
    return out;
}

// A vertex being cut: position in renderer units, texture coordinates.
struct CutVertex {
    double x, y, u, v;
};

// At most four corners, and each cut of a convex polygon adds at most one.
#define CUT_MAX_VERTICES 8

// Sutherland-Hodgman against one edge: keeps the side where
// sign * (axis value - limit) <= 0. Never writes more than CUT_MAX_VERTICES,
// whatever rounding does to a polygon that is only nearly convex.
static int cut_polygon(const CutVertex *in, int n, CutVertex *out, int axis, double limit, double sign)
{
    int m = 0;
    for (int i = 0; i < n && m < CUT_MAX_VERTICES; i++) {
        const CutVertex &a = in[i], &b = in[(i + 1) % n];
        const double da = sign * ((axis ? a.y : a.x) - limit), db = sign * ((axis ? b.y : b.x) - limit);
        if (da <= 0.0) out[m++] = a;
        if (m < CUT_MAX_VERTICES && ((da < 0.0 && db > 0.0) || (da > 0.0 && db < 0.0))) {
            const double t = da / (da - db);
            out[m++] = {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.u + (b.u - a.u) * t, a.v + (b.v - a.v) * t};
        }
    }
    return m;
}

// SDL's software rasteriser multiplies a triangle's area (in output pixels,
// times 8 for its fixed point) by a corner's texel coordinates in 32-bit
// int; past 2^31 it samples far outside the texture, which reads unmapped
// memory for a large one. A triangle whose product could come near that is
// drawn as the four halves of its edges (recursively), which covers the same
// pixels with the same texture mapping.
static const double EXEC_TEXEL_AREA_LIMIT = 134217728.0; // 2^27: a factor of 2 short of the overflow

static int triangle_fits(const ExecPass &pass, double tw, double th, const SDL_Vertex &a, const SDL_Vertex &b,
                         const SDL_Vertex &c)
{
    const double area = fabs(((double)b.position.x - a.position.x) * ((double)c.position.y - a.position.y) -
                             ((double)b.position.y - a.position.y) * ((double)c.position.x - a.position.x)) *
                        0.5 * pass.scale_x * pass.scale_y;
    double texel = 1.0;
    const SDL_Vertex *corners[3] = {&a, &b, &c};
    for (const SDL_Vertex *v : corners)
        texel = SDL_max(texel, SDL_max(fabs(v->tex_coord.x * tw), fabs(v->tex_coord.y * th)) + 1.0);
    return area * texel <= EXEC_TEXEL_AREA_LIMIT;
}

// Appends the triangle, or its four halves, to out; one that still does not
// fit after `depth` halvings, or would not fit in cap, is left out rather
// than drawn whole.
static void split_triangle(const ExecPass &pass, double tw, double th, const SDL_Vertex &a, const SDL_Vertex &b,
                           const SDL_Vertex &c, SDL_Vertex *out, int *n, int cap, int depth)
{
    if (triangle_fits(pass, tw, th, a, b, c)) {
        if (*n + 3 <= cap) {
            out[(*n)++] = a;
            out[(*n)++] = b;
            out[(*n)++] = c;
        }
        return;
    }
    if (depth <= 0) return;
    auto mid = [](const SDL_Vertex &p, const SDL_Vertex &q) {
        SDL_Vertex m = p;
        m.position.x = (float)(((double)p.position.x + q.position.x) * 0.5);
        m.position.y = (float)(((double)p.position.y + q.position.y) * 0.5);
        m.tex_coord.x = (float)(((double)p.tex_coord.x + q.tex_coord.x) * 0.5);
        m.tex_coord.y = (float)(((double)p.tex_coord.y + q.tex_coord.y) * 0.5);
        return m;
    };
    const SDL_Vertex ab = mid(a, b), bc = mid(b, c), ca = mid(c, a);
    split_triangle(pass, tw, th, a, ab, ca, out, n, cap, depth - 1);
    split_triangle(pass, tw, th, ab, b, bc, out, n, cap, depth - 1);
    split_triangle(pass, tw, th, ca, bc, c, out, n, cap, depth - 1);
    split_triangle(pass, tw, th, ab, bc, ca, out, n, cap, depth - 1);
}

// SDL_RenderGeometry for textured triangles that share one colour, split
// where SDL's arithmetic needs it (indices NULL: every three vertices are a
// triangle).
static void draw_geometry(RenderContext *ctx, const ExecPass &pass, SDL_Texture *texture, const SDL_Vertex *vertices,
                          int vertex_count, const int *indices, int count)
{
    int tw = 0, th = 0;
    if (SDL_QueryTexture(texture, NULL, NULL, &tw, &th) != 0) return;
    int fits = 1;
    for (int i = 0; i + 2 < count && fits; i += 3)
        fits = triangle_fits(pass, tw, th, vertices[indices ? indices[i] : i],
                             vertices[indices ? indices[i + 1] : i + 1], vertices[indices ? indices[i + 2] : i + 2]);
    if (fits) {
        SDL_RenderGeometry(ctx->renderer, texture, vertices, vertex_count, indices, indices ? count : 0);
        return;
    }
    // The corners are within the target's reach, whose area and texture
    // sides are bounded, so the split ends well before these.
    const int cap = 3 * 65536, depth = 9;
    SDL_Vertex *out = (SDL_Vertex *)SDL_malloc(sizeof(SDL_Vertex) * cap);
    if (!out) return;
    int n = 0;
    for (int i = 0; i + 2 < count; i += 3)
        split_triangle(pass, tw, th, vertices[indices ? indices[i] : i], vertices[indices ? indices[i + 1] : i + 1],
                       vertices[indices ? indices[i + 2] : i + 2], out, &n, cap, depth);
    SDL_RenderGeometry(ctx->renderer, texture, out, n, NULL, 0);
    SDL_free(out);
}

// Draws a convex polygon (at most 4 corners) cut to the pass's target as a
// fan of textured triangles, every vertex in `colour`.
static void draw_cut_polygon(RenderContext *ctx, const ExecPass &pass, SDL_Texture *texture, const CutVertex *corners,
                             int n, SDL_Color colour)
{
    CutVertex a[CUT_MAX_VERTICES], b[CUT_MAX_VERTICES];
    for (int i = 0; i < n; i++)
        a[i] = corners[i];
    n = cut_polygon(a, n, b, 0, -EXEC_BOUND_MARGIN, -1.0);
    n = cut_polygon(b, n, a, 0, pass.bound_w + EXEC_BOUND_MARGIN, 1.0);
    n = cut_polygon(a, n, b, 1, -EXEC_BOUND_MARGIN, -1.0);
    n = cut_polygon(b, n, a, 1, pass.bound_h + EXEC_BOUND_MARGIN, 1.0);
    if (n < 3) return;
    SDL_Vertex vertices[CUT_MAX_VERTICES];
    int indices[(CUT_MAX_VERTICES - 2) * 3];
    for (int i = 0; i < n; i++) {
        vertices[i].position.x = (float)a[i].x;
        vertices[i].position.y = (float)a[i].y;
        vertices[i].color = colour;
        vertices[i].tex_coord.x = (float)a[i].u;
        vertices[i].tex_coord.y = (float)a[i].v;
    }
    int k = 0;
    for (int i = 1; i + 1 < n; i++) {
        indices[k++] = 0;
        indices[k++] = i;
        indices[k++] = i + 1;
    }
    draw_geometry(ctx, pass, texture, vertices, n, indices, k);
}

// ---- Textures

// Image pixels per texture pixel unit: render targets follow the render
// scale, images their declared resolution (or the render scale).
static float exec_image_scale(RenderContext *ctx, uint32_t kind, uint32_t scale_percent)
{
    if (kind == TEXTURE_KIND_RENDER_TARGET) return ctx->render_scale;
    if (scene_scale_percent_is_fixed(scale_percent)) return (float)scale_percent / 100.0f;
    return ctx->render_scale;
}

// A texture size the renderer can make: above 0 and within its limit (or
// within SCENE_TEXTURE_MAX_SIDE when it reports none).
static int exec_texture_size_ok(RenderContext *ctx, int64_t w, int64_t h)
{
    const int64_t max_w = ctx->max_texture_width > 0 ? ctx->max_texture_width : SCENE_TEXTURE_MAX_SIDE;
    const int64_t max_h = ctx->max_texture_height > 0 ? ctx->max_texture_height : SCENE_TEXTURE_MAX_SIDE;
    return w > 0 && h > 0 && w <= max_w && h <= max_h;
}

static int exec_set_target(RenderContext *ctx, SDL_Texture *texture)
{
    return SDL_SetRenderTarget(ctx->renderer, texture) == 0;
}

// ---- Top-level commands

static void exec_unload_sprite(RenderContext *ctx, const SceneBuffer &path)
{
    if (!path.data || !path.data[0]) return;
    TextureEntry *entry = lookup_texture_no_fallback(ctx, path.data);
    if (!entry) return;
    // An image that failed is read again at its next use, changed or not.
    entry->load_failed = 0;
    if (!entry->texture) return;
    SDL_DestroyTexture(entry->texture);
    entry->texture = NULL;
    texture_size_forget(path.data);
}

static void exec_upload_pixel_array(RenderContext *ctx, const SceneUploadPixelArray &c)
{
    if (!c.name.data || !c.name.data[0] || !c.pixels.data || c.w <= 0 || c.h <= 0) return;
    // In 64 bits: a wrapped product would let a short buffer pass for a huge
    // image and the upload read far past it.
    const uint64_t bytes = (uint64_t)c.w * (uint64_t)c.h * 4u;
    if (c.pixels.len != bytes || !exec_texture_size_ok(ctx, c.w, c.h)) return;

    TextureEntry *entry = lookup_texture_no_fallback(ctx, c.name.data);
    if (!entry) return;
    if (entry->texture) {
        int tw = 0, th = 0;
        if (SDL_QueryTexture(entry->texture, NULL, NULL, &tw, &th) != 0) return;
        if (tw != c.w || th != c.h) {
            SDL_DestroyTexture(entry->texture);
            entry->texture = NULL;
        }
    }
    if (!entry->texture) {
        entry->texture = SDL_CreateTexture(ctx->renderer, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_STATIC, c.w, c.h);
        if (!entry->texture) {
            texture_size_forget(c.name.data);
            return;
        }
        SDL_SetTextureBlendMode(entry->texture, SDL_BLENDMODE_BLEND);
    }
    SDL_UpdateTexture(entry->texture, NULL, c.pixels.data, c.w * 4);
    texture_size_record(c.name.data, c.w, c.h);
}

static void exec_set_system_cursor(RenderContext *ctx, const SceneBuffer &name)
{
    if (!name.data) return;
    int32_t id;
    if (SDL_strcmp(name.data, "arrow") == 0)
        id = SDL_SYSTEM_CURSOR_ARROW;
    else if (SDL_strcmp(name.data, "ibeam") == 0)
        id = SDL_SYSTEM_CURSOR_IBEAM;
    else if (SDL_strcmp(name.data, "wait") == 0)
        id = SDL_SYSTEM_CURSOR_WAIT;
    else if (SDL_strcmp(name.data, "hand") == 0)
        id = SDL_SYSTEM_CURSOR_HAND;
    else
        return;
    SDL_SetCursor(lookup_system_cursor(ctx, id));
}

static void exec_set_mouse_grab(RenderContext *ctx, int32_t mode)
{
    switch (mode) {
    case SCENE_MOUSE_FREE:
        SDL_SetRelativeMouseMode(SDL_FALSE);
        SDL_SetWindowGrab(ctx->window, SDL_FALSE);
        break;
    case SCENE_MOUSE_GRABBED:
        SDL_SetRelativeMouseMode(SDL_FALSE);
        SDL_SetWindowGrab(ctx->window, SDL_TRUE);
        break;
    case SCENE_MOUSE_RELATIVE:
        SDL_SetWindowGrab(ctx->window, SDL_FALSE);
        SDL_SetRelativeMouseMode(SDL_TRUE);
        break;
    default:
        log_limited(&mouse_grab_log_counter, "Engine", LOG_LEVEL_ERROR,
                    "App tried to set an invalid mouse grab value of %d, ignoring", (int)mode);
        break;
    }
}

// Reads a rectangle of the screenshot image back and writes it as a PNG
// under the game directory. The image is the size of the screen's output,
// so the rectangle is placed exactly as a screen pass placed what it drew.
static void exec_screenshot(RenderContext *ctx, const SceneScreenshot &c)
{
    if (!ctx->screenshot_texture) return;
    const SDL_FRect placed = place_rect(exec_place(ctx, 1), c.x, c.y, c.w, c.h);
    if (!finite4(placed.x, placed.y, placed.w, placed.h)) return;
    SDL_Rect rect;
    rect.x = saturate_to_i32(placed.x);
    rect.y = saturate_to_i32(placed.y);
    // One integer size for the buffer, the read-back pitch and the PNG.
    rect.w = saturate_to_i32(placed.w);
    rect.h = saturate_to_i32(placed.h);
    if (rect.w <= 0 || rect.h <= 0 || rect.w > SCENE_TEXTURE_MAX_SIDE || rect.h > SCENE_TEXTURE_MAX_SIDE) return;
    int image_w = 0, image_h = 0;
    if (SDL_QueryTexture(ctx->screenshot_texture, NULL, NULL, &image_w, &image_h) != 0) return;
    const uint64_t bytes = (uint64_t)rect.w * (uint64_t)rect.h * 4u;
    // Zeroed: whatever part of the rectangle lies outside the image stays
    // transparent black instead of leaking old memory into the file.
    uint8_t *pixels = (uint8_t *)SDL_calloc(1, (size_t)bytes);
    if (!pixels) return;

    // Only the part inside the image is read, into its place in the
    // buffer. Cut here, in 64 bits: a rectangle far off the image would
    // overflow SDL's own int arithmetic and read past the buffer.
    const int64_t x0 = SDL_max((int64_t)rect.x, (int64_t)0), y0 = SDL_max((int64_t)rect.y, (int64_t)0);
    const int64_t x1 = SDL_min((int64_t)rect.x + rect.w, (int64_t)image_w);
    const int64_t y1 = SDL_min((int64_t)rect.y + rect.h, (int64_t)image_h);
    int ok = 1;
    if (x0 < x1 && y0 < y1) {
        const SDL_Rect inside = {(int)x0, (int)y0, (int)(x1 - x0), (int)(y1 - y0)};
        uint8_t *at = pixels + ((uint64_t)(y0 - rect.y) * (uint64_t)rect.w + (uint64_t)(x0 - rect.x)) * 4u;
        ok = exec_set_target(ctx, ctx->screenshot_texture);
        if (ok) ok = SDL_RenderReadPixels(ctx->renderer, &inside, SDL_PIXELFORMAT_ABGR8888, at, rect.w * 4) == 0;
        exec_set_target(ctx, NULL);
    }
    if (!ok) {
        SDL_free(pixels);
        return;
    }

    const int64_t r = scene_clamp_channel(c.r), g = scene_clamp_channel(c.g), b = scene_clamp_channel(c.b);
    const uint8_t a = scene_clamp_channel(c.a);
    const int64_t tol = c.tolerance;
    if (tol >= 0) {
        for (uint64_t i = 0; i < bytes; i += 4) {
            uint8_t *p = pixels + i;
            if (p[0] >= r - tol && p[0] <= r + tol && p[1] >= g - tol && p[1] <= g + tol && p[2] >= b - tol &&
                p[2] <= b + tol)
                p[3] = a;
        }
    }

    // Cut at a NUL, the path would name another file: refused, as every write path refuses one.
    if (c.path.data && c.path.data[0] && !memchr(c.path.data, 0, (size_t)c.path.len)) {
        uint64_t png_size = 0;
        uint8_t *png = encode_png(pixels, rect.w, rect.h, 0, 0, &png_size);
        if (png) {
            native_file_write(0, draw_game_dir, c.path.data, png, png_size);
            SDL_free(png);
        }
    }
    SDL_free(pixels);
}

// ---- Primitives

// A border's edges drawn as filled rectangles at least one output pixel
// thick: under a scale below 1 SDL's one-unit lines fall between output
// pixels and whole edges vanish.
static void draw_thin_border(RenderContext *ctx, const ExecPass &pass, const SDL_FRect &r)
{
    const float tx = SDL_max(1.0f, 1.0f / pass.scale_x), ty = SDL_max(1.0f, 1.0f / pass.scale_y);
    if (r.w <= 2.0f * tx || r.h <= 2.0f * ty) {
        SDL_RenderFillRectF(ctx->renderer, &r);
        return;
    }
    // The sides run between the top and bottom edges, so no pixel is
    // blended twice.
    const SDL_FRect edges[4] = {
        {r.x, r.y, r.w, ty},
        {r.x, r.y + r.h - ty, r.w, ty},
        {r.x, r.y + ty, tx, r.h - 2.0f * ty},
        {r.x + r.w - tx, r.y + ty, tx, r.h - 2.0f * ty},
    };
    SDL_RenderFillRectsF(ctx->renderer, edges, 4);
}

static void exec_rect(RenderContext *ctx, const ExecPass &pass, const SceneRect &c, int fill)
{
    const Place &p = pass.place;
    if (!p.set) return; // collapsed at 0,0: nothing to see
    SDL_FRect r = place_rect(p, c.x, c.y, c.w, c.h);
    if (!finite4(r.x, r.y, r.w, r.h)) return;
    const double x1 = (double)r.x + r.w, y1 = (double)r.y + r.h;
    if (!box_visible(pass, r.x, r.y, x1, y1)) return;
    if (!within_limit(r.x) || !within_limit(r.y) || !within_limit(x1) || !within_limit(y1)) r = clamp_rect(pass, r);
    SDL_SetRenderDrawColor(ctx->renderer, scene_clamp_channel(c.r), scene_clamp_channel(c.g), scene_clamp_channel(c.b),
                           scene_clamp_channel(c.a));
    SDL_SetRenderDrawBlendMode(ctx->renderer, scene_blend_mode(c.blendmode_enum));
    if (fill)
        SDL_RenderFillRectF(ctx->renderer, &r);
    else if (pass.scale_x < 1.0f || pass.scale_y < 1.0f)
        draw_thin_border(ctx, pass, r);
    else
        SDL_RenderDrawRectF(ctx->renderer, &r);
}

// Liang-Barsky: cuts the segment to just past the target. 0 when nothing
// of it is left.
static int cut_line(const ExecPass &pass, double *x0, double *y0, double *x1, double *y1)
{
    const double dx = *x1 - *x0, dy = *y1 - *y0;
    const double p[4] = {-dx, dx, -dy, dy};
    const double q[4] = {*x0 + EXEC_BOUND_MARGIN, pass.bound_w + EXEC_BOUND_MARGIN - *x0, *y0 + EXEC_BOUND_MARGIN,
                         pass.bound_h + EXEC_BOUND_MARGIN - *y0};
    double t0 = 0.0, t1 = 1.0;
    for (int i = 0; i < 4; i++) {
        if (p[i] == 0.0) {
            if (q[i] < 0.0) return 0;
            continue;
        }
        const double t = q[i] / p[i];
        if (p[i] < 0.0)
            t0 = SDL_max(t0, t);
        else
            t1 = SDL_min(t1, t);
        if (t0 > t1) return 0;
    }
    const double ox = *x0, oy = *y0;
    *x0 = ox + t0 * dx, *y0 = oy + t0 * dy;
    *x1 = ox + t1 * dx, *y1 = oy + t1 * dy;
    return 1;
}

static void exec_line(RenderContext *ctx, const ExecPass &pass, const SceneLine &c)
{
    const Place &p = pass.place;
    if (!p.set) return;
    SDL_FPoint a = place_point(p, c.x, c.y);
    SDL_FPoint b = place_point(p, c.x2, c.y2);
    if (!finite4(a.x, a.y, b.x, b.y)) return;
    if (!within_limit(a.x) || !within_limit(a.y) || !within_limit(b.x) || !within_limit(b.y)) {
        double x0 = a.x, y0 = a.y, x1 = b.x, y1 = b.y;
        if (!cut_line(pass, &x0, &y0, &x1, &y1)) return;
        a = {(float)x0, (float)y0};
        b = {(float)x1, (float)y1};
    }
    SDL_SetRenderDrawColor(ctx->renderer, scene_clamp_channel(c.r), scene_clamp_channel(c.g), scene_clamp_channel(c.b),
                           scene_clamp_channel(c.a));
    SDL_SetRenderDrawBlendMode(ctx->renderer, scene_blend_mode(c.blendmode_enum));
    SDL_RenderDrawLine(ctx->renderer, saturate_to_i32(a.x), saturate_to_i32(a.y), saturate_to_i32(b.x),
                       saturate_to_i32(b.y));
}

// The texture of a sprite's path and its size, from the memo when the path is the last one.
// 0 when there is nothing to draw with.
static int sprite_texture(RenderContext *ctx, SpriteMemo *m, const SceneBuffer &path, TextureLookup *found, int *w,
                          int *h)
{
    if (m->entry && path.data && path.len == m->name_len && path.data[path.len] == '\0' &&
        memcmp(path.data, m->entry->name, m->name_len) == 0 && m->entry->texture) {
        found->kind = m->entry->kind;
        found->texture = m->entry->texture;
        found->entry = m->entry;
    } else {
        *found = lookup_texture(ctx, path.data);
        if (!found->texture) return 0;
        m->entry = found->entry;
        if (m->entry) m->name_len = strlen(m->entry->name);
    }
    if (found->entry && found->texture == m->texture) {
        *w = m->w;
        *h = m->h;
    } else {
        if (SDL_QueryTexture(found->texture, NULL, NULL, w, h) != 0) return 0;
        if (found->entry) {
            m->texture = found->texture;
            m->w = *w;
            m->h = *h;
            m->mods_set = 0;
        }
    }
    return *w != 0 && *h != 0;
}

// Sets a texture's blending and modulation, leaving alone what the memo says is set already.
static inline __attribute__((always_inline)) void
set_texture_mods(SpriteMemo *m, SDL_Texture *texture, SDL_BlendMode blend, uint8_t r, uint8_t g, uint8_t b, uint8_t a)
{
    const int known = m->mods_set && texture == m->texture;
    if (known && blend == m->blend && r == m->r && g == m->g && b == m->b && a == m->a) return; // the usual case
    if (!known || blend != m->blend) SDL_SetTextureBlendMode(texture, blend);
    if (!known || r != m->r || g != m->g || b != m->b) SDL_SetTextureColorMod(texture, r, g, b);
    if (!known || a != m->a) SDL_SetTextureAlphaMod(texture, a);
    if (texture == m->texture) {
        m->mods_set = 1;
        m->blend = blend;
        m->r = r, m->g = g, m->b = b, m->a = a;
    }
}

// The part of the image a sprite shows, in texture pixels; 0 when it shows nothing. An
// out-of-bounds request is warned of once per image.
static int sprite_source_rect(const SceneSprite &c, float t, int tw_i, int th_i, const SDL_FRect &dst,
                              TextureEntry *entry, SDL_Rect *src)
{
    const float tw = (float)tw_i, th = (float)th_i;
    float left, top, width, height;
    if (c.tile_x == SCENE_TILE_NONE_X && c.tile_y == SCENE_TILE_NONE_Y && c.tile_w == SCENE_TILE_NONE_W &&
        c.tile_h == SCENE_TILE_NONE_H) {
        // The source rectangle's y counts from the image's bottom.
        left = c.source_x * t;
        width = c.source_w == SCENE_SOURCE_WHOLE ? tw : c.source_w * t;
        height = c.source_h == SCENE_SOURCE_WHOLE ? th : c.source_h * t;
        top = th - c.source_y * t - height;
    } else {
        // A tile's y counts from the image's top.
        left = c.tile_x * t;
        top = c.tile_y * t;
        width = c.tile_w == -1.0f ? tw : c.tile_w * t;
        height = c.tile_h == -1.0f ? th : c.tile_h * t;
    }
    if (width < 0.0f) width = tw;
    if (height < 0.0f) height = th;
    if (!finite4(left, top, width, height)) return 0;
    if (left >= tw || top >= th || width == 0.0f || height == 0.0f || dst.w == 0.0f || dst.h == 0.0f) return 0;

    if (entry && !entry->warned && (top + height > th || left + width > tw)) {
        log_warn("Engine",
                 "* WARNING: You are rendering passed the boundaries of the =%s=.\n"
                 "This will cause stretching of the sprite.\n"
                 "=%s='s ~w~ and ~h~ are: ~w: %d, h: %d~.\n"
                 "The ~rect~ you requested was: ~x: %f, y: %f, w: %f, h: %f]~.",
                 c.path.data, c.path.data, tw_i, th_i, (double)left, (double)top, (double)width, (double)height);
        entry->warned = 1;
    }

    // SDL cuts the source to the texture (stretching what is left over the
    // whole destination); done here in 64 bits, as its int sums overflow.
    const int64_t sx = saturate_to_i32(left), sy = saturate_to_i32(top);
    const int64_t sx0 = SDL_max(sx, (int64_t)0), sy0 = SDL_max(sy, (int64_t)0);
    const int64_t sx1 = SDL_min(sx + saturate_to_i32(width), (int64_t)tw_i);
    const int64_t sy1 = SDL_min(sy + saturate_to_i32(height), (int64_t)th_i);
    if (sx0 >= sx1 || sy0 >= sy1) return 0;
    *src = {(int)sx0, (int)sy0, (int)(sx1 - sx0), (int)(sy1 - sy0)};
    return 1;
}

// ---- Sprites too big or too far for SDL to take whole
//
// Such a sprite is drawn as the whole texels of its source that can show on
// the target: each piece an integer source rectangle over the exact
// destination of those texels, so that every pixel shows the texel an uncut
// draw shows there. (Textured geometry does not do: SDL's software renderer
// takes a vertex's texture coordinate as a whole texel, so a cut between
// texel edges moved the picture by up to a texel.) A turned sprite is cut the
// same way in its own, unturned, frame.

// Texels at least this big, in output pixels, are placed one by one when
// the sprite is not turned: SDL stretches a run of texels over whole pixels
// and may put an edge inside it a pixel off, while a lone texel lands on
// exactly the pixels whose centres it covers.
static const double EXEC_TEXEL_ALONE = 16.0;
// At most this many pieces for that exactness; past it, runs.
static const double EXEC_PIECES_FOR_EXACTNESS = 8192.0;

// The destination texels along one axis of the sprite that can show, and
// how they are cut into pieces no longer than SDL's software renderer may
// take as scratch (EXEC_SPRITE_SIDE_LIMIT output pixels).
struct CutAxis {
    double origin, step; // where the first destination texel starts, one texel's length (renderer units)
    int first, last;     // [first, last) in destination texels, counted from origin
    int alone;           // one texel a piece: one colour along this axis, so it may be cut anywhere
    int run;             // otherwise, texels a piece
    double lo, hi;       // what a lone texel is cut to (renderer units)
    double longest;      // the longest piece (renderer units)
};

// 0 when no texel lies within [lo, hi]. One texel more on each side than
// the span touches, so rounding never loses an edge pixel.
static int cut_axis(CutAxis *a, double origin, double length, int texels, double lo, double hi, double scale)
{
    a->origin = origin;
    a->step = length / texels;
    double f = floor((lo - origin) / a->step) - 1.0, l = ceil((hi - origin) / a->step) + 1.0;
    f = SDL_max(f, 0.0);
    l = SDL_min(l, (double)texels);
    if (!(f < l)) return 0;
    a->first = (int)f;
    a->last = (int)l;
    a->lo = lo;
    a->hi = hi;
    a->longest = EXEC_SPRITE_SIDE_LIMIT / scale;
    // A texel longer than half a piece goes alone.
    const double per_piece = floor(a->longest / a->step);
    a->alone = per_piece < 2.0;
    a->run = a->alone ? 1 : (int)SDL_min(per_piece, (double)texels);
    return 1;
}

// One piece along an axis: destination texels [c0, c1) over [a, b).
struct CutSpan {
    int c0, c1;
    double a, b;
};

// Walks an axis piece by piece: `c` the next texel, `at` how far into a
// lone texel the walk is. 0 at the end.
static int next_span(const CutAxis &x, int *c, double *at, CutSpan *s)
{
    while (*c < x.last) {
        if (!x.alone) {
            s->c0 = *c;
            s->c1 = SDL_min(x.last, *c + x.run);
            s->a = x.origin + s->c0 * x.step;
            s->b = x.origin + s->c1 * x.step;
            *c = s->c1;
            return 1;
        }
        const double t0 = SDL_max(SDL_max(x.origin + *c * x.step, x.lo), *at);
        const double t1 = SDL_min(x.origin + (*c + 1) * x.step, x.hi);
        if (t0 < t1) {
            s->c0 = *c;
            s->c1 = *c + 1;
            s->a = t0;
            s->b = SDL_min(t1, t0 + x.longest);
            if (s->b < t1) {
                *at = s->b;
            } else {
                ++*c;
                *at = -HUGE_VAL;
            }
            return 1;
        }
        ++*c;
        *at = -HUGE_VAL;
    }
    return 0;
}

// The destination [a, b) of an unturned piece as the whole output pixels
// [p0, p1) whose centres it covers; 0 when there are none.
static int pixel_span(double a, double b, double scale, float *start, float *length)
{
    const double p0 = ceil(a * scale - 0.5), p1 = ceil(b * scale - 0.5);
    if (!(p0 < p1)) return 0;
    // SDL's software renderer truncates position and size each toward
    // zero after scaling: a sixty-fourth beyond the pixel keeps both whole
    // through float rounding, and moves no pixel centre for the others.
    const double hair = 1.0 / 64.0;
    *start = (float)((p0 + (p0 < 0.0 ? -hair : hair)) / scale);
    *length = (float)((p1 - p0 + hair) / scale);
    return 1;
}

// Draws the texels of src that can show, from a sprite whose destination
// is dst, turned by `angle` (SDL's, clockwise; 0: not turned) about (px, py).
static void draw_sprite_cut(RenderContext *ctx, const ExecPass &pass, SDL_Texture *texture, const SDL_Rect &src,
                            const SDL_FRect &dst, double angle, double px, double py, int flip)
{
    const double m = EXEC_BOUND_MARGIN;
    // The target, in the sprite's unturned frame.
    double lo_x = -m, lo_y = -m, hi_x = pass.bound_w + m, hi_y = pass.bound_h + m;
    double cs = 1.0, sn = 0.0;
    if (angle != 0.0) {
        const double rad = angle * (M_PI / 180.0);
        cs = cos(rad), sn = sin(rad);
        const double tx[4] = {lo_x, hi_x, hi_x, lo_x}, ty[4] = {lo_y, lo_y, hi_y, hi_y};
        for (int i = 0; i < 4; i++) {
            // Turned back: the inverse of SDL's turn about the pivot.
            const double dx = tx[i] - px, dy = ty[i] - py;
            const double ux = px + dx * cs + dy * sn, uy = py - dx * sn + dy * cs;
            if (i == 0) {
                lo_x = hi_x = ux, lo_y = hi_y = uy;
            } else {
                lo_x = SDL_min(lo_x, ux), hi_x = SDL_max(hi_x, ux);
                lo_y = SDL_min(lo_y, uy), hi_y = SDL_max(hi_y, uy);
            }
        }
        // SDL's software renderer turns whole-pixel rectangles: a few pixels
        // more, so that its rounding leaves no corner of the target bare.
        lo_x -= 4.0 * m, lo_y -= 4.0 * m, hi_x += 4.0 * m, hi_y += 4.0 * m;
    }
    CutAxis ax, ay;
    if (!cut_axis(&ax, dst.x, dst.w, src.w, lo_x, hi_x, pass.scale_x) ||
        !cut_axis(&ay, dst.y, dst.h, src.h, lo_y, hi_y, pass.scale_y))
        return;
    if (angle == 0.0) {
        // Lone texels of an unturned sprite are cut to the target itself.
        ax.lo = ay.lo = 0.0;
        ax.hi = pass.bound_w, ay.hi = pass.bound_h;
        const int want_x = ax.step * pass.scale_x >= EXEC_TEXEL_ALONE;
        const int want_y = ay.step * pass.scale_y >= EXEC_TEXEL_ALONE;
        const double nx = want_x || ax.alone ? ax.last - ax.first : 1, ny = want_y || ay.alone ? ay.last - ay.first : 1;
        if (nx * ny <= EXEC_PIECES_FOR_EXACTNESS) ax.alone |= want_x, ay.alone |= want_y;
        if (ax.alone) ax.run = 1;
        if (ay.alone) ay.run = 1;
    }

    int r = ay.first;
    double r_at = -HUGE_VAL;
    CutSpan row, col;
    while (next_span(ay, &r, &r_at, &row)) {
        const int last_row = r >= ay.last;
        int c = ax.first;
        double c_at = -HUGE_VAL;
        while (next_span(ax, &c, &c_at, &col)) {
            // Destination texels to source texels, mirrored when flipped.
            SDL_Rect piece_src = {src.x + col.c0, src.y + row.c0, col.c1 - col.c0, row.c1 - row.c0};
            if (flip & SDL_FLIP_HORIZONTAL) piece_src.x = src.x + src.w - col.c1;
            if (flip & SDL_FLIP_VERTICAL) piece_src.y = src.y + src.h - row.c1;
            SDL_FRect piece;
            if (angle == 0.0) {
                if (pixel_span(col.a, col.b, pass.scale_x, &piece.x, &piece.w) &&
                    pixel_span(row.a, row.b, pass.scale_y, &piece.y, &piece.h))
                    SDL_RenderCopyExF(ctx->renderer, texture, &piece_src, &piece, 0.0, NULL, (SDL_RendererFlip)flip);
                continue;
            }
            // Turned as a whole about its own centre to where the sprite's
            // turn takes that centre. SDL's software renderer turns each
            // piece on whole pixels, which would leave a seam of background
            // between two: each piece but the last reaches a pixel into the
            // next one, drawn over it afterwards.
            const double x0 = col.a, y0 = row.a;
            const double x1 = col.b + (c < ax.last ? 1.0 / pass.scale_x : 0.0);
            const double y1 = row.b + (last_row ? 0.0 : 1.0 / pass.scale_y);
            const double dx = (x0 + x1) * 0.5 - px, dy = (y0 + y1) * 0.5 - py;
            const double mx = px + dx * cs - dy * sn, my = py + dx * sn + dy * cs;
            piece = {(float)(mx - (x1 - x0) * 0.5), (float)(my - (y1 - y0) * 0.5), (float)(x1 - x0), (float)(y1 - y0)};
            const SDL_FPoint centre = {piece.w * 0.5f, piece.h * 0.5f};
            SDL_RenderCopyExF(ctx->renderer, texture, &piece_src, &piece, angle, &centre, (SDL_RendererFlip)flip);
        }
    }
}

static void exec_sprite(RenderContext *ctx, const ExecPass &pass, const SceneSprite &c)
{
    const Place &p = pass.place;
    if (!p.set) return;
    const SDL_FRect dst = place_rect(p, c.x, c.y, c.w, c.h);
    if (!finite4(dst.x, dst.y, dst.w, dst.h) || !isfinite(c.angle) || !isfinite(c.angle_anchor_x) ||
        !isfinite(c.angle_anchor_y))
        return;

    TextureLookup found;
    int tw_i = 0, th_i = 0;
    if (!sprite_texture(ctx, pass.memo, c.path, &found, &tw_i, &th_i)) return;
    const float t = exec_image_scale(ctx, found.kind, c.scale_percent);

    SDL_Rect src;
    if (c.tile_x == SCENE_TILE_NONE_X && c.tile_y == SCENE_TILE_NONE_Y && c.tile_w == SCENE_TILE_NONE_W &&
        c.tile_h == SCENE_TILE_NONE_H && c.source_x == 0.0f && c.source_y == 0.0f && c.source_w == SCENE_SOURCE_WHOLE &&
        c.source_h == SCENE_SOURCE_WHOLE && isfinite(t)) {
        // The whole image, as the reckoning of sprite_source_rect comes out for it, without it.
        if (dst.w == 0.0f || dst.h == 0.0f) return;
        src = {0, 0, tw_i, th_i};
    } else if (!sprite_source_rect(c, t, tw_i, th_i, dst, found.entry, &src)) {
        return;
    }
    // The anchor's y counts from the destination's bottom.
    const SDL_FPoint centre = {c.angle_anchor_x * dst.w, (1.0f - c.angle_anchor_y) * dst.h};
    int flip = SDL_FLIP_NONE;
    if (c.flip_horizontally) flip |= SDL_FLIP_HORIZONTAL;
    if (c.flip_vertically) flip |= SDL_FLIP_VERTICAL;
    // SDL turns clockwise on screen; the angle is counter-clockwise. An unturned sprite
    // reaches SDL as 0, not as a whole turn, which its renderers would still work out.
    const double angle = c.angle == 0.0f ? 0.0 : 360.0 - (double)c.angle;

    // The corners where SDL puts them: turned about the centre.
    double cx[4] = {dst.x, (double)dst.x + dst.w, (double)dst.x + dst.w, dst.x};
    double cy[4] = {dst.y, dst.y, (double)dst.y + dst.h, (double)dst.y + dst.h};
    const double px = (double)dst.x + centre.x, py = (double)dst.y + centre.y;
    // SDL's software renderer makes scratch surfaces the size of the
    // destination for every sprite it scales, turns or flips, and takes the
    // centre as int even for a whole turn.
    int whole = (double)dst.w * pass.scale_x <= EXEC_SPRITE_SIDE_LIMIT &&
                (double)dst.h * pass.scale_y <= EXEC_SPRITE_SIDE_LIMIT && within_limit(px) &&
                within_limit(py); // SDL may be handed the sprite as it is
    // An unturned sprite's box is its destination.
    double x0 = SDL_min(cx[0], cx[1]), x1 = SDL_max(cx[0], cx[1]);
    double y0 = SDL_min(cy[0], cy[2]), y1 = SDL_max(cy[0], cy[2]);
    if (c.angle != 0.0f) {
        const double rad = angle * (M_PI / 180.0), cs = cos(rad), sn = sin(rad);
        for (int i = 0; i < 4; i++) {
            const double dx = cx[i] - px, dy = cy[i] - py;
            cx[i] = px + dx * cs - dy * sn;
            cy[i] = py + dx * sn + dy * cs;
        }
        x0 = x1 = cx[0], y0 = y1 = cy[0];
        for (int i = 1; i < 4; i++) {
            x0 = SDL_min(x0, cx[i]), x1 = SDL_max(x1, cx[i]);
            y0 = SDL_min(y0, cy[i]), y1 = SDL_max(y1, cy[i]);
        }
    }
    if (!box_visible(pass, x0, y0, x1, y1)) return;
    if (!within_limit(x0) || !within_limit(y0) || !within_limit(x1) || !within_limit(y1)) whole = 0;

    const SDL_BlendMode blend = scene_blend_mode(c.blendmode_enum);
    set_texture_mods(pass.memo, found.texture, blend, scene_clamp_channel(c.r), scene_clamp_channel(c.g),
                     scene_clamp_channel(c.b), scene_clamp_channel(c.a));
    if (!whole) {
        // Too big or too far for SDL to take whole: the texels that can show.
        draw_sprite_cut(ctx, pass, found.texture, src, dst, c.angle != 0.0f ? angle : 0.0, px, py, flip);
        return;
    }
    SDL_RenderCopyExF(ctx->renderer, found.texture, &src, &dst, angle, &centre, (SDL_RendererFlip)flip);
}

static void exec_label(RenderContext *ctx, const ExecPass &pass, const SceneLabel &c)
{
    if (!c.text.data || !c.text.data[0]) return;
    FontAtlas *font = lookup_font(ctx, c.font.data);
    if (!font) return;
    SDL_Renderer *renderer = ctx->renderer;
    const float render_scale = ctx->render_scale;

    const SDL_FPoint anchor = place_point(pass.place, c.x, c.y);
    // Text starting this far away never reaches the target.
    if (!isfinite(anchor.x) || !isfinite(anchor.y) || !within_limit(anchor.x) || !within_limit(anchor.y)) return;
    float left = anchor.x;
    const float top = anchor.y;
    // In 64 bits: twice a huge size saturates at INT32_MAX, and the base added to it would overflow.
    const int64_t size64 = (int64_t)SCENE_LABEL_BASE_SIZE + saturate_to_i32(c.size_enum + c.size_enum);
    if (size64 < 1) return;
    const int32_t pixel_size = size64 > INT32_MAX ? INT32_MAX : (int32_t)size64;
    const uint8_t r = scene_clamp_channel(c.r), g = scene_clamp_channel(c.g), b = scene_clamp_channel(c.b),
                  a_mod = scene_clamp_channel(c.a);
    const float scale = fontatlas_get_scale(font, pixel_size);

    if (c.alignment_enum != SCENE_ALIGN_LEFT) {
        float width = 0.0f;
        const char *it = c.text.data;
        uint32_t cp = utf8codepoint(&it);
        while (cp != 0) {
            const uint32_t next = utf8codepoint(&it);
            const GlyphEntry *glyph = fontatlas_getglyph(font, cp, pixel_size);
            if (glyph) width += glyph->advance + fontatlas_get_kerningadvance(font, cp, next, scale);
            cp = next;
        }
        if (c.alignment_enum == SCENE_ALIGN_CENTER)
            left -= width * 0.5f * render_scale;
        else if (c.alignment_enum == SCENE_ALIGN_RIGHT)
            left -= width * render_scale;
    }

    // Glyphs go down in real output pixels, past SDL's own scaling, so they
    // are rasterised at the size they are seen.
    float sx = 1.0f, sy = 1.0f;
    SDL_RenderGetScale(renderer, &sx, &sy);
    SDL_Rect viewport;
    SDL_RenderGetViewport(renderer, &viewport);
    const float ascent = (float)saturate_to_i32(fontatlas_get_ascent(font, scale)) * render_scale;
    const int32_t output_pixel_size = saturate_to_i32((float)saturate_to_i32((float)pixel_size * sy) * render_scale);
    const float vx = (float)viewport.x * sx, vy = (float)viewport.y * sy;
    const SDL_Rect clip = {saturate_to_i32(vx), saturate_to_i32(vy), saturate_to_i32((float)viewport.w * sx),
                           saturate_to_i32((float)viewport.h * sy)};
    SDL_RenderSetLogicalSize(renderer, 0, 0);
    SDL_RenderSetClipRect(renderer, &clip);

    if (output_pixel_size >= 1) {
        float line = 0.0f;
        fontatlas_calcstringrect(font, "", output_pixel_size, NULL, &line);
        int32_t valign_offset = 0;
        if (c.vertical_alignment_enum == SCENE_VALIGN_BOTTOM)
            valign_offset = -saturate_to_i32(line);
        else if (c.vertical_alignment_enum == SCENE_VALIGN_CENTER)
            valign_offset = -(saturate_to_i32(line) / 2);

        // `left` is in renderer units: scaled to pixels here, once.
        float pen = left * sx + vx;
        const float baseline = vy + (top + ascent) * sy;
        const SDL_BlendMode blend = scene_blend_mode(c.blendmode_enum);
        SDL_Texture *styled = NULL; // the last page given this label's colour
        const char *it = c.text.data;
        uint32_t cp = utf8codepoint(&it);
        while (cp != 0) {
            const uint32_t next = utf8codepoint(&it);
            const GlyphEntry *glyph = fontatlas_getglyph(font, cp, output_pixel_size);
            if (glyph) {
                if (glyph->texture && glyph->w && glyph->h) {
                    if (glyph->texture != styled) {
                        SDL_SetTextureColorMod(glyph->texture, r, g, b);
                        SDL_SetTextureAlphaMod(glyph->texture, a_mod);
                        SDL_SetTextureBlendMode(glyph->texture, blend);
                        styled = glyph->texture;
                    }
                    const SDL_Rect src = {(int)glyph->x, (int)glyph->y, (int)glyph->w, (int)glyph->h};
                    const SDL_FRect dst = {pen + glyph->x0, baseline + glyph->y0 + (float)valign_offset,
                                           (float)glyph->w, (float)glyph->h};
                    SDL_RenderCopyF(renderer, glyph->texture, &src, &dst);
                }
                pen += glyph->advance + fontatlas_get_kerningadvance(font, cp, next, scale);
            }
            cp = next;
        }
    }

    if (pass.target == NULL) {
        SDL_RenderSetClipRect(renderer, NULL);
        SDL_RenderSetLogicalSize(renderer, ctx->output_width, ctx->output_height);
    }
}

static void exec_triangle(RenderContext *ctx, const ExecPass &pass, const SceneTriangle &c)
{
    const Place &p = pass.place;
    if (!p.set) return;
    const float xs[3] = {c.x, c.x2, c.x3}, ys[3] = {c.y, c.y2, c.y3};
    SDL_FPoint at[3];
    for (int i = 0; i < 3; i++) {
        at[i] = place_point(p, xs[i], ys[i]);
        if (!isfinite(at[i].x) || !isfinite(at[i].y)) return;
    }
    const TextureLookup found = lookup_texture(ctx, c.path.data);
    if (!found.texture) return;
    const float t = exec_image_scale(ctx, found.kind, c.scale_percent);
    int tw_i = 0, th_i = 0;
    if (SDL_QueryTexture(found.texture, NULL, NULL, &tw_i, &th_i) != 0 || tw_i == 0 || th_i == 0) return;
    const float tw = (float)tw_i, th = (float)th_i;

    const SDL_Color colour = {scene_clamp_channel(c.r), scene_clamp_channel(c.g), scene_clamp_channel(c.b),
                              scene_clamp_channel(c.a)};
    const float us[3] = {c.source_x, c.source_x2, c.source_x3}, vs[3] = {c.source_y, c.source_y2, c.source_y3};
    SDL_Vertex vertices[3];
    int whole = 1;
    double x0 = at[0].x, x1 = at[0].x, y0 = at[0].y, y1 = at[0].y;
    for (int i = 0; i < 3; i++) {
        vertices[i].position = at[i];
        vertices[i].color = colour;
        // The source y counts from the image's bottom.
        vertices[i].tex_coord.x = us[i] * t / tw;
        vertices[i].tex_coord.y = 1.0f - vs[i] * t / th;
        // SDL refuses coordinates outside the texture, but lets NaN through.
        if (!isfinite(vertices[i].tex_coord.x) || !isfinite(vertices[i].tex_coord.y)) return;
        if (!near_target(pass, at[i].x, at[i].y)) whole = 0;
        x0 = SDL_min(x0, (double)at[i].x), x1 = SDL_max(x1, (double)at[i].x);
        y0 = SDL_min(y0, (double)at[i].y), y1 = SDL_max(y1, (double)at[i].y);
    }
    if (!box_visible(pass, x0, y0, x1, y1)) return;
    const SDL_BlendMode blend = scene_blend_mode(c.blendmode_enum);
    SDL_SetRenderDrawBlendMode(ctx->renderer, blend);
    // SDL blends textured geometry by the texture's own mode, not the draw
    // mode: without this the triangle would blend as the last sprite drawn
    // from the same texture asked.
    SDL_SetTextureBlendMode(found.texture, blend);
    if (found.texture == pass.memo->texture)
        pass.memo->blend = blend; // what a sprite of the same texture would find set
    if (!whole) {
        // Far corners would overflow the int arithmetic of SDL's software
        // rasteriser: only the part on the target is drawn.
        CutVertex corners[3];
        for (int i = 0; i < 3; i++)
            corners[i] = {at[i].x, at[i].y, vertices[i].tex_coord.x, vertices[i].tex_coord.y};
        draw_cut_polygon(ctx, pass, found.texture, corners, 3, colour);
        return;
    }
    draw_geometry(ctx, pass, found.texture, vertices, 3, NULL, 3);
}

// Reads one primitive (its code already read) and draws it unless the pass
// is skipped; a skipped primitive costs only its reading.
static void exec_primitive(RenderContext *ctx, ThreadStream *scene, const ExecPass &pass, uint32_t code)
{
    if (pass.skipped) {
        scene_skip_fields(scene, code);
        return;
    }
    switch (code) {
    case SCENE_SOLID:
    case SCENE_BORDER: {
        SceneRect c;
        scene_read_rect(scene, &c);
        exec_rect(ctx, pass, c, code == SCENE_SOLID);
        break;
    }
    case SCENE_LINE: {
        SceneLine c;
        scene_read_line(scene, &c);
        exec_line(ctx, pass, c);
        break;
    }
    case SCENE_SPRITE: {
        SceneSprite c;
        scene_read_sprite(scene, &c);
        exec_sprite(ctx, pass, c);
        break;
    }
    case SCENE_LABEL: {
        SceneLabel c;
        scene_read_label(scene, &c);
        exec_label(ctx, pass, c);
        break;
    }
    case SCENE_TRIANGLE: {
        SceneTriangle c;
        scene_read_triangle(scene, &c);
        exec_triangle(ctx, pass, c);
        break;
    }
    default: break;
    }
}

// ---- Passes

static void exec_letterbox(RenderContext *ctx, const ScenePassHeader &h)
{
    const float lx = (float)ctx->letterbox_x, ly = (float)ctx->letterbox_y;
    const float ow = (float)ctx->output_width, oh = (float)ctx->output_height;
    SDL_SetRenderDrawColor(ctx->renderer, scene_clamp_channel(h.background_r), scene_clamp_channel(h.background_g),
                           scene_clamp_channel(h.background_b), 255);
    SDL_SetRenderDrawBlendMode(ctx->renderer, SDL_BLENDMODE_NONE);
    if (lx > 0.0f) {
        const SDL_FRect left = {0.0f, 0.0f, lx, oh}, right = {ow - lx, 0.0f, lx, oh};
        SDL_RenderFillRectF(ctx->renderer, &left);
        SDL_RenderFillRectF(ctx->renderer, &right);
    }
    if (ly > 0.0f) {
        const SDL_FRect top = {0.0f, 0.0f, ow, ly}, bottom = {0.0f, oh - ly, ow, ly};
        SDL_RenderFillRectF(ctx->renderer, &top);
        SDL_RenderFillRectF(ctx->renderer, &bottom);
    }
}

static void exec_clear(RenderContext *ctx, const ScenePassHeader &h)
{
    SDL_SetRenderDrawColor(ctx->renderer, (uint8_t)h.background_r, (uint8_t)h.background_g, (uint8_t)h.background_b,
                           (uint8_t)h.background_a);
    SDL_RenderClear(ctx->renderer);
}

// The screenshot image, the size of the screen's output so that a screen
// pass drawn into it lands where it lands on the screen. Made on first use
// and again when the output size has changed. NULL when it cannot be made.
static SDL_Texture *exec_screenshot_texture(RenderContext *ctx)
{
    const int want_w = ctx->output_width, want_h = ctx->output_height;
    if (ctx->screenshot_texture) {
        int w = 0, h = 0;
        if (SDL_QueryTexture(ctx->screenshot_texture, NULL, NULL, &w, &h) == 0 && w == want_w && h == want_h)
            return ctx->screenshot_texture;
        SDL_DestroyTexture(ctx->screenshot_texture);
        ctx->screenshot_texture = NULL;
    }
    if (want_w <= 0 || want_h <= 0) return NULL;
    ctx->screenshot_texture =
        SDL_CreateTexture(ctx->renderer, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_TARGET, want_w, want_h);
    return ctx->screenshot_texture;
}

// The render target `name` at the wanted pixel size: the cached one when it
// is a render target of exactly that size, else a new one (which starts
// transparent). NULL when there is no destination.
static SDL_Texture *exec_render_target(RenderContext *ctx, const ScenePassHeader &h, int *fresh)
{
    *fresh = 0;
    TextureEntry *entry = lookup_texture_no_fallback(ctx, h.target.data);
    if (!entry) return NULL;
    const int want_w = saturate_to_i32((float)h.render_width * ctx->render_scale);
    const int want_h = saturate_to_i32((float)h.render_height * ctx->render_scale);
    if (entry->texture) {
        int access = 0, w = 0, hh = 0;
        if (SDL_QueryTexture(entry->texture, NULL, &access, &w, &hh) != 0) return NULL;
        if (access == SDL_TEXTUREACCESS_TARGET && w == want_w && hh == want_h) return entry->texture;
        SDL_DestroyTexture(entry->texture);
        entry->texture = NULL;
        texture_size_forget(h.target.data);
    }
    if (!exec_texture_size_ok(ctx, want_w, want_h)) return NULL;
    entry->texture =
        SDL_CreateTexture(ctx->renderer, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_TARGET, want_w, want_h);
    if (!entry->texture) return NULL;
    entry->kind = TEXTURE_KIND_RENDER_TARGET;
    entry->warned = 0;
    SDL_SetTextureBlendMode(entry->texture, SDL_BLENDMODE_BLEND);
    texture_size_record(h.target.data, want_w, want_h);
    *fresh = 1;
    return entry->texture;
}

// Back to the screen after the passes, or when a scene ends inside one.
static void exec_back_to_screen(RenderContext *ctx, ExecPass &pass)
{
    if (pass.target == NULL) return;
    exec_set_target(ctx, NULL);
    pass.target = NULL;
}

// How the pass places what it draws. The screen pass (also when drawn into
// the screenshot image) uses the grid the game set, as screenshots and the
// mouse do; with y growing upwards a render target puts 0, 0 at its own
// bottom left, whatever origin the game chose for the screen. The grid in
// the render context is never changed by a pass.
static Place exec_pass_place(RenderContext *ctx, const ScenePassHeader &h)
{
    Place p = exec_place(ctx, h.target.data == NULL);
    if (h.target.data != NULL && p.d < 0.0f) {
        p.ox = 0.0f;
        p.oy = (float)h.render_height;
    }
    return p;
}

// What the renderer now draws on: its viewport, in its own units, and the
// output pixels per unit.
static void exec_pass_bounds(RenderContext *ctx, ExecPass &pass)
{
    SDL_Rect viewport = {0, 0, 0, 0};
    SDL_RenderGetViewport(ctx->renderer, &viewport);
    float sx = 1.0f, sy = 1.0f;
    SDL_RenderGetScale(ctx->renderer, &sx, &sy);
    pass.bound_w = (float)viewport.w;
    pass.bound_h = (float)viewport.h;
    pass.scale_x = sx > 0.0f ? sx : 1.0f;
    pass.scale_y = sy > 0.0f ? sy : 1.0f;
}

static void exec_passes(RenderContext *ctx, ThreadStream *scene, int32_t skip)
{
    ScenePasses passes;
    scene_read_passes(scene, &passes);
    if (passes.pass_count <= 0) return;

    SpriteMemo memo;
    ExecPass pass;
    pass.memo = &memo;
    pass.screen = 1;
    pass.skipped = 0;
    pass.target = NULL; // the frame made the screen the target
    pass.place = exec_place(ctx, 1);
    pass.bound_w = pass.bound_h = 0.0f;
    pass.scale_x = pass.scale_y = 1.0f;
    int pending_screenshot = passes.take_screenshot != 0;

    for (int32_t i = 0; i < passes.pass_count;) {
        const uint64_t header_at = scene->read_position;
        ScenePassHeader h;
        scene_read_pass_header(scene, &h);
        const int screenshot_pass = pending_screenshot && i == passes.pass_count - 1;

        SDL_Texture *destination = NULL;
        int has_destination = 1, fresh = 0, to_screen = 0;
        if (screenshot_pass) {
            destination = exec_screenshot_texture(ctx);
            if (!destination) {
                // Not drawn into the image: read the pass again, normally.
                scene->read_position = header_at;
                pending_screenshot = 0;
                continue;
            }
        } else if (h.target.data == NULL) {
            to_screen = 1;
        } else {
            destination = exec_render_target(ctx, h, &fresh);
            has_destination = destination != NULL;
        }

        pass.screen = h.target.data == NULL;
        pass.skipped = !has_destination;
        if (skip && (h.render_transient || (to_screen && !pending_screenshot))) pass.skipped = 1;

        if (destination != pass.target) {
            if (!exec_set_target(ctx, destination)) {
                exec_set_target(ctx, NULL);
                destination = NULL;
                pass.skipped = 1;
            }
            pass.target = destination;
        }
        pass.place = exec_pass_place(ctx, h);
        exec_pass_bounds(ctx, pass);
        SDL_zero(memo);
        if (fresh && pass.target == destination && destination) {
            SDL_SetRenderDrawColor(ctx->renderer, 0, 0, 0, 0);
            SDL_RenderClear(ctx->renderer);
        }

        if (!pass.skipped) {
            if (to_screen) {
                ctx->clear_r = (uint8_t)h.background_r;
                ctx->clear_g = (uint8_t)h.background_g;
                ctx->clear_b = (uint8_t)h.background_b;
                ctx->screen_uncleared = 0;
                exec_clear(ctx, h);
            } else if (h.clear_before_render || (screenshot_pass && pass.screen)) {
                // A screen pass drawn into the screenshot image starts from
                // its background as the screen does, so the file shows what
                // the screen shows rather than an older screenshot.
                exec_clear(ctx, h);
            }
        }

        uint32_t code = 0;
        for (;;) {
            if (!scene_next_in_pass(scene, &code)) {
                exec_back_to_screen(ctx, pass); // the scene ends inside the pass
                return;
            }
            if (code == SCENE_END_PASS) break;
            exec_primitive(ctx, scene, pass, code);
        }

        if (pass.screen && !pass.skipped && !cvar_load_int(&cvar_game_metadata_allscreen)) exec_letterbox(ctx, h);

        if (screenshot_pass) {
            scene->read_position = header_at;
            pending_screenshot = 0;
            continue;
        }
        i++;
    }
    exec_back_to_screen(ctx, pass);
}

// ---- Entry

void scene_execute(RenderContext *ctx, ThreadStream *scene, int32_t skip, int32_t repeat)
{
    if (!ctx || !scene) return;
    if (!scene_read_header(scene)) return;
    // Kept scenes drawn again do not redo their one-time requests; skip mode
    // changes only which passes are drawn.
    const int once = repeat != 1;
    uint32_t code = 0;
    while (scene_next_top_level(scene, &code)) {
        switch (code) {
        case SCENE_SET_GRID: {
            SceneSetGrid c;
            scene_read_set_grid(scene, &c);
            render_context_set_grid(ctx, saturate_to_i32(c.origin_x), saturate_to_i32(c.origin_y), c.y_direction);
            break;
        }
        case SCENE_PASSES: exec_passes(ctx, scene, skip); break;
        case SCENE_SCREENSHOT: {
            SceneScreenshot c;
            scene_read_screenshot(scene, &c);
            if (once) exec_screenshot(ctx, c);
            break;
        }
        case SCENE_UNLOAD_SPRITE: {
            SceneBuffer path;
            scene_read_unload_sprite(scene, &path);
            if (once) exec_unload_sprite(ctx, path);
            break;
        }
        case SCENE_TOGGLE_CURSOR: {
            uint32_t visible = 0;
            scene_read_toggle_cursor(scene, &visible);
            if (once) SDL_ShowCursor(visible ? SDL_ENABLE : SDL_DISABLE);
            break;
        }
        case SCENE_TOGGLE_FULLSCREEN: {
            uint32_t fullscreen = 0;
            scene_read_toggle_fullscreen(scene, &fullscreen);
            if (once) SDL_SetWindowFullscreen(ctx->window, fullscreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
            break;
        }
        case SCENE_UPLOAD_PIXEL_ARRAY: {
            SceneUploadPixelArray c;
            scene_read_upload_pixel_array(scene, &c);
            if (once) exec_upload_pixel_array(ctx, c);
            break;
        }
        case SCENE_OPEN_URL: {
            SceneBuffer url;
            scene_read_open_url(scene, &url);
            if (once && url.data && url.data[0]) SDL_OpenURL(url.data);
            break;
        }
        case SCENE_SET_CURSOR: {
            SceneSetCursor c;
            scene_read_set_cursor(scene, &c);
            if (once) SDL_SetCursor(lookup_cursor(ctx, c.path.data, c.hot_x, c.hot_y));
            break;
        }
        case SCENE_SET_SYSTEM_CURSOR: {
            SceneBuffer name;
            scene_read_set_system_cursor(scene, &name);
            if (once) exec_set_system_cursor(ctx, name);
            break;
        }
        case SCENE_SET_MOUSE_GRAB: {
            int32_t mode = 0;
            scene_read_set_mouse_grab(scene, &mode);
            if (once) exec_set_mouse_grab(ctx, mode);
            break;
        }
        default: scene_skip_fields(scene, code); break;
        }
    }
}
