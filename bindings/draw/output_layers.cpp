#include "bindings/draw/output_layers.h"

#include <mruby/array.h>
#include <mruby/class.h>
#include <mruby/hash.h>
#include <mruby/proc.h>
#include <mruby/string.h>
#include <mruby/variable.h>

#include "core/game_state.h"
#include "core/mruby_layout.h"
#include "core/ruby_call.h"
#include "render/current_scene.h"
#include "bindings/draw/draw_symbols.h"
#include "bindings/draw/packers.h"

static inline mrb_sym attr(DrawAttr a) { return (mrb_sym)draw_attr_syms.syms[a]; }

static int kind_of(mrb_state *mrb, mrb_value v, struct RClass *c)
{
    if (!c || mrb_immediate_p(v)) return 0;
    // Most entities are of the framework's class itself: one compare spares the walk up the chain.
    return mrb_basic_ptr(v)->c == c || mrb_obj_is_kind_of(mrb, v, c);
}

// The calls into Ruby for one element, each protected. Only the first exception is reported,
// once the element is done. A read that raised, or of a reader the object lacks (which raises
// NoMethodError), answers nil: the attribute takes its default, as one the object left unset.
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
        return call(recv, name, argc, argv).value; // nil when it raised
    }
    mrb_value read(mrb_value recv, DrawAttr a) { return send(recv, attr(a), 0, NULL); }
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

static void draw_strict_entity_sprite(mrb_state *mrb, mrb_value e)
{
    // Instance variables are read directly; a missing one reads as nil.
    const auto ivar = [mrb, e](DrawHashKey key) { return mrb_iv_get(mrb, e, attr(draw_attr_ivar(key))); };
    const mrb_value source_x3 = ivar(DK_SOURCE_X3);
    if (!mrb_nil_p(source_x3)) {
        TriangleFields f;
        triangle_fields_start(&f);
        triangle_fields_read(&f, 0, ivar);
        write_triangle_fields(current_scene_stream, mrb, &f);
        return;
    }
    SpriteFields f;
    sprite_fields_start(&f);
    sprite_fields_read(&f, draw_key_bit(DK_SOURCE_X3), ivar);
    write_sprite_fields(current_scene_stream, mrb, &f, true);
}

static void draw_sprite_by_readers(mrb_state *mrb, mrb_value e)
{
    ElementCalls calls = element_calls(mrb);
    // The size decides the shape; then the path and the position, then every other attribute the
    // shape has, in its reading order (a sprite's size is read again there).
    const mrb_value w = calls.read(e, DA_W);
    const mrb_value h = calls.read(e, DA_H);
    const mrb_value path = calls.read(e, DA_PATH);
    const mrb_value x = calls.read(e, DA_X);
    const mrb_value y = calls.read(e, DA_Y);
    const uint64_t given = draw_key_bit(DK_PATH) | draw_key_bit(DK_X) | draw_key_bit(DK_Y);
    const auto read = [&calls, e](DrawHashKey key) { return calls.read(e, draw_attr_method(key)); };
    if (!mrb_nil_p(w) || !mrb_nil_p(h)) {
        SpriteFields f;
        sprite_fields_start(&f);
        sprite_fields_set(&f, DK_PATH, path);
        sprite_fields_set(&f, DK_X, x);
        sprite_fields_set(&f, DK_Y, y);
        // Its readers decide nothing more: source_x3 is not asked.
        sprite_fields_read(&f, given | draw_key_bit(DK_SOURCE_X3), read);
        write_sprite_fields(current_scene_stream, mrb, &f, true);
    } else {
        TriangleFields f;
        triangle_fields_start(&f);
        triangle_fields_set(&f, DK_PATH, path);
        triangle_fields_set(&f, DK_X, x);
        triangle_fields_set(&f, DK_Y, y);
        triangle_fields_read(&f, given, read);
        write_triangle_fields(current_scene_stream, mrb, &f);
    }
    calls.finish();
}

// ---- Array sprites
//
// The framework's draw_sprite reads an Array's positional fields in Ruby, at a hundred times the
// cost of a Hash. The host reads them itself where that reading could not differ: the runtime's
// draw_sprite and the helpers it calls are the framework's, the Array's [], respond_to?,
// respond_to_missing?, is_a? and primitive_marker are those found when the game started, it has
// no draw_override, its size is numbers (no size is a triangle) and its path is a plain String.
// Anything else still goes to the runtime.

