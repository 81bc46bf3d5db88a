// The pass block and the output-layer roads against a recording runtime: which calls the walk
// makes, in which order, and the bytes the host writes itself.
#include <gtest/gtest.h>

#include <mruby.h>
#include <mruby/array.h>
#include <mruby/class.h>
#include <mruby/irep.h>
#include <mruby/variable.h>

#include "support/drawing.h"
#include "host/passes.h"
#include "bindings/draw/output_layers.h"

using drawing_test::DrawingTest;

namespace {

const char *recording = R"RUBY(
$calls = []
class Hash
  def primitive_marker
    return self[:primitive_marker] if key?(:primitive_marker)
    return :label if key?(:text)
    return :sprite if key?(:path)
    return :solid if key?(:x3)
    key?(:x2) ? :line : nil
  end
end
module YEW
  class OpenEntity
    def initialize(hash); @hash = hash; end
    def as_hash; $calls << [:as_hash]; @hash; end
  end
  class StrictEntity
    def initialize(attrs); attrs.each { |k, v| instance_variable_set("@#{k}", v) }; end
  end
end
class Recorder
  ANSWERS = { target: 'rt', render_transient: 1, render_width: 64, render_height: 32 }
  ANSWERS.each_key do |name|
    define_method(name) { |pass| $calls << [name, pass.class]; ANSWERS[name] }
  end
  [:draw_solid, :draw_label, :draw_border, :draw_primitive, :draw_sprite, :draw_line].each do |name|
    define_method(name) do |element|
      $calls << [name, element]
      $on_draw.call(element) if $on_draw
    end
  end
end
class WithPrimitives < Recorder
  def primitives(pass); $calls << [:primitives, pass.class]; end
end
class Pass
  LAYERS = [:solids, :static_solids, :sprites, :static_sprites, :primitives, :static_primitives,
            :labels, :static_labels, :lines, :static_lines, :borders, :static_borders,
            :debug, :static_debug, :reserved, :static_reserved]
  attr_reader :layers
  def initialize(layers = {}); @layers = layers; end
  LAYERS.each do |name|
    define_method(name) { $calls << [name]; @layers.fetch(name, []) }
  end
  def background_color; $calls << [:background_color]; [1, 2, 3]; end
  def clear_before_render; $calls << [:clear_before_render]; false; end
end
# An object drawn through its readers; it counts the calls of each.
class Reader
  def initialize(values); @values = values; @count = Hash.new(0); @order = []; end
  attr_reader :count, :order
  [:x, :y, :w, :h, :path, :angle, :a, :r, :g, :b, :tile_x, :tile_y, :tile_w, :tile_h, :flip_horizontally,
   :flip_vertically, :angle_anchor_x, :angle_anchor_y, :source_x, :source_y, :source_w, :source_h,
   :blendmode_enum, :x2, :y2, :x3, :y3, :source_x2, :source_y2, :source_x3, :source_y3].each do |name|
    define_method(name) do
      @count[name] += 1
      @order << name
      v = @values[name]
      v.is_a?(Proc) ? v.call : v
    end
  end
end
class DrawsItself < Reader
  def draw_override(ffi); $calls << [:draw_override, ffi.class]; end
end
def header(colour, target, w, h, transient, clear)
  u(*colour.map { |c| c || 0 }) + buf(target) + u(w, h, transient, clear)
end
def names; $calls.map(&:first); end
)RUBY";

// Ruby-callable wrappers of the host's functions, so a case reads as one line of Ruby. The host
// calls these from the tick, outside any Ruby frame, where each call into Ruby catches its own
// exception; the wrappers recreate that by hiding the caller's frame while they run.
template <void (*fn)(mrb_value)> mrb_value as_from_the_tick(mrb_state *mrb, mrb_value)
{
    mrb_value v;
    mrb_get_args(mrb, "o", &v);
    // The caller's jump buffer belongs to the Ruby frame that called this wrapper. It is kept here
    // because a raise inside the host's function must not unwind through it and skip the lines
    // below.
    struct mrb_jmpbuf *caller = mrb->jmp;
    // With no jump buffer set, mruby's call functions install one of their own, catch the
    // exception there and leave it in mrb->exc instead of jumping out.
    mrb->jmp = NULL;
    fn(v);
    // Put back before returning, so that a later raise in the case reaches the case's own rescue
    // again.
    mrb->jmp = caller;
    // Read before the field is cleared: the answer is true when the host's function left no
    // exception pending, and the cases check it.
    const bool clean = mrb->exc == NULL;
    // An exception still set when a C method returns is raised by the VM in the calling Ruby code.
    // Clearing it lets the case go on and report the false answer itself.
    mrb->exc = NULL;
    return mrb_bool_value(clean);
}

// Lets a case change the runtime or the production flag in mid-script; the next host call sees the
// new values. Both arguments are required, and the flag is passed as an Integer, 0 or 1.
mrb_value use_runtime_m(mrb_state *mrb, mrb_value)
{
    mrb_value rt;
    mrb_int production;
    mrb_get_args(mrb, "oi", &rt, &production);
    game_state.runtime = rt;
    mrb_gv_set(mrb, mrb_intern_lit(mrb, "$runtime_in_use"), rt); // keeps it from the collector
    game_state.production = (uint32_t)production;
    return mrb_nil_value();
}

