// What YEW::OutputsArray#add_dwim appends for each shape a game pushes, and #resolved?.
#include "support/numeric.h"

#include <mruby/class.h>

#include "bindings/ffi.h"
#include "bindings/outputs_classify.h"

namespace {

// The framework's side, as a stand-in: the primitive model's markers, and a collection
// whose array_primitive? and mark_and_id! record what they were asked.
const char *framework_double = R"RUBY(
module ValueType; end
[Numeric, String, Symbol, TrueClass, FalseClass].each { |c| c.include(ValueType) }
class Object; def primitive_marker; nil; end; end
class Hash; def primitive_marker; self[:primitive_marker]; end; end
module YEW
  class OpenEntity; def inspect; 'open'; end; end
  class StrictEntity; end
  class OutputsArray < Array
    def array_primitive?(a)
      $asked << a.dup
      a.any? { |e| e.is_a?(ValueType) } ||
        (a[1].is_a?(Array) && a[1].size == 3 && a[1].all? { |n| n.is_a?(Numeric) }) ||
        (a[0].is_a?(Array) && a[0].size == 2 && a[0].all? { |n| n.is_a?(Numeric) })
    end
    def mark_and_id!(a)
      $marks << a
      :ignored
    end
  end
end
class Marked
  def initialize(m); @m = m; end
  def primitive_marker; @m; end
  def inspect; "<#{@m.inspect}>"; end
end
class Drawn; def draw_override(ffi); end; def inspect; 'drawn'; end; end
class MarkedArray < Array; def primitive_marker; :solid; end; end
S = Struct.new(:a)
$asked = []
$marks = []
)RUBY";

class OutputsClassify : public RubyTest {
protected:
    void SetUp() override
    {
        RubyTest::SetUp();
        eval(framework_double);
        gs.yew_module = mrb_module_get(mrb, "YEW");
        gs.open_entity_class = mrb_class_get_under(mrb, gs.yew_module, "OpenEntity");
        gs.struct_class = mrb_class_get(mrb, "Struct");
        gs.value_type_module = mrb_module_get(mrb, "ValueType");
        gs.enumerable_module = mrb_module_get(mrb, "Enumerable");
        ffi_game_state = &gs;
        ffi_init_outputs(&gs);
    }
};

TEST_F(OutputsClassify, PushedShapes)
{
    struct Case {
        const char *pushed;
        const char *appended; // the collection afterwards
        const char *marked;   // what mark_and_id! was sent, in order
    };
    const Case cases[] = {
        {"nil", "[]", "[]"},
        {"[]", "[]", "[]"},
        {"5", "[]", "[]"},
        {"2.5", "[]", "[]"},
        {"'text'", "[]", "[]"},
        {"false", "[]", "[]"},
        {"true", "[]", "[]"},
        {":sym", "[]", "[]"},
        // A Hash is resolved by its class, marker or not.
        {"{x: 0, y: 0, w: 10, h: 10}", "[{:x=>0, :y=>0, :w=>10, :h=>10}]", "[]"},
        {"S.new(1)", "[#<struct S a=1>]", "[]"},
        {"Drawn.new", "[drawn]", "[]"},
        {"YEW::OpenEntity.new", "[open]", "[]"},
        // Pushed alone, anything that is not an Array is appended; the drawing judges it later.
        {"Marked.new(:pending)", "[<:pending>]", "[]"},
        {"Object.new.tap { |o| def o.inspect; 'plain'; end }", "[plain]", "[]"},
        {"[{a: 1}, {b: 2}, {c: 3}]", "[{:a=>1}, {:b=>2}, {:c=>3}]", "[]"},
        {"[1, 2, 3, 4]", "[[1, 2, 3, 4]]", "[[1, 2, 3, 4]]"},
        {"[[1, 2, 3, 4], {h: 1}]", "[[1, 2, 3, 4], {:h=>1}]", "[[1, 2, 3, 4]]"},
        {"[[1, 2, 3, 4], [5, 6, 7, 8]]", "[[1, 2, 3, 4], [5, 6, 7, 8]]", "[[1, 2, 3, 4], [5, 6, 7, 8]]"},
        {"[[{a: 1}], nil, [], [[{b: 2}]]]", "[{:a=>1}, {:b=>2}]", "[]"},
        // A pending object makes its Array go on to the array-primitive test, which says no here.
        {"[Marked.new(:pending), {a: 1}]", "[<:pending>, {:a=>1}]", "[]"},
        // Any marker but nil and :pending is resolved, false too.
        {"[Marked.new(false), Marked.new(:sprite), {a: 1}, Drawn.new]", "[<false>, <:sprite>, {:a=>1}, drawn]", "[]"},
        {"MarkedArray[1, 2, 3, 4]", "[[1, 2, 3, 4]]", "[]"},
        {"[MarkedArray[1, 2], MarkedArray[3]]", "[[1, 2], [3]]", "[]"},
        // Positional shapes: a point pair first, or a colour triple second.
        {"[[[0, 0], [10, 10]], [[5, 5], [6, 6]]]", "[[[0, 0], [10, 10]], [[5, 5], [6, 6]]]",
         "[[[0, 0], [10, 10]], [[5, 5], [6, 6]]]"},
        {"[[{p: 1}, [255, 0, 0]]]", "[[{:p=>1}, [255, 0, 0]]]", "[[{:p=>1}, [255, 0, 0]]]"},
        // Other Enumerables are converted with to_a, met alone or inside an Array.
        {"(1..4)", "[[1, 2, 3, 4]]", "[[1, 2, 3, 4]]"},
        {"[(1..4), (5...5), {a: 1}]", "[[1, 2, 3, 4], {:a=>1}]", "[[1, 2, 3, 4]]"},
        {"(1...1)", "[]", "[]"},
        {"[(1...1)]", "[]", "[]"},
        {"{a: 1}.each_pair", "[[:a, 1]]", "[[:a, 1]]"},
    };
    for (const Case &c : cases) {
        const std::string code = std::string("$asked = []; $marks = []; c = YEW::OutputsArray.new; r = c.add_dwim(") +
                                 c.pushed + "); [r.equal?(c), c.inspect, $marks.inspect].join(' ; ')";
        // Each part inspected alone: within one inspect a repeated object shows as [...].
        EXPECT_EQ(eval_show(code), std::string("\"true ; ") + c.appended + " ; " + c.marked + "\"") << c.pushed;
    }
}

