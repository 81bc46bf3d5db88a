// MatrixFunctions against a single-precision Python model, and their edge cases.
#include "support/numeric.h"

#include <mruby/array.h>
#include <mruby/class.h>
#include <mruby/hash.h>

#include "bindings/ffi.h"
#include "bindings/matrix.h"

namespace {

class Matrix : public RubyTest {
protected:
    void SetUp() override
    {
        RubyTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(load_source("bramble/matrix.rb"));
        gs.vec2_class = mrb_class_get(mrb, "Vec2");
        gs.vec3_class = mrb_class_get(mrb, "Vec3");
        gs.vec4_class = mrb_class_get(mrb, "Vec4");
        gs.mat2_class = mrb_class_get(mrb, "Mat2");
        gs.mat3_class = mrb_class_get(mrb, "Mat3");
        gs.mat4_class = mrb_class_get(mrb, "Mat4");
        ffi_game_state = &gs;
        ffi_init_matrix(&gs);
        matrix = mrb_obj_value(mrb_class_get(mrb, "Matrix"));
    }

    // A vector (n values) or a matrix (n * n values, row by row) of Floats.
    mrb_value build(int n, const std::vector<double> &values)
    {
        std::vector<mrb_value> argv;
        // Depending on how mruby boxes values, a Float can be a heap object. The collector does
        // not see argv, so it is the GC arena that keeps these alive until the caller restores it.
        for (double d : values)
            argv.push_back(mrb_float_value(mrb, d));
        // The number of values picks the constructor: with n = 3, three values call vec3 and nine
        // call mat3. The two counts differ for any n above 1.
        const bool vec = (int)values.size() == n;
        const std::string name = std::string(vec ? "vec" : "mat") + std::to_string(n);
        return mrb_funcall_argv(mrb, matrix, mrb_intern_cstr(mrb, name.c_str()), (mrb_int)argv.size(), argv.data());
    }

    // The components of a result, a matrix row by row; a Float or nil as itself.
    std::vector<double> flatten(mrb_value v, std::string *shape)
    {
        std::vector<double> out;
        // Components are read by key in this order rather than in the Hash's own order. Four names
        // limit n to 4.
        static const char *keys[] = {"x", "y", "z", "w"};
        if (mrb_nil_p(v)) {
            *shape = "nil";
            return out;
        }
        if (mrb_float_p(v)) {
            *shape = "Float";
            out.push_back(mrb_float(v));
            return out;
        }
        *shape = mrb_obj_classname(mrb, v);
        // Anything that is not a Hash comes back with its class name and no components, so the
        // caller's shape check reports it.
        if (!mrb_hash_p(v)) return out;
        const bool mat = shape->compare(0, 3, "Mat") == 0;
        // The size is the fourth character of the class name: "Vec3" gives '3' - '0' = 3. This
        // holds for Vec2 to Mat4 but not for a subclass with another name, so such results must
        // not be passed here.
        const int n = (*shape)[3] - '0';
        for (int r = 0; r < (mat ? n : 1); r++) {
            // A matrix keeps its rows under the integer keys 0 to n - 1. A vector serves as its
            // own single row, so one inner loop reads both.
            mrb_value row = mat ? mrb_hash_get(mrb, v, mrb_int_value(mrb, r)) : v;
            for (int c = 0; c < n; c++) {
                mrb_value e = mrb_hash_get(mrb, row, mrb_symbol_value(mrb_intern_cstr(mrb, keys[c])));
                // ASSERT macros need a void function, so a component of the wrong type is recorded
                // here and the loop goes on.
                EXPECT_TRUE(mrb_float_p(e)) << show(v);
                // Pushing a number even for a non-Float keeps the later components at their own
                // index in the comparison.
                out.push_back(mrb_float_p(e) ? mrb_float(e) : -12345.0);
            }
        }
        return out;
    }

