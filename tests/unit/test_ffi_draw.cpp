// FFI::Draw: every method's argument count, field order and defaults, compared with bytes made
// by Ruby's Array#pack; and what it refuses.
#include <gtest/gtest.h>

#include <mruby/irep.h>

#include "support/drawing.h"
#include "support/interpreter.h"

using drawing_test::DrawingTest;

namespace {

// Every test here gets a fresh interpreter state through SetUp and hands a Ruby script to
// expect_no_failures. The script's value is a list of failure messages, so an empty Array means
// the test passed. In the tables given to check_cases, each row holds a name, a lambda that draws
// and the bytes it must leave in the scene; an empty string means the call must write nothing at
// all.
class FfiDraw : public DrawingTest {
protected:
    void SetUp() override
    {
        // An override replaces the inherited SetUp, so the base has to be called by hand. It comes
        // first because load needs the interpreter that the base prepares.
        DrawingTest::SetUp();
        // D is a constant rather than a local variable because the test bodies are separate
        // scripts loaded later, and a local would not reach them.
        load("D = FFI::Draw.new");
    }
};

TEST_F(FfiDraw, RectanglesAndLines)
{
    // A coordinate that is nil or a String is written as 0 instead of raising, as y and the height
    // '3' show in draw_solid_2. Lines treat a missing end differently: draw_line with x2 = 3 and
    // y2 nil discards the 3 too and ends at its start, 1, 2, whereas draw_vr_line keeps x2 = 3 and
    // writes y2 as 0. In the vr methods z is the last argument, after blend.
    expect_no_failures(R"RUBY(
      check_cases([
        ['draw_solid alpha nil: 255, blend 1', -> { D.draw_solid(1, 2, 3, 4, 5, 6, 7, nil) },
         rect_bytes(1, x: 1, y: 2, w: 3, h: 4, r: 5, g: 6, b: 7)],
        ['draw_solid alpha 0', -> { D.draw_solid(1, 2, 3, 4, 5, 6, 7, 0) }, ''],
        ['draw_solid alpha 0.9', -> { D.draw_solid(1, 2, 3, 4, 5, 6, 7, 0.9) }, ''],
        ['draw_solid alpha -1', -> { D.draw_solid(1, 2, 3, 4, 5, 6, 7, -1) },
         rect_bytes(1, x: 1, y: 2, w: 3, h: 4, r: 5, g: 6, b: 7, a: -1)],
        ['draw_solid_2 colour nil is black', -> { D.draw_solid_2(0.5, nil, 2, '3', nil, nil, nil, 9, 0) },
         rect_bytes(1, x: 0.5, w: 2, a: 9, blend: 0)],
        ['draw_solid_2 blend nil', -> { D.draw_solid_2(0, 0, 0, 0, 1, 1, 1, 1, nil) },
         rect_bytes(1, r: 1, g: 1, b: 1, a: 1)],
        ['draw_border', -> { D.draw_border(1, 2, 3, 4, 300, -5, 2.7, 200) },
         rect_bytes(5, x: 1, y: 2, w: 3, h: 4, r: 300, g: -5, b: 2, a: 200)],
        ['draw_border_2', -> { D.draw_border_2(1, 2, 3, 4, 5, 6, 7, 8, 4) },
         rect_bytes(5, x: 1, y: 2, w: 3, h: 4, r: 5, g: 6, b: 7, a: 8, blend: 4)],
        ['draw_border alpha :sym', -> { D.draw_border(1, 2, 3, 4, 5, 6, 7, :sym) }, ''],
        ['draw_vr_solid writes z', -> { D.draw_vr_solid(1, 2, 3, 4, 5, 6, 7, 8, 2, 9) },
         rect_bytes(1, x: 1, y: 2, z: 9, w: 3, h: 4, r: 5, g: 6, b: 7, a: 8, blend: 2)],
        ['draw_vr_border z nil', -> { D.draw_vr_border(1, 2, 3, 4, 5, 6, 7, nil, nil, nil) },
         rect_bytes(5, x: 1, y: 2, w: 3, h: 4, r: 5, g: 6, b: 7)],
        ['draw_line', -> { D.draw_line(1, 2, 3, 4, 5, 6, 7, nil) },
         line_bytes(x: 1, y: 2, x2: 3, y2: 4, r: 5, g: 6, b: 7)],
        ['draw_line y2 nil ends at x, y', -> { D.draw_line(1, 2, 3, nil, 5, 6, 7, nil) },
         line_bytes(x: 1, y: 2, x2: 1, y2: 2, r: 5, g: 6, b: 7)],
        ['draw_line alpha 0 is dropped here', -> { D.draw_line(1, 2, 3, 4, 5, 6, 7, 0) }, ''],
        ['draw_line_2', -> { D.draw_line_2(1, 2, 3, 4, 5, 6, 7, 8, 3) },
         line_bytes(x: 1, y: 2, x2: 3, y2: 4, r: 5, g: 6, b: 7, a: 8, blend: 3)],
        ['draw_vr_line keeps x2, y2 and writes z', -> { D.draw_vr_line(1, 2, 3, nil, 5, 6, 7, 8, nil, 4) },
         line_bytes(x: 1, y: 2, z: 4, x2: 3, y2: 0, r: 5, g: 6, b: 7, a: 8)],
        ['draw_vr_line alpha false', -> { D.draw_vr_line(1, 2, 3, 4, 5, 6, 7, false, nil, 4) }, ''],
      ])
    )RUBY");
}

// The long argument lists are positional, so one misplaced nil shifts every later field. After the
// path come angle, alpha, red, green, blue, four tile values, two flips, two anchors and four
// source values, which makes 22 arguments for draw_sprite_3. draw_sprite_4 adds blend as the 23rd,
// and draw_vr_sprite adds z, angle_x and angle_y for 26. The distinct numbers in the rows exist to
// reveal a swapped pair.
TEST_F(FfiDraw, SpritesAndTriangles)
{
    // Flips follow Ruby truth, so the 0 passed to draw_sprite_3 sets the first flip and the nil
    // leaves the second clear. Triangles have two sets of defaults. draw_triangle without colours
    // is black and a nil path is written as a null buffer, which is why those rows spell out r, g
    // and b as 0. draw_sprite_hash switches to a triangle when x3 is present, and there source_x3
    // lands fifth of the six source values, in x, y order for each corner.
    expect_no_failures(R"RUBY(
      n = nil
      check_cases([
        ['draw_sprite: white, opaque, no tile, whole source', -> { D.draw_sprite(1, 2, 3, 4, 'a.png') },
         sprite_bytes(path: 'a.png', x: 1, y: 2, w: 3, h: 4)],
        ['draw_sprite_2', -> { D.draw_sprite_2(1, 2, 3, 4, 'a.png', 90, 100) },
         sprite_bytes(path: 'a.png', x: 1, y: 2, w: 3, h: 4, angle: 90, a: 100)],
        ['draw_sprite_2 alpha 0', -> { D.draw_sprite_2(1, 2, 3, 4, 'a.png', 90, 0) }, ''],
        ['draw_sprite_3', -> {
           D.draw_sprite_3(1, 2, 3, 4, 'a.png', 5, 6, 7, 8, 9, 10, 11, 12, 13, 0, nil, 0.1, 0.2, 14, 15, 16, 17)
         },
         sprite_bytes({ path: 'a.png', x: 1, y: 2, w: 3, h: 4, angle: 5, a: 6, r: 7, g: 8, b: 9,
                        tile: [10, 11, 12, 13], flips: [1, 0], anchor: [0.1, 0.2], source: [14, 15, 16, 17] })],
        ['draw_sprite_4', -> {
           D.draw_sprite_4(1, 2, 3, 4, 'a.png', n, n, n, n, n, n, n, n, n, true, true, n, n, n, n, n, n, 0)
         },
         sprite_bytes(path: 'a.png', x: 1, y: 2, w: 3, h: 4, flips: [1, 1], blend: 0)],
        ['draw_sprite_4 alpha 0', -> {
           D.draw_sprite_4(1, 2, 3, 4, 'a.png', n, 0, n, n, n, n, n, n, n, n, n, n, n, n, n, n, n, n)
         }, ''],
        ['draw_vr_sprite: no atlas, depth fields', -> {
           D.draw_vr_sprite(1, 2, 3, 4, 'a.png', n, n, n, n, n, n, n, n, n, n, n, n, n, n, n, n, n, n, 7, 8, 9)
         },
         sprite_bytes(path: 'a.png', x: 1, y: 2, z: 7, w: 3, h: 4, angle_x: 8, angle_y: 9)],
        ['draw_sprite_hash without path writes "pixel"', -> { D.draw_sprite_hash({ x: 1, w: 2, h: 3 }) },
         sprite_bytes(x: 1, w: 2, h: 3)],
        ['draw_sprite_hash triangle', -> { D.draw_sprite_hash({ x3: 1, source_x3: 2, path: 't.png' }) },
         triangle_bytes(x3: 1, path: 't.png', source: [0, 0, 0, 0, 2, 0])],
        ['draw_triangle path nil writes the NULL buffer, black by default', -> {
           D.draw_triangle(1, 2, 3, 4, 5, 6, n, n, n, n, n, n, n, n, n, n, n, n)
         },
         triangle_bytes(x: 1, y: 2, x2: 3, y2: 4, x3: 5, y3: 6, r: 0, g: 0, b: 0, path: nil)],
        ['draw_triangle every field', -> {
           D.draw_triangle(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 'p.png', 11, 12, 13, 14, 15, 16, 2)
         },
         triangle_bytes({ x: 1, y: 2, x2: 3, y2: 4, x3: 5, y3: 6, r: 7, g: 8, b: 9, a: 10, path: 'p.png',
                          source: [11, 12, 13, 14, 15, 16], blend: 2 })],
        ['draw_triangle alpha 0', -> { D.draw_triangle(1, 2, 3, 4, 5, 6, n, n, n, 0, n, n, n, n, n, n, n, n) },
         ''],
        ['draw_vr_triangle', -> {
           D.draw_vr_triangle(1, 2, 3, 4, 5, 6, 7, 8, 9, n, n, n, n, 'p', n, n, n, n, n, n, n)
         },
         triangle_bytes({ x: 1, y: 2, z: 3, x2: 4, y2: 5, z2: 6, x3: 7, y3: 8, z3: 9, r: 0, g: 0, b: 0,
                          path: 'p' })],
      ])
    )RUBY");
}

// The label methods share their first ten arguments, ending in alpha and font, and each longer
// form appends to them: draw_label_2 adds vertical alignment, draw_label_3 adds blend and
// draw_vr_label adds z. Vertical alignment defaults to 2 when absent or nil, but an explicit 0
// must survive, so the default cannot be chosen by testing for zero. Size keeps its fraction, as
// 1.5 shows.
TEST_F(FfiDraw, Labels)
{
    // Label text is written with its length, so the three bytes of "a\0b" arrive whole. Paths are
    // stricter: unload_sprite raises ArgumentError for the same string in
    // WrongArgumentsRaiseBeforeWriting.
    expect_no_failures(R"RUBY(
      n = nil
      check_cases([
        ['draw_label: vertical alignment 2, blend 1, default font', -> {
           D.draw_label(1, 2, 'hi', 3, 1, 4, 5, 6, 7, nil)
         },
         label_bytes(x: 1, y: 2, text: 'hi', size: 3, align: 1, r: 4, g: 5, b: 6, a: 7)],
        ['draw_label with a font', -> { D.draw_label(1, 2, 'hi', n, n, n, n, n, n, 'f.ttf') },
         label_bytes(x: 1, y: 2, text: 'hi', font: 'f.ttf')],
        ['draw_label text bytes with their length', -> { D.draw_label(0, 0, "a\0b", n, n, n, n, n, n, n) },
         label_bytes(text: "a\0b")],
        ['draw_label alpha 0', -> { D.draw_label(1, 2, 'hi', n, n, n, n, n, 0, n) }, ''],
        ['draw_label_2 vertical alignment nil is 2', -> { D.draw_label_2(1, 2, 'x', n, n, n, n, n, n, n, n) },
         label_bytes(x: 1, y: 2, text: 'x')],
        ['draw_label_2 vertical alignment 0', -> { D.draw_label_2(1, 2, 'x', n, n, n, n, n, n, n, 0) },
         label_bytes(x: 1, y: 2, text: 'x', valign: 0)],
        ['draw_label_3 blend', -> { D.draw_label_3(1, 2, 'x', 1.5, 2, n, n, n, n, n, 1, 0) },
         label_bytes(x: 1, y: 2, text: 'x', size: 1.5, align: 2, valign: 1, blend: 0)],
        ['draw_vr_label z', -> { D.draw_vr_label(1, 2, 'x', n, n, n, n, n, n, n, n, n, 3) },
         label_bytes(x: 1, y: 2, z: 3, text: 'x')],
      ])
    )RUBY");
}

// These requests are not subject to the alpha rule of the drawing methods. draw_screenshot writes
// a nil alpha as 0 and still emits its record. It takes the same positions as a sprite, with the
// tolerance where the angle would be, and it moves alpha: the argument precedes red, green and
// blue, but the value is written after them. The toggles use Ruby truth, so 0 switches them on,
// and integers keep their low 32 bits, so 2**32 + 1 is written as 1.
TEST_F(FfiDraw, TopLevelRequests)
{
    // Pixels are 32-bit values whose lowest byte is red, so 0xFF0000FF becomes the bytes FF 00 00
    // FF. upload_pixel_array reads exactly width times height values: a 1 by 2 upload of [nil, 7,
    // 9] sends 0 and 7, and a 2 by 2 upload with three values sends nothing. The last row guards
    // the multiplication. (2**31 - 1) squared would wrap to 1 in 32 bits, and the one-value Array
    // would then seem long enough.
    expect_no_failures(R"RUBY(
      n = nil
      red = 0xFF0000FF
      green = 0xFF00FF00
      check_cases([
        ['draw_screenshot: alpha nil is 0, tile to source unused', -> {
           D.draw_screenshot('s.png', 1, 2, 3, 4, 10, nil, 5, 6, 7, 1, 1, 1, 1, true, true, 1, 1, 1, 1, 1, 1)
         },
         u(6) + buf('s.png') + f(1, 2, 3, 4) + u(10, 5, 6, 7, 0)],
        ['draw_screenshot tolerance -1', -> {
           D.draw_screenshot('s.png', n, n, n, n, -1, 9, n, n, n, n, n, n, n, n, n, n, n, n, n, n, n)
         },
         u(6) + buf('s.png') + f(0, 0, 0, 0) + u(-1, 0, 0, 0, 9)],
        ['set_grid', -> { D.set_grid(640.0, 360.5, -1) }, u(7) + f(640, 360.5) + u(-1)],
        ['set_grid takes Integers as origins', -> { D.set_grid(1, 2, 1) }, u(7) + f(1, 2) + u(1)],
        ['unload_sprite', -> { D.unload_sprite('old.png') }, u(10) + buf('old.png')],
        ['set_cursor nil path', -> { D.set_cursor(nil, 0, 0) }, u(15) + buf(nil) + u(0, 0)],
        ['set_cursor', -> { D.set_cursor('c.png', 3, 4) }, u(15) + buf('c.png') + u(3, 4)],
        ['set_system_cursor', -> { D.set_system_cursor('hand') }, u(16) + buf('hand')],
        ['toggle_cursor false', -> { D.toggle_cursor(false) }, u(11, 0)],
        ['toggle_cursor nil', -> { D.toggle_cursor(nil) }, u(11, 0)],
        ['toggle_cursor 0 is true', -> { D.toggle_cursor(0) }, u(11, 1)],
        ['toggle_fullscreen 0 is true', -> { D.toggle_fullscreen(0) }, u(12, 1)],
        ['toggle_fullscreen false', -> { D.toggle_fullscreen(false) }, u(12, 0)],
        ['set_mouse_grab', -> { D.set_mouse_grab(2) }, u(18, 2)],
        ['set_mouse_grab low 32 bits', -> { D.set_mouse_grab(2**32 + 1) }, u(18, 1)],
        ['openurl', -> { D.openurl('https://example.com/') }, u(14) + buf('https://example.com/')],
        ['upload_pixel_array red then green', -> { D.upload_pixel_array('px', 2, 1, [red, green]) },
         u(13) + buf('px') + u(2, 1) + buf([0xFF, 0, 0, 0xFF, 0, 0xFF, 0, 0xFF].pack('C*'))],
        ['upload_pixel_array nil is 0, extra values unused', -> { D.upload_pixel_array('px', 1, 2, [nil, 7, 9]) },
         u(13) + buf('px') + u(1, 2) + buf(u(0, 7))],
        ['upload_pixel_array too few values', -> { D.upload_pixel_array('px', 2, 2, [1, 2, 3]) }, ''],
        ['upload_pixel_array width 0', -> { D.upload_pixel_array('px', 0, 2, []) }, ''],
        ['upload_pixel_array negative height', -> { D.upload_pixel_array('px', 2, -1, [1, 2]) }, ''],
        ['upload_pixel_array product too large', -> { D.upload_pixel_array('px', 2**31 - 1, 2**31 - 1, [1]) },
         ''],
      ])
    )RUBY");
}

// All arguments must be checked before the first byte goes out, because a record abandoned halfway
// would leave stray bytes in front of whatever is drawn next. Unlike coordinates, which fall back
// to 0, a wrong path, text, font, Hash, pixel Array or grid origin raises TypeError.
TEST_F(FfiDraw, WrongArgumentsRaiseBeforeWriting)
{
    // The Array.new counts are chosen with care. The calls with 17 and 20 nils are each exactly
    // one argument short, for example 5 + 17 = 22 where draw_sprite_4 takes 23. The draw_triangle
    // row has the right 18 arguments, so only its path, the Integer 5, can be at fault. The scene
    // is reset before each case so that leftover bytes are not blamed on the next one, and the
    // final rescue turns an unexpected exception class into a message instead of ending the
    // script.
    expect_no_failures(R"RUBY(
      failures = []
      [
        [ArgumentError, -> { D.draw_solid(1, 2, 3, 4, 5, 6, 7) }],
        [ArgumentError, -> { D.draw_solid(1, 2, 3, 4, 5, 6, 7, 8, 9) }],
        [ArgumentError, -> { D.draw_sprite_4(1, 2, 3, 4, 'a', *Array.new(17)) }],
        [ArgumentError, -> { D.draw_screenshot('s', *Array.new(20)) }],
        [ArgumentError, -> { D.draw_vr_sprite(1, 2, 3, 4, 'a', *Array.new(20)) }],
        [TypeError, -> { D.draw_sprite(1, 2, 3, 4, :path) }],
        [TypeError, -> { D.draw_sprite(1, 2, 3, 4, nil) }],
        [TypeError, -> { D.draw_label(1, 2, nil, nil, nil, nil, nil, nil, nil, nil) }],
        [TypeError, -> { D.draw_label(1, 2, 'x', nil, nil, nil, nil, nil, nil, :font) }],
        [TypeError, -> { D.draw_triangle(1, 2, 3, 4, 5, 6, nil, nil, nil, nil, 5, *Array.new(7)) }],
        [TypeError, -> { D.draw_sprite_hash([1]) }],
        [TypeError, -> { D.set_grid('a', 0.0, 1) }],
        [ArgumentError, -> { D.unload_sprite("a\0b") }],
        [TypeError, -> { D.openurl(nil) }],
        [TypeError, -> { D.upload_pixel_array('px', 1, 1, 5) }],
      ].each_with_index do |(error, action), i|
        TestScene.reset
        begin
          action.call
          failures << "case #{i}: did not raise"
        rescue error
          failures << "case #{i}: wrote #{hex(TestScene.bytes)}" unless TestScene.bytes.empty?
        rescue Exception => e
          failures << "case #{i}: raised #{e.class}, not #{error}"
        end
      end
      failures
    )RUBY");
}

// Drawing with no scene, or into one that has failed, must do nothing and must not raise, since an
// exception from any call in the lambda would end the script.
TEST_F(FfiDraw, NothingWithoutAWritableScene)
{
    // The lambda returns the value of its last call, so the nil check covers openurl alone, while
    // the byte checks cover all eight calls. In the second half set_mouse_grab(1) has to run
    // before fail!: its record, u(18, 1), proves both that earlier bytes stay in place and that
    // nothing is appended after the failure.
    expect_no_failures(R"RUBY(
      failures = []
      calls = -> {
        D.draw_solid(1, 2, 3, 4, 5, 6, 7, 8)
        D.draw_sprite(1, 2, 3, 4, 'a')
        D.draw_sprite_hash({ w: 1 })
        D.draw_label(1, 2, 'x', nil, nil, nil, nil, nil, nil, nil)
        D.draw_line(1, 2, 3, 4, 5, 6, 7, 8)
        D.set_grid(0.0, 0.0, 1)
        D.upload_pixel_array('px', 1, 1, [1])
        D.openurl('x')
      }
      TestScene.drop
      failures << 'no scene: not nil' unless calls.call.nil?
      failures << 'no scene: wrote' unless TestScene.bytes.empty?
      TestScene.reset
      D.set_mouse_grab(1)
      TestScene.fail!
      calls.call
      failures << "failed scene: #{hex(TestScene.bytes)}" unless TestScene.bytes == u(18, 1)
      failures
    )RUBY");
}

// The tests above call 31 different methods between them. Adding a method to FFI::Draw makes this
// fail, as a reminder to give the new one a row in a table and then raise the number.
TEST_F(FfiDraw, ThirtyOneMethods)
{
    // Passing false leaves out inherited methods, so those of Object do not change the count.
    expect_no_failures(R"RUBY(
      names = FFI::Draw.instance_methods(false).sort
      names.length == 31 ? [] : ["#{names.length} methods: #{names.inspect}"]
    )RUBY");
}

} // namespace

