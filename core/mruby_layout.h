#pragma once
// The interpreter's private layouts, read in place on the hot drawing paths. mruby 3.1 declares
// these structures but not their meaning: a small Hash's entries, a method table's entry count.
// Each read here has a probe that checks it on an object made for the purpose; until its probe has
// held, a reader declines and its caller takes the interpreter's public road. When the interpreter
// is upgraded, these are the lines to compare with its src/hash.c and src/class.c.
#include <stdint.h>

#include <mruby.h>
#include <mruby/class.h>
#include <mruby/hash.h>

#ifndef MRB_64BIT
#error "the Hash entry layout read here is the one of mruby's 64-bit builds"
#endif

// One entry of a Hash kept as an array (src/hash.c's hash_entry); a deleted one has an undefined key.
struct MrubyHashPair {
    mrb_value key, value;
};

// A method table's head (src/class.c's mt_tbl): its entry count comes first.
struct MrubyMethodTableHead {
    int size;
    int alloc;
    void *entries;
};

// What the last probes found; false before they run.
extern bool mruby_layout_hash_pairs_readable;
extern bool mruby_layout_method_table_size_readable;

// Each checks its layout on an interpreter and records the answer. Running short of memory while
// making the probe's object answers false; neither raises.
bool mruby_layout_probe_hash_pairs(mrb_state *mrb);
bool mruby_layout_probe_method_tables(mrb_state *mrb);

// A Hash of up to sixteen entries is an array of pairs (the HT flag clear), deleted entries
// included in the count. False when it is a table, or the layout has not been found to hold.
static inline bool mruby_layout_hash_pairs(const struct RHash *h, const MrubyHashPair **pairs, uint32_t *used)
{
    if (!mruby_layout_hash_pairs_readable || (h->flags & MRB_HASH_HT)) return false;
    *pairs = (const MrubyHashPair *)h->hsh.ea;
    *used = h->ea_n_used;
    return true;
}

static inline bool mruby_layout_pair_deleted(const MrubyHashPair &p) { return mrb_undef_p(p.key); }

// Asks for a Hash's entries ahead of their reading. A prefetch never faults; it is only asked
// when the entries are where the probe found them.
static inline void mruby_layout_prefetch_hash_entries(mrb_value hash)
{
    if (mruby_layout_hash_pairs_readable) __builtin_prefetch(mrb_hash_ptr(hash)->hsh.ea);
}

// The entry count of a class's method table, or -1 when it has none or the layout has not been
// found to hold.
static inline int mruby_layout_method_table_size(const struct RClass *c)
{
    if (!mruby_layout_method_table_size_readable || !c->mt) return -1;
    return ((const MrubyMethodTableHead *)c->mt)->size;
}
