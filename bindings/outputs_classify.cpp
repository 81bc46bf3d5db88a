// YEW::OutputsArray#add_dwim and #resolved?: what a push into an output layer appends.
// Runs for every push of every frame, so the classes are cached pointers and the
// symbols are interned once.
#include "bindings/outputs_classify.h"

#include <mruby.h>
#include <mruby/array.h>
#include <mruby/class.h>
#include <mruby/string.h>
#include <mruby/variable.h>

#include "bindings/ffi.h"
#include "core/game_state.h"
#include "core/ruby_call.h"
#include "bindings/draw/output_layers.h"

// Decides what an object pushed into an output layer adds to it: nothing, the object itself, or
// the elements of an Array one by one. add_dwim drops nil and plain values, converts other
// enumerables to Arrays, then asks resolved whether the candidate already counts as a finished
// primitive, and recurses into Arrays that need splitting. The symbols are filled once by
// ffi_init_outputs and the classes are read through ffi_game_state, so that function has to run
// first.
static mrb_sym primitive_marker_sym;
static mrb_sym draw_override_sym;
static mrb_sym pending_sym;
static mrb_sym mark_and_id_sym;
static mrb_sym array_primitive_sym;
static mrb_sym to_a_sym;

// An Array that holds itself would otherwise recurse until the stack runs out.
enum { ADD_DWIM_MAX_DEPTH = 256 };

// A class that is not there counts as "not an instance", so callers can pass a pointer that may be
// NULL.
static bool is_kind(mrb_state *mrb, mrb_value v, struct RClass *c) { return c && mrb_obj_is_kind_of(mrb, v, c); }

static bool is_hash(mrb_state *mrb, mrb_value v)
{
    GameState *gs = ffi_game_state;
    return is_kind(mrb, v, gs->hash_class ? gs->hash_class : mrb->hash_class);
}

static bool is_array(mrb_state *mrb, mrb_value v)
{
    GameState *gs = ffi_game_state;
    return is_kind(mrb, v, gs->array_class ? gs->array_class : mrb->array_class);
}

// Numbers, strings, symbols, true and false; by the framework's module when it has one.
static bool is_value_type(mrb_state *mrb, mrb_value v)
{
    // The module also matches classes that include it. The fallback list has no nil in it, which
    // add_dwim has already dealt with.
    struct RClass *vt = ffi_game_state->value_type_module;
    if (vt) return mrb_obj_is_kind_of(mrb, v, vt);
    return mrb_integer_p(v) || mrb_float_p(v) || mrb_string_p(v) || mrb_symbol_p(v) || mrb_true_p(v) || mrb_false_p(v);
}

// Struct and Enumerable come with the interpreter; before start-up has cached them they
// are found by name.
static struct RClass *core_class(mrb_state *mrb, struct RClass *cached, const char *name)
{
    return cached ? cached : ruby_optional_class(mrb, NULL, name, MRB_TT_FALSE);
}

static bool is_struct(mrb_state *mrb, mrb_value v)
{
    return is_kind(mrb, v, core_class(mrb, ffi_game_state->struct_class, "Struct"));
}

static bool is_enumerable(mrb_state *mrb, mrb_value v)
{
    return is_kind(mrb, v, core_class(mrb, ffi_game_state->enumerable_module, "Enumerable"));
}

static bool resolved(mrb_state *mrb, mrb_value v)
{
    // Most pushes are Arrays the framework has marked; their answer needs no Ruby.
    if (mrb_array_p(v)) {
        // Has three outcomes: 1 is yes, another value from 0 up is no, and a negative one means
        // the Array carries no answer and the general checks have to run.
        const int known = output_layers_array_resolved(mrb, v);
        if (known >= 0) return known == 1;
    }
    GameState *gs = ffi_game_state;
    if (is_hash(mrb, v)) return true;
    if (is_kind(mrb, v, gs->open_entity_class)) return true;
    if (is_struct(mrb, v)) return true;
    if (mrb_respond_to(mrb, v, draw_override_sym)) return true;
    // Asking for the marker runs Ruby code, so the cheaper tests come first. A marker of nil or
    // :pending means unresolved, and any other value means resolved.
    mrb_value marker = ruby_send(mrb, v, primitive_marker_sym, 0, NULL);
    return !mrb_nil_p(marker) && !(mrb_symbol_p(marker) && mrb_symbol(marker) == pending_sym);
}

