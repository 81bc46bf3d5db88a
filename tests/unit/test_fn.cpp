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
        // A target that answers through method_missing gets the element and index too.
        {"o = Object.new; def o.method_missing(n, *a); ($got ||= []) << [n, a]; end; "
         "Fn.each_with_index_send([:a, :b], o, :place); $got",
         "[[:place, [:a, 0]], [:place, [:b, 1]]]"},
        // A block that shrinks the Array stops the walk at its new end.
        {"a = [1, 2, 3]; r = []; Fn.each(a) { |x| r << x; a.clear }; r", "[1]"},
        {"begin; Fn.each([1]) { raise IndexError, 'from the block' }; rescue IndexError => e; e.message; end",
         "\"from the block\""},
        {"begin; Fn.each_send([1], 5, 7); rescue TypeError => e; e.class; end", "TypeError"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(eval_show(c.code), c.expected) << c.code;
}

// Each block loop beside the Array method it stands for: what return, break, next and raise do
// in the block (at element 2 of [1, 2, 3]), what the loop visited and which ensure clauses ran.
TEST_F(Fn, BlockControlFlowIsArrayEachs)
{
    struct Loop {
        const char *native, *reference;
        bool maps;
    } loops[] = {
        {"Fn.each(a) { |e| BODY }", "a.each { |e| BODY }", false},
        {"Fn.each_with_index(a) { |e, i| BODY }", "a.each_with_index { |e, i| BODY }", false},
        {"Fn.map(a) { |e| BODY }", "a.map { |e| BODY }", true},
        {"a.a_each { |e| BODY }", "a.each { |e| BODY }", false},
        {"a.a_map { |e| BODY }", "a.map { |e| BODY }", true},
    };
    struct Action {
        const char *code, *each_result, *map_result;
    } actions[] = {
        {"return :ret", "[:ret, [1, 2, :method_ensure]]", nullptr},
        {"break :brk", "[[:after, :brk], [1, 2, :method_ensure]]", nullptr},
        {"next :nxt", "[[:after, nil], [1, 2, 3, :method_ensure]]",
         "[[:after, [10, :nxt, 30]], [1, 2, 3, :method_ensure]]"},
        {"raise IndexError, 'raised'", "[[:rescued, \"raised\"], [1, 2, :method_ensure]]", nullptr},
        // The value is made before the ensure collects garbage.
        {"begin; return 'r' * 3; ensure; GC.start; seen << :ensure; end", "[\"rrr\", [1, 2, :ensure, :method_ensure]]",
         nullptr},
        // Out of a native loop inside the loop: both are left.
        {"[7].a_each { return :inner }", "[:inner, [1, 2, :method_ensure]]", nullptr},
        {"Fn.map([7]) { [8].each { return :deep } }", "[:deep, [1, 2, :method_ensure]]", nullptr},
    };
    // Fn.each answers nil where Array#each answers the Array: both show as nil.
    auto run = [&](const std::string &loop, const char *action) {
        std::string body = std::string("seen << e; if e == 2 then ") + action + " end; e * 10";
        std::string code = loop;
        code.replace(code.find("BODY"), 4, body);
        return eval_show("def run_loop(a, seen); r = " + code +
                         "; [:after, (r unless r.equal?(a))]; ensure; seen << :method_ensure; end; seen = []; "
                         "r = begin; run_loop([1, 2, 3], seen); rescue IndexError => x; [:rescued, x.message]; end; "
                         "[r, seen]");
    };
    for (const Loop &l : loops) {
        for (const Action &a : actions) {
            const char *want = l.maps && a.map_result ? a.map_result : a.each_result;
            EXPECT_EQ(run(l.native, a.code), want) << l.native << " with " << a.code;
            EXPECT_EQ(run(l.reference, a.code), want) << l.reference << " with " << a.code;
        }
    }
    EXPECT_EQ(mrb->c->ci, mrb->c->cibase) << "frames left behind";
}

// The edges of return: a lambda's return is its own, a proc whose method has returned has nowhere
// to go, and a method the host calls returns its block's value to the host.
TEST_F(Fn, ReturnFromABlockAtItsEdges)
{
    EXPECT_EQ(eval_show("def lam; l = lambda { |x| return x * 2 }; [[1, 2].a_map(&l), Fn.map([3], &l)]; end; lam"),
              "[[2, 4], [6]]");
    const ErrorCase cases[] = {
        {"def mk; proc { return 1 }; end; [1].a_each(&mk)", "LocalJumpError"},
        {"def mk; proc { return 1 }; end; [1].each(&mk)", "LocalJumpError"},
        {"Fn.each([1]) { return 1 }", "LocalJumpError"},
        {"[1].each { return 1 }", "LocalJumpError"},
    };
    expect_errors(cases);

    eval("def from_host; [4, 5].a_each { |e| return e * 10 }; :after; end");
    RubyResult r = ruby_call(mrb, mrb_top_self(mrb), mrb_intern_lit(mrb, "from_host"), 0, NULL);
    EXPECT_FALSE(r.raised);
    EXPECT_EQ(show(r.value), "40");
    EXPECT_EQ(mrb->c->ci, mrb->c->cibase) << "frames left behind";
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