TEST_F(OutputsClassify, WalkDetails)
{
    struct Case {
        const char *code;
        const char *expected;
    };
    const Case cases[] = {
        // Appends go onto what the collection already holds; a resolved list costs no question.
        {"$asked = []; c = YEW::OutputsArray.new; c.push(:old); c.add_dwim([{a: 1}, {b: 2}]); [c, $asked]",
         "[[:old, {:a=>1}, {:b=>2}], []]"},
        // The candidate marked is the very Array that is appended.
        {"$marks = []; a = [1, 2, 3, 4]; c = YEW::OutputsArray.new; c.add_dwim([a]); [c[0].equal?(a), "
         "$marks[0].equal?(a)]",
         "[true, true]"},
        // The Array converted from an Enumerable is what is asked about and marked.
        {"$asked = []; $marks = []; c = YEW::OutputsArray.new; c.add_dwim([(1..2)]); [$asked, $marks.map(&:dup), c]",
         "[[[1..2], [1, 2]], [[1, 2]], [[1, 2]]]"},
        // A subclass that redefines resolved? does not change the walk.
        {"class Generic < YEW::OutputsArray; def resolved?(o); true; end; end; $marks = []; g = Generic.new; "
         "g.add_dwim([[1, 2, 3, 4], {a: 1}]); [g, $marks.map(&:dup)]",
         "[[[1, 2, 3, 4], {:a=>1}], [[1, 2, 3, 4]]]"},
        {"c = YEW::OutputsArray.new; [nil, {}, YEW::OpenEntity.new, S.new(1), Drawn.new, Marked.new(:sprite), "
         "Marked.new(false), Marked.new(:pending), Marked.new(nil), 5, 'a', [1, 2], MarkedArray[1]].map { |o| "
         "c.resolved?(o) }",
         "[false, true, true, true, true, true, true, false, false, false, false, false, true]"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(eval_show(c.code), c.expected) << c.code;
}

TEST_F(OutputsClassify, Failures)
{
    const ErrorCase cases[] = {
        {"YEW::OutputsArray.new.add_dwim", "ArgumentError: wrong number of arguments"},
        {"YEW::OutputsArray.new.add_dwim(1, 2)", "ArgumentError: wrong number of arguments"},
        {"YEW::OutputsArray.new.resolved?", "ArgumentError: wrong number of arguments"},
        {"o = Object.new; def o.primitive_marker; raise IndexError, 'marker'; end; YEW::OutputsArray.new.add_dwim([o, "
         "{}])",
         "IndexError: marker"},
        {"YEW::OutputsArray.new.add_dwim([BasicObject.new, {}])", "NoMethodError"},
        {"class Asking < YEW::OutputsArray; def array_primitive?(a); raise KeyError, 'asked'; end; end; "
         "Asking.new.add_dwim([1, 2])",
         "KeyError: asked"},
        {"e = Object.new; e.extend(Enumerable); def e.to_a; 5; end; YEW::OutputsArray.new.add_dwim(e)",
         "TypeError: can't convert Object to Array (Object#to_a gives Integer)"},
        {"a = [Marked.new(:pending)]; a << a; YEW::OutputsArray.new.add_dwim(a)",
         "ArgumentError: ~add_dwim~ was given Arrays nested too deeply"},
    };
    expect_errors(cases);
    // What was appended before the exception stays appended.
    EXPECT_EQ(eval_show("o = Object.new; def o.primitive_marker; raise 'no'; end; c = YEW::OutputsArray.new; "
                        "begin; c.add_dwim([[1, 2, 3, 4], [o]]); rescue; end; c"),
              "[[1, 2, 3, 4]]");
}

} // namespace
