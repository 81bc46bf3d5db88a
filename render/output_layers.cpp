#include "render/output_layers.h"

#include <mruby/class.h>
#include <mruby/hash.h>
#include <mruby/variable.h>

#include "host/game_state.h"
#include "host/ruby_call.h"
#include "render/current_scene.h"
#include "render/draw_symbols.h"
#include "render/packers.h"
#include "render/texture_atlas.h"

static inline mrb_sym attr(DrawAttr a)
{
    return (mrb_sym)draw_attr_syms.syms[a];
}

static int kind_of(mrb_state *mrb, mrb_value v, struct RClass *c)
{
    if (!c || mrb_immediate_p(v)) return 0;
    // Most entities are of the framework's class itself: one compare spares the walk up the chain.
    return mrb_basic_ptr(v)->c == c || mrb_obj_is_kind_of(mrb, v, c);
}

// The calls into Ruby for one element, each protected. Only the first exception is reported,
// once the element is done. A read that raised answers the exception object: not nil, so no
// default stands in for it, and no number, so the attribute is invalid.
struct ElementCalls {
    mrb_state *mrb;
    mrb_value first_exc;
    bool raised;

    RubyResult call(mrb_value recv, mrb_sym name, mrb_int argc, const mrb_value *argv)
    {
        RubyResult r = ruby_call_protected(mrb, recv, name, argc, argv);
        if (r.raised && !raised) {
            raised = true;
            first_exc = r.exc;
        }
        return r;
    }
    mrb_value send(mrb_value recv, mrb_sym name, mrb_int argc, const mrb_value *argv)
    {
        const RubyResult r = call(recv, name, argc, argv);
        return r.raised ? r.exc : r.value;
    }
    mrb_value read(mrb_value recv, DrawAttr a) { return send(recv, attr(a), 0, NULL); }
    // A flag whose reader raised is not set.
    bool flag(mrb_value recv, DrawAttr a) { return ruby_truthy(call(recv, attr(a), 0, NULL)); }
    // 1 when a call raised; the exception has then been logged.
    int finish()
    {
        if (!raised) return 0;
        raised = false;
        if (!mrb_nil_p(first_exc)) ruby_print_exception(mrb, first_exc);
        first_exc = mrb_nil_value();
        return 1;
    }
};

static ElementCalls element_calls(mrb_state *mrb)
{
    ElementCalls c;
    c.mrb = mrb;
    c.first_exc = mrb_nil_value();
    c.raised = false;
    return c;
}

static void atlas_for(mrb_value path, TextureAtlasLookup *lookup, const TextureAtlasPair **pairs, uint32_t *percent)
{
    texture_atlas_lookup(lookup, path);
    *pairs = lookup->found ? lookup->pairs : NULL;
    *percent = lookup->found ? texture_atlas_current_percent() : 100;
}