static void add_dwim(mrb_state *mrb, mrb_value self, mrb_value obj, int depth)
{
    if (mrb_nil_p(obj)) return;
    if (depth > ADD_DWIM_MAX_DEPTH) {
        mrb_raise(mrb, E_ARGUMENT_ERROR,
                  "~add_dwim~ was given Arrays nested too deeply (or an Array that holds itself).");
    }

    mrb_value candidate = obj;
    // Tested before the Enumerable branch because a Hash is enumerable too, and to_a would break
    // it into key and value pairs.
    if (is_hash(mrb, obj) || is_struct(mrb, obj)) {
        // appended whole below
    } else if (is_value_type(mrb, obj)) {
        // A bare number, string or symbol is dropped without an error.
        return;
    } else if (is_array(mrb, obj)) {
        if (RARRAY_LEN(obj) == 0) return;
    } else if (is_enumerable(mrb, obj)) {
        // From here on the converted Array stands in for the object, so its elements or the Array
        // itself are appended and not the original.
        candidate = ruby_send(mrb, obj, to_a_sym, 0, NULL);
        if (mrb_nil_p(candidate)) return;
        if (!mrb_array_p(candidate)) {
            mrb_raisef(mrb, E_TYPE_ERROR, "can't convert %C to Array (%C#to_a gives %C)", mrb_obj_class(mrb, obj),
                       mrb_obj_class(mrb, obj), mrb_obj_class(mrb, candidate));
        }
        if (RARRAY_LEN(candidate) == 0) return;
    }

    // An Array that counts as one primitive goes in whole. Objects that are not Arrays are
    // appended whichever way resolved answers, so the code below deals with unresolved Arrays
    // alone.
    if (resolved(mrb, candidate) || !is_array(mrb, candidate)) {
        mrb_ary_push(mrb, self, candidate);
        return;
    }

    // Element methods run Ruby code and may shrink the Array; never read past its end.
    bool all_resolved = true;
    const int arena = mrb_gc_arena_save(mrb);
    {
        // Confined to this block so that the walk has ended before anything is appended to self.
        OutputLayersWalk walk(true);
        for (mrb_int i = 0; i < RARRAY_LEN(candidate); i++) {
            const bool r = resolved(mrb, RARRAY_PTR(candidate)[i]);
            mrb_gc_arena_restore(mrb, arena);
            if (!r) {
                all_resolved = false;
                break;
            }
        }
    }
    // The elements are appended directly, without the wrapping Array and without a recursive call
    // for each.
    if (all_resolved) {
        mrb_ary_concat(mrb, self, candidate);
        return;
    }

    mrb_value is_primitive = ruby_send(mrb, self, array_primitive_sym, 1, &candidate);
    if (mrb_test(is_primitive)) {
        // The Array itself is a single primitive, such as one written as a list of values, so it
        // is marked before it is stored whole.
        ruby_send(mrb, self, mark_and_id_sym, 1, &candidate);
        mrb_ary_push(mrb, self, candidate);
        return;
    }

    // The starting length bounds the loop if Ruby code makes the Array grow, and the second test
    // stops it if the Array shrinks. For [h1, nil, [h2]] with Hashes h1 and h2 and an unresolved
    // inner Array, h1 and h2 are appended and nil is dropped.
    const mrb_int count = RARRAY_LEN(candidate);
    for (mrb_int i = 0; i < count && i < RARRAY_LEN(candidate); i++) {
        add_dwim(mrb, self, RARRAY_PTR(candidate)[i], depth + 1);
        mrb_gc_arena_restore(mrb, arena);
    }
}

static mrb_value resolved_m(mrb_state *mrb, mrb_value self)
{
    (void)self;
    mrb_value obj;
    mrb_get_args(mrb, "o", &obj);
    return mrb_bool_value(resolved(mrb, obj));
}

static mrb_value add_dwim_m(mrb_state *mrb, mrb_value self)
{
    mrb_value obj;
    mrb_get_args(mrb, "o", &obj);
    add_dwim(mrb, self, obj, 0);
    // Returns the layer and not the pushed object, so pushes can be chained.
    return self;
}

void ffi_init_outputs(GameState *gs)
{
    mrb_state *mrb = gs->mrb;
    primitive_marker_sym = mrb_intern_lit(mrb, "primitive_marker");
    draw_override_sym = mrb_intern_lit(mrb, "draw_override");
    pending_sym = mrb_intern_lit(mrb, "pending");
    mark_and_id_sym = mrb_intern_lit(mrb, "mark_and_id!");
    array_primitive_sym = mrb_intern_lit(mrb, "array_primitive?");
    to_a_sym = mrb_intern_lit(mrb, "to_a");

    struct RClass *yew = gs->yew_module ? gs->yew_module : ruby_required_class(mrb, NULL, "YEW");
    struct RClass *outputs_array = ruby_required_class(mrb, yew, "OutputsArray");
    mrb_define_method(mrb, outputs_array, "resolved?", resolved_m, MRB_ARGS_REQ(1));
    mrb_define_method(mrb, outputs_array, "add_dwim", add_dwim_m, MRB_ARGS_REQ(1));
}
