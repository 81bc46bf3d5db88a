// The value conversions, the sprite, triangle and line writers and the Hash draws: the bytes each
// writes, compared with what Ruby's Array#pack makes of the values the rules say they become.
#include <gtest/gtest.h>

#include <SDL.h>
#include <mruby.h>
#include <mruby/array.h>
#include <mruby/string.h>

#include <string>

#include "support/drawing.h"
#include "host/engine.h"
#include "bindings/draw/packers.h"
#include "render/render_context.h"
#include "bindings/draw/texture_atlas.h"

using drawing_test::DrawingTest;

namespace {

// "hero.png" at 200 percent is a second file made for 200 percent; every other row is the
// plain file at 100.
TextureAtlasPair hero_pairs[TEXTURE_ATLAS_VARIANTS];

// Fills each entry of the table from texture_atlas_percents at the same index, so the two arrays
// stay in step. The paths are string literals and the table has static storage, so pointers to it
// handed to the packers or to the atlas map outlive the call. SetUp runs this before every test.
void make_hero_pairs()
{
    for (int i = 0; i < TEXTURE_ATLAS_VARIANTS; i++) {
        hero_pairs[i].path = texture_atlas_percents[i] == 200 ? "hero@200.png" : "hero.png";
        hero_pairs[i].scale = texture_atlas_percents[i] == 200 ? 200 : 100;
    }
}

// For one write: the path given has hero's variants, and the render context's atlas percent is
// the one given.
struct AtlasForOneWrite {
    RenderContext ctx;
    RenderContext *saved;
    bool on;
    AtlasForOneWrite(mrb_value want, mrb_value path, mrb_int percent) : saved(render_context), on(mrb_test(want))
    {
        if (!on) return;
        memset(&ctx, 0, sizeof(ctx));
        ctx.shared_lock = SDL_CreateMutex();
        ctx.texture_atlas_percent = (int32_t)percent;
        render_context = &ctx;
        if (mrb_string_p(path))
            texture_atlas_insert(std::string(RSTRING_PTR(path), (size_t)RSTRING_LEN(path)).c_str(), hero_pairs);
        texture_atlas_insert("another.png", hero_pairs); // variants exist even for a path without
    }
    ~AtlasForOneWrite()
    {
        if (!on) return;
        render_context = saved;
        SDL_DestroyMutex(ctx.shared_lock);
        texture_atlas_map_reset();
    }
};

// The bindings are registered as taking any number of arguments, so this is the one place where
// the count is checked. A mismatch raises ArgumentError and does not return, which is why callers
// index up to want - 1 without looking again. The values belong to the VM: callers read them and
// do not free them.
mrb_value *args_of(mrb_state *mrb, mrb_int want)
{
    mrb_value *argv;
    mrb_int argc;
    mrb_get_args(mrb, "*", &argv, &argc);
    if (argc != want) mrb_raisef(mrb, E_ARGUMENT_ERROR, "want %i arguments, got %i", want, argc);
    return argv;
}

// The conversions, each written as the field it makes.
mrb_value pack_int_m(mrb_state *mrb, mrb_value)
{
    mrb_value *v = args_of(mrb, 1);
    threadstream_pack_int(current_scene_stream, ruby_value_to_u32(v[0], 0));
    return mrb_nil_value();
}

mrb_value pack_int_or_m(mrb_state *mrb, mrb_value)
{
    mrb_value *v = args_of(mrb, 2);
    threadstream_pack_int(current_scene_stream, ruby_value_to_u32(v[0], (uint32_t)mrb_integer(v[1])));
    return mrb_nil_value();
}

mrb_value pack_float_m(mrb_state *mrb, mrb_value)
{
    mrb_value *v = args_of(mrb, 1);
    threadstream_pack_float(current_scene_stream, ruby_value_to_f32(v[0], 0.0f));
    return mrb_nil_value();
}

mrb_value pack_float_or_m(mrb_state *mrb, mrb_value)
{
    mrb_value *v = args_of(mrb, 2);
    threadstream_pack_float(current_scene_stream, ruby_value_to_f32(v[0], (float)mrb_float(v[1])));
    return mrb_nil_value();
}

// sprite(atlas?, percent, then every attribute in key order: the positional fields, blendmode_enum)
mrb_value pack_sprite_m(mrb_state *mrb, mrb_value)
{
    mrb_value *v = args_of(mrb, 2 + DK_BLENDMODE_ENUM + 1);
    AtlasForOneWrite atlas(v[0], v[2 + DK_PATH], mrb_integer(v[1]));
    SpriteFields f;
    sprite_fields_start(&f);
    for (int k = 0; k <= DK_BLENDMODE_ENUM; k++)
        sprite_fields_set(&f, (DrawHashKey)k, v[2 + k]);
    write_sprite_fields(current_scene_stream, mrb, &f, true);
    return mrb_nil_value();
}

// triangle(atlas?, percent, x, y, x2, y2, x3, y3, r, g, b, a, path, sources (6), blend)
mrb_value pack_triangle_m(mrb_state *mrb, mrb_value)
{
    static const DrawHashKey order[] = {
        DK_X,        DK_Y,         DK_X2,        DK_Y2,        DK_X3,        DK_Y3,
        DK_R,        DK_G,         DK_B,         DK_A,         DK_PATH,      DK_SOURCE_X,
        DK_SOURCE_Y, DK_SOURCE_X2, DK_SOURCE_Y2, DK_SOURCE_X3, DK_SOURCE_Y3, DK_BLENDMODE_ENUM};
    const int n = (int)(sizeof(order) / sizeof(order[0]));
    mrb_value *v = args_of(mrb, 2 + n);
    AtlasForOneWrite atlas(v[0], v[2 + 10], mrb_integer(v[1]));
    TriangleFields f;
    triangle_fields_start(&f);
    for (int i = 0; i < n; i++)
        triangle_fields_set(&f, order[i], v[2 + i]);
    write_triangle_fields(current_scene_stream, mrb, &f);
    return mrb_nil_value();
}

// line(x, y, w, h, x2, y2, r, g, b, a, blend)
mrb_value pack_line_m(mrb_state *mrb, mrb_value)
{
    mrb_value *v = args_of(mrb, LINE_ATTR_COUNT);
    LineValues l;
    line_values_start(&l);
    for (int i = 0; i < LINE_ATTR_COUNT; i++)
        l.v[i] = v[i];
    write_line_values(current_scene_stream, &l);
    return mrb_nil_value();
}

// Passes on whatever it is given, Hash or not, since ignoring other classes is part of what is
// tested. No stream, pairs or percent are handed over: the draw has to find them itself, which is
// why one test below installs a render context and an atlas map entry.
mrb_value sprite_hash_m(mrb_state *mrb, mrb_value)
{
    mrb_value *v = args_of(mrb, 1);
    draw_sprite_from_hash(mrb, v[0]);
    return mrb_nil_value();
}

// The counterpart for lines, equally without a check that the value is a Hash.
mrb_value line_hash_m(mrb_state *mrb, mrb_value)
{
    mrb_value *v = args_of(mrb, 1);
    draw_line_from_hash(mrb, v[0]);
    return mrb_nil_value();
}

class Packers : public DrawingTest {
protected:
    void SetUp() override
    {
        DrawingTest::SetUp();
        make_hero_pairs();
        struct RClass *m = mrb_define_module(mrb, "TestPack");
        const struct {
            const char *name;
            mrb_func_t fn;
        } fns[] = {
            {"int", pack_int_m},           {"int_or", pack_int_or_m},      {"float", pack_float_m},
            {"float_or", pack_float_or_m}, {"sprite", pack_sprite_m},      {"triangle", pack_triangle_m},
            {"line", pack_line_m},         {"sprite_hash", sprite_hash_m}, {"line_hash", line_hash_m},
        };
        for (const auto &f : fns)
            mrb_define_module_function(mrb, m, f.name, f.fn, MRB_ARGS_ANY());
        load(R"RUBY(
          # Every attribute of a sprite, with only some given.
          SPRITE_ORDER = [:x, :y, :w, :h, :path, :angle, :a, :r, :g, :b, :tile_x, :tile_y, :tile_w, :tile_h,
                          :flip_horizontally, :flip_vertically, :angle_anchor_x, :angle_anchor_y,
                          :source_x, :source_y, :source_w, :source_h, :blendmode_enum]
          FFI_DRAW = FFI::Draw.new
          def sprite_with(attrs = {})
            TestPack.sprite(attrs[:atlas], attrs[:percent] || 100, *SPRITE_ORDER.map { |k| attrs[k] })
          end
          TRIANGLE_ORDER = [:x, :y, :x2, :y2, :x3, :y3, :r, :g, :b, :a, :path, :source_x, :source_y,
                            :source_x2, :source_y2, :source_x3, :source_y3, :blendmode_enum]
          def triangle_with(attrs = {})
            TestPack.triangle(attrs[:atlas], attrs[:percent] || 100, *TRIANGLE_ORDER.map { |k| attrs[k] })
          end
          LINE_ORDER = [:x, :y, :w, :h, :x2, :y2, :r, :g, :b, :a, :blendmode_enum]
          def line_with(attrs = {})
            TestPack.line(*LINE_ORDER.map { |k| attrs[k] })
          end
        )RUBY");
    }
};

TEST_F(Packers, IntegerAndFloatRulesPerClass)
{
    expect_no_failures(R"RUBY(
      nan = 0.0 / 0.0
      cases = []
      # [value, as an integer field, as a float field]
      [
        [7, 7, 7.0],
        [-1, 0xFFFFFFFF, -1.0],
        [2**40 + 5, 5, (2**40 + 5).to_f],
        [-(2**33) - 2, 0xFFFFFFFE, (-(2**33) - 2).to_f],
        [3.9, 3, 3.9],
        [-3.9, -3, -3.9],
        [1.0 / 3, 0, 1.0 / 3],
        [1e20, 0x7FFFFFFF, 1e20],
        [-1e20, 0x80000000, -1e20],
        [nan, 0, nan],
        [nil, 0, 0.0],
        [true, 0, 0.0],
        [false, 0, 0.0],
        [:sym, 0, 0.0],
        ['12', 0, 0.0],
        [Object.new, 0, 0.0],
        [[1], 0, 0.0],
      ].each do |value, int, flo|
        cases << ["int #{value.inspect}", -> { TestPack.int(value) }, u(int)]
        cases << ["float #{value.inspect}", -> { TestPack.float(value) }, f(flo)]
      end
      # Defaults replace only the values that are not numbers.
      [[nil, 9, 9, 9], [true, 9, 9, 9], ['1', 9, 9, 9], [0, 9, 0, 0], [2.5, 9, 2, 2.5]].each do |value, default, int, flo|
        cases << ["int_or #{value.inspect}", -> { TestPack.int_or(value, default) }, u(int)]
        cases << ["float_or #{value.inspect}", -> { TestPack.float_or(value, default.to_f) }, f(flo)]
      end
      check_cases(cases)
    )RUBY");
}

// Shows what a sprite writes for attributes left out and that given ones land in their own fields.
// The values within a group differ, so a swap changes the bytes; both flips are set here, and the
// Hash tests tell them apart. Channels are not clamped: 300.7 is written as 300. A path that is
// neither String nor Symbol becomes 'pixel', and a String path ends at its first NUL, unlike a
// String given to the plain string packer.
TEST_F(Packers, SpriteDefaultsAndFieldOrder)
{
    expect_no_failures(R"RUBY(
      check_cases([
        ['only a rectangle and a path', -> { sprite_with(x: 1, y: 2, w: 30, h: 40, path: 'a.png') },
         sprite_bytes(path: 'a.png', x: 1, y: 2, w: 30, h: 40)],
        ['every field', -> {
           sprite_with({ x: 1.5, y: 2, w: 3, h: 4, path: 'b.png', angle: 45, a: 128, r: 10, g: 20, b: 30,
                         tile_x: 1, tile_y: 2, tile_w: 3, tile_h: 4, flip_horizontally: true, flip_vertically: 0,
                         angle_anchor_x: 0.25, angle_anchor_y: 1, source_x: 5, source_y: 6, source_w: 7,
                         source_h: 8, blendmode_enum: 2 })
         },
         sprite_bytes({ path: 'b.png', x: 1.5, y: 2, w: 3, h: 4, angle: 45, r: 10, g: 20, b: 30, a: 128,
                        tile: [1, 2, 3, 4], source: [5, 6, 7, 8], flips: [1, 1], anchor: [0.25, 1], blend: 2 })],
        ['channels are integers, sizes floats, strings no numbers',
         -> { sprite_with(x: '12', w: 7, r: 300.7, path: 'c') },
         sprite_bytes(path: 'c', x: 0, w: 7.0, r: 300)],
        ['path nil', -> { sprite_with(path: nil) }, sprite_bytes(path: 'pixel')],
        ['path a number', -> { sprite_with(path: 5) }, sprite_bytes(path: 'pixel')],
        ['path true', -> { sprite_with(path: true) }, sprite_bytes(path: 'pixel')],
        ['path a Symbol', -> { sprite_with(path: :target) }, sprite_bytes(path: 'target')],
        ['path up to its NUL', -> { sprite_with(path: "ab\0cd") }, sprite_bytes(path: 'ab')],
      ])
    )RUBY");
}

TEST_F(Packers, AlphaRuleDropsOrKeeps)
{
    expect_no_failures(R"RUBY(
      cases = []
      # [alpha, the alpha written, or nil when nothing is written]
      [[nil, 255], [0, nil], [0.9, nil], [0.5, nil], [-1, 0xFFFFFFFF], [-3, -3], [1.9, 1], [255, 255],
       [2**32, nil], [2**32 + 7, 7], [false, nil], [true, nil], [:opaque, nil], ['255', nil], [0.0 / 0.0, nil]
      ].each do |alpha, written|
        label = "alpha #{alpha.inspect}"
        cases << ["sprite #{label}", -> { sprite_with(a: alpha) },
                  written ? sprite_bytes(a: written) : '']
        cases << ["triangle #{label}", -> { triangle_with(a: alpha) },
                  written ? triangle_bytes(a: written) : '']
        cases << ["border #{label}", -> { FFI_DRAW.draw_border_2(nil, nil, nil, nil, nil, nil, nil, alpha, nil) },
                  written ? rect_bytes(5, a: written) : '']
        cases << ["solid #{label}", -> { FFI_DRAW.draw_solid_2(nil, nil, nil, nil, nil, nil, nil, alpha, nil) },
                  written ? rect_bytes(1, a: written) : '']
        cases << ["draw_vr_sprite #{label}", -> { FFI_DRAW.draw_vr_sprite(nil, nil, nil, nil, 'pixel', nil, alpha, *Array.new(19)) },
                  written ? sprite_bytes(a: written) : '']
        # A line is never dropped: a value that is not a number just takes the default.
        line_alpha = alpha.is_a?(Numeric) ? alpha : 255
        line_alpha = 0 if alpha.is_a?(Float) && alpha.nan?
        line_alpha = line_alpha.to_i if line_alpha.is_a?(Float)
        line_alpha &= 0xFFFFFFFF
        cases << ["line #{label}", -> { line_with(a: alpha) }, line_bytes(a: line_alpha)]
      end
      check_cases(cases)
    )RUBY");
}

TEST_F(Packers, AtlasVariantOnlyAtTheListedPercents)
{
    expect_no_failures(R"RUBY(
      cases = []
      [100, 125, 150, 175, 200, 250, 300, 400, 0, 99, 401].each do |percent|
        variant = percent == 200 ? ['hero@200.png', 200] :
                  [100, 125, 150, 250, 300, 400].include?(percent) ? ['hero.png', 100] : nil
        path, scale = variant || ['given.png', 100]
        cases << ["sprite at #{percent}", -> { sprite_with(atlas: true, percent: percent, path: 'given.png') },
                  sprite_bytes(path: path, scale: scale)]
        cases << ["triangle at #{percent}",
                  -> { triangle_with(atlas: true, percent: percent, path: 'given.png') },
                  triangle_bytes(path: path, scale: scale)]
      end
      # Without pairs, or for a path that is not a String, the atlas is not consulted.
      cases << ['no pairs', -> { sprite_with(percent: 200, path: 'hero.png') }, sprite_bytes(path: 'hero.png')]
      cases << ['Symbol path', -> { sprite_with(atlas: true, percent: 200, path: :hero) },
                sprite_bytes(path: 'hero')]
      cases << ['nil path', -> { sprite_with(atlas: true, percent: 200, path: nil) },
                sprite_bytes(path: 'pixel')]
      check_cases(cases)
    )RUBY");
}

TEST_F(Packers, LineEndPointAndBorder)
{
    expect_no_failures(R"RUBY(
      check_cases([
        ['no y2: x + w, y + h, x2 ignored', -> { line_with(x: 10, y: 20, w: 5, h: -5, x2: 99) },
         line_bytes(x: 10, y: 20, x2: 15, y2: 15)],
        ['y2 given', -> { line_with(x: 10, y: 20, w: 5, h: -5, x2: 99, y2: 0) },
         line_bytes(x: 10, y: 20, x2: 99, y2: 0)],
        ['y2 given, x2 nil', -> { line_with(x: 1, y: 2, y2: 3) }, line_bytes(x: 1, y: 2, x2: 0, y2: 3)],
        ['nothing given', -> { line_with }, line_bytes],
        ['colour', -> { line_with(r: 1, g: 2, b: 3, a: 0, blendmode_enum: 0) },
         line_bytes(r: 1, g: 2, b: 3, a: 0, blend: 0)],
        ['border', -> { FFI_DRAW.draw_border_2(1, 2, 3, 4, 5, 6, 7, nil, 3) },
         rect_bytes(5, x: 1, y: 2, w: 3, h: 4, r: 5, g: 6, b: 7, blend: 3)],
      ])
    )RUBY");
}

// For a Hash, source_x3 decides between sprite and triangle; corner coordinates alone do not, and
// false counts as an answer. Lookups respect a Hash default: with Hash.new(7) every attribute but
// the stored path reads 7, alpha included. Keys must be Symbols, and a value that is not a Hash
// draws nothing without raising.
TEST_F(Packers, HashDraws)
{
    expect_no_failures(R"RUBY(
      corners = { x: 0, y: 0, x2: 10, y2: 0, x3: 5, y3: 10 }
      defaulted = Hash.new(7)
      defaulted[:path] = 'd.png'
      check_cases([
        ['a sprite Hash', -> { TestPack.sprite_hash({ x: 1, y: 2, w: 3, h: 4, path: 'p.png', a: 9, r: 1 }) },
         sprite_bytes(path: 'p.png', x: 1, y: 2, w: 3, h: 4, a: 9, r: 1)],
        ['corners without source_x3 make a sprite', -> { TestPack.sprite_hash(corners) }, sprite_bytes],
        ['source_x3 makes a triangle', -> { TestPack.sprite_hash(corners.merge(source_x3: 4)) },
         triangle_bytes(x2: 10, x3: 5, y3: 10, source: [0, 0, 0, 0, 4, 0])],
        ['source_x3 false still counts', -> { TestPack.sprite_hash(corners.merge(source_x3: false)) },
         triangle_bytes(x2: 10, x3: 5, y3: 10)],
        ['no path is the white texture', -> { TestPack.sprite_hash({ w: 1, h: 1 }) }, sprite_bytes(w: 1, h: 1)],
        ['flips by truth', -> { TestPack.sprite_hash({ flip_horizontally: 0, flip_vertically: nil }) },
         sprite_bytes(flips: [1, 0])],
        # The default answers for :source_x3 too, which makes it a triangle.
        ['a missing key gives the default', -> { TestPack.sprite_hash(defaulted) },
         triangle_bytes(x: 7, y: 7, x2: 7, y2: 7, x3: 7, y3: 7, r: 7, g: 7, b: 7, a: 7, path: 'd.png',
                        source: [7] * 6, blend: 7)],
        ['a line Hash', -> { TestPack.line_hash({ x: 1, y: 2, x2: 3, y2: 4, r: 5, a: 0 }) },
         line_bytes(x: 1, y: 2, x2: 3, y2: 4, r: 5, a: 0)],
        ['a line Hash by size', -> { TestPack.line_hash({ x: 1, y: 2, w: 3, h: 4 }) },
         line_bytes(x: 1, y: 2, x2: 4, y2: 6)],
        ['not a Hash', -> { TestPack.sprite_hash([1, 2]); TestPack.line_hash(nil) }, ''],
        ['String keys are not attributes', -> { TestPack.sprite_hash({ 'x' => 5, w: 1 }) }, sprite_bytes(w: 1)],
        ['a large Hash', -> {
           big = { x: 3, path: 'big.png' }
           20.times { |i| big[:"extra_#{i}"] = i }
           TestPack.sprite_hash(big)
         }, sprite_bytes(path: 'big.png', x: 3)],
        ['a Hash subclass', -> { TestPack.sprite_hash(Class.new(Hash).new.merge!(y: 4)) }, sprite_bytes(y: 4)],
      ])
    )RUBY");
}

// A plain Hash is read in one pass over its entries; what it writes must be what the sprite
// packer writes for the values the Hash answers, whatever their class and order, and with
// entries deleted before it is drawn.
TEST_F(Packers, HashSpritesWriteWhatThePackerWrites)
{
    // The expected bytes are made at once by packed, through the positional packer, while the Hash
    // draw waits in a lambda and runs later in check_cases. Each value is tried in each of the 23
    // sprite attributes and in x2 and source_y3, which a sprite must ignore; source_x3 is left out
    // because it would make a triangle. Where a value makes alpha 0, both sides must write
    // nothing.
    expect_no_failures(R"RUBY(
      def packed(h)
        TestScene.reset
        sprite_with(h)
        TestScene.bytes
      end
      # The Integers past 2**61 are boxed objects rather than immediates.
      values = [7, -1, 0, 2**40 + 5, 2**62 + 3, -(2**62) - 3, 9223372036854775807, 3.9, -3.9, 1e20, -1e20, 0.0 / 0.0, nil, true, false,
                :sym, '12', "p\0q", Object.new, [1]]
      cases = []
      (SPRITE_ORDER + [:x2, :source_y3]).each do |attr|
        values.each do |v|
          h = { path: 'p.png', w: 3, h: 4 }
          h[attr] = v
          want = packed(h)
          cases << ["#{attr} = #{v.inspect}", -> { TestPack.sprite_hash(h) }, want]
        end
      end
      every = { blendmode_enum: 3, source_h: 8, source_w: 7, source_y: 6, source_x: 5, angle_anchor_y: 1,
                angle_anchor_x: 0.25, flip_vertically: :yes, flip_horizontally: false, tile_h: 4, tile_w: 3,
                tile_y: 2, tile_x: 1, b: 30, g: 20, r: 10, a: 128, angle: 45, path: :target, h: 4, w: 3,
                y: 2.5, x: 1 }
      cases << ['every attribute, last first', -> { TestPack.sprite_hash(every) }, packed(every)]
      gappy = { junk: 1, x: 5, 'y' => 6, y: 7, path: 'g.png', more: 2, w: 9 }
      gappy.delete(:junk)
      gappy.delete(:x)
      gappy.delete(:more)
      cases << ['entries deleted before', -> { TestPack.sprite_hash(gappy) }, packed(gappy)]
      # Grown past sixteen entries and shrunk again, a Hash keeps its table form.
      shrunk = { x: 4, path: 's.png', a: 3 }
      20.times { |i| shrunk[:"extra_#{i}"] = i }
      20.times { |i| shrunk.delete(:"extra_#{i}") }
      cases << ['a Hash shrunk from a large one', -> { TestPack.sprite_hash(shrunk) }, packed(shrunk)]
      frozen = { x: 1, w: 2, path: 'f.png' }.freeze
      cases << ['a frozen Hash', -> { TestPack.sprite_hash(frozen) }, packed(frozen)]
      check_cases(cases)
    )RUBY");
}

TEST_F(Packers, AtlasFromTheMapAtTheRenderContextsPercent)
{
    ASSERT_EQ(texture_atlas_insert("hero.png", hero_pairs), 1);
    // The percent comes from the render context's published sizes.
    RenderContext ctx;
    memset(&ctx, 0, sizeof(ctx));
    ctx.shared_lock = SDL_CreateMutex();
    ASSERT_NE(ctx.shared_lock, nullptr);
    RenderContext *saved = render_context;
    render_context = &ctx;
    for (int32_t percent : {200, 175}) {
        ctx.texture_atlas_percent = percent;
        expect_no_failures(percent == 200 ? R"RUBY(
          check_cases([['at 200', -> { TestPack.sprite_hash({ path: 'hero.png' }) },
                        sprite_bytes(path: 'hero@200.png', scale: 200)],
                       ['draw_sprite at 200', -> { FFI_DRAW.draw_sprite(1, 2, 3, 4, 'hero.png') },
                        sprite_bytes(path: 'hero@200.png', scale: 200, x: 1, y: 2, w: 3, h: 4)],
                       # The sprites with depth never take a variant, and write their depth fields.
                       ['draw_vr_sprite', -> { FFI_DRAW.draw_vr_sprite(1, 2, 4, 5, 'hero.png', 8, *Array.new(17), 3, 6, 7) },
                        sprite_bytes(path: 'hero.png', x: 1, y: 2, z: 3, w: 4, h: 5, angle_x: 6, angle_y: 7, angle: 8)],
                       ['other paths', -> { TestPack.sprite_hash({ path: 'villain.png' }) },
                        sprite_bytes(path: 'villain.png')]])
        )RUBY"
                                          : R"RUBY(
          check_cases([['at 175', -> { TestPack.sprite_hash({ path: 'hero.png' }) }, sprite_bytes(path: 'hero.png')]])
        )RUBY");
    }
    render_context = saved;
    SDL_DestroyMutex(ctx.shared_lock);
    texture_atlas_map_reset();
}

TEST_F(Packers, NoStreamOrAFailedStreamGetsNothing)
{
    expect_no_failures(R"RUBY(
      failures = []
      TestScene.drop
      sprite_with(path: 'x')
      TestPack.line_hash({ x: 1 })
      TestPack.int(5)
      failures << 'wrote without a stream' unless TestScene.bytes.empty?
      TestScene.reset
      TestPack.int(1)
      TestScene.fail!
      sprite_with(path: 'x')
      triangle_with
      line_with
      FFI_DRAW.draw_border_2(*Array.new(9))
      TestPack.float(2.0)
      failures << "wrote into a failed stream: #{hex(TestScene.bytes)}" unless TestScene.bytes == u(1)
      failures
    )RUBY");
}

} // namespace