static void draw_strict_entity_sprite(mrb_state *mrb, mrb_value e)
{
    // Instance variables are read directly; a missing one reads as nil.
#define IV(a) mrb_iv_get(mrb, e, attr(a))
    const mrb_value source_x3 = IV(DA_IV_SOURCE_X3);
    const mrb_value path = IV(DA_IV_PATH);
    TextureAtlasLookup lookup;
    const TextureAtlasPair *pairs;
    uint32_t percent;
    atlas_for(path, &lookup, &pairs, &percent);
    const mrb_value x = IV(DA_IV_X);
    const mrb_value y = IV(DA_IV_Y);
    ThreadStream *s = current_scene_stream;
    if (!mrb_nil_p(source_x3)) {
        const mrb_value x2 = IV(DA_IV_X2), y2 = IV(DA_IV_Y2), x3 = IV(DA_IV_X3), y3 = IV(DA_IV_Y3);
        const mrb_value r = IV(DA_IV_R), g = IV(DA_IV_G), b = IV(DA_IV_B), a = IV(DA_IV_A);
        const mrb_value sx = IV(DA_IV_SOURCE_X), sy = IV(DA_IV_SOURCE_Y), sx2 = IV(DA_IV_SOURCE_X2),
                        sy2 = IV(DA_IV_SOURCE_Y2), sy3 = IV(DA_IV_SOURCE_Y3);
        const mrb_value blend = IV(DA_IV_BLENDMODE_ENUM);
        threadstream_pack_triangle(s, pairs, percent, mrb, x, y, x2, y2, x3, y3, r, g, b, a, path, sx, sy, sx2, sy2,
                                   source_x3, sy3, blend);
        return;
    }
    const mrb_value w = IV(DA_IV_W), h = IV(DA_IV_H), angle = IV(DA_IV_ANGLE), a = IV(DA_IV_A);
    const mrb_value r = IV(DA_IV_R), g = IV(DA_IV_G), b = IV(DA_IV_B);
    const mrb_value tx = IV(DA_IV_TILE_X), ty = IV(DA_IV_TILE_Y), tw = IV(DA_IV_TILE_W), th = IV(DA_IV_TILE_H);
    const bool fh = mrb_test(IV(DA_IV_FLIP_HORIZONTALLY));
    const bool fv = mrb_test(IV(DA_IV_FLIP_VERTICALLY));
    const mrb_value ax = IV(DA_IV_ANGLE_ANCHOR_X), ay = IV(DA_IV_ANGLE_ANCHOR_Y);
    const mrb_value sx = IV(DA_IV_SOURCE_X), sy = IV(DA_IV_SOURCE_Y), sw = IV(DA_IV_SOURCE_W),
                    sh = IV(DA_IV_SOURCE_H);
    const mrb_value blend = IV(DA_IV_BLENDMODE_ENUM);
#undef IV
    threadstream_pack_sprite(s, pairs, percent, mrb, x, y, w, h, path, angle, a, r, g, b, tx, ty, tw, th, fh, fv, ax,
                             ay, sx, sy, sw, sh, blend);
}

static void draw_sprite_by_readers(mrb_state *mrb, mrb_value e)
{
    ElementCalls calls = element_calls(mrb);
    const mrb_value w0 = calls.read(e, DA_W);
    const mrb_value h0 = calls.read(e, DA_H);
    const mrb_value path = calls.read(e, DA_PATH);
    TextureAtlasLookup lookup;
    const TextureAtlasPair *pairs;
    uint32_t percent;
    atlas_for(path, &lookup, &pairs, &percent);
    const mrb_value x = calls.read(e, DA_X);
    const mrb_value y = calls.read(e, DA_Y);
    ThreadStream *s = current_scene_stream;
    if (!mrb_nil_p(w0) || !mrb_nil_p(h0)) {
        const mrb_value w = calls.read(e, DA_W);
        const mrb_value h = calls.read(e, DA_H);
        const mrb_value angle = calls.read(e, DA_ANGLE);
        const mrb_value a = calls.read(e, DA_A);
        const mrb_value r = calls.read(e, DA_R);
        const mrb_value g = calls.read(e, DA_G);
        const mrb_value b = calls.read(e, DA_B);
        const mrb_value tx = calls.read(e, DA_TILE_X);
        const mrb_value ty = calls.read(e, DA_TILE_Y);
        const mrb_value tw = calls.read(e, DA_TILE_W);
        const mrb_value th = calls.read(e, DA_TILE_H);
        const bool fh = calls.flag(e, DA_FLIP_HORIZONTALLY);
        const bool fv = calls.flag(e, DA_FLIP_VERTICALLY);
        const mrb_value ax = calls.read(e, DA_ANGLE_ANCHOR_X);
        const mrb_value ay = calls.read(e, DA_ANGLE_ANCHOR_Y);
        const mrb_value sx = calls.read(e, DA_SOURCE_X);
        const mrb_value sy = calls.read(e, DA_SOURCE_Y);
        const mrb_value sw = calls.read(e, DA_SOURCE_W);
        const mrb_value sh = calls.read(e, DA_SOURCE_H);
        const mrb_value blend = calls.read(e, DA_BLENDMODE_ENUM);
        threadstream_pack_sprite(s, pairs, percent, mrb, x, y, w, h, path, angle, a, r, g, b, tx, ty, tw, th, fh, fv,
                                 ax, ay, sx, sy, sw, sh, blend);
    } else {
        const mrb_value x2 = calls.read(e, DA_X2);
        const mrb_value y2 = calls.read(e, DA_Y2);
        const mrb_value x3 = calls.read(e, DA_X3);
        const mrb_value y3 = calls.read(e, DA_Y3);
        const mrb_value r = calls.read(e, DA_R);
        const mrb_value g = calls.read(e, DA_G);
        const mrb_value b = calls.read(e, DA_B);
        const mrb_value a = calls.read(e, DA_A);
        const mrb_value sx = calls.read(e, DA_SOURCE_X);
        const mrb_value sy = calls.read(e, DA_SOURCE_Y);
        const mrb_value sx2 = calls.read(e, DA_SOURCE_X2);
        const mrb_value sy2 = calls.read(e, DA_SOURCE_Y2);
        const mrb_value sx3 = calls.read(e, DA_SOURCE_X3);
        const mrb_value sy3 = calls.read(e, DA_SOURCE_Y3);
        const mrb_value blend = calls.read(e, DA_BLENDMODE_ENUM);
        threadstream_pack_triangle(s, pairs, percent, mrb, x, y, x2, y2, x3, y3, r, g, b, a, path, sx, sy, sx2, sy2,
                                   sx3, sy3, blend);
    }
    calls.finish();
}

