#include "host/passes.h"

#include <mruby/array.h>
#include <mruby/string.h>

#include "host/game.h"
#include "host/tick.h"
#include "render/output_layers.h"
#include "render/packers.h"
#include "render/scene_format.h"
#include "render/threadstream.h"

enum ElementRoad {
    ROAD_SOLID,
    ROAD_SPRITE,
    ROAD_PRIMITIVE,
    ROAD_LABEL,
    ROAD_LINE,
    ROAD_BORDER,
    ROAD_DEBUG,
};

struct LayerRow {
    const char *reader;
    ElementRoad road;
    int debug_only;
};

static const LayerRow layers[16] = {
    {"solids", ROAD_SOLID, 0},         {"static_solids", ROAD_SOLID, 0},
    {"sprites", ROAD_SPRITE, 0},       {"static_sprites", ROAD_SPRITE, 0},
    {"primitives", ROAD_PRIMITIVE, 0}, {"static_primitives", ROAD_PRIMITIVE, 0},
    {"labels", ROAD_LABEL, 0},         {"static_labels", ROAD_LABEL, 0},
    {"lines", ROAD_LINE, 0},           {"static_lines", ROAD_LINE, 0},
    {"borders", ROAD_BORDER, 0},       {"static_borders", ROAD_BORDER, 0},
    {"debug", ROAD_DEBUG, 1},          {"static_debug", ROAD_DEBUG, 1},
    {"reserved", ROAD_DEBUG, 0},       {"static_reserved", ROAD_DEBUG, 0},
};

static mrb_value call_checked(mrb_state *mrb, mrb_value recv, const char *name, mrb_int argc, const mrb_value *argv)
{
    mrb_value result = mrb_funcall_argv(mrb, recv, mrb_intern_cstr(mrb, name), argc, argv);
    if (mrb->exc) {
        print_pending_exception();
        return mrb_nil_value();
    }
    return result;
}

static void runtime_draw(mrb_state *mrb, const char *method, mrb_value element)
{
    call_checked(mrb, game_state.runtime, method, 1, &element);
}

static void walk_element(mrb_state *mrb, ElementRoad road, mrb_value element)
{
    if (road == ROAD_SPRITE) {
        draw_sprite_element(element);  // nil included: the element drawing ignores it
        return;
    }
    if (mrb_nil_p(element)) return;
    switch (road) {
    case ROAD_SOLID: runtime_draw(mrb, "draw_solid", element); break;
    case ROAD_LABEL: runtime_draw(mrb, "draw_label", element); break;
    case ROAD_BORDER: runtime_draw(mrb, "draw_border", element); break;
    case ROAD_LINE: draw_line_element(element); break;
    case ROAD_DEBUG: runtime_draw(mrb, "draw_primitive", element); break;
    case ROAD_PRIMITIVE:
        if (mrb_hash_p(element)) {
            mrb_value marker = mrb_funcall_argv(mrb, element, (mrb_sym)draw_attr_syms.syms[DA_PRIMITIVE_MARKER], 0, NULL);
            print_pending_exception();
            if (mrb_symbol_p(marker) && mrb_symbol(marker) == (mrb_sym)draw_attr_syms.syms[DA_SPRITE]) {
                draw_sprite_element(element);
            } else if (mrb_symbol_p(marker) && mrb_symbol(marker) == (mrb_sym)draw_attr_syms.syms[DA_LINE]) {
                draw_line_element(element);
            } else {
                runtime_draw(mrb, "draw_primitive", element);
            }
        } else {
            runtime_draw(mrb, "draw_primitive", element);
        }
        break;
    default: break;
    }
}

void write_pass_block(mrb_value pass)
{
    mrb_state *mrb = game_state.mrb;
    ThreadStream *s = current_scene_stream;
    mrb_value runtime = game_state.runtime;

    const mrb_value target = call_checked(mrb, runtime, "target", 1, &pass);
    const mrb_value transient = call_checked(mrb, runtime, "render_transient", 1, &pass);
    const mrb_value width = call_checked(mrb, runtime, "render_width", 1, &pass);
    const mrb_value height = call_checked(mrb, runtime, "render_height", 1, &pass);
    const mrb_value colour = call_checked(mrb, pass, "background_color", 0, NULL);
    const mrb_value clear = call_checked(mrb, pass, "clear_before_render", 0, NULL);

    for (mrb_int i = 0; i < 4; i++) {
        mrb_value c = mrb_array_p(colour) && i < RARRAY_LEN(colour) ? RARRAY_PTR(colour)[i] : mrb_nil_value();
        threadstream_pack_ruby_int(s, c);
    }
    if (mrb_string_p(target)) {
        threadstream_pack_buffer(s, RSTRING_PTR(target), (uint64_t)RSTRING_LEN(target));
    } else {
        threadstream_pack_buffer(s, NULL, 0);
    }
    threadstream_pack_ruby_int(s, width);
    threadstream_pack_ruby_int(s, height);
    threadstream_pack_int(s, mrb_test(transient) ? 1 : 0);
    threadstream_pack_int(s, mrb_test(clear) ? 1 : 0);

    if (mrb_respond_to(mrb, runtime, (mrb_sym)draw_attr_syms.syms[DA_PRIMITIVES])) {
        call_checked(mrb, runtime, "primitives", 1, &pass);
    } else {
        for (const LayerRow &row : layers) {
            if (row.debug_only && game_state.production) continue;
            mrb_value layer = call_checked(mrb, pass, row.reader, 0, NULL);
            if (!mrb_array_p(layer)) continue;
            const mrb_int len = RARRAY_LEN(layer);
            for (mrb_int i = 0; i < len; i++) {
                // A draw call may shrink the layer under the walk.
                if (i >= RARRAY_LEN(layer)) break;
                walk_element(mrb, row.road, RARRAY_PTR(layer)[i]);
            }
        }
    }
    threadstream_pack_int(s, SCENE_END_PASS);
}