enum { ARRAY_KIND_COUNT = 6, ARRAY_ROAD_KEPT_MAX = 16 };
enum ArrayMethod { AM_AREF, AM_RESPOND_TO, AM_RESPOND_TO_MISSING, AM_IS_A, ARRAY_METHOD_COUNT };
enum RuntimeMethod { RM_DRAW_SPRITE, RM_DRAWING, RM_PRIMITIVE_FIELDS, RM_PATH_TEXT, RUNTIME_METHOD_COUNT };

// Kind 0 is an Array not yet marked, read as a sprite.
static const char *const array_kind_names[ARRAY_KIND_COUNT] = {"sprite", "solid", "sprite", "label", "line", "border"};
static const char *const array_method_names[ARRAY_METHOD_COUNT] = {"[]", "respond_to?", "respond_to_missing?", "is_a?"};
static const char *const runtime_method_names[RUNTIME_METHOD_COUNT] = {"draw_sprite", "drawing", "primitive_fields",
                                                                       "path_text"};

struct ArraySpriteRoad {
    uint32_t generation;
    mrb_state *mrb;
    bool usable;
    mrb_sym array_syms[ARRAY_METHOD_COUNT];
    mrb_method_t array_methods[ARRAY_METHOD_COUNT];
    mrb_sym runtime_syms[RUNTIME_METHOD_COUNT];
    mrb_method_t runtime_methods[RUNTIME_METHOD_COUNT];
    mrb_sym to_s;
    mrb_method_t string_to_s;
    mrb_method_t markers[ARRAY_KIND_COUNT];
    int8_t positions[ARRAY_KIND_COUNT][DRAW_SPRITE_POSITIONAL_COUNT];
    // The procs compared against, kept from the collector so that no new method takes the address
    // of one that was replaced.
    mrb_value kept[ARRAY_ROAD_KEPT_MAX];
    int kept_count;
};

static ArraySpriteRoad array_road;

static mrb_method_t no_method(void)
{
    mrb_method_t m;
    MRB_METHOD_FROM_PROC(m, NULL);
    return m;
}

static mrb_method_t find_method(mrb_state *mrb, struct RClass *c, mrb_sym name)
{
    return c ? mrb_method_search_vm(mrb, &c, name) : no_method();
}

static bool same_method(mrb_method_t a, mrb_method_t b)
{
    if (MRB_METHOD_UNDEF_P(a) || MRB_METHOD_UNDEF_P(b)) return MRB_METHOD_UNDEF_P(a) && MRB_METHOD_UNDEF_P(b);
    if (!MRB_METHOD_FUNC_P(a) != !MRB_METHOD_FUNC_P(b)) return false;
    return MRB_METHOD_FUNC_P(a) ? MRB_METHOD_FUNC(a) == MRB_METHOD_FUNC(b) : MRB_METHOD_PROC(a) == MRB_METHOD_PROC(b);
}

static void keep_method(ArraySpriteRoad *r, mrb_method_t m)
{
    if (MRB_METHOD_UNDEF_P(m) || MRB_METHOD_FUNC_P(m) || r->kept_count == ARRAY_ROAD_KEPT_MAX) return;
    r->kept[r->kept_count] = mrb_obj_value(MRB_METHOD_PROC(m));
    mrb_gc_register(r->mrb, r->kept[r->kept_count++]);
}

// A constant of the framework, read without raising; nil when missing.
static mrb_value framework_constant(mrb_state *mrb, struct RClass *outer, const char *name)
{
    const mrb_sym sym = mrb_intern_cstr(mrb, name);
    if (!outer || !mrb_const_defined_at(mrb, mrb_obj_value(outer), sym)) return mrb_nil_value();
    return mrb_const_get(mrb, mrb_obj_value(outer), sym);
}

// What was found belongs to one interpreter: it goes with it.
static void array_road_forget(mrb_state *mrb)
{
    if (array_road.mrb != mrb) return;
    array_road.mrb = NULL;
    array_road.usable = false;
    array_road.kept_count = 0;
}