// The host's answers for a list of Arrays, read in one walk as a push reads them.
mrb_value resolved_in_one_walk_m(mrb_state *mrb, mrb_value)
{
    // The "A" format raises a TypeError for anything but an Array, so the RARRAY macros below can
    // be used on it without a further check.
    mrb_value list;
    mrb_get_args(mrb, "A", &list);
    const mrb_value answers = mrb_ary_new(mrb);
    // The walk object lives for the whole loop, so what the host learns from one Array may serve
    // the next. A list with a single Array therefore gives the answer of a fresh walk, and a case
    // can compare the two ways of asking.
    OutputLayersWalk walk(true);
    for (mrb_int i = 0; i < RARRAY_LEN(list); i++)
        mrb_ary_push(mrb, answers, mrb_fixnum_value(output_layers_array_resolved(mrb, RARRAY_PTR(list)[i])));
    // One Integer for each Array, in the list's order: 1, 0 or -1, as the case that uses it spells
    // out.
    return answers;
}

// Runs the host's functions against the Recorder instead of the framework, so two things can be
// checked apart: the calls that reach Ruby, in $calls, and the bytes the host writes itself, in
// TestScene. An element that goes to the runtime leaves a call and no bytes, because Recorder
// draws nothing.
class OutputLayers : public DrawingTest {
protected:
    void SetUp() override
    {
        // Comes first, since load and mrb are used by everything below.
        DrawingTest::SetUp();
        // Must run before the class lookups: this script defines YEW and its entity classes, and
        // mrb_module_get raises for a constant that does not exist.
        load(recording);
        struct RClass *yew = mrb_module_get(mrb, "YEW");
        // The host's global state outlives a single test, while gtest calls SetUp before each one,
        // so these fields are set again every time to point at the classes just defined.
        game_state.yew_module = yew;
        game_state.open_entity_class = mrb_class_get_under(mrb, yew, "OpenEntity");
        game_state.strict_entity_class = mrb_class_get_under(mrb, yew, "StrictEntity");
        game_state.ffi_draw = load("FFI::Draw.new");
        // game_state is plain C memory that the collector does not scan, so the Ruby global is
        // what keeps this object alive. It is the object a draw_override receives, as the cases
        // check by its class.
        mrb_gv_set(mrb, mrb_intern_lit(mrb, "$ffi"), game_state.ffi_draw);
        struct RClass *host = mrb_define_module(mrb, "Host");
        // The host function is a template argument, so each instance has the plain signature mruby
        // wants for a C method and needs no stored function pointer.
        mrb_define_module_function(mrb, host, "write_pass", as_from_the_tick<write_pass_block>, MRB_ARGS_REQ(1));
        // The sprite and line roads can also be entered directly, which gives a case the bytes of
        // one element without a pass header or its closing word.
        mrb_define_module_function(mrb, host, "sprite", as_from_the_tick<draw_sprite_element>, MRB_ARGS_REQ(1));
        mrb_define_module_function(mrb, host, "line", as_from_the_tick<draw_line_element>, MRB_ARGS_REQ(1));
        mrb_define_module_function(mrb, host, "use_runtime", use_runtime_m, MRB_ARGS_REQ(2));
        // The default for each case: a recording runtime with production off, so the debug layers
        // are read. It needs both the recording script and the use_runtime function registered
        // just above.
        load("Host.use_runtime(Recorder.new, 0)");
    }
};

// One pass with something in nearly every layer, so a single comparison fixes both the order of
// the layers and the road of each kind of element. nil elements leave neither a call nor bytes,
// and a layer that is a String instead of an Array is read and then passed over.
TEST_F(OutputLayers, WalkOrderAndEachLayersRoad)
{
    // Sprite and line Hashes are written by the host and so are missing from the wanted calls; the
    // solid and label Hashes in the primitives layers go to draw_primitive. That leaves four
    // commands in the bytes: the sprite from sprites and from primitives, then the line from
    // primitives and from lines. The header has the colour first although target, transient, width
    // and height are asked before it, and its missing fourth colour value is written as 0. The
    // word 9 closes the pass.
    expect_no_failures(R"RUBY(
      failures = []
      sprite = { x: 1, y: 2, w: 3, h: 4, path: 'a.png' }
      line = { x: 1, y: 2, x2: 3, y2: 4 }
      pass = Pass.new({
        solids: [nil, :solid_one], static_solids: [:solid_two],
        sprites: [nil, sprite], static_sprites: [[1, 2, 3, 4, 'arr.png']],
        primitives: [nil, sprite.merge(primitive_marker: :sprite), line.merge(primitive_marker: :line),
                     { x3: 1 }, :prim],
        static_primitives: [{ text: 'label hash' }],
        labels: [nil, :label_one], lines: [line], static_lines: [],
        borders: [:border_one], static_borders: 'not an Array',
        debug: [:debug_one], static_debug: [nil, :debug_two],
        reserved: [:reserved_one], static_reserved: [nil] })
      TestScene.reset
      Host.write_pass(pass)
      want = [[:target, Pass], [:render_transient, Pass], [:render_width, Pass], [:render_height, Pass],
              [:background_color], [:clear_before_render],
              [:solids], [:draw_solid, :solid_one], [:static_solids], [:draw_solid, :solid_two],
              [:sprites], [:static_sprites], [:draw_sprite, [1, 2, 3, 4, 'arr.png']],
              [:primitives], [:draw_primitive, { x3: 1 }], [:draw_primitive, :prim],
              [:static_primitives], [:draw_primitive, { text: 'label hash' }],
              [:labels], [:draw_label, :label_one], [:static_labels],
              [:lines], [:static_lines],
              [:borders], [:draw_border, :border_one], [:static_borders],
              [:debug], [:draw_primitive, :debug_one], [:static_debug], [:draw_primitive, :debug_two],
              [:reserved], [:draw_primitive, :reserved_one], [:static_reserved]]
      failures << "calls:\n  #{$calls.inspect}\nwant\n  #{want.inspect}" unless $calls == want
      sprite_cmd = sprite_bytes(path: 'a.png', x: 1, y: 2, w: 3, h: 4)
      line_cmd = line_bytes(x: 1, y: 2, x2: 3, y2: 4)
      expected = header([1, 2, 3, nil], 'rt', 64, 32, 1, 0) + sprite_cmd + sprite_cmd + line_cmd + line_cmd + u(9)
      failures << "bytes:\n  #{hex(TestScene.bytes)}\nwant\n  #{hex(expected)}" unless TestScene.bytes == expected
      failures
    )RUBY");
}

