// YEW::Geometry's natives against a single-precision Python model, the framework's quad
// tree against brute force, and the edge cases of rectangles.
#include "support/numeric.h"

#include <mruby/array.h>
#include <mruby/class.h>
#include <mruby/hash.h>

#include "bindings/ffi.h"
#include "bindings/geometry.h"

namespace {

// Stand-ins for the framework's entities and Hash rectangle readers, which other files define.
const char *framework_double = R"RUBY(
module YEW
  class OpenEntity
    def initialize(h = {}); @h = h; end
    def method_missing(name, *args); @h[name]; end
    def to_s; "open#{@h}"; end
  end
  class StrictEntity; end
end
class Hash
  def x; key?(:x) ? self[:x] : self[:x1]; end
  def y; key?(:y) ? self[:y] : self[:y1]; end
  def w; self[:w]; end
  def h; self[:h]; end
end
Box = Struct.new(:x, :y, :w, :h)
)RUBY";

class Geometry : public RubyTest {
protected:
    void SetUp() override
    {
        RubyTest::SetUp();
        eval(framework_double);
        ASSERT_NO_FATAL_FAILURE(load_source("bramble/geometry.rb"));
        gs.yew_module = mrb_module_get(mrb, "YEW");
        ffi_game_state = &gs;
        ffi_init_geometry(&gs);
        ASSERT_NE(gs.geometry_module, nullptr);
        geometry = mrb_obj_value(gs.geometry_module);
    }

    // "i:12" is the Integer 12, "f:1.5" the Float 1.5.
    mrb_value number(const std::string &token)
    {
        const double d = strtod(token.c_str() + 2, NULL);
        return token[0] == 'i' ? mrb_int_value(mrb, (mrb_int)d) : mrb_float_value(mrb, d);
    }

    // A rectangle from four tokens, as a Hash or as a Struct.
    mrb_value rect(const std::vector<std::string> &w, size_t at, bool as_hash)
    {
        mrb_value v[4];
        for (int i = 0; i < 4; i++)
            v[i] = number(w[at + i]);
        if (!as_hash) return mrb_funcall_argv(mrb, eval("Box"), mrb_intern_lit(mrb, "new"), 4, v);
        mrb_value h = mrb_hash_new(mrb);
        static const char *keys[] = {"x", "y", "w", "h"};
        for (int i = 0; i < 4; i++)
            mrb_hash_set(mrb, h, mrb_symbol_value(mrb_intern_cstr(mrb, keys[i])), v[i]);
        return h;
    }

    mrb_value call(const char *name, std::vector<mrb_value> args)
    {
        return mrb_funcall_argv(mrb, geometry, mrb_intern_cstr(mrb, name), (mrb_int)args.size(), args.data());
    }

    mrb_value geometry;
};

TEST_F(Geometry, IntersectionMatchesTheSinglePrecisionModel)
{
    int cases = 0;
    for (const char *seed : {"1", "2"}) {
        for (const std::string &line : run_model(std::string("geometry ") + seed)) {
            const std::vector<std::string> w = split_words(line);
            if (w[0] != "intersect") continue;
            ASSERT_EQ(w.size(), 11u) << line;
            const int arena = mrb_gc_arena_save(mrb);
            const bool as_hash = cases % 2 == 0;
            mrb_value a = rect(w, 1, as_hash), b = rect(w, 5, !as_hash);
            std::vector<mrb_value> args = {a, b};
            if (w[9] != "nil") args.push_back(number(w[9]));
            const std::string expected = w[10];
            EXPECT_EQ(show(call("intersect_rect?", args)), expected) << line;
            // The instance form (of Hashes) tests its receiver against the argument.
            if (as_hash) {
                mrb_value rest[2] = {b, args.size() > 2 ? args[2] : mrb_nil_value()};
                mrb_value inst =
                    mrb_funcall_argv(mrb, a, mrb_intern_lit(mrb, "intersect_rect?"), (mrb_int)args.size() - 1, rest);
                EXPECT_EQ(show(inst), expected) << line;
            }
            // find_intersect_rect answers with the element itself.
            mrb_value list = mrb_ary_new_from_values(mrb, 1, &b);
            std::vector<mrb_value> find_args = {a, list};
            if (args.size() > 2) find_args.push_back(args[2]);
            mrb_value found = call("find_intersect_rect", find_args);
            EXPECT_TRUE(expected == "true" ? mrb_obj_eq(mrb, found, b) : mrb_nil_p(found)) << line;
            ASSERT_EQ(mrb->exc, nullptr) << pending_error();
            mrb_gc_arena_restore(mrb, arena);
            cases++;
        }
    }
    EXPECT_EQ(cases, 800);
}