    mrb_value matrix;
};

TEST_F(Matrix, ResultsMatchTheSinglePrecisionModel)
{
    struct Op {
        // The operation as the model spells it. Several spellings share one Ruby method: mulvm,
        // mulmm and mulvv all call mul, which has to tell them apart by its arguments.
        const char *name;
        const char *method;
        const char *shape; // of the result: V (vector), M (matrix), F (Float)
    };
    const Op ops[] = {
        {"mulvm", "mul", "V"},
        {"mulvm2", "mul", "V"},
        {"mulmm", "mul", "M"},
        {"mulmm3", "mul", "M"},
        {"mulvv", "mul", "V"},
        {"addvv", "add", "V"},
        {"addmm", "add", "M"},
        {"dot", "dot", "F"},
        {"normalize", "normalize", "V"},
        {"distance", "distance", "F"},
        {"determinant", "determinant", "F"},
        {"cross", "cross", "V"},
        {"inverse", "inverse", "M"},
    };
    int checked = 0;
    for (const char *seed : {"1", "2"}) {
        for (const std::string &line : run_model(std::string("matrix ") + seed)) {
            // The parser below reads a line as name, size, operands separated by "|", then "=>"
            // and the result. For example, "dot 2 1 2 | 3 4 => 11" becomes two vec2 arguments and
            // the expected list {11}.
            const std::vector<std::string> words = split_words(line);
            ASSERT_GE(words.size(), 4u) << line;
            const Op *op = nullptr;
            for (const Op &o : ops)
                if (words[0] == o.name) op = &o;
            // An operation missing from the table ends the test instead of being skipped, so a new
            // model case cannot go unchecked.
            ASSERT_NE(op, nullptr) << line;
            const int n = std::stoi(words[1]);
            // Objects created from C stay in the GC arena until it is restored. Without a save and
            // restore for each line, the operands and results of over a thousand lines would pile
            // up.
            const int arena = mrb_gc_arena_save(mrb);
            std::vector<mrb_value> args;
            std::vector<double> group, expected;
            bool after = false;
            bool expect_nil = false;
            for (size_t i = 2; i < words.size(); i++) {
                const std::string &w = words[i];
                if (w == "|" || w == "=>") {
                    // Either separator closes the operand collected so far, so the last one is
                    // built when "=>" is met. Clearing the group lets the next operand start
                    // empty.
                    args.push_back(build(n, group));
                    group.clear();
                    after = w == "=>";
                } else if (after) {
                    if (w == "nil")
                        expect_nil = true;
                    else
                        expected.push_back(strtod(w.c_str(), NULL));
                } else {
                    group.push_back(strtod(w.c_str(), NULL));
                }
            }
            mrb_value result =
                mrb_funcall_argv(mrb, matrix, mrb_intern_cstr(mrb, op->method), (mrb_int)args.size(), args.data());
            // A Ruby exception does not unwind into this code but is left in mrb->exc, so it is
            // checked before the result is used.
            ASSERT_EQ(mrb->exc, nullptr) << pending_error() << "\n" << line;
            std::string shape;
            const std::vector<double> got = flatten(result, &shape);
            if (expect_nil) {
                EXPECT_EQ(shape, "nil") << line;
            } else {
                // The wanted class name joins the kind and the size: "V" with n = 3 gives "Vec3".
                // A scalar result has no size in its name.
                const std::string want = op->shape[0] == 'F'
                                             ? "Float"
                                             : std::string(op->shape[0] == 'V' ? "Vec" : "Mat") + std::to_string(n);
                EXPECT_EQ(shape, want) << line;
                // The doubles are compared exactly, without a tolerance. Equality treats 0.0 and
                // -0.0 as the same, and a NaN on either side would fail.
                EXPECT_EQ(got, expected) << line;
            }
            mrb_gc_arena_restore(mrb, arena);
            checked++;
        }
    }
    // If the model printed nothing, the loops above would pass without comparing anything; this
    // lower bound catches that.
    EXPECT_GT(checked, 1000);
}

// A lone operand comes back as the same object from add, dot and cross, while mul copies a lone
// vector with Float components. nil operands are skipped by add and dot but make mul return nil.
// Operands of different sizes or kinds give nil, not an error.
TEST_F(Matrix, SpecialValuesAndIdentities)
{
    struct Case {
        const char *code;
        const char *expected; // inspect of the result
    };
    // Some of the numbers by hand: vec2(1, 2) times mat2(1, 2, 3, 4) takes each row against the
    // vector, 1*1 + 2*2 = 5 and 3*1 + 4*2 = 11. The inverse of mat2(4, 7, 2, 6) has determinant 24
    // - 14 = 10, giving 0.6, -0.7, -0.2, 0.4. Vec2.new(3) sets a Hash default, so both missing
    // components read as 3 and the dot product is 9 + 9 = 18.
    const Case cases[] = {
        // The constructors keep their arguments as given; arithmetic turns them into Floats.
        {"v = Matrix.vec2(1, 2); [v.class, v[:x], v[:y]]", "[Vec2, 1, 2]"},
        {"v = Matrix.vec2(1, 2); m = Matrix.mul(v); [m.class, m[:x], m[:y], m.equal?(v), v[:x]]",
         "[Vec2, 1.0, 2.0, false, 1]"},
        {"v = Matrix.vec2(1, 2); Matrix.add(v).equal?(v)", "true"},
        {"m = Matrix.mat2(1, 2, 3, 4); [m.class, m[0].class, m[0][:x], m[1][:y]]", "[Mat2, Vec2, 1, 4]"},
        {"[Matrix.mul(2, 3), Matrix.add(1.5, 2), Matrix.mul(7), Matrix.mul, Matrix.add, Matrix.add(nil)]",
         "[6.0, 3.5, 7, nil, nil, nil]"},
        {"v = Matrix.vec2(1, 2); [Matrix.mul(v, 2), Matrix.mul(2, v), Matrix.add(v, 2), Matrix.mul(v, nil), "
         "Matrix.mul(nil, v), Matrix.mul(v, Matrix.vec3(1, 2, 3)), Matrix.mul(v, true), Matrix.mul('a', 'b')]",
         "[nil, nil, nil, nil, nil, nil, nil, nil]"},
        {"m = Matrix.mul(Matrix.vec2(1, 2), Matrix.mat2(1, 2, 3, 4)); [m[:x], m[:y]]", "[5.0, 11.0]"},
        {"m = Matrix.mul(Matrix.mat2(1, 2, 3, 4), Matrix.mat2(5, 6, 7, 8)); [m[0][:x], m[0][:y], m[1][:x], m[1][:y]]",
         "[19.0, 22.0, 43.0, 50.0]"},
        {"a = Matrix.vec2(1, 2); b = Matrix.vec2(3, 4); Matrix.add(nil, a, nil, b) == Matrix.add(a, b)", "true"},
        {"a = Matrix.mat3(1, 2, 3, 4, 5, 6, 7, 8, 9); b = Matrix.mat3(9, 8, 7, 6, 5, 4, 3, 2, 1); "
         "c = Matrix.add(a, b); [c.class, c[2].class, c[2][:z], c[0].equal?(a[0]), a[0][:x], b[0][:x]]",
         "[Mat3, Vec3, 10.0, false, 1, 9]"},
        {"n = Matrix.normalize(Matrix.vec2(0, 0)); [n[:x], n[:y]]", "[0.0, 0.0]"},
        {"n = Matrix.normalize(Matrix.vec4(0, 0, 0, 5)); [n[:x], n[:y], n[:z], n[:w]]", "[0.0, 0.0, 0.0, 1.0]"},
        {"v = Matrix.vec2(3, 4); r = Matrix.normalize!(v); [r.equal?(v), v[:x] == f32(0.6), v[:y] == f32(0.8)]",
         "[true, true, true]"},
        {"[Matrix.normalize(5), Matrix.normalize!(nil), Matrix.normalize(Matrix.mat2(1, 2, 3, 4))]", "[nil, nil, nil]"},
        {"a = Matrix.vec3(1, 2, 3); [Matrix.dot(a, a, Matrix.vec2(0, 0)), Matrix.dot(nil, a, nil, a), "
         "Matrix.dot(Matrix.vec2(1, 2), a), Matrix.dot(a).equal?(a), Matrix.dot, Matrix.dot(nil)]",
         "[14.0, 14.0, nil, true, nil, nil]"},
        {"c = Matrix.cross(Matrix.vec3(1, 0, 0), Matrix.vec3(0, 1, 0)); [c.class, c[:x], c[:y], c[:z]]",
         "[Vec3, 0.0, 0.0, 1.0]"},
        {"a = Matrix.vec3(1, 2, 3); [Matrix.cross(a).equal?(a), Matrix.cross(a, Matrix.vec2(1, 2)), Matrix.cross]",
         "[true, nil, nil]"},
        // Three vectors fold: (a x b) x c.
        {"c = Matrix.cross(Matrix.vec3(1, 0, 0), Matrix.vec3(0, 1, 0), Matrix.vec3(1, 0, 0)); [c[:x], c[:y], c[:z]]",
         "[0.0, 1.0, 0.0]"},
        {"[Matrix.distance(Matrix.vec2(0, 0), Matrix.vec2(3, 4)), Matrix.distance(Matrix.vec2(0, 0), "
         "Matrix.vec3(3, 4, 0)), Matrix.distance(1, 2)]",
         "[5.0, nil, nil]"},
        {"[Matrix.determinant(Matrix.vec2(1, 2)), Matrix.determinant(nil), Matrix.determinant(Matrix.mat2(1, 2, 3, "
         "4))]",
         "[0.0, 0.0, -2.0]"},
        {"Matrix.determinant(Matrix.mat4(2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0, 0, 0, 0, 5))", "120.0"},
        {"[Matrix.inverse(Matrix.mat2(1, 2, 2, 4)), Matrix.inverse(Matrix.vec2(1, 2)), Matrix.inverse(3)]",
         "[nil, nil, nil]"},
        {"i = Matrix.inverse(Matrix.mat2(4, 7, 2, 6)); "
         "[i.class, i[0].class, [i[0][:x], i[0][:y], i[1][:x], i[1][:y]] == [0.6, -0.7, -0.2, 0.4].map { |x| f32(x) }]",
         "[Mat2, Vec2, true]"},
        // Components that are not numbers read as 0.0; a missing or broken row reads as zeros.
        {"m = Matrix.mul(Matrix.vec3('a', nil, :z), Matrix.vec3(1, 2, 3)); [m[:x], m[:y], m[:z]]", "[0.0, 0.0, 0.0]"},
        {"m = Mat2.new; m[0] = 5; [Matrix.determinant(m), Matrix.mul(m, Matrix.mat2(1, 2, 3, 4))[1][:y]]",
         "[0.0, 0.0]"},
        {"v = Vec2.new(3); [Matrix.dot(v, v), Matrix.mul(v)[:x]]", "[18.0, 3.0]"},
        // Subclasses count as their base class, and products keep the first operand's class.
        {"class MyVec < Vec2; end; v = MyVec.new; v[:x] = 1; v[:y] = 2; r = Matrix.mul(v, Matrix.vec2(2, 2)); "
         "[r.class, r[:x], Matrix.add(v, v).class]",
         "[MyVec, 2.0, MyVec]"},
        // The operators of the value types.
        {"a = Matrix.vec2(1, 2); b = Matrix.vec2(3, 4); s = a + b; p = a * b; [s.class, s[:x], p[:y], a * 2, a + nil]",
         "[Vec2, 4.0, 8.0, nil, {:x=>1, :y=>2}]"},
        // Functions are module functions: an including class has them too, and so does MatrixFunctions.
        {"Class.new { include MatrixFunctions }.new.vec2(1, 2).class", "Vec2"},
        {"MatrixFunctions.dot(MatrixFunctions.vec2(1, 2), MatrixFunctions.vec2(3, 4))", "11.0"},
    };
    // A number rounded to single precision, as the natives compute.
    eval("def f32(x); [x].pack('f').unpack('f')[0]; end");
    // f32 has to be defined before this loop because some snippets call it: 0.6 as a double is not
    // equal to 0.6 rounded to single precision.
    for (const Case &c : cases)
        EXPECT_EQ(eval_show(c.code), c.expected) << c.code;
}

// Traced on the first two components: v * a is (1 + 2, 1) = (3, 1), and multiplying that by b
// gives (3, 3*3 + 1) = (3, 10). With ab = [[1, 2], [3, 7]], v * ab is (1 + 2, 3 + 7), the same
// pair.
TEST_F(Matrix, Mat4ProductsPutTheNewFactorOnTheLeft)
{
    // With a vector multiplied as M v, (v * A) * B equals v * (A * B) only when A * B is B A.
    const char *code = "a = Matrix.mat4(1, 2, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1); "
                       "b = Matrix.mat4(1, 0, 0, 0, 3, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1); "
                       "v = Matrix.vec4(1, 1, 1, 1); ab = a * b; "
                       "[ab[0][:x], ab[0][:y], ab[1][:x], ab[1][:y], (v * a) * b == v * ab]";
    // B A = [[1, 2], [3, 7]] in the top-left corner; A B would be [[7, 2], [3, 1]].
    EXPECT_EQ(eval_show(code), "[1.0, 2.0, 3.0, 7.0, true]");
}

TEST_F(Matrix, ArgumentCountsAreChecked)
{
    // The constructors name themselves and their count, while the other functions give the generic
    // message. A matrix of ones is singular, yet inverse raises for mat3 and mat4 instead of
    // returning nil as it does for a singular mat2.
    const ErrorCase cases[] = {
        {"Matrix.vec2(1)", "ArgumentError: ~vec2~ must be given 2 arguments."},
        {"Matrix.vec3(1, 2, 3, 4)", "ArgumentError: ~vec3~ must be given 3 arguments."},
        {"Matrix.vec4", "ArgumentError: ~vec4~ must be given 4 arguments."},
        {"Matrix.mat2(1, 2, 3)", "ArgumentError: ~mat2~ must be given 4 arguments."},
        {"Matrix.mat3(*[0] * 8)", "ArgumentError: ~mat3~ must be given 9 arguments."},
        {"Matrix.mat4(*[0] * 17)", "ArgumentError: ~mat4~ must be given 16 arguments."},
        {"Matrix.inverse(Matrix.mat3(*[1] * 9))", "ArgumentError: ~inverse~ for ~mat3~ not implemented yet."},
        {"Matrix.inverse(Matrix.mat4(*[1] * 16))", "ArgumentError: ~inverse~ for ~mat4~ not implemented yet."},
        {"Matrix.normalize", "ArgumentError: wrong number of arguments"},
        {"Matrix.normalize!(1, 2)", "ArgumentError: wrong number of arguments"},
        {"Matrix.distance(Matrix.vec2(0, 0))", "ArgumentError: wrong number of arguments"},
        {"Matrix.determinant", "ArgumentError: wrong number of arguments"},
        {"Matrix.inverse(1, 2)", "ArgumentError: wrong number of arguments"},
    };
    expect_errors(cases);
}

// The results are written as Hashes: a redefined `new` that makes anything else is refused.
TEST_F(Matrix, RedefinedNewThatMakesNoHashIsATypeError)
{
    // mat2 builds its rows with Vec2.new, so its error names Vec2 and not Mat2. Vec3 is left
    // alone, so mat3 can only fail on Mat3.new itself.
    eval("Vec2.define_singleton_method(:new) { 5 }; Mat3.define_singleton_method(:new) { |*a| [] }");
    const ErrorCase cases[] = {
        {"Matrix.vec2(1, 2)", "TypeError: Vec2.new returned Integer, not a Hash"},
        {"Matrix.mat2(1, 2, 3, 4)", "TypeError: Vec2.new returned Integer, not a Hash"},
        {"Matrix.mat3(*[1] * 9)", "TypeError: Mat3.new returned Array, not a Hash"},
    };
    expect_errors(cases);
}

} // namespace