// In production the two debug layers are not even read, so building them costs nothing there,
// while reserved is still drawn although it comes after them.
TEST_F(OutputLayers, ProductionSkipsOnlyTheDebugLayers)
{
    // Array#& keeps the order of its left side and drops repeats, so names & LAYERS gives the
    // layers in the order they were read. Comparing it with LAYERS less the two debug names checks
    // order and omission at once.
    expect_no_failures(R"RUBY(
      Host.use_runtime(Recorder.new, 1)
      Host.write_pass(Pass.new(debug: [:d], static_debug: [:d], reserved: [:r]))
      layers = names & Pass::LAYERS
      want = Pass::LAYERS - [:debug, :static_debug]
      failures = []
      failures << "layers read: #{layers}" unless layers == want
      failures << 'a debug element was drawn' if $calls.include?([:draw_primitive, :d])
      failures << 'reserved was not drawn' unless $calls.include?([:draw_primitive, :r])
      failures
    )RUBY");
}

// A runtime that has a primitives method takes over the drawing: the host calls it with the pass
// and reads no layer itself. The host still writes the closing word after it.
TEST_F(OutputLayers, RuntimeThatDrawsThePassItself)
{
    // The runtime's method and the pass's layer share the name :primitives. What shows that the
    // host left the layers alone is that no other layer name appears, that solids was not drawn,
    // and that nothing was called after primitives.
    expect_no_failures(R"RUBY(
      Host.use_runtime(WithPrimitives.new, 0)
      TestScene.reset
      Host.write_pass(Pass.new(solids: [:s]))
      failures = []
      failures << "calls: #{names}" unless names.last == :primitives && (names & Pass::LAYERS) == [:primitives] &&
                                           !names.include?(:draw_solid)
      failures << 'the pass is not closed' unless TestScene.bytes.end_with?(u(9))
      failures
    )RUBY");
}

// Two kinds of trouble in a walk: readers that raise or give empty answers, and a layer that
// changes under the walk. In both the rest of the pass must still come out, since the reader of
// the bytes depends on a whole header and the closing word.
TEST_F(OutputLayers, FailuresAndOddAnswersDoNotStopTheWalk)
{
    // Reopening Recorder changes the instance already in use, and the new methods do not log. In
    // the second part the layer has three elements: :boom raises and the walk goes on, :shrink
    // empties the Array, and :never must not be drawn, so the length has to be looked at again
    // after each draw. Then :after, in a later layer, is still drawn.
    expect_no_failures(R"RUBY(
      failures = []
      # A nil pass: the pass's own readers raise, which is printed; the header is still whole.
      class Recorder
        def target(pass); nil; end
        def render_width(pass); 0; end
        def render_height(pass); 0; end
        def render_transient(pass); false; end
      end
      TestScene.reset
      Host.write_pass(nil)
      want = header([nil, nil, nil, nil], nil, 0, 0, 0, 0) + u(9)
      failures << "nil pass: #{hex(TestScene.bytes)}" unless TestScene.bytes == want
      # A raising draw call and a layer that empties itself while it is walked.
      layer = [:boom, :shrink, :never]
      pass = Pass.new(solids: layer, labels: [:after])
      $calls = []
      $on_draw = lambda do |e|
        raise 'drawing failed' if e == :boom
        layer.clear if e == :shrink
      end
      Host.write_pass(pass)
      $on_draw = nil
      drawn = $calls.select { |c| c[0].to_s.start_with?('draw_') }
      failures << "drawn: #{drawn}" unless drawn == [[:draw_solid, :boom], [:draw_solid, :shrink], [:draw_label, :after]]
      failures
    )RUBY");
    // The wrapper clears what a host call leaves behind, so this looks at the script as a whole:
    // nothing may still be pending once it has returned.
    EXPECT_EQ(mrb->exc, nullptr);
}