static void array_road_setup(mrb_state *mrb, ArraySpriteRoad *r)
{
    if (r->mrb == mrb) {
        for (int i = 0; i < r->kept_count; i++)
            mrb_gc_unregister(mrb, r->kept[i]);
    } else {
        mrb_state_atexit(mrb, array_road_forget);
    }
    r->kept_count = 0;
    r->mrb = mrb;
    r->generation = draw_hash_keys_generation;
    r->usable = false;
    struct RClass *yew = game_state.yew_module;
    struct RClass *primitive = yew ? ruby_optional_class(mrb, yew, "Primitive", MRB_TT_MODULE) : NULL;
    struct RClass *common = primitive ? ruby_optional_class(mrb, primitive, "Common", MRB_TT_MODULE) : NULL;
    struct RClass *runtime = yew ? ruby_optional_class(mrb, yew, "Runtime", MRB_TT_CLASS) : NULL;
    struct RClass *draw = runtime ? ruby_optional_class(mrb, runtime, "Draw", MRB_TT_MODULE) : NULL;
    const mrb_value fields = framework_constant(mrb, primitive, "FIELDS");
    const mrb_value modules = framework_constant(mrb, primitive, "KIND_MODULES");
    if (!common || !draw || !mrb_hash_p(fields) || !mrb_hash_p(modules)) return;

    const mrb_sym marker_sym = attr(DA_PRIMITIVE_MARKER);
    for (int k = 0; k < ARRAY_KIND_COUNT; k++) {
        const mrb_value kind = mrb_symbol_value(mrb_intern_cstr(mrb, array_kind_names[k]));
        const mrb_value list = mrb_hash_fetch(mrb, fields, kind, mrb_nil_value());
        if (!mrb_array_p(list)) return;
        for (int i = 0; i < DRAW_SPRITE_POSITIONAL_COUNT; i++) {
            const mrb_sym name = mrb_symbol(draw_hash_keys[i]);
            r->positions[k][i] = -1;
            for (mrb_int j = 0; j < RARRAY_LEN(list) && j < 127; j++) {
                const mrb_value n = RARRAY_PTR(list)[j];
                if (mrb_symbol_p(n) && mrb_symbol(n) == name) {
                    r->positions[k][i] = (int8_t)j;
                    break;
                }
            }
        }
        if (k == 0) {
            r->markers[k] = find_method(mrb, common, marker_sym);
        } else {
            const mrb_value m = mrb_hash_fetch(mrb, modules, kind, mrb_nil_value());
            if (mrb_type(m) != MRB_TT_MODULE) return;
            r->markers[k] = find_method(mrb, mrb_class_ptr(m), marker_sym);
        }
        if (MRB_METHOD_UNDEF_P(r->markers[k])) return;
        keep_method(r, r->markers[k]);
    }
    for (int i = 0; i < ARRAY_METHOD_COUNT; i++) {
        r->array_syms[i] = mrb_intern_cstr(mrb, array_method_names[i]);
        r->array_methods[i] = find_method(mrb, mrb->array_class, r->array_syms[i]);
        keep_method(r, r->array_methods[i]);
    }
    for (int i = 0; i < RUNTIME_METHOD_COUNT; i++) {
        r->runtime_syms[i] = mrb_intern_cstr(mrb, runtime_method_names[i]);
        r->runtime_methods[i] = find_method(mrb, draw, r->runtime_syms[i]);
        if (MRB_METHOD_UNDEF_P(r->runtime_methods[i])) return;
        keep_method(r, r->runtime_methods[i]);
    }
    r->to_s = mrb_intern_lit(mrb, "to_s");
    r->string_to_s = find_method(mrb, mrb->string_class, r->to_s);
    keep_method(r, r->string_to_s);
    r->usable = true;
}

// The kind the Array is read as (an index of array_kind_names), or -1 when Ruby must draw it.
static int array_sprite_kind(mrb_state *mrb, const ArraySpriteRoad *r, mrb_value e)
{
    struct RClass *rc = mrb_class(mrb, game_state.runtime);
    for (int i = 0; i < RUNTIME_METHOD_COUNT; i++) {
        if (!same_method(find_method(mrb, rc, r->runtime_syms[i]), r->runtime_methods[i])) return -1;
    }
    struct RClass *ac = mrb_class(mrb, e);
    for (int i = 0; i < ARRAY_METHOD_COUNT; i++) {
        if (!same_method(find_method(mrb, ac, r->array_syms[i]), r->array_methods[i])) return -1;
    }
    if (!MRB_METHOD_UNDEF_P(find_method(mrb, ac, attr(DA_DRAW_OVERRIDE)))) return -1;
    const mrb_method_t marker = find_method(mrb, ac, attr(DA_PRIMITIVE_MARKER));
    for (int k = 0; k < ARRAY_KIND_COUNT; k++) {
        if (same_method(marker, r->markers[k])) return k;
    }
    return -1;
}

