// The loop runs natively; only the per-element work runs in Ruby.
#include "bindings/fn.h"

#include <mruby.h>
#include <mruby/array.h>
#include <mruby/string.h>

#include "bindings/ffi.h"
#include "core/game_state.h"
#include "core/ruby_call.h"

static mrb_sym call_sym;

static mrb_sym method_name(mrb_state *mrb, mrb_value name)
{
    if (mrb_symbol_p(name)) return mrb_symbol(name);
    if (mrb_string_p(name)) return mrb_intern_str(mrb, name);
    mrb_raise(mrb, E_TYPE_ERROR, "method name must be a Symbol or a String");
    return 0;
}

// Visits at most the elements the Array had at the start, and stops early if it shrank. What
// each visit makes is let go after it, as Array#each does: a long loop does not keep every
// block result alive until it returns. A raise, a break or a return in a visit unwinds through
// here to the Ruby caller (the interpreter throws across these frames); nothing here owns memory.
template <typename Visit> static void walk(mrb_state *mrb, mrb_value array, Visit visit)
{
    const mrb_int count = RARRAY_LEN(array);
    const int arena = mrb_gc_arena_save(mrb);
    for (mrb_int i = 0; i < count && i < RARRAY_LEN(array); i++) {
        visit(RARRAY_PTR(array)[i], i);
        mrb_gc_arena_restore(mrb, arena);
    }
}

static mrb_value each_send(mrb_state *mrb, bool with_index)
{
    mrb_value array, obj, name;
    mrb_get_args(mrb, "ooo", &array, &obj, &name);
    const mrb_sym sym = method_name(mrb, name);
    if (!mrb_array_p(array)) return mrb_nil_value();
    walk(mrb, array, [&](mrb_value e, mrb_int i) {
        if (with_index) {
            mrb_value argv[2] = {e, mrb_int_value(mrb, i)};
            ruby_send(mrb, obj, sym, 2, argv);
        } else {
            ruby_send(mrb, obj, sym, 1, &e);
        }
    });
    return mrb_nil_value();
}

static mrb_value fn_each_send_m(mrb_state *mrb, mrb_value self) { return each_send(mrb, false); }

static mrb_value fn_each_with_index_send_m(mrb_state *mrb, mrb_value self) { return each_send(mrb, true); }

static mrb_value block_each(mrb_state *mrb, mrb_value array, mrb_value block, bool with_index)
{
    if (!mrb_array_p(array)) return mrb_nil_value();
    walk(mrb, array, [&](mrb_value e, mrb_int i) {
        if (with_index) {
            mrb_value argv[2] = {e, mrb_int_value(mrb, i)};
            ruby_send(mrb, block, call_sym, 2, argv);
        } else {
            ruby_send(mrb, block, call_sym, 1, &e);
        }
    });
    return mrb_nil_value();
}

static mrb_value block_map(mrb_state *mrb, mrb_value array, mrb_value block)
{
    mrb_value result = mrb_ary_new_capa(mrb, RARRAY_LEN(array));
    walk(mrb, array, [&](mrb_value e, mrb_int) { mrb_ary_push(mrb, result, ruby_send(mrb, block, call_sym, 1, &e)); });
    return result;
}

static mrb_value fn_each_m(mrb_state *mrb, mrb_value self)
{
    mrb_value array, block;
    mrb_get_args(mrb, "o&", &array, &block);
    return block_each(mrb, array, block, false);
}

static mrb_value fn_each_with_index_m(mrb_state *mrb, mrb_value self)
{
    mrb_value array, block;
    mrb_get_args(mrb, "o&", &array, &block);
    return block_each(mrb, array, block, true);
}

static mrb_value fn_map_m(mrb_state *mrb, mrb_value self)
{
    mrb_value array, block;
    mrb_get_args(mrb, "o&", &array, &block);
    if (!mrb_array_p(array)) return mrb_nil_value();
    return block_map(mrb, array, block);
}

static mrb_value a_each_m(mrb_state *mrb, mrb_value self)
{
    mrb_value block;
    mrb_get_args(mrb, "&", &block);
    return block_each(mrb, self, block, false);
}

static mrb_value a_map_m(mrb_state *mrb, mrb_value self)
{
    mrb_value block;
    mrb_get_args(mrb, "&", &block);
    return block_map(mrb, self, block);
}

void ffi_init_fn(GameState *gs)
{
    mrb_state *mrb = gs->mrb;
    call_sym = mrb_intern_lit(mrb, "call");
    gs->fn_class = mrb_define_class(mrb, "Fn", mrb->object_class);
    mrb_define_class_method(mrb, gs->fn_class, "each_send", fn_each_send_m, MRB_ARGS_REQ(3));
    mrb_define_class_method(mrb, gs->fn_class, "each_with_index_send", fn_each_with_index_send_m, MRB_ARGS_REQ(3));
    mrb_define_class_method(mrb, gs->fn_class, "each", fn_each_m, MRB_ARGS_REQ(1) | MRB_ARGS_BLOCK());
    mrb_define_class_method(mrb, gs->fn_class, "each_with_index", fn_each_with_index_m,
                            MRB_ARGS_REQ(1) | MRB_ARGS_BLOCK());
    mrb_define_class_method(mrb, gs->fn_class, "map", fn_map_m, MRB_ARGS_REQ(1) | MRB_ARGS_BLOCK());
}

void ffi_init_array(GameState *gs)
{
    mrb_state *mrb = gs->mrb;
    call_sym = mrb_intern_lit(mrb, "call");
    mrb_define_method(mrb, mrb->array_class, "a_map", a_map_m, MRB_ARGS_BLOCK());
    mrb_define_method(mrb, mrb->array_class, "a_each", a_each_m, MRB_ARGS_BLOCK());
}