// The roads on which the element is drawn by Ruby: an Array by the runtime's `runtime_method`,
// an object with its own drawing by its draw_override. 1 when the element went one of them.
static int hand_back(mrb_state *mrb, mrb_value element, const char *runtime_method)
{
    ElementCalls calls = element_calls(mrb);
    if (mrb_array_p(element)) {
        calls.send(game_state.runtime, mrb_intern_cstr(mrb, runtime_method), 1, &element);
    } else if (mrb_respond_to(mrb, element, attr(DA_DRAW_OVERRIDE))) {
        calls.send(element, attr(DA_DRAW_OVERRIDE), 1, &game_state.ffi_draw);
    } else {
        return 0;
    }
    calls.finish();
    return 1;
}

// A Hash's default (a block given to Hash.new, or a subclass's own `default`) runs Ruby for each
// missing attribute; what it raised must not stay pending into the next element or layer.
static void report_hash_draw(mrb_state *mrb)
{
    if (mrb->exc) ruby_print_pending(mrb);
}

void draw_sprite_element(mrb_value element)
{
    mrb_state *mrb = game_state.mrb;
    if (mrb_nil_p(element) || !mrb) return;
    if (mrb_hash_p(element)) {
        draw_sprite_from_hash(mrb, element);
        report_hash_draw(mrb);
        return;
    }
    if (kind_of(mrb, element, game_state.open_entity_class)) {
        const mrb_value hash = mrb_iv_get(mrb, element, attr(DA_AT_HASH));
        if (mrb_hash_p(hash)) draw_sprite_from_hash(mrb, hash);
        report_hash_draw(mrb);
        return;
    }
    if (kind_of(mrb, element, game_state.strict_entity_class)) {
        draw_strict_entity_sprite(mrb, element);
        return;
    }
    if (hand_back(mrb, element, "draw_sprite")) return;
    draw_sprite_by_readers(mrb, element);
}

void draw_line_element(mrb_value element)
{
    mrb_state *mrb = game_state.mrb;
    if (!mrb) return;
    if (mrb_hash_p(element)) {
        draw_line_from_hash(mrb, element);
        report_hash_draw(mrb);
        return;
    }
    if (kind_of(mrb, element, game_state.open_entity_class)) {
        ElementCalls calls = element_calls(mrb);
        const mrb_value hash = calls.send(element, mrb_intern_lit(mrb, "as_hash"), 0, NULL);
        if (calls.finish()) return;
        if (mrb_hash_p(hash)) draw_line_from_hash(mrb, hash);
        report_hash_draw(mrb);
        return;
    }
    if (hand_back(mrb, element, "draw_line")) return;
    ElementCalls calls = element_calls(mrb);
    const mrb_value x = calls.read(element, DA_X);
    const mrb_value y = calls.read(element, DA_Y);
    const mrb_value w = calls.read(element, DA_W);
    const mrb_value h = calls.read(element, DA_H);
    const mrb_value x2 = calls.read(element, DA_X2);
    const mrb_value y2 = calls.read(element, DA_Y2);
    const mrb_value r = calls.read(element, DA_R);
    const mrb_value g = calls.read(element, DA_G);
    const mrb_value b = calls.read(element, DA_B);
    const mrb_value a = calls.read(element, DA_A);
    const mrb_value blend = calls.read(element, DA_BLENDMODE_ENUM);
    threadstream_pack_line(current_scene_stream, mrb, x, y, w, h, x2, y2, r, g, b, a, blend);
    calls.finish();
}
