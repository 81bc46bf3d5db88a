// Fn and Array's native loops: what they visit, and that each element's results are let go
// as the loop goes on, as Array#each does.
#include "support/numeric.h"

#include "bindings/ffi.h"
#include "bindings/fn.h"

namespace {

class Fn : public RubyTest {
protected:
    void SetUp() override
    {
        RubyTest::SetUp();
        ffi_game_state = &gs;
        ffi_init_fn(&gs);
        ffi_init_array(&gs);
        // How many objects the C side holds for the loop right now.
        mrb_define_method(
            mrb, mrb->kernel_module, "arena_in_use",
            [](mrb_state *m, mrb_value) { return mrb_int_value(m, m->gc.arena_idx); }, MRB_ARGS_NONE());
    }
};

TEST_F(Fn, LoopsVisitEveryElementAndPassRaisesOn)
{
    struct Case {
        const char *code, *expected;
    } cases[] = {
        {"r = []; Fn.each([1, 2]) { |x| r << x }; r", "[1, 2]"},
        {"r = []; Fn.each_with_index([:a, :b]) { |x, i| r << [x, i] }; r", "[[:a, 0], [:b, 1]]"},
        {"Fn.map([1, 2]) { |x| x * 3 }", "[3, 6]"},
        {"[1, 2].a_map { |x| x + 1 }", "[2, 3]"},
        {"r = []; [3, 4].a_each { |x| r << x }; r", "[3, 4]"},
        {"r = []; Fn.each_send([1, 2], r, :push); r", "[1, 2]"},
        {"r = []; Fn.each_with_index_send([:a], r, 'push'); r", "[:a, 0]"},
        // A block that shrinks the Array stops the walk at its new end.
        {"a = [1, 2, 3]; r = []; Fn.each(a) { |x| r << x; a.clear }; r", "[1]"},
        {"begin; Fn.each([1]) { raise IndexError, 'from the block' }; rescue IndexError => e; e.message; end",
         "\"from the block\""},
        {"begin; Fn.each_send([1], 5, 7); rescue TypeError => e; e.class; end", "TypeError"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(eval_show(c.code), c.expected) << c.code;
}

TEST_F(Fn, EachElementsResultsAreLetGoDuringTheLoop)
{
    const char *loops[] = {
        "Fn.each($a) { |x| $most = [$most, arena_in_use].max; 'x' * 200 }",
        "Fn.each_with_index($a) { |x, i| $most = [$most, arena_in_use].max; 'x' * 200 }",
        "Fn.map($a) { |x| $most = [$most, arena_in_use].max; 'x' * 200 }",
        "$a.a_each { |x| $most = [$most, arena_in_use].max; 'x' * 200 }",
        "$a.a_map { |x| $most = [$most, arena_in_use].max; 'x' * 200 }",
        "o = Object.new; def o.visit(*a); $most = [$most, arena_in_use].max; 'x' * 200; end; Fn.each_send($a, o, "
        ":visit)",
        "o = Object.new; def o.visit(*a); $most = [$most, arena_in_use].max; 'x' * 200; end; "
        "Fn.each_with_index_send($a, o, :visit)",
    };
    eval("$a = (0...20_000).to_a");
    for (const char *loop : loops) {
        eval("$most = 0");
        eval(loop);
        EXPECT_LT(mrb_integer(eval("$most")), 200) << loop;
    }
}

} // namespace