TEST_F(OutputLayers, SpriteRoads)
{
    expect_no_failures(R"RUBY(
      n = nil
      hash = { x: 1, y: 2, w: 3, h: 4, path: 'e.png', r: 5 }
      class YEW::StrictEntity; def draw_override(ffi); $calls << [:draw_override]; end; end
      strict = YEW::StrictEntity.new(x: 1, y: 2, w: 3, h: 4, path: 'e.png', r: 5, flip_vertically: 0)
      reader = Reader.new(x: 1, y: 2, w: 3, h: 4, path: 'e.png', r: 5)
      corners = Reader.new(x: 1, y: 2, x2: 3, y2: 4, x3: 5, y3: 6, source_x3: 7)
      sprite = sprite_bytes(path: 'e.png', x: 1, y: 2, w: 3, h: 4, r: 5)
      failures = check_cases([
        ['nil draws nothing', -> { Host.sprite(nil) }, ''],
        ['a Hash', -> { Host.sprite(hash) }, sprite],
        ['a Hash with source_x3 is a triangle', -> { Host.sprite(hash.merge(source_x3: 1)) },
         triangle_bytes(x: 1, y: 2, r: 5, path: 'e.png', source: [0, 0, 0, 0, 1, 0])],
        ['an OpenEntity from its @hash', -> { Host.sprite(YEW::OpenEntity.new(hash)) }, sprite],
        ['an OpenEntity without a Hash', -> { Host.sprite(YEW::OpenEntity.new(5)) }, ''],
        ['a StrictEntity from its variables, despite draw_override', -> { Host.sprite(strict) },
         sprite_bytes(path: 'e.png', x: 1, y: 2, w: 3, h: 4, r: 5, flips: [0, 1])],
        ['a StrictEntity with alpha 0', -> { Host.sprite(YEW::StrictEntity.new(w: 1, a: 0)) }, ''],
        ['a StrictEntity triangle', -> { Host.sprite(YEW::StrictEntity.new(x3: 2, source_x3: 3, path: 't')) },
         triangle_bytes(x3: 2, path: 't', source: [0, 0, 0, 0, 3, 0])],
        ['an object by its readers', -> { Host.sprite(reader) }, sprite],
        ['readers without w and h: a triangle', -> { Host.sprite(corners) },
         triangle_bytes(x: 1, y: 2, x2: 3, y2: 4, x3: 5, y3: 6, source: [0, 0, 0, 0, 7, 0])],
        ['an object with draw_override', -> { Host.sprite(DrawsItself.new(w: 1, h: 1)) }, ''],
        ['an Array goes to the runtime', -> { Host.sprite([1, 2]) }, ''],
      ])
      # The readers are asked in this order: the size decides the shape.
      want = [:w, :h, :path, :x, :y, :w, :h, :angle, :a, :r, :g, :b, :tile_x, :tile_y, :tile_w, :tile_h,
              :flip_horizontally, :flip_vertically, :angle_anchor_x, :angle_anchor_y, :source_x, :source_y,
              :source_w, :source_h, :blendmode_enum]
      failures << "sprite reader calls: #{reader.order}" unless reader.order == want
      want = [:w, :h, :path, :x, :y, :x2, :y2, :x3, :y3, :r, :g, :b, :a, :source_x, :source_y, :source_x2,
              :source_y2, :source_x3, :source_y3, :blendmode_enum]
      failures << "triangle reader calls: #{corners.order}" unless corners.order == want
      failures << "calls: #{$calls}" unless $calls == [[:draw_override, FFI::Draw], [:draw_sprite, [1, 2]]]
      failures
    )RUBY");
}

// Lines differ from sprites in three ways that are easy to mix up: an OpenEntity is asked through
// as_hash, a StrictEntity draws itself through draw_override, and an alpha of 0 is still written
// instead of dropping the element.
TEST_F(OutputLayers, LineRoads)
{
    // Without y2 the end point comes from the size: x 1, y 2, w 3, h 4 ends at 4, 6, and the x2 of
    // 99 is ignored. With y2 present, x2 and y2 are taken as they are. In the Hash road x 1 and w
    // 2 give x2 3. Each answer is collected in ok, so an exception left by any one of the roads,
    // such as the raising as_hash, fails the case.
    expect_no_failures(R"RUBY(
      class YEW::StrictEntity; def draw_override(ffi); $calls << [:draw_override, ffi.class]; end; end
      class Broken < YEW::OpenEntity; def as_hash; raise 'as_hash failed'; end; end
      ok = []
      failures = check_cases([
        ['a Hash', -> { ok << Host.line({ x: 1, y: 2, x2: 3, y2: 4, g: 9 }) }, line_bytes(x: 1, y: 2, x2: 3, y2: 4, g: 9)],
        ['an OpenEntity through as_hash', -> { ok << Host.line(YEW::OpenEntity.new({ x: 1, w: 2 })) },
         line_bytes(x: 1, x2: 3)],
        ['an OpenEntity whose as_hash raises', -> { ok << Host.line(Broken.new({})) }, ''],
        ['a StrictEntity draws itself', -> { ok << Host.line(YEW::StrictEntity.new(x: 1)) }, ''],
        ['readers, alpha 0 kept', -> { ok << Host.line(Reader.new(x: 1, y: 2, w: 3, h: 4, x2: 99, a: 0)) },
         line_bytes(x: 1, y: 2, x2: 4, y2: 6, a: 0)],
        ['readers with y2', -> { ok << Host.line(Reader.new(x: 1, y: 2, x2: 5, y2: 6)) },
         line_bytes(x: 1, y: 2, x2: 5, y2: 6)],
        ['an Array goes to the runtime', -> { ok << Host.line([1, 2, 3, 4]) }, ''],
      ])
      want = [[:as_hash], [:draw_override, FFI::Draw], [:draw_line, [1, 2, 3, 4]]]
      failures << "calls: #{$calls}" unless $calls == want
      failures << 'an exception stayed pending' unless ok.all?
      failures
    )RUBY");
}

