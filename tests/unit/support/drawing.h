#pragma once
// An interpreter with the draw symbols interned, a scene stream to write into, and Ruby helpers
// that spell the expected bytes with Ruby's own Array#pack ("L<" for u32, "e" for f32).
#include <gtest/gtest.h>

#include <string>

#include <mruby.h>
#include <mruby/array.h>
#include <mruby/compile.h>
#include <mruby/string.h>
#include <mruby/variable.h>

#include "host/game.h"
#include "host/tick.h"
#include "bindings/draw/draw_symbols.h"
#include "bindings/draw/ffi_draw.h"
#include "render/threadstream.h"
#include "support/interpreter.h"

namespace drawing_test {

// u(*ints), f(*floats), buf(string or nil): the stream's encodings, made by pack.
inline const char *pack_prelude = R"RUBY(
def u(*v); v.pack('L<*'); end
def f(*v); v.pack('e*'); end
def buf(s)
  return u(0xFFFFFFFF) if s.nil?
  u(s.bytesize) + s + "\0" * (((s.bytesize + 4) & ~3) - s.bytesize)
end
def hex(s); s.unpack('C*').map { |c| format('%02x', c) }.join; end
# Each takes a Hash of the fields that differ from the defaults. (Call sites with fifteen or more
# keyword pairs need the braces: the interpreter loses such keywords.)
SPRITE_DEFAULTS = { path: 'pixel', x: 0, y: 0, z: 0, w: 0, h: 0, angle_x: 0, angle_y: 0, angle: 0,
                    r: 255, g: 255, b: 255, a: 255, tile: [0, 0, -1, -1], source: [0, 0, -1, -1],
                    flips: [0, 0], anchor: [0.5, 0.5], blend: 1, scale: 100 }
def sprite_bytes(o = {})
  o = SPRITE_DEFAULTS.merge(o)
  u(2) + buf(o[:path]) + f(o[:x], o[:y], o[:z], o[:w], o[:h], o[:angle_x], o[:angle_y], o[:angle]) +
    u(o[:r], o[:g], o[:b], o[:a]) + f(*o[:tile]) + f(*o[:source]) + u(*o[:flips]) + f(*o[:anchor]) +
    u(o[:blend], o[:scale])
end
TRIANGLE_DEFAULTS = { x: 0, y: 0, z: 0, x2: 0, y2: 0, z2: 0, x3: 0, y3: 0, z3: 0, r: 255, g: 255, b: 255,
                      a: 255, path: 'pixel', source: [0, 0, 0, 0, 0, 0], blend: 1, scale: 100 }
def triangle_bytes(o = {})
  o = TRIANGLE_DEFAULTS.merge(o)
  u(17) + f(o[:x], o[:y], o[:z], o[:x2], o[:y2], o[:z2], o[:x3], o[:y3], o[:z3]) +
    u(o[:r], o[:g], o[:b], o[:a]) + buf(o[:path]) + f(*o[:source]) + u(o[:blend], o[:scale])
end
def rect_bytes(code, o = {})
  o = { x: 0, y: 0, z: 0, w: 0, h: 0, r: 0, g: 0, b: 0, a: 255, blend: 1 }.merge(o)
  u(code) + f(o[:x], o[:y], o[:z], o[:w], o[:h]) + u(o[:r], o[:g], o[:b], o[:a], o[:blend])
end
def line_bytes(o = {})
  o = { x: 0, y: 0, z: 0, x2: 0, y2: 0, r: 0, g: 0, b: 0, a: 255, blend: 1 }.merge(o)
  u(4) + f(o[:x], o[:y], o[:z], o[:x2], o[:y2]) + u(o[:r], o[:g], o[:b], o[:a], o[:blend])
end
def label_bytes(o = {})
  o = { x: 0, y: 0, z: 0, text: '', font: nil, size: 0, align: 0, r: 0, g: 0, b: 0, a: 255, valign: 2,
        blend: 1 }.merge(o)
  u(3) + f(o[:x], o[:y], o[:z]) + buf(o[:text]) + buf(o[:font]) + f(o[:size]) +
    u(o[:align], o[:r], o[:g], o[:b], o[:a], o[:valign], o[:blend])
end
# Runs each case (a lambda writing into a fresh scene) and compares the bytes written.
def check_cases(cases)
  failures = []
  cases.each do |name, action, expected|
    TestScene.reset
    begin
      action.call
    rescue Exception => e
      failures << "#{name}: raised #{e.inspect}"
      next
    end
    got = TestScene.bytes
    failures << "#{name}:\n  got      #{hex(got)}\n  expected #{hex(expected)}" unless got == expected
  end
  failures
end
)RUBY";

