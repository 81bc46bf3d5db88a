#include "host/passes.h"

#include <mruby/array.h>
#include <mruby/class.h>
#include <mruby/hash.h>
#include <mruby/proc.h>
#include <mruby/string.h>

#include "host/game.h"
#include "core/mruby_layout.h"
#include "core/ruby_call.h"
#include "host/tick.h"
#include "bindings/draw/draw_symbols.h"
#include "bindings/draw/output_layers.h"
#include "bindings/draw/packers.h"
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
    {"solids", ROAD_SOLID, 0},          {"static_solids", ROAD_SOLID, 0},  {"sprites", ROAD_SPRITE, 0},
    {"static_sprites", ROAD_SPRITE, 0}, {"primitives", ROAD_PRIMITIVE, 0}, {"static_primitives", ROAD_PRIMITIVE, 0},
    {"labels", ROAD_LABEL, 0},          {"static_labels", ROAD_LABEL, 0},  {"lines", ROAD_LINE, 0},
    {"static_lines", ROAD_LINE, 0},     {"borders", ROAD_BORDER, 0},       {"static_borders", ROAD_BORDER, 0},
    {"debug", ROAD_DEBUG, 1},           {"static_debug", ROAD_DEBUG, 1},   {"reserved", ROAD_DEBUG, 0},
    {"static_reserved", ROAD_DEBUG, 0},
};

// The names called for every pass and element, interned at the start of each pass.
enum PassName {
    PN_TARGET,
    PN_RENDER_TRANSIENT,
    PN_RENDER_WIDTH,
    PN_RENDER_HEIGHT,
    PN_BACKGROUND_COLOR,
    PN_CLEAR_BEFORE_RENDER,
    PN_DRAW_SOLID,
    PN_DRAW_LABEL,
    PN_DRAW_BORDER,
    PN_DRAW_PRIMITIVE,
    PASS_NAME_COUNT
};
static const char *const pass_names[PASS_NAME_COUNT] = {
    "target",     "render_transient", "render_width", "render_height",  "background_color", "clear_before_render",
    "draw_solid", "draw_label",       "draw_border",  "draw_primitive",
};
static mrb_sym pass_syms[PASS_NAME_COUNT];
static mrb_sym layer_syms[16];

static void runtime_draw(mrb_state *mrb, PassName method, mrb_value element)
{
    ruby_call(mrb, game_state.runtime, pass_syms[method], 1, &element);
}

static void walk_element(mrb_state *mrb, ElementRoad road, mrb_value element)
{
    if (road == ROAD_SPRITE) {
        draw_sprite_element(element); // nil included: the element drawing ignores it
        return;
    }
    if (mrb_nil_p(element)) return;
    switch (road) {
    case ROAD_SOLID: runtime_draw(mrb, PN_DRAW_SOLID, element); break;
    case ROAD_LABEL: runtime_draw(mrb, PN_DRAW_LABEL, element); break;
    case ROAD_BORDER: runtime_draw(mrb, PN_DRAW_BORDER, element); break;
    case ROAD_LINE: draw_line_element(element); break;
    case ROAD_DEBUG: runtime_draw(mrb, PN_DRAW_PRIMITIVE, element); break;
    case ROAD_PRIMITIVE:
        if (mrb_hash_p(element)) {
            mrb_value marker =
                ruby_call(mrb, element, (mrb_sym)draw_attr_syms.syms[DA_PRIMITIVE_MARKER], 0, NULL).value;
            if (mrb_symbol_p(marker) && mrb_symbol(marker) == (mrb_sym)draw_attr_syms.syms[DA_SPRITE]) {
                draw_sprite_element(element);
            } else if (mrb_symbol_p(marker) && mrb_symbol(marker) == (mrb_sym)draw_attr_syms.syms[DA_LINE]) {
                draw_line_element(element);
            } else {
                runtime_draw(mrb, PN_DRAW_PRIMITIVE, element);
            }
        } else {
            runtime_draw(mrb, PN_DRAW_PRIMITIVE, element);
        }
        break;
    default: break;
    }
}

static void intern_pass_syms(mrb_state *mrb)
{
    for (int i = 0; i < PASS_NAME_COUNT; i++)
        pass_syms[i] = mrb_intern_cstr(mrb, pass_names[i]);
    for (int i = 0; i < 16; i++)
        layer_syms[i] = mrb_intern_cstr(mrb, layers[i].reader);
}