// A reader that raises, or that the object does not have, leaves its field at the default; the
// object is still drawn and its exception reported, not left pending.
TEST_F(OutputLayers, RaisingOrMissingReaderTakesTheDefault)
{
    expect_no_failures(R"RUBY(
      def without(*names)
        Class.new(Reader) { names.each { |n| undef_method(n) } }
      end
      rect = { x: 1, y: 2, w: 3, h: 4, path: 'p' }
      drawn = sprite_bytes(path: 'p', x: 1, y: 2, w: 3, h: 4)
      raising = -> { raise 'reader failed' }
      cases = [
        ['a raising alpha', -> { Host.sprite(Reader.new(rect.merge(a: raising))) }, drawn],
        ['no alpha reader', -> { Host.sprite(without(:a).new(rect)) }, drawn],
        ['a raising y', -> { Host.sprite(Reader.new(rect.merge(y: raising))) }, sprite_bytes(path: 'p', x: 1, w: 3, h: 4)],
        ['no path reader', -> { Host.sprite(without(:path).new(rect)) }, sprite_bytes(x: 1, y: 2, w: 3, h: 4)],
        ['a raising flag is not set', -> { Host.sprite(Reader.new(rect.merge(flip_horizontally: raising))) }, drawn],
        ['no flag readers', -> { Host.sprite(without(:flip_horizontally, :flip_vertically).new(rect)) }, drawn],
        ['no readers but the size', -> { Host.sprite(Class.new { def w; 5; end; def h; 6; end }.new) },
         sprite_bytes(w: 5, h: 6)],
        ['a triangle without an alpha reader', -> { Host.sprite(without(:a).new(x3: 3, path: 't')) },
         triangle_bytes(x3: 3, path: 't')],
        ['a line with a raising y', -> { Host.line(Reader.new(x: 1, y: raising, w: 2, h: 2)) },
         line_bytes(x: 1, x2: 3, y2: 2)],
        ['a line without alpha and y2 readers', -> { Host.line(without(:a, :y2).new(x: 1, w: 2, r: 9)) },
         line_bytes(x: 1, x2: 3, r: 9)],
      ]
      # Each case answers whether the host left an exception pending.
      pending = []
      failures = check_cases(cases.map { |name, action, want| [name, -> { pending << name unless action.call }, want] })
      failures << "exceptions left pending: #{pending}" unless pending.empty?
      failures
    )RUBY");
}

// A Hash lookup can run Ruby code too, through a default block. An exception from there must be
// gone when the element is done, or it would surface in the next call into Ruby, such as reading
// the following layer.
TEST_F(OutputLayers, HashWhoseDefaultRaisesLeavesNoExceptionPending)
{
    // Only x and a are stored, so looking up any other key raises. The same Hash goes through the
    // sprite road, the OpenEntity road and the line road. In the pass, only the path of the sprite
    // in the next layer is looked for; what the raising Hash itself writes is left open.
    expect_no_failures(R"RUBY(
      failures = []
      bad = Hash.new { |h, k| raise "no #{k}" }
      bad[:x] = 1
      bad[:a] = 255
      ok = [Host.sprite(bad), Host.sprite(YEW::OpenEntity.new(bad)), Host.line(bad)]
      failures << "pending after: #{ok}" unless ok == [true, true, true]
      # The next layer is still read after such a sprite.
      $calls = []
      Host.write_pass(Pass.new(sprites: [bad], static_sprites: [{ x: 2, w: 1, h: 1, path: 'e.png' }]))
      failures << 'the next layer was lost' unless TestScene.bytes.include?(buf('e.png'))
      failures
    )RUBY");
    // The three answers in ok cover each host call before the wrapper clears the field; this
    // covers the end of the script.
    EXPECT_EQ(mrb->exc, nullptr);
}


// ---- Array sprites against the framework's own runtime: the host draws the ones it can read as
// the runtime would, with the same bytes, and hands every other one to the runtime.

extern "C" const uint8_t main_ruby[];

class ArraySprites : public DrawingTest {
protected:
    void SetUp() override
    {
        DrawingTest::SetUp();
        mrb_load_irep(mrb, main_ruby);
        ASSERT_EQ(mrb->exc, nullptr) << "the framework image raised";
        struct RClass *yew = mrb_module_get(mrb, "YEW");
        game_state.yew_module = yew;
        game_state.open_entity_class = mrb_class_get_under(mrb, yew, "OpenEntity");
        game_state.strict_entity_class = mrb_class_get_under(mrb, yew, "StrictEntity");
        struct RClass *host = mrb_define_module(mrb, "Host");
        mrb_define_module_function(mrb, host, "sprite", as_from_the_tick<draw_sprite_element>, MRB_ARGS_REQ(1));
        mrb_define_module_function(mrb, host, "line", as_from_the_tick<draw_line_element>, MRB_ARGS_REQ(1));
        mrb_define_module_function(mrb, host, "write_pass", as_from_the_tick<write_pass_block>, MRB_ARGS_REQ(1));
        mrb_define_module_function(mrb, host, "resolved_in_one_walk", resolved_in_one_walk_m, MRB_ARGS_REQ(1));
        mrb_define_module_function(mrb, host, "use_runtime", use_runtime_m, MRB_ARGS_REQ(2));
        load(R"RUBY(
          class DrawingRuntime
            include YEW::Runtime::Draw
            attr_reader :ffi_draw
            def initialize
              @ffi_draw = FFI::Draw.new
              # The runtime's own drawing is counted, so a case shows which road it took.
              def @ffi_draw.draw_sprite_4(*a); $by_ruby += 1; super; end
              def @ffi_draw.draw_triangle(*a); $by_ruby += 1; super; end
            end
          end
          R = DrawingRuntime.new
          $by_ruby = 0
          Host.use_runtime(R, 0)
        )RUBY");
        game_state.ffi_draw = load("R.ffi_draw");
    }
};