static bool plain_size(mrb_value v) { return mrb_nil_p(v) || mrb_integer_p(v) || mrb_float_p(v); }

// What the last Array drawn here found its kind to be. Which methods an Array answers is fixed
// by the method tables along its class chain; the framework marks each Array by extending it,
// which gives each its own singleton class over a shared module, so the chain is remembered by
// its tables rather than by its classes. Methods change only when Ruby runs, so within a layer's
// walk the answer holds for the next Array with the same tables as long as nothing but this
// native drawing ran in between: every other road forgets it, before and after.
enum { ARRAY_CHAIN_MAX = 16 };
// The method tables along an Array's class chain; `count` is -1 when they are not kept.
struct ArrayChain {
    int count;
    void *tables[ARRAY_CHAIN_MAX];
};
// An answer for the Arrays of one chain (and, where it matters, one runtime class).
struct ArrayChainMemo {
    bool valid;
    struct RClass *runtime_class;
    ArrayChain chain;
    int answer;
};
static ArrayChainMemo array_kind_memo;     // the kind an Array is read as
static ArrayChainMemo array_resolved_memo; // whether a pushed Array is resolved
static bool sprite_walk_active;

void output_layers_walk_begin(void)
{
    array_kind_memo.valid = array_resolved_memo.valid = false;
    sprite_walk_active = true;
}

void output_layers_walk_end(void)
{
    array_kind_memo.valid = array_resolved_memo.valid = false;
    sprite_walk_active = false;
}

// The method tables along a class chain, in lookup order, leaving out the empty table of a
// singleton class that holds no method; -1 when there are too many to keep.
static int class_chain_tables(struct RClass *c, void *out[ARRAY_CHAIN_MAX])
{
    int n = 0;
    for (; c; c = c->super) {
        if (!c->mt) continue;
        if (c->tt == MRB_TT_SCLASS && mruby_layout_method_table_size(c) == 0) continue;
        if (n == ARRAY_CHAIN_MAX) return -1;
        out[n++] = c->mt;
    }
    return n;
}

// The chain of an Array met within a walk; outside one nothing is kept.
static void read_array_chain(mrb_state *mrb, mrb_value e, ArrayChain *out)
{
    out->count = sprite_walk_active ? class_chain_tables(mrb_class(mrb, e), out->tables) : -1;
}

static bool memo_answers(const ArrayChainMemo *m, struct RClass *runtime_class, const ArrayChain &c, int *answer)
{
    if (c.count < 0 || !m->valid || m->runtime_class != runtime_class || m->chain.count != c.count ||
        memcmp(c.tables, m->chain.tables, sizeof(void *) * (size_t)c.count) != 0)
        return false;
    *answer = m->answer;
    return true;
}

// Keeps a known answer (0 or more) for the chain; anything else forgets.
static void memo_keep(ArrayChainMemo *m, struct RClass *runtime_class, const ArrayChain &c, int answer)
{
    m->valid = answer >= 0 && c.count >= 0;
    if (!m->valid) return;
    m->runtime_class = runtime_class;
    m->chain.count = c.count;
    memcpy(m->chain.tables, c.tables, sizeof(void *) * (size_t)c.count);
    m->answer = answer;
}

// The kind the Array is read as, or -1; the same answer as array_sprite_kind.
static int remembered_array_kind(mrb_state *mrb, const ArraySpriteRoad *r, mrb_value e)
{
    struct RClass *rc = mrb_class(mrb, game_state.runtime);
    ArrayChain chain;
    read_array_chain(mrb, e, &chain);
    int kind;
    if (memo_answers(&array_kind_memo, rc, chain, &kind)) return kind;
    kind = array_sprite_kind(mrb, r, e);
    memo_keep(&array_kind_memo, rc, chain, kind);
    return kind;
}

