// The interpreter's private layouts: each probe holds on the interpreter we build, what is then
// read in place agrees with the interpreter's own answers, and a probe that can not run leaves
// its readers declining.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include <mruby.h>
#include <mruby/class.h>
#include <mruby/compile.h>
#include <mruby/hash.h>

#include "core/mruby_layout.h"
#include "support/interpreter.h"

namespace {

using Entries = std::vector<std::pair<mrb_value, mrb_value>>;

bool same(mrb_value a, mrb_value b) { return memcmp(&a, &b, sizeof(a)) == 0; }

Entries interpreter_entries(mrb_state *mrb, mrb_value hash)
{
    Entries out;
    mrb_hash_foreach(
        mrb, mrb_hash_ptr(hash),
        [](mrb_state *, mrb_value key, mrb_value value, void *data) {
            ((Entries *)data)->push_back({key, value});
            return 0;
        },
        &out);
    return out;
}

// The pairs read in place, deleted ones left out; false when the reader declines.
bool pairs_read(mrb_value hash, Entries *out)
{
    const MrubyHashPair *p;
    uint32_t used;
    if (!mruby_layout_hash_pairs(mrb_hash_ptr(hash), &p, &used)) return false;
    for (uint32_t i = 0; i < used; i++) {
        if (!mruby_layout_pair_deleted(p[i])) out->push_back({p[i].key, p[i].value});
    }
    return true;
}

class MrubyLayout : public ::testing::Test {
protected:
    void SetUp() override { mrb = support::open_interpreter(); }
    void TearDown() override { support::close_interpreter(mrb); }
    mrb_value eval(const char *code) { return mrb_load_string(mrb, code); }
    mrb_state *mrb = nullptr;
};

TEST_F(MrubyLayout, HashPairsReadInPlaceAreTheInterpretersEntries)
{
    ASSERT_TRUE(mruby_layout_probe_hash_pairs(mrb));
    struct Case {
        const char *code;
        bool in_place; // small enough to be kept as pairs
    } cases[] = {
        {"{}", true},
        {"{x: 1, 'k' => 2.5, 3 => nil}", true},
        {"h = {a: 1, b: 2, c: 3, d: 4}; h.delete(:a); h.delete(:c); h[:e] = 5; h", true},
        {"h = {}; 16.times { |i| h[i] = i * 2 }; h", true},
        {"h = {}; 17.times { |i| h[i] = i * 2 }; h", false},
        {"h = {}; 40.times { |i| h[i] = i }; 38.times { |i| h.delete(i) }; h", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        const mrb_value h = eval(c.code);
        ASSERT_TRUE(mrb_hash_p(h));
        Entries read;
        const bool answered = pairs_read(h, &read);
        if (c.in_place) {
            EXPECT_TRUE(answered);
        }
        if (!answered) continue;
        const Entries expected = interpreter_entries(mrb, h);
        ASSERT_EQ(read.size(), expected.size());
        for (size_t i = 0; i < read.size(); i++) {
            EXPECT_TRUE(same(read[i].first, expected[i].first)) << i;
            EXPECT_TRUE(same(read[i].second, expected[i].second)) << i;
        }
    }
}

TEST_F(MrubyLayout, MethodTableSizeIsTheNumberOfMethodsDefined)
{
    ASSERT_TRUE(mruby_layout_probe_method_tables(mrb));
    eval("class Three; def a; end; def b; end; def c; end; end; $o = Object.new; $o.singleton_class");
    EXPECT_EQ(mruby_layout_method_table_size(mrb_class_get(mrb, "Three")), 3);
    struct RClass *sc = mrb_class_ptr(eval("$o.singleton_class"));
    EXPECT_EQ(mruby_layout_method_table_size(sc), 0);
    eval("def $o.one; end");
    EXPECT_EQ(mruby_layout_method_table_size(sc), 1);
}

// An interpreter whose allocations can be made to fail.
bool starved;
void *starvable(mrb_state *, void *p, size_t size, void *)
{
    if (size == 0) {
        free(p);
        return NULL;
    }
    return starved ? NULL : realloc(p, size);
}

TEST(MrubyLayoutProbe, OneThatCanNotMakeItsObjectLeavesTheReadersDeclining)
{
    mrb_state *mrb = mrb_open_allocf(starvable, NULL);
    ASSERT_NE(mrb, nullptr);
    const mrb_value h = mrb_load_string(mrb, "{a: 1}");
    const mrb_value c = mrb_load_string(mrb, "def (o = Object.new).m; end; o.singleton_class");
    mrb_gc_register(mrb, h);
    mrb_gc_register(mrb, c);
    struct RClass *sc = mrb_class_ptr(c);
    ASSERT_TRUE(mruby_layout_probe_hash_pairs(mrb));
    ASSERT_TRUE(mruby_layout_probe_method_tables(mrb));

    starved = true;
    EXPECT_FALSE(mruby_layout_probe_hash_pairs(mrb));
    EXPECT_FALSE(mruby_layout_probe_method_tables(mrb));
    starved = false;
    EXPECT_EQ(mrb->exc, nullptr);
    Entries read;
    EXPECT_FALSE(pairs_read(h, &read));
    EXPECT_EQ(mruby_layout_method_table_size(sc), -1);

    EXPECT_TRUE(mruby_layout_probe_hash_pairs(mrb));
    EXPECT_TRUE(pairs_read(h, &read));
    mrb_close(mrb);
}

} // namespace