// Every Array is drawn twice, by Host.sprite and by R.draw_sprite, and the bytes must agree
// whichever road the host took. The counter is compared before the second drawing, as that one
// would raise it too. Handing an Array back is always allowed as far as the bytes go, so the third
// column also pins which Arrays the host must draw itself.
TEST_F(ArraySprites, HostDrawsWhatTheRuntimeWouldAndHandsBackTheRest)
{
    // own_reader shows why stored elements cannot always be used: its first element is 1, but its
    // own [] answers 50, and the runtime draws at 50. The Array with its own draw_override counts
    // as not drawn by the runtime because it calls draw_solid, which is not counted. Equal bytes
    // would also hold for two empty results, so a last case compares the host's sprite with known
    // bytes, the sixth element 90 being the angle.
    expect_no_failures(R"RUBY(
      class SubArray < Array; end
      class SubString < String; end
      odd = [1e300, Float::NAN, 2**62, -0.0, "a\0b", BasicObject.new, 'a']
      every = [1.5, 2, 3, 4, 'b.png', 45, 128, 1, 2, 3, 4, 5, 6, 7, 0, nil, 0.5, 0.25, 8, 9, 10, 11, :more]
      own_reader = [1, 2, 3, 4, 'p'].tap(&:mark_as_sprite!)
      def own_reader.[](i); i == 0 ? 50 : super; end
      draws_itself = [1, 2, 3, 4, 'p']
      def draws_itself.draw_override(ffi); ffi.draw_solid(0, 0, 1, 1, nil, nil, nil, nil); end
      own_marker = [1, 2, 3, 4, 'p']
      def own_marker.primitive_marker; :sprite; end
      cases = [
        # name, the Array, whether the runtime draws it (nil: either)
        ['not yet marked', [1, 2, 3, 4, 'a.png'], false],
        ['marked, every field', every.tap(&:mark_as_sprite!), false],
        ['frozen', [1, 2, 3, 4, 'a.png'].tap(&:mark_as_sprite!).freeze, false],
        ['alpha 0', [1, 2, 3, 4, 'a.png', 0, 0], false],
        ['odd values and a NUL in the path', odd, false],
        ['a subclass of Array', SubArray.new([1, 2, 3, 4, 'a.png']), false],
        ['a Symbol path', [1, 2, 3, 4, :target], true],
        ['no path', [1, 2, 3, 4], true],
        ['a String subclass path', [1, 2, 3, 4, SubString.new('s.png')], true],
        ['no size: a triangle', [1, 2, nil, nil, 'p'], true],
        # The runtime's conversion fails before it draws: nothing is written either way.
        ['a size without nil?', [1, 2, BasicObject.new, 4, 'p'], nil],
        ['a size that is no number', [1, 2, 3, 'h', 'p'], true],
        ['marked as a solid', [1, 2, 3, 4, 5].tap(&:mark_as_solid!), true],
        ['marked as a label', [1, 2, 'text', 3, 4].tap(&:mark_as_label!), true],
        ['its own []', own_reader, true],
        ['its own draw_override', draws_itself, false],
        ['its own primitive_marker', own_marker, true],
      ]
      failures = []
      cases.each do |name, array, want_ruby|
        TestScene.reset
        before = $by_ruby
        failures << "#{name}: left an exception" unless Host.sprite(array)
        host_bytes = TestScene.bytes
        by_ruby = $by_ruby > before
        failures << "#{name}: drawn by #{by_ruby ? 'the runtime' : 'the host'}" unless want_ruby.nil? || by_ruby == want_ruby
        TestScene.reset
        begin
          R.draw_sprite(array)
        rescue RuntimeError
          # reported by the host's call as well
        end
        failures << "#{name}:\n  host    #{hex(host_bytes)}\n  runtime #{hex(TestScene.bytes)}" unless host_bytes == TestScene.bytes
      end
      failures += check_cases([
        ['the host writes the sprite', -> { Host.sprite([1, 2, 3, 4, 'a.png', 90]) },
         sprite_bytes(path: 'a.png', x: 1, y: 2, w: 3, h: 4, angle: 90)],
      ])
      # A runtime with a draw_sprite of its own is asked for every Array.
      class OwnDrawing < DrawingRuntime
        def draw_sprite(element); $own_drawn = element; end
      end
      Host.use_runtime(OwnDrawing.new, 0)
      Host.sprite([1, 2, 3, 4, 'a.png'])
      failures << "own draw_sprite not asked: #{$own_drawn.inspect}" unless $own_drawn == [1, 2, 3, 4, 'a.png']
      failures
    )RUBY");
}

