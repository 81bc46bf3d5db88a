#include "core/mruby_layout.h"

#include <string.h>

#include "core/ruby_call.h"

bool mruby_layout_hash_pairs_readable;
bool mruby_layout_method_table_size_readable;

static bool same_value(mrb_value a, mrb_value b) { return memcmp(&a, &b, sizeof(a)) == 0; }

struct ProbeKeys {
    mrb_value x, y, w;
};

// {x: 7, y: 8}, x deleted, then w: 9: three entries in place, the first deleted.
static mrb_value make_probe_hash(mrb_state *mrb, void *data)
{
    ProbeKeys *k = (ProbeKeys *)data;
    k->x = mrb_symbol_value(mrb_intern_lit(mrb, "x"));
    k->y = mrb_symbol_value(mrb_intern_lit(mrb, "y"));
    k->w = mrb_symbol_value(mrb_intern_lit(mrb, "w"));
    const mrb_value h = mrb_hash_new(mrb);
    mrb_hash_set(mrb, h, k->x, mrb_fixnum_value(7));
    mrb_hash_set(mrb, h, k->y, mrb_fixnum_value(8));
    mrb_hash_delete_key(mrb, h, k->x);
    mrb_hash_set(mrb, h, k->w, mrb_fixnum_value(9));
    return h;
}

bool mruby_layout_probe_hash_pairs(mrb_state *mrb)
{
    const int arena = mrb_gc_arena_save(mrb);
    ProbeKeys keys;
    // Made under protection (the keys too): running short of memory here must not unwind through the drawing.
    const RubyResult made = ruby_protect(mrb, make_probe_hash, &keys);
    bool ok = !made.raised && mrb_hash_p(made.value);
    const struct RHash *r = ok ? mrb_hash_ptr(made.value) : NULL;
    ok = ok && !(r->flags & MRB_HASH_HT) && r->size == 2 && r->ea_n_used == 3 && r->hsh.ea;
    if (ok) {
        const MrubyHashPair *p = (const MrubyHashPair *)r->hsh.ea;
        ok = same_value(p[0].key, mrb_undef_value()) && same_value(p[1].key, keys.y) &&
             same_value(p[1].value, mrb_fixnum_value(8)) && same_value(p[2].key, keys.w) &&
             same_value(p[2].value, mrb_fixnum_value(9));
    }
    mrb_gc_arena_restore(mrb, arena);
    mruby_layout_hash_pairs_readable = ok;
    return ok;
}

static mrb_value probe_m(mrb_state *, mrb_value self) { return self; }

static int table_size(const struct RClass *c) { return ((const MrubyMethodTableHead *)c->mt)->size; }

// mruby 3.1 gives every singleton class a method table of its own, even an empty one; the count
// must read 0 before a method is defined on it and 1 after.
static mrb_value probe_method_tables(mrb_state *mrb, void *)
{
    struct RObject *o = (struct RObject *)mrb_obj_alloc(mrb, MRB_TT_OBJECT, mrb->object_class);
    struct RClass *sc = mrb_class_ptr(mrb_singleton_class(mrb, mrb_obj_value(o)));
    bool ok = sc->tt == MRB_TT_SCLASS && sc->mt && table_size(sc) == 0;
    mrb_define_singleton_method(mrb, o, "probe", probe_m, MRB_ARGS_NONE());
    ok = ok && sc->mt && table_size(sc) == 1;
    return mrb_bool_value(ok);
}

bool mruby_layout_probe_method_tables(mrb_state *mrb)
{
    const int arena = mrb_gc_arena_save(mrb);
    const RubyResult probed = ruby_protect(mrb, probe_method_tables, NULL);
    mrb_gc_arena_restore(mrb, arena);
    const bool ok = !probed.raised && mrb_test(probed.value);
    mruby_layout_method_table_size_readable = ok;
    return ok;
}