// Gives each case an empty start. After a drop the pointer is NULL, so the free is skipped and a
// new stream takes its place.
inline mrb_value scene_reset_m(mrb_state *, mrb_value)
{
    if (current_scene_stream) threadstream_free(current_scene_stream);
    current_scene_stream = threadstream_allocate();
    return mrb_nil_value();
}

// The length is passed explicitly because encoded words contain zero bytes: u(2) is 02 00 00 00.
// mruby copies the bytes, so the string stays valid after the next reset. A dropped stream and an
// empty one both read as "".
inline mrb_value scene_bytes_m(mrb_state *mrb, mrb_value)
{
    ThreadStream *s = current_scene_stream;
    if (!s) return mrb_str_new_lit(mrb, "");
    return mrb_str_new(mrb, (const char *)s->data, (size_t)s->length);
}

// Marks the current stream as failed and leaves its bytes alone, so a case can draw into a failed
// stream. Without a stream it does nothing.
inline mrb_value scene_fail_m(mrb_state *, mrb_value)
{
    if (current_scene_stream) current_scene_stream->failed = 1;
    return mrb_nil_value();
}

inline mrb_value scene_drop_m(mrb_state *, mrb_value)
{
    if (current_scene_stream) threadstream_free(current_scene_stream);
    // Cleared because the next reset, or TearDown, frees whatever this still points to.
    current_scene_stream = NULL;
    return mrb_nil_value();
}

// googletest builds a new fixture for each test, so no interpreter or stream carries over from one
// to the next.
class DrawingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(threadstream_init(), 1);
        mrb = support::open_game_interpreter();
        draw_symbols_intern(mrb);
        struct RClass *scene = mrb_define_module(mrb, "TestScene");
        mrb_define_module_function(mrb, scene, "reset", scene_reset_m, MRB_ARGS_NONE());
        mrb_define_module_function(mrb, scene, "bytes", scene_bytes_m, MRB_ARGS_NONE());
        mrb_define_module_function(mrb, scene, "fail!", scene_fail_m, MRB_ARGS_NONE());
        mrb_define_module_function(mrb, scene, "drop", scene_drop_m, MRB_ARGS_NONE());
        // Set after open_game_interpreter, which zeroes game_state and would wipe it, and before
        // ffi_init_draw is handed the record.
        game_state.ffi_module = mrb_define_module(mrb, "FFI");
        ffi_init_draw(&game_state);
        // In the prelude, buf pads to four bytes with at least one NUL: "pixel" has 5 bytes and
        // gets 3, since (5 + 4) & ~3 is 8, while a 4-byte string gets 4.
        load(pack_prelude);
        current_scene_stream = threadstream_allocate();
    }
    void TearDown() override
    {
        if (current_scene_stream) threadstream_free(current_scene_stream);
        // The global outlives the fixture, so a stale pointer would reach the next test.
        current_scene_stream = NULL;
        support::close_game_interpreter(mrb);
        threadstream_quit();
    }
    // A raise becomes a non-fatal failure and a nil result, so the calling test runs on.
    mrb_value load(const char *code)
    {
        mrb_value v = mrb_load_string(mrb, code);
        if (mrb->exc) {
            mrb_value text = mrb_inspect(mrb, mrb_obj_value(mrb->exc));
            // Success is judged by this field, so it is emptied before the next call.
            mrb->exc = NULL;
            ADD_FAILURE() << "Ruby raised: " << std::string(RSTRING_PTR(text), (size_t)RSTRING_LEN(text));
            return mrb_nil_value();
        }
        return v;
    }
    // Runs Ruby code that answers an Array of failure texts; each becomes a test failure.
    void expect_no_failures(const char *code)
    {
        mrb_value failures = load(code);
        // Code that raised arrives here as nil and so reports a second failure; an empty Array
        // passes.
        ASSERT_TRUE(mrb_array_p(failures)) << "the check did not answer an Array";
        for (mrb_int i = 0; i < RARRAY_LEN(failures); i++) {
            mrb_value s = mrb_obj_as_string(mrb, RARRAY_PTR(failures)[i]);
            ADD_FAILURE() << std::string(RSTRING_PTR(s), (size_t)RSTRING_LEN(s));
        }
    }
    // The C++ counterpart of TestScene.bytes, for tests that compare without Ruby.
    std::string bytes() const
    {
        if (!current_scene_stream) return std::string();
        return std::string((const char *)current_scene_stream->data, (size_t)current_scene_stream->length);
    }
    mrb_state *mrb = nullptr;
};

} // namespace drawing_test