// Every road a sprite, a triangle or a line can take to the scene, over the same values: each
// writes the bytes the plain Hash writes.
TEST_F(ArraySprites, EveryRoadWritesTheSameBytesForTheSameValues)
{
    expect_no_failures(R"RUBY(
      ATTRS = [:x, :y, :w, :h, :path, :angle, :a, :r, :g, :b, :tile_x, :tile_y, :tile_w, :tile_h,
               :flip_horizontally, :flip_vertically, :angle_anchor_x, :angle_anchor_y, :source_x, :source_y,
               :source_w, :source_h, :blendmode_enum, :x2, :y2, :x3, :y3, :source_x2, :source_y2, :source_x3,
               :source_y3]
      POSITIONAL = ATTRS.take(22)
      class ByReaders
        def initialize(values); @values = values; end
        ATTRS.each { |name| define_method(name) { @values[name] } }
      end
      class SubHash < Hash; end
      def sub_hash(h); SubHash.new.merge!(h); end
      def large_hash(h); h.merge((1..20).to_h { |i| [:"extra_#{i}", i] }); end
      def bytes_of
        TestScene.reset
        failed = !yield
        failed ? 'left an exception pending' : TestScene.bytes
      end
      def compare(what, values, roads)
        want = bytes_of { Host.send(what, values) }
        roads.filter_map do |name, road|
          got = bytes_of(&road)
          "#{what} #{values.inspect} by #{name}:\n  got  #{hex(got)}\n  want #{hex(want)}" unless got == want
        end
      end
      failures = []
      sprites = [
        { x: 1, y: 2, w: 3, h: 4, path: 'a.png' },
        { x: 1.5, y: -2, w: 30, h: 40.25, path: 'b.png', angle: 45, a: 128, r: 10, g: 300.7, b: -1, tile_x: 1,
          tile_y: 2, tile_w: 3, tile_h: 4, flip_horizontally: 0, flip_vertically: false, angle_anchor_x: 0.25,
          angle_anchor_y: 1, source_x: 5, source_y: 6, source_w: 7, source_h: 8 },
        { x: 2**62 + 3, y: 1e300, w: Float::NAN, h: 7, path: "nul\0cut", angle: '12', a: nil, r: 2**40 + 5,
          g: :sym, b: 3.9, tile_x: true, flip_horizontally: :yes, flip_vertically: nil, source_w: -0.0 },
        { w: 1, h: 1, path: 'p', a: 0 },
        { w: 1, h: 1, path: 'p', a: 0.5 },
        { w: 1, h: 1, path: 'p', r: 1, blendmode_enum: 3 },
      ]
      sprites.each do |v|
        positional = POSITIONAL.map { |k| v[k] }
        roads = [
          ['a Hash subclass', -> { Host.sprite(sub_hash(v)) }],
          ['a large Hash', -> { Host.sprite(large_hash(v)) }],
          ['an OpenEntity', -> { Host.sprite(YEW::OpenEntity.new(v)) }],
          ['a StrictEntity', -> { Host.sprite(YEW::StrictEntity.new(v)) }],
          ['its readers', -> { Host.sprite(ByReaders.new(v)) }],
          ['draw_sprite_hash', -> { R.ffi_draw.draw_sprite_hash(v); true }],
          ['draw_sprite_4', -> { R.ffi_draw.draw_sprite_4(*positional, v[:blendmode_enum]); true }],
        ]
        # An Array sprite has no place for a blend mode.
        roads << ['an Array', -> { Host.sprite(positional.dup.tap(&:mark_as_sprite!)) }] unless v.key?(:blendmode_enum)
        failures += compare(:sprite, v, roads)
      end
      triangles = [
        { x: 1, y: 2, x2: 3, y2: 4, x3: 5, y3: 6, source_x3: 7, path: 't.png', r: 9, source_y2: 2 },
        { x: 1.5, x2: 2**62, y3: '3', a: nil, source_x3: false, path: :sym, g: 2.5, blendmode_enum: 0 },
        { x3: 1, source_x3: 1, a: 0 },
      ]
      triangles.each do |v|
        failures += compare(:sprite, v, [
          ['a Hash subclass', -> { Host.sprite(sub_hash(v)) }],
          ['a StrictEntity', -> { Host.sprite(YEW::StrictEntity.new(v)) }],
          ['its readers', -> { Host.sprite(ByReaders.new(v)) }],
          ['draw_sprite_hash', -> { R.ffi_draw.draw_sprite_hash(v); true }],
        ])
      end
      lines = [
        { x: 1, y: 2, x2: 3, y2: 4, r: 5, g: 6, b: 7, a: 8, blendmode_enum: 2 },
        { x: 1.5, y: 2**62, x2: '3', y2: 0, r: 300.7, g: nil, b: :sym, a: -1 },
      ]
      lines.each do |v|
        failures += compare(:line, v, [
          ['a Hash subclass', -> { Host.line(sub_hash(v)) }],
          ['an OpenEntity', -> { Host.line(YEW::OpenEntity.new(v)) }],
          ['its readers', -> { Host.line(ByReaders.new(v)) }],
          ['draw_line_2', -> {
            R.ffi_draw.draw_line_2(*[:x, :y, :x2, :y2, :r, :g, :b, :a, :blendmode_enum].map { |k| v[k] }); true
          }],
        ])
      end
      # The values draw what they say.
      failures += check_cases([
        ['the first sprite', -> { Host.sprite(sprites[0]) }, sprite_bytes(path: 'a.png', x: 1, y: 2, w: 3, h: 4)],
        ['the first triangle', -> { Host.sprite(triangles[0]) },
         triangle_bytes(x: 1, y: 2, x2: 3, y2: 4, x3: 5, y3: 6, r: 9, path: 't.png', source: [0, 0, 0, 2, 7, 0])],
        ['the first line', -> { Host.line(lines[0]) },
         line_bytes(x: 1, y: 2, x2: 3, y2: 4, r: 5, g: 6, b: 7, a: 8, blend: 2)],
      ])
      failures
    )RUBY");
}