// ---- The framework's outputs model and the runtime's draw methods, which call FFI::Draw.

namespace {

// Runs the framework's Ruby code on top of FFI::Draw. R is a small runtime that mixes in
// YEW::Runtime::Draw and supplies what the module and Args rely on: a drawing object, the logical
// size of 1280 by 720 and an Args. The tests fill R.args.outputs or call R's draw methods
// directly, then compare the scene's bytes with the same helpers as above.
class FrameworkDrawing : public DrawingTest {
protected:
    void SetUp() override
    {
        DrawingTest::SetUp();
        // The image has to be loaded before the script below, which names YEW::Runtime::Draw and
        // YEW::Args while its class body and constants are being evaluated.
        support::load_framework_image(mrb);
        // A fatal assertion returns from SetUp at once, and GoogleTest then skips the test body,
        // so a broken image is reported here and not as a string of missing constants.
        ASSERT_NO_PENDING_EXCEPTION(mrb) << "the framework image raised";
        // In initialize, @ffi_draw must be set before Args.new, because Args uses it during
        // construction to write the grid. That write also means the scene is not empty when a test
        // begins, so a test that compares raw bytes resets it first. conversion_error rescues only
        // RuntimeError; any other exception escapes and fails the script.
        load(R"RUBY(
          # The drawing half of the runtime, over Args of its own.
          class DrawingRuntime
            include YEW::Runtime::Draw
            attr_reader :ffi_draw, :args, :paused
            def initialize
              @ffi_draw = FFI::Draw.new
              @logical_width = 1280
              @logical_height = 720
              @args = YEW::Args.new(self, 1280, 720)
            end
          end
          YEW.tick_count = 0
          R = DrawingRuntime.new
          def conversion_error(action)
            action.call
            'no error'
          rescue RuntimeError => e
            e.message
          end
        )RUBY");
    }
};

// The runtime is made with allocate, which skips initialize, so no other Args is built on the way
// and the scene holds the bytes of a single Args.new. It also shows that @ffi_draw is the only
// instance variable needed at that point.
TEST_F(FrameworkDrawing, StartsWithTheBottomLeftGrid)
{
    // Args.new above wrote into the scene: grid point 0, 0 at the bottom left, y upwards.
    expect_no_failures(R"RUBY(
      TestScene.reset
      YEW::Args.new(DrawingRuntime.allocate.tap { |r| r.instance_variable_set(:@ffi_draw, FFI::Draw.new) }, 1280, 720)
      TestScene.bytes == u(7) + f(0, 720) + u(-1) ? [] : ["grid: #{hex(TestScene.bytes)}"]
    )RUBY");
}

// The << operator sorts out what it is given. Hashes are appended, an Array that starts with
// numbers is one primitive, and an Array of Hashes or Arrays is walked and its members appended.
// Nil, false, an empty Array and a bare 5 are dropped without an error. An appended Array is also
// marked with the kind of its layer, and that marker matters later.
TEST_F(FrameworkDrawing, OutputsArrayTakesPrimitivesAndCollections)
{
    // The slice from index 3 skips the three Hashes appended first. The marker decides how an
    // Array's positions are read: index 4 is r for a solid, so 255 is its red and its path is nil,
    // but for a sprite index 4 is the path 'a.png'. begin_frame empties the ordinary layers and
    // leaves static_lines alone.
    expect_no_failures(R"RUBY(
      failures = []
      o = R.args.outputs
      a = { x: 1 }
      b = { x: 2 }
      o.solids << a << nil << false << [b, { x: 3 }] << [] << 5
      failures << "hashes: #{o.solids}" unless o.solids == [a, b, { x: 3 }]
      o.solids << [10, 20, 30, 40, 255] << [[1, 2, 3, 4], [5, 6, 7, 8]]
      arrays = o.solids[3..-1]
      failures << "array primitives: #{arrays}" unless arrays == [[10, 20, 30, 40, 255], [1, 2, 3, 4], [5, 6, 7, 8]]
      failures << 'not marked as solids' unless arrays.all? { |p| p.primitive_marker == :solid }
      failures << 'array readers' unless arrays[0].x == 10 && arrays[0].h == 40 && arrays[0].r == 255 && arrays[0].path.nil?
      o.sprites << [[0, 0, 8, 8, 'a.png']]
      failures << 'sprite marker' unless o.sprites[0].primitive_marker == :sprite && o.sprites[0].path == 'a.png'
      o.labels << (1..2).map { |i| { x: i, text: 'l' } }
      failures << "labels: #{o.labels}" unless o.labels.length == 2
      # An Array holding an array primitive and a Hash: the walk goes into it.
      o.borders << [[1, 2, 3, 4], { x: 9 }]
      failures << "borders: #{o.borders}" unless o.borders == [[1, 2, 3, 4], { x: 9 }] &&
                                                 o.borders[0].primitive_marker == :border
      # The static layers keep their contents from one frame to the next; the others do not.
      o.static_lines << { x: 1, x2: 2 }
      R.args.begin_frame
      failures << 'per-frame layer kept' unless o.solids.empty? && o.sprites.empty?
      failures << 'static layer lost' unless o.static_lines.length == 1
      failures
    )RUBY");
}

// A Hash without a marker is classified by its keys, and the order of the tests matters: text,
// then path, then x3, then x2. So { text:, path: } is a label, and { path:, x3: } is a sprite even
// though it has a third corner. A primitive_marker key wins by being present, even when its value
// is nil.
TEST_F(FrameworkDrawing, HashPrimitiveMarkersAndRectangleReaders)
{
    // The readers differ in how they treat nil. For x, the presence of the key settles it, so { x:
    // nil, x1: 9 } gives nil and never looks at x1. For w, a nil value falls through to the rect
    // and gives 7. An Array reports :pending until an outputs layer marks it.
    expect_no_failures(R"RUBY(
      failures = []
      [[{ primitive_marker: nil, text: 't' }, nil], [{ text: 't', path: 'p' }, :label], [{ path: 'p', x3: 1 }, :sprite],
       [{ x3: 1, x2: 1 }, :solid], [{ x2: 1 }, :line], [{ x: 1 }, nil], [{ primitive_marker: :border }, :border]
      ].each do |h, want|
        failures << "#{h}.primitive_marker: #{h.primitive_marker.inspect}" unless h.primitive_marker == want
      end
      rect = { x: 5, y: 6, w: 7, h: 8 }
      [[{ x: 1, x1: 2 }, :x, 1], [{ x1: 2 }, :x, 2], [{ rect: rect }, :x, 5], [{ point: { x: 3 } }, :x, 3],
       [{ y1: 4 }, :y, 4], [{ rect: rect }, :y, 6], [{ w: nil, rect: rect }, :w, 7], [{ w: false }, :w, nil],
       [{ h: 2 }, :h, 2], [{}, :h, nil], [{ x: nil, x1: 9 }, :x, nil]].each do |h, reader, want|
        got = h.send(reader)
        failures << "#{h}.#{reader}: #{got.inspect}" unless got == want
      end
      failures << 'Object marker' unless Object.new.primitive_marker.nil?
      failures << 'Array marker' unless [1].primitive_marker == :pending
      failures
    )RUBY");
}

// Each draw method accepts a Hash, an Array or an object with readers. Box has no g, b or alpha,
// and those take their defaults instead of raising NoMethodError. An object with draw_override is
// handed the FFI::Draw and does its own drawing. Anything else raises a conversion error that
// names the kind of primitive wanted.
TEST_F(FrameworkDrawing, RuntimeDrawMethods)
{
    // The line Array is marked by hand because it never passes through an outputs layer. A line
    // given by size covers w pixels including its first, so x = 10 and w = 5 end at 10 + 5 - 1 =
    // 14, while h = 0 leaves y2 at 20 and not 19. White triangles use 8 for all six source values,
    // a single point in the middle of the 16 pixel wide white target. The map applies only to the
    // second Array, whose failures are then added to those of check_cases.
    expect_no_failures(R"RUBY(
      class Box
        attr_reader :x, :y, :w, :h, :r
        def initialize; @x, @y, @w, @h, @r = 1, 2, 3, 4, 9; end
      end
      line_array = [1, 2, 3, 4].tap(&:mark_as_line!)
      check_cases([
        ['solid Hash', -> { R.draw_solid({ x: 1, y: 2, w: 3, h: 4, r: 5 }) }, rect_bytes(1, x: 1, y: 2, w: 3, h: 4, r: 5)],
        ['solid Array', -> { R.draw_solid([1, 2, 3, 4, 5, 6, 7]) },
         rect_bytes(1, x: 1, y: 2, w: 3, h: 4, r: 5, g: 6, b: 7)],
        ['solid object', -> { R.draw_solid(Box.new) }, rect_bytes(1, x: 1, y: 2, w: 3, h: 4, r: 9)],
        ['solid with corners: a triangle on the white texture', -> {
           R.draw_solid({ x: 0, y: 0, x2: 10, y2: 0, x3: 5, y3: 9, g: 200 })
         },
         triangle_bytes(x2: 10, x3: 5, y3: 9, r: 0, g: 200, b: 0, source: [8] * 6)],
        ['solid alpha 0', -> { R.draw_solid({ w: 1, a: 0 }) }, ''],
        ['border Array', -> { R.draw_border([1, 2, 3, 4]) }, rect_bytes(5, x: 1, y: 2, w: 3, h: 4)],
        ['label Hash', -> { R.draw_label({ x: 1, y: 2, text: 42, size_enum: 3, alignment_enum: 1 }) },
         label_bytes(x: 1, y: 2, text: '42', size: 3, align: 1)],
        ['label Array', -> { R.draw_label([1, 2, 'hi', 0, 2, 1, 2, 3]) },
         label_bytes(x: 1, y: 2, text: 'hi', align: 2, r: 1, g: 2, b: 3)],
        ['sprite Array', -> { R.draw_sprite([1, 2, 3, 4, :target, 90]) },
         sprite_bytes(path: 'target', x: 1, y: 2, w: 3, h: 4, angle: 90)],
        ['sprite Hash', -> { R.draw_sprite({ x: 1, w: 2, h: 3 }) }, sprite_bytes(x: 1, w: 2, h: 3)],
        ['sprite without a size: a white triangle', -> { R.draw_sprite({ x: 1, x2: 2, x3: 3, y3: 4 }) },
         triangle_bytes(x: 1, x2: 2, x3: 3, y3: 4, source: [8] * 6)],
        ['line Array', -> { R.draw_line(line_array) }, line_bytes(x: 1, y: 2, x2: 3, y2: 4)],
        ['line by size', -> { R.draw_line({ x: 10, y: 20, w: 5, h: 0 }) }, line_bytes(x: 10, y: 20, x2: 14, y2: 20)],
        ['primitive by marker', -> { R.draw_primitive({ x: 1, y: 2, w: 3, h: 4, primitive_marker: :border }) },
         rect_bytes(5, x: 1, y: 2, w: 3, h: 4)],
        ['triangle marker', -> { R.draw_primitive({ x2: 1, y3: 1, primitive_marker: :triangle }) },
         triangle_bytes(x2: 1, y3: 1, source: [8] * 6)],
        ['draw_override', -> {
           o = Object.new
           def o.draw_override(ffi); ffi.draw_solid(0, 0, 1, 1, nil, nil, nil, nil); end
           R.draw_solid(o)
         }, rect_bytes(1, w: 1, h: 1)],
      ]) + [
        [-> { R.draw_solid(5) }, :solid], [-> { R.draw_primitive(Object.new) }, :primitive],
        [-> { R.draw_label(:nope) }, :label], [-> { R.draw_sprite(Object.new) }, :sprite],
      ].map { |action, name|
        text = conversion_error(action)
        text.start_with?("* ERROR:\nFailed to convert ") && text.include?("into a #{name}") ? nil : "#{name}: #{text}"
      }.compact
    )RUBY");
}

// Passes come in drawing order: the white 'pixel' target, the render targets in order of first
// use, and the screen last, whose target is nil. Merely reading o[:other] creates that target.
// Looking a target up again returns the same object, so its size and transient flag hold for the
// frame; begin_frame then drops the named targets and leaves two passes.
TEST_F(FrameworkDrawing, PassesTargetsScreenshotsAndPixelArrays)
{
    // A target without a size takes the logical 1280 by 720, and a screenshot without one covers
    // that same area. Giving a screenshot r, g and b turns keying on with tolerance 0.
    // draw_screenshots empties the list, which is why take_screenshot is false afterwards. The
    // :short array claims 2 by 2 but holds one pixel, so only the bytes of :ok may appear. The
    // resets keep earlier writes out of both comparisons.
    expect_no_failures(R"RUBY(
      failures = []
      o = R.args.outputs
      rt = o[:minimap]
      rt.w = 100
      rt.h = 50
      rt.transient!
      failures << 'same target' unless o[:minimap].equal?(rt)
      o[:other]
      passes = R.passes
      failures << "targets: #{passes.map { |p| R.target(p) }}" unless passes.map { |p| R.target(p) } == ['pixel', 'minimap', 'other', nil]
      white = passes[0]
      failures << 'white target' unless white.background_color == [255, 255, 255, 255] && R.render_width(white) == 16
      failures << 'target size' unless R.render_width(rt) == 100 && R.render_height(rt) == 50 && R.render_transient(rt)
      failures << 'other size' unless R.render_width(passes[2]) == 1280 && !R.render_transient(passes[2])
      failures << 'screen size' unless R.render_width(o) == 1280 && R.render_height(o) == 720
      failures << 'nil pass' unless R.target(nil).nil? && R.render_width(nil) == 0 && R.render_transient(nil) == false
      R.args.begin_frame
      failures << 'targets kept' unless R.passes.length == 2
      # Screenshots: without a colour key no pixel is keyed (tolerance -1); taken once.
      o.screenshots << { path: 'a.png', x: 1, y: 2, w: 3, h: 4 } << { path: 'b.png', r: 0, g: 255, b: 0 }
      failures << 'take_screenshot' unless R.take_screenshot
      TestScene.reset
      R.draw_screenshots
      want = u(6) + buf('a.png') + f(1, 2, 3, 4) + u(-1, 0, 0, 0, 0) +
             u(6) + buf('b.png') + f(0, 0, 1280, 720) + u(0, 0, 255, 0, 0)
      failures << "screenshots: #{hex(TestScene.bytes)}" unless TestScene.bytes == want
      failures << 'screenshots kept' unless o.screenshots.empty? && !R.take_screenshot
      # Pixel arrays whose size matches their pixels are uploaded.
      R.args.pixel_array(:ok).tap { |p| p.w = 2; p.h = 1; p.pixels = [0xFF0000FF, 0xFF00FF00] }
      R.args.pixel_array(:short).tap { |p| p.w = 2; p.h = 2; p.pixels = [1] }
      TestScene.reset
      R.pixel_arrays
      want = u(13) + buf('ok') + u(2, 1) + buf(u(0xFF0000FF, 0xFF00FF00))
      failures << "pixel arrays: #{hex(TestScene.bytes)}" unless TestScene.bytes == want
      failures
    )RUBY");
}

} // namespace