TEST_F(Geometry, FindCollisionsMatchesTheModelsQuadTree)
{
    int lists = 0;
    for (const char *seed : {"1", "2", "3"}) {
        for (const std::string &line : run_model(std::string("geometry ") + seed)) {
            const std::vector<std::string> w = split_words(line);
            if (w[0] != "collisions") continue;
            const int arena = mrb_gc_arena_save(mrb);
            const size_t count = std::stoul(w[1]);
            ASSERT_GE(w.size(), 3 + count * 4) << line;
            mrb_value list = mrb_ary_new(mrb);
            // Hashes are read through their accessors, Structs through theirs.
            for (size_t i = 0; i < count; i++)
                mrb_ary_push(mrb, list, rect(w, 2 + i * 4, (i + lists) % 3 == 0));
            // The model's answers, stored as the natives store them: rectangles of equal
            // content are one key of a Hash.
            mrb_value expected = mrb_hash_new(mrb);
            for (size_t i = 3 + count * 4; i < w.size(); i++) {
                const size_t key = strtoul(w[i].c_str(), NULL, 10);
                const size_t value = strtoul(w[i].c_str() + w[i].find('>') + 1, NULL, 10);
                ASSERT_LT(key, count) << line;
                ASSERT_LT(value, count) << line;
                mrb_hash_set(mrb, expected, RARRAY_PTR(list)[key], RARRAY_PTR(list)[value]);
            }

            mrb_value result = call("find_collisions", {list});
            ASSERT_EQ(mrb->exc, nullptr) << pending_error();
            ASSERT_TRUE(mrb_hash_p(result));
            auto pairs = [&](mrb_value hash) {
                auto index_of = [&](mrb_value v) {
                    for (mrb_int i = 0; i < RARRAY_LEN(list); i++)
                        if (mrb_obj_eq(mrb, RARRAY_PTR(list)[i], v)) return (int)i;
                    return -1;
                };
                mrb_value keys = mrb_hash_keys(mrb, hash);
                std::string text;
                for (mrb_int i = 0; i < RARRAY_LEN(keys); i++) {
                    mrb_value k = RARRAY_PTR(keys)[i];
                    text += (text.empty() ? "" : " ") + std::to_string(index_of(k)) + ">" +
                            std::to_string(index_of(mrb_hash_get(mrb, hash, k)));
                }
                return text;
            };
            const std::string got = pairs(result);
            EXPECT_EQ(got, pairs(expected)) << line;
            mrb_gc_arena_restore(mrb, arena);
            lists++;
        }
    }
    EXPECT_EQ(lists, 120);
}

TEST_F(Geometry, QuadTreeSearchAgreesWithBruteForce)
{
    // Integer rectangles keep the brute force exact; tolerances never tie with them.
    const char *code = R"RUBY(
      g = Random.new(99)
      mismatches = []
      searched = 0
      [0, 1, 8, 60, 300].each do |count|
        rects = (0...count).map { { x: g.rand(1000), y: g.rand(600), w: g.rand(60), h: g.rand(60) } }
        tree = YEW::Geometry.quad_tree_create(rects)
        300.times do
          q = { x: g.rand(1100) - 50, y: g.rand(700) - 50, w: g.rand(80), h: g.rand(80) }
          t = [0, 0.1, 1, -0.5][g.rand(4)]
          hits = rects.select do |r|
            !(r[:x] + t > q[:x] + q[:w] - t || q[:x] + t > r[:x] + r[:w] - t ||
              r[:y] + t > q[:y] + q[:h] - t || q[:y] + t > r[:y] + r[:h] - t)
          end
          found = YEW::Geometry.find_intersect_rect_quad_tree(q, tree, t)
          ok = found.nil? ? hits.empty? : hits.any? { |h| h.equal?(found) }
          mismatches << [count, q, t, found] unless ok
          searched += 1
        end
      end
      [searched, mismatches]
    )RUBY";
    EXPECT_EQ(eval_show(code), "[1500, []]");
}

