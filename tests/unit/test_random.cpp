// Random, rand, srand and Array#shuffle against Python's own Mersenne Twister.
#include "support/numeric.h"

#include <time.h>

#include <mruby/array.h>

namespace {

class Random : public RubyTest {
protected:
    // The generator's 32-bit outputs for a seed, from Python's random module.
    std::vector<uint64_t> stream(uint64_t seed, int count)
    {
        std::vector<uint64_t> out;
        for (const std::string &line : run_model("mt " + std::to_string(seed) + " " + std::to_string(count))) {
            out.push_back(strtoull(line.c_str(), NULL, 10));
        }
        EXPECT_EQ(out.size(), (size_t)count);
        return out;
    }

    std::vector<uint64_t> integers(const std::string &code)
    {
        mrb_value a = eval(code);
        std::vector<uint64_t> out;
        if (!mrb_array_p(a)) {
            ADD_FAILURE() << "not an Array: " << show(a);
            return out;
        }
        for (mrb_int i = 0; i < RARRAY_LEN(a); i++) {
            mrb_value v = RARRAY_PTR(a)[i];
            EXPECT_TRUE(mrb_integer_p(v)) << show(v);
            out.push_back(mrb_integer_p(v) ? (uint64_t)mrb_integer(v) : 0);
        }
        return out;
    }
};

TEST_F(Random, IntegerDrawsFollowTheReferenceStream)
{
    // 1,500 draws cross the regeneration of the state words twice.
    const std::vector<uint64_t> expected = stream(5489, 1500);
    ASSERT_EQ(expected[0], 3499211612u);
    EXPECT_EQ(integers("g = Random.new(5489); (0...1500).map { g.rand(2**32) }"), expected);

    // A limit takes the plain remainder of each output; a limit above 2**32 returns it whole.
    const std::vector<uint64_t> other = stream(20261219, 300);
    std::vector<uint64_t> mod;
    for (uint64_t r : other)
        mod.push_back(r % 1000);
    EXPECT_EQ(integers("g = Random.new(20261219); (0...300).map { g.rand(1000) }"), mod);
    EXPECT_EQ(integers("g = Random.new(20261219); (0...300).map { g.rand(2**40) }"), other);
}

TEST_F(Random, FloatDrawsAreOutputsOverTheFull32BitRange)
{
    const std::vector<uint64_t> expected = stream(7, 700);
    mrb_value a = eval("g = Random.new(7); (0...700).map { |i| i % 2 == 0 ? g.rand : g.rand(0) }");
    ASSERT_TRUE(mrb_array_p(a));
    ASSERT_EQ(RARRAY_LEN(a), 700);
    for (int i = 0; i < 700; i++) {
        mrb_value v = RARRAY_PTR(a)[i];
        ASSERT_TRUE(mrb_float_p(v)) << show(v);
        EXPECT_EQ(mrb_float(v), (double)expected[i] * (1.0 / 4294967295.0)) << i;
    }
    // A limit below one truncates to zero and so draws a Float too.
    EXPECT_EQ(eval_show("Random.new(7).rand(0.5) == Random.new(7).rand"), "true");
    EXPECT_EQ(eval_show("g = Random.new(3); (0...50).map { g.rand(1) }.uniq"), "[0]");
}

TEST_F(Random, SeedsAreConvertedBeforeUse)
{
    const std::vector<uint64_t> seven = stream(7, 5);
    struct Case {
        const char *seed;
        const char *stored; // what a following srand returns
    };
    const Case cases[] = {{"7", "7"}, {"-7", "7"}, {"7.9", "7"}, {"-7.9", "7"}, {"2**32 + 7", "4294967303"}};
    for (const Case &c : cases) {
        const std::string make = std::string("g = Random.new(") + c.seed + "); ";
        EXPECT_EQ(integers(make + "(0...5).map { g.rand(2**32) }"), seven) << c.seed;
        EXPECT_EQ(eval_show(make + "g.srand(1)"), c.stored) << c.seed;
    }
    // A negative limit counts as its absolute value, a Float limit is truncated.
    EXPECT_EQ(eval_show("Random.new(7).rand(-1000) == Random.new(7).rand(1000)"), "true");
    EXPECT_EQ(eval_show("Random.new(7).rand(1000.9) == Random.new(7).rand(1000)"), "true");
}

TEST_F(Random, SrandReturnsThePreviousSeedAndRestartsTheStream)
{
    EXPECT_EQ(eval_show("srand(42); srand(42)"), "42");
    EXPECT_EQ(eval_show("srand(42); a = [rand(1000), rand, rand(5)]; srand(42); a == [rand(1000), rand, rand(5)]"),
              "true");
    // Kernel, Random's class methods and DEFAULT are one generator.
    EXPECT_EQ(eval_show("Random.srand(9); a = Random.rand(2**32); Random::DEFAULT.srand(9); "
                        "[a == rand(2**32), Random.new(9).rand(2**32) == a]"),
              "[true, true]");
    const std::vector<uint64_t> nine = stream(9, 1);
    EXPECT_EQ(integers("srand(9); [Random::DEFAULT.rand(2**32)]"), nine);
}

TEST_F(Random, AnUnseededGeneratorTakesTheClockPlusItsFirstOutput)
{
    const int64_t before = (int64_t)time(NULL);
    mrb_value seed = eval("Random.new.srand(1)");
    const int64_t after = (int64_t)time(NULL);
    ASSERT_TRUE(mrb_integer_p(seed)) << show(seed);
    EXPECT_GE(mrb_integer(seed), before + 3499211612LL);
    EXPECT_LE(mrb_integer(seed), after + 3499211612LL);
    // srand with no seed re-seeds from the clock too, and hands back the old seed.
    EXPECT_EQ(eval_show("g = Random.new(5); g.srand"), "5");
    EXPECT_EQ(eval_show("Random::DEFAULT.is_a?(Random)"), "true");
}

TEST_F(Random, BadArgumentsRaise)
{
    const ErrorCase cases[] = {
        {"Random.new('5')", "TypeError: can't convert String to Integer"},
        {"rand(:x)", "TypeError: can't convert Symbol to Integer"},
        {"srand([1])", "TypeError: can't convert Array to Integer"},
        {"Random.new(5).rand(true)", "TypeError: can't convert true to Integer"},
        {"[1, 2].shuffle!('x')", "TypeError"},
        {"[1, 2].shuffle(3)", "TypeError"},
        {"Random.instance_method(:rand).bind(Object.new).call", "TypeError"},
        {"Random.allocate.rand", "TypeError"},
        {"[1, 2].freeze.shuffle!", "FrozenError"},
        {"Random.new(1.0 / 0)", "FloatDomainError"},
    };
    expect_errors(cases);
    // Too short to shuffle: the argument is not even looked at.
    EXPECT_EQ(eval_show("[1].shuffle!('x')"), "[1]");
    EXPECT_EQ(eval_show("a = []; a.shuffle!('x').equal?(a)"), "true");
    EXPECT_EQ(eval_show("[].freeze.shuffle!"), "[]");
}

TEST_F(Random, ShuffleSwapsEachPositionWithAnyPositionOfTheWholeArray)
{
    // Seeded shuffles are what replays and seed-generated levels depend on: the order for a
    // seed is fixed, and so is the number of draws (length - 1), which later draws rely on.
    EXPECT_EQ(eval_show("(0...10).to_a.shuffle(Random.new(1))"), "[0, 8, 7, 1, 9, 3, 5, 4, 6, 2]");
    // Successive shuffles of 0...12 with one generator.
    const std::vector<std::string> expected = run_model("shuffle 1 12 40");
    ASSERT_EQ(expected.size(), 40u);
    mrb_value rounds = eval("g = Random.new(1); (0...40).map { (0...12).to_a.shuffle!(g).join(' ') }");
    ASSERT_TRUE(mrb_array_p(rounds));
    for (int i = 0; i < 40; i++) {
        mrb_value s = RARRAY_PTR(rounds)[i];
        EXPECT_EQ(std::string(RSTRING_PTR(s), RSTRING_LEN(s)), expected[i]) << i;
    }
    // Exactly length - 1 draws: the generator goes on where eleven outputs leave it.
    const std::vector<uint64_t> outputs = stream(5, 12);
    EXPECT_EQ(integers("g = Random.new(5); (0...12).to_a.shuffle(g); [g.rand(2**32)]"),
              std::vector<uint64_t>{outputs[11]});
    // shuffle copies: the receiver keeps its order and the result matches shuffle!.
    EXPECT_EQ(eval_show("a = (0...12).to_a; b = a.shuffle(Random.new(1)); [a == (0...12).to_a, b.join(' ')]"),
              "[true, \"" + expected[0] + "\"]");
    EXPECT_EQ(eval_show("a = [3, 4]; a.shuffle!.equal?(a)"), "true");
    // Without a generator, Random::DEFAULT is drawn from.
    EXPECT_EQ(eval_show("srand(1); (0...12).to_a.shuffle.join(' ')"), "\"" + expected[0] + "\"");
}

TEST_F(Random, SampleDrawsOnce)
{
    const std::vector<uint64_t> expected = stream(3, 20);
    std::vector<uint64_t> picks;
    for (uint64_t r : expected)
        picks.push_back(10 + r % 7);
    EXPECT_EQ(integers("srand(3); a = (10...17).to_a; (0...20).map { a.sample }"), picks);
    EXPECT_EQ(eval_show("[].sample"), "nil");
    // A count gives that many distinct elements, never more than there are.
    EXPECT_EQ(eval_show("a = (0...20).to_a.sample(5, Random.new(4)); [a.size, a.uniq.size, (a - (0...20).to_a)]"),
              "[5, 5, []]");
    EXPECT_EQ(eval_show("[1, 2, 3].sample(10).sort"), "[1, 2, 3]");
    EXPECT_EQ(error_of("[1].sample(-1)"), "ArgumentError: negative sample number");
}

TEST_F(Random, FrameworkSampleReplacesTheGemsWithOneDraw)
{
    eval("module MatrixFunctions; end");
    ASSERT_NO_FATAL_FAILURE(load_source("bramble/matrix.rb"));
    const std::vector<uint64_t> expected = stream(8, 10);
    std::vector<uint64_t> picks;
    for (uint64_t r : expected)
        picks.push_back(r % 3);
    EXPECT_EQ(integers("srand(8); (0...10).map { [0, 1, 2].sample }"), picks);
    EXPECT_EQ(eval_show("[].sample"), "nil");
}

} // namespace