// The road's findings for this interpreter, made on first use; NULL when the framework lacks
// what they need.
static ArraySpriteRoad *ready_array_road(mrb_state *mrb)
{
    ArraySpriteRoad *r = &array_road;
    if (r->mrb != mrb || r->generation != draw_hash_keys_generation) {
        const int arena = mrb_gc_arena_save(mrb);
        array_road_setup(mrb, r);
        mrb_gc_arena_restore(mrb, arena);
        // When the count can not be read, singleton classes are told apart and only unmarked
        // Arrays share what is remembered.
        mruby_layout_probe_method_tables(mrb);
        array_kind_memo.valid = array_resolved_memo.valid = false;
    }
    return r->usable ? r : NULL;
}

int output_layers_array_resolved(mrb_state *mrb, mrb_value e)
{
    ArraySpriteRoad *r = mrb && mrb_array_p(e) ? ready_array_road(mrb) : NULL;
    if (!r) {
        array_resolved_memo.valid = false;
        return -1;
    }
    ArrayChain chain;
    read_array_chain(mrb, e, &chain);
    int answer;
    if (memo_answers(&array_resolved_memo, NULL, chain, &answer)) return answer;
    // An Array is never a Hash, an entity or a Struct; what is left is draw_override, then the
    // marker, which is one of the framework's own (the Arrays not yet marked answer :pending,
    // the marked ones their kind) or Ruby must be asked.
    struct RClass *ac = mrb_class(mrb, e);
    answer = -1;
    if (!MRB_METHOD_UNDEF_P(find_method(mrb, ac, attr(DA_DRAW_OVERRIDE)))) {
        answer = 1;
    } else {
        const mrb_method_t marker = find_method(mrb, ac, attr(DA_PRIMITIVE_MARKER));
        for (int k = 0; k < ARRAY_KIND_COUNT && answer < 0; k++) {
            if (same_method(marker, r->markers[k])) answer = k == 0 ? 0 : 1;
        }
    }
    memo_keep(&array_resolved_memo, NULL, chain, answer);
    return answer;
}

// 1 when the host drew the Array as the runtime would have.
static int draw_array_sprite(mrb_state *mrb, mrb_value e)
{
    ArraySpriteRoad *r = ready_array_road(mrb);
    if (!r || !mrb_array_p(e)) return 0;
    const int kind = remembered_array_kind(mrb, r, e);
    if (kind < 0) return 0;
    // A positional field's index is its key.
    mrb_value v[DRAW_SPRITE_POSITIONAL_COUNT];
    const mrb_int len = RARRAY_LEN(e);
    const mrb_value *items = RARRAY_PTR(e);
    const int8_t *positions = r->positions[kind];
    for (int i = 0; i < DRAW_SPRITE_POSITIONAL_COUNT; i++) {
        const int at = positions[i];
        v[i] = at >= 0 && at < len ? items[at] : mrb_nil_value();
    }
    const mrb_value path = v[DK_PATH];
    // The runtime asks the size nil?, which not every object answers.
    const mrb_value w = v[DK_W], h = v[DK_H];
    if (!plain_size(w) || !plain_size(h) || (mrb_nil_p(w) && mrb_nil_p(h))) return 0;
    if (!mrb_string_p(path) || mrb_obj_ptr(path)->c != mrb->string_class) return 0;
    if (!same_method(find_method(mrb, mrb->string_class, r->to_s), r->string_to_s)) return 0;
    SpriteFields f;
    sprite_fields_start(&f);
    sprite_fields_set_positional(&f, v);
    ThreadStream *s = current_scene_stream;
    write_sprite_fields(s && !s->failed ? s : NULL, mrb, &f, true);
    return 1;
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

static void draw_other_sprite_element(mrb_state *mrb, mrb_value element);

void draw_sprite_element(mrb_value element)
{
    mrb_state *mrb = game_state.mrb;
    if (mrb_nil_p(element) || !mrb) return;
    // Before the entity classes, whose test walks an Array's whole ancestry.
    if (mrb_array_p(element) && draw_array_sprite(mrb, element)) return;
    array_kind_memo.valid = false;
    draw_other_sprite_element(mrb, element);
    array_kind_memo.valid = false;
}

// Every road but an Array the host draws itself; some run Ruby.
static void draw_other_sprite_element(mrb_state *mrb, mrb_value element)
{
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
    LineValues l;
    line_values_start(&l);
    for (int i = 0; i < LINE_ATTR_COUNT; i++)
        l.v[i] = calls.read(element, draw_attr_method(line_keys[i]));
    write_line_values(current_scene_stream, &l);
    calls.finish();
}