TEST_F(Geometry, QuadTreeCreateShape)
{
    // Every rectangle is kept exactly once, inside its node's box, and children halve their parent.
    const char *code = R"RUBY(
      g = Random.new(5)
      rects = (0...200).map { { x: g.rand(500), y: g.rand(500), w: g.rand(40), h: g.rand(40) } }
      rects += (0...30).map { { x: 7, y: 7, w: 0, h: 0 } }
      tree = YEW::Geometry.quad_tree_create(rects)
      seen = []
      bad = []
      walk = lambda do |node, depth|
        box = node[:bounding_box]
        node[:rects].each do |r|
          seen << r
          inside = box[:x] <= r[:x] && r[:x] + r[:w] <= box[:x] + box[:w] &&
                   box[:y] <= r[:y] && r[:y] + r[:h] <= box[:y] + box[:h]
          bad << [:outside, r, box] unless inside
        end
        if node[:top_left]
          w = box[:w] / 2.0
          h = box[:h] / 2.0
          want = { bottom_left: [box[:x], box[:y]], bottom_right: [box[:x] + w, box[:y]],
                   top_left: [box[:x], box[:y] + h], top_right: [box[:x] + w, box[:y] + h] }
          want.each do |key, (x, y)|
            c = node[key][:bounding_box]
            bad << [:child, key, c] unless [c[:x], c[:y], c[:w], c[:h]] == [x, y, w, h]
            walk.call(node[key], depth + 1)
          end
        end
      end
      walk.call(tree, 0)
      root = tree[:bounding_box]
      [seen.size, seen.map(&:object_id).uniq.size, bad, [root[:x], root[:y]] == [rects.map { |r| r[:x] }.min, rects.map { |r| r[:y] }.min],
       YEW::Geometry.quad_tree_create([])]
    )RUBY";
    EXPECT_EQ(eval_show(code), "[230, 230, [], true, {:bounding_box=>{:x=>0, :y=>0, :w=>0, :h=>0}, :rects=>[]}]");
}