// A runtime may draw whole passes itself through `primitives`. A game's own top-level helper
// of that name is a method of Object, which every runtime inherits; it does not count.
static int runtime_draws_passes_itself(mrb_state *mrb, mrb_value runtime, mrb_sym sym)
{
    struct RClass *owner = mrb_class(mrb, runtime);
    const mrb_method_t m = mrb_method_search_vm(mrb, &owner, sym);
    if (MRB_METHOD_UNDEF_P(m)) return 0;
    return owner != mrb->object_class && owner != mrb->kernel_module;
}

// A channel the colour Array lacks, or of a colour that is no Array, is written as nil is.
static uint32_t background_channel(mrb_value colour, mrb_int i)
{
    const bool held = mrb_array_p(colour) && i < RARRAY_LEN(colour);
    return ruby_value_to_u32(held ? RARRAY_PTR(colour)[i] : mrb_nil_value(), 0);
}

void write_pass_block(mrb_value pass)
{
    mrb_state *mrb = game_state.mrb;
    ThreadStream *s = current_scene_stream;
    mrb_value runtime = game_state.runtime;
    intern_pass_syms(mrb);
    // The runtime's Array is all that holds the pass, and a draw call may let go of it: the
    // arena keeps it alive until the tick's own restore.
    mrb_gc_protect(mrb, pass);

    const mrb_value target = ruby_call(mrb, runtime, pass_syms[PN_TARGET], 1, &pass).value;
    const mrb_value transient = ruby_call(mrb, runtime, pass_syms[PN_RENDER_TRANSIENT], 1, &pass).value;
    const mrb_value width = ruby_call(mrb, runtime, pass_syms[PN_RENDER_WIDTH], 1, &pass).value;
    const mrb_value height = ruby_call(mrb, runtime, pass_syms[PN_RENDER_HEIGHT], 1, &pass).value;
    const mrb_value colour = ruby_call(mrb, pass, pass_syms[PN_BACKGROUND_COLOR], 0, NULL).value;
    const mrb_value clear = ruby_call(mrb, pass, pass_syms[PN_CLEAR_BEFORE_RENDER], 0, NULL).value;

    ScenePassHeader header;
    header.background_r = background_channel(colour, 0);
    header.background_g = background_channel(colour, 1);
    header.background_b = background_channel(colour, 2);
    header.background_a = background_channel(colour, 3);
    header.target =
        mrb_string_p(target) ? SceneBuffer{RSTRING_PTR(target), (uint64_t)RSTRING_LEN(target)} : SceneBuffer{NULL, 0};
    header.render_width = (int32_t)ruby_value_to_u32(width, 0);
    header.render_height = (int32_t)ruby_value_to_u32(height, 0);
    header.render_transient = mrb_test(transient) ? 1 : 0;
    header.clear_before_render = mrb_test(clear) ? 1 : 0;
    scene_write_pass_header(s, &header);

    if (runtime_draws_passes_itself(mrb, runtime, (mrb_sym)draw_attr_syms.syms[DA_PRIMITIVES])) {
        ruby_call(mrb, runtime, (mrb_sym)draw_attr_syms.syms[DA_PRIMITIVES], 1, &pass);
    } else {
        for (int l = 0; l < 16; l++) {
            const LayerRow &row = layers[l];
            if (row.debug_only && game_state.production) continue;
            mrb_value layer = ruby_call(mrb, pass, layer_syms[l], 0, NULL).value;
            if (!mrb_array_p(layer)) continue;
            // The layer itself stays in the arena; what each element's drawing makes is let go
            // after it, so a layer of thousands of sprites does not grow the arena by thousands.
            const int arena = mrb_gc_arena_save(mrb);
            OutputLayersWalk walk(row.road == ROAD_SPRITE);
            const mrb_int len = RARRAY_LEN(layer);
            for (mrb_int i = 0; i < len; i++) {
                // A draw call may shrink the layer under the walk.
                const mrb_int now = RARRAY_LEN(layer);
                if (i >= now) break;
                const mrb_value *elements = RARRAY_PTR(layer);
                // Layers of thousands of Hashes are read from all over the heap: ask for the
                // objects a few elements ahead, and for the entries of those a little nearer.
                if (i + 8 < now && !mrb_immediate_p(elements[i + 8])) __builtin_prefetch(mrb_ptr(elements[i + 8]));
                if (i + 4 < now && mrb_hash_p(elements[i + 4])) mruby_layout_prefetch_hash_entries(elements[i + 4]);
                walk_element(mrb, row.road, elements[i]);
                mrb_gc_arena_restore(mrb, arena);
            }
        }
    }
    scene_write_end_pass(s);
}