// Within a layer's walk the host remembers what one Array's classes answered for the next, by
// their method tables: only until Ruby runs, and never across a singleton method.
TEST_F(ArraySprites, WhatOneArrayTeachesTheWalkLastsOnlyUntilRubyRuns)
{
    // The order of the six sprites matters. The Array at 3 follows one with its own [], so a
    // singleton's answer must not carry over to it. The changer makes the host draw an Array
    // inside the walk and only then defines Array#draw_override, so anything remembered up to that
    // point is out of date for 4 and 5. Hence one Array drawn by the runtime and two overrides
    // called.
    expect_no_failures(R"RUBY(
      Pass = Struct.new(:target, :width, :height, :transient, :sprites) do
        def background_color; [0, 0, 0]; end
        def clear_before_render; false; end
        [:solids, :static_solids, :static_sprites, :primitives, :static_primitives, :labels, :static_labels,
         :lines, :static_lines, :borders, :static_borders, :debug, :static_debug, :reserved,
         :static_reserved].each { |name| define_method(name) { [] } }
      end
      marked = ->(x) { [x, 2, 3, 4, 'a.png'].tap(&:mark_as_sprite!) }
      own_reader = marked.(2)
      def own_reader.[](i); i == 0 ? 50 : super; end
      # Drawn between two Arrays, it draws one itself and then gives every Array a drawing of its own.
      changer = Object.new
      def changer.draw_override(ffi)
        Host.sprite([9, 2, 3, 4, 'a.png'].tap(&:mark_as_sprite!))
        Array.class_eval { def draw_override(ffi); $array_overrides += 1; end }
      end
      $array_overrides = 0
      before = $by_ruby
      TestScene.reset
      Host.write_pass(Pass.new(nil, 1280, 720, false,
                               [marked.(1), own_reader, marked.(3), changer, marked.(4), marked.(5)]))
      failures = []
      failures << "runtime drew #{$by_ruby - before} Arrays, not the one with its own []" unless $by_ruby - before == 1
      failures << "#{$array_overrides} Arrays drew themselves after the change, not 2" unless $array_overrides == 2
      bytes = TestScene.bytes
      [1, 3].each do |x|
        failures << "the host did not write the sprite at #{x}" unless bytes.include?(sprite_bytes(path: 'a.png', x: x, y: 2, w: 3, h: 4))
      end
      failures
    )RUBY");
}

// Whether a pushed Array is a primitive already, as its draw_override and the framework's markers
// answer, or -1 where only Ruby can tell; within one walk, as after it.
TEST_F(ArraySprites, PushedArraysAreKnownByTheFrameworksMarkers)
{
    // An unmarked Array gives 0, a marked one 1, and one with its own primitive_marker -1, even if
    // the framework's mark is on it too. Those special Arrays stand between ordinary ones so that
    // a remembered answer leaking from one to the next would show. In Ruby's own answer nil and
    // :pending both mean not yet a primitive. Once Array has a draw_override, all ten answer 1, so
    // that method counts before any marker, also for those that gave -1.
    expect_no_failures(R"RUBY(
      class SubArray < Array; end
      marked = ->(kind) { [1, 2, 3, 4, 'a.png'].tap(&:"mark_as_#{kind}!") }
      draws_itself = marked.(:sprite)
      def draws_itself.draw_override(ffi); end
      says_pending = marked.(:sprite)
      def says_pending.primitive_marker; :pending; end
      own_marker = [1, 2, 3, 4]
      def own_marker.primitive_marker; :solid; end
      list = [[1, 2, 3, 4, 'a.png'], marked.(:solid), marked.(:sprite), says_pending, marked.(:sprite), draws_itself,
              marked.(:label), own_marker, SubArray.new([1, 2]), marked.(:border)]
      want = [0, 1, 1, -1, 1, 1, 1, -1, 0, 1]
      failures = []
      got = Host.resolved_in_one_walk(list)
      failures << "in one walk: #{got.inspect}" unless got == want
      got = list.map { |a| Host.resolved_in_one_walk([a])[0] }
      failures << "one by one: #{got.inspect}" unless got == want
      # What Ruby answers, where the host says it knows.
      list.zip(want).each_with_index do |(a, w), i|
        next if w < 0
        ruby = a.respond_to?(:draw_override) || !(a.primitive_marker.nil? || a.primitive_marker.equal?(:pending))
        failures << "#{i}: the host says #{w}, Ruby #{ruby}" unless (w == 1) == ruby
      end
      class Array; def draw_override(ffi); end; end
      got = Host.resolved_in_one_walk(list)
      failures << "with Array#draw_override: #{got.inspect}" unless got == [1] * list.size
      failures
    )RUBY");
}

} // namespace