TEST_F(Geometry, EdgeCases)
{
    struct Case {
        const char *code;
        const char *expected;
    };
    const Case cases[] = {
        {"a = {x: 0, y: 0, w: 10, h: 10}; b = {x: 10, y: 0, w: 10, h: 10}; "
         "g = YEW::Geometry; [g.intersect_rect?(a, b), g.intersect_rect?(a, b, 0), g.intersect_rect?(a, b, nil), "
         "g.intersect_rect?(a, b, true), g.intersect_rect?(a, b, :x), g.intersect_rect?(a, b, 'x'), "
         "a.intersect_rect?(b, 0)]",
         "[false, true, false, false, false, false, true]"},
        {"g = YEW::Geometry; a = {x: 0, y: 0, w: 10, h: 10}; "
         "[g.intersect_rect?(a, {x: 8, y: 8, w: 5, h: 5}, 1), g.intersect_rect?(a, {x: 9, y: 0, w: 5, h: 10}, 1), "
         "g.intersect_rect?(a, {x: 11, y: 0, w: 5, h: 5}, -1), g.intersect_rect?(a, {x: 12, y: 0, w: 5, h: 5}, -0.9)]",
         "[true, false, true, false]"},
        // find_collisions' overlap is inclusive and has no tolerance.
        {"a = {x: 0, y: 0, w: 10, h: 10}; b = {x: 10, y: 0, w: 10, h: 10}; "
         "YEW::Geometry.find_collisions([a, b]) == {a => b, b => a}",
         "true"},
        {"a = {x: 0, y: 0, w: 10, h: 10}; YEW::Geometry.find_collisions([a, a])", "{}"},
        {"[YEW::Geometry.find_collisions(nil), YEW::Geometry.find_collisions([]), {}.find_collisions([])]",
         "[{}, {}, {}]"},
        {"a = {x: nil, y: 0, w: 5, h: 5}; b = {x: -1, y: 0, w: 0.5, h: 1}; c = Box.new(4, 4, 'w', 1); "
         "r = YEW::Geometry.find_collisions([a, b, c]); [r[a].equal?(c), r[c].equal?(a), r.key?(b)]",
         "[true, true, false]"},
        // The root is (0, 0, 105, 105); B sits above A's node and a node's own items come first.
        {"a = Box.new(0, 0, 10, 10); b = Box.new(5, 5, 10, 10); c = Box.new(100, 100, 5, 5); d = Box.new(8, 8, 1, 1); "
         "r = YEW::Geometry.find_collisions([a, b, c, d]); "
         "[r.size, r[a].equal?(b), r[b].equal?(a), r[d].equal?(b), r.key?(c), r.keys.map { |k| [a, b, c, d].index(k) "
         "}]",
         "[3, true, true, true, false, [0, 1, 3]]"},
        // Points pile up without bound at one spot; the descent still ends.
        {"pt = Struct.new(:x, :y, :w, :h, :id); ps = (0...200).map { |i| pt.new(3, 3, 0, 0, i) }; "
         "r = YEW::Geometry.find_collisions(ps); "
         "[r.size, r.all? { |k, v| !k.equal?(v) }]",
         "[200, true]"},
        {"e = YEW::OpenEntity.new(x: 1, y: 1, w: 4, h: 4); f = {x: 2, y: 2, w: 1, h: 1}; "
         "[YEW::Geometry.find_collisions([e, f]).size, YEW::Geometry.intersect_rect?(e, f)]",
         "[2, true]"},
        {"g = YEW::Geometry; a = {x: 0, y: 0, w: 10, h: 10}; list = [{x: 50, y: 0, w: 1, h: 1}, Box.new(5, 5, 2, 2), "
         "{x: 1, y: 1, w: 1, h: 1}]; [g.find_intersect_rect(a, list).equal?(list[1]), g.find_intersect_rect?(a, "
         "list).class, "
         "g.find_intersect_rect(a, []), g.find_intersect_rect(nil, list), g.find_intersect_rect(a, nil), "
         "g.find_intersect_rect?(a, [list[0]]), a.find_intersect_rect(a, list).equal?(list[1])]",
         "[true, Box, nil, nil, nil, nil, true]"},
        // A rect outside the root's box is answered without looking at any node's rects.
        {"tree = {bounding_box: {x: 0, y: 0, w: 10, h: 10}, rects: [:not_a_rect]}; "
         "[YEW::Geometry.find_intersect_rect_quad_tree({x: 50, y: 50, w: 1, h: 1}, tree), "
         "YEW::Geometry.find_intersect_rect_quad_tree({x: 1, y: 1, w: 1, h: 1}, nil), "
         "YEW::Geometry.find_intersect_rect_quad_tree(nil, tree)]",
         "[nil, nil, nil]"},
        // Children are searched top_left, top_right, bottom_left, bottom_right.
        {"leaf = lambda { |r| {bounding_box: {x: 0, y: 0, w: 10, h: 10}, rects: [r]} }; "
         "tree = {bounding_box: {x: 0, y: 0, w: 10, h: 10}, rects: [], bottom_right: leaf.call({x: 1, y: 1, w: 2, h: "
         "2, n: :br}), "
         "top_right: leaf.call({x: 1, y: 1, w: 2, h: 2, n: :tr}), bottom_left: leaf.call({x: 9, y: 9, w: 1, h: 1, n: "
         ":bl})}; "
         "YEW::Geometry.find_intersect_rect_quad_tree({x: 0, y: 0, w: 4, h: 4}, tree)[:n]",
         ":tr"},
        // A reader that empties the list stops the walk instead of reading past its end;
        // find_collisions works on the elements it was given.
        {"list = []; shrink = Object.new; shrink.define_singleton_method(:x) { list.clear; 100 }; "
         "%i[y w h].each { |m| shrink.define_singleton_method(m) { 1 } }; list.push(shrink, *[{x: 0, y: 0, w: 1, h: "
         "1}] * 5); "
         "found = YEW::Geometry.find_intersect_rect({x: 0, y: 0, w: 1, h: 1}, list); "
         "list.push(shrink, {x: 100, y: 1, w: 1, h: 1}); [found, YEW::Geometry.find_collisions(list).size, list]",
         "[nil, 2, []]"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(eval_show(c.code), c.expected) << c.code;
}

TEST_F(Geometry, InvalidRectanglesAndArguments)
{
    const std::string message =
        "ArgumentError: * ERROR: ~Geometry::intersect_rect~\nI was given arguments that look invalid.\n** rect_one:\n"
        "{:x=>0, :y=>0, :h=>10}\n** rect_two:\nBOX\n** NOTE:\n~intersect_rect?~ must be given two objects that "
        "~respond_to?~ ~:x~, ~:y~, ~:w~, and ~:h~ all of which must return ~Numeric~ values.";
    eval("class Box; def to_s; 'BOX'; end; end");
    EXPECT_EQ(error_of("YEW::Geometry.intersect_rect?({x: 0, y: 0, h: 10}, Box.new(1, 1, 1, 1))"), message);

    const ErrorCase cases[] = {
        // Keys are read, not accessors: :x1 does not stand in for :x here...
        {"YEW::Geometry.intersect_rect?({x1: 0, y: 0, w: 5, h: 5}, {x: 0, y: 0, w: 5, h: 5})",
         "ArgumentError: * ERROR: ~Geometry::intersect_rect~"},
        {"YEW::Geometry.find_intersect_rect({x: 0, y: 0, w: 5, h: 5}, [Box.new(0, 0, '5', 5)])",
         "ArgumentError: * ERROR: ~Geometry::intersect_rect~"},
        {"YEW::Geometry.find_intersect_rect_quad_tree({x: 0, y: 0, w: 5, h: 5}, {bounding_box: {x: 0, y: 0, w: :a, h: "
         "1}})",
         "ArgumentError: * ERROR: ~Geometry::intersect_rect~"},
        {"YEW::Geometry.intersect_rect?(5, {x: 0, y: 0, w: 5, h: 5})", "NoMethodError"},
        {"YEW::Geometry.find_collisions([Object.new])", "NoMethodError"},
        {"o = Object.new; def o.x; raise IndexError, 'mine'; end; YEW::Geometry.find_collisions([o])",
         "IndexError: mine"},
        {"YEW::Geometry.find_collisions(5)", "TypeError"},
        {"YEW::Geometry.find_intersect_rect({x: 0, y: 0, w: 5, h: 5}, 5)", "TypeError"},
        {"YEW::Geometry.find_intersect_rect_quad_tree({x: 0, y: 0, w: 5, h: 5}, [1])", "TypeError"},
        {"YEW::Geometry.find_intersect_rect_quad_tree({x: 0, y: 0, w: 5, h: 5}, {bounding_box: {x: 0, y: 0, w: 9, h: "
         "9}, "
         "rects: 5})",
         "TypeError"},
        {"t = {bounding_box: {x: 0, y: 0, w: 9, h: 9}, rects: []}; t[:top_left] = t; "
         "YEW::Geometry.find_intersect_rect_quad_tree({x: 0, y: 0, w: 5, h: 5}, t)",
         "ArgumentError: ~find_intersect_rect_quad_tree~ was given a tree that is too deep"},
        {"YEW::Geometry.intersect_rect?({})", "ArgumentError: wrong number of arguments"},
        {"{}.intersect_rect?", "ArgumentError: wrong number of arguments"},
        {"YEW::Geometry.find_collisions", "ArgumentError: wrong number of arguments"},
        {"YEW::Geometry.find_intersect_rect([], [], 1, 2)", "ArgumentError: wrong number of arguments"},
    };
    expect_errors(cases);
    // ...whereas find_collisions reads that Hash through its accessors.
    EXPECT_EQ(eval_show("YEW::Geometry.find_collisions([{x1: 0, y: 0, w: 5, h: 5}, {x: 4, y: 4, w: 5, h: 5}]).size"),
              "2");

    // A long text is cut at 1,023 bytes, on a whole character: here the 1,023rd byte
    // would be the first half of a two-byte character.
    const std::string long_error = error_of(
        "o = Box.new(nil, 0, 1, 1); def o.to_s; 'ab' + '\u00e9' * 600; end; YEW::Geometry.intersect_rect?(o, {})");
    const std::string text = long_error.substr(strlen("ArgumentError: "));
    EXPECT_EQ(text.size(), 1022u);
    EXPECT_EQ(text.substr(text.size() - 4), "\u00e9\u00e9");
    EXPECT_EQ(text.compare(0, 35, "* ERROR: ~Geometry::intersect_rect~"), 0);
}

// The result is written as a Hash: a redefined Hash.new that makes anything else is refused.
TEST_F(Geometry, RedefinedHashNewIsATypeError)
{
    eval("Hash.define_singleton_method(:new) { 7 }");
    const ErrorCase cases[] = {
        {"YEW::Geometry.find_collisions([{x: 0, y: 0, w: 5, h: 5}, {x: 1, y: 1, w: 5, h: 5}])",
         "TypeError: Hash.new returned Integer, not a Hash"},
        {"YEW::Geometry.find_collisions(nil)", "TypeError: Hash.new returned Integer, not a Hash"},
    };
    expect_errors(cases);
}

} // namespace
