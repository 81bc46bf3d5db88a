// The hd texture atlas: built from the runtime's Hash, with only well-formed entries kept.
#include <gtest/gtest.h>

#include <string>

#include <mruby.h>
#include <mruby/compile.h>

#include "bindings/draw/texture_atlas.h"
#include "support/interpreter.h"

namespace {

// The atlas map is global and not tied to the interpreter, so each test opens its own interpreter
// and drops the map when it ends.
class TextureAtlas : public ::testing::Test {
protected:
    void SetUp() override { mrb = support::open_interpreter(); }
    void TearDown() override
    {
        // Without this reset, entries would carry over and the test that expects a null map at its
        // start would depend on test order.
        texture_atlas_map_reset();
        support::close_interpreter(mrb);
    }
    mrb_state *mrb;
};

// Only "sprites/a.png" is fully valid; each other entry breaks one rule: a path that is a Symbol,
// a scale that is a String, a NUL inside the key, a key that is not a String, a value that is not
// a Hash. The raw string hands \0 to Ruby unchanged, and Ruby turns it into the NUL byte.
const char *atlas_source = R"RUBY(
def entry(base, overrides = {})
  e = {}
  [100, 125, 150, 200, 250, 300, 400].each do |p|
    e[:"texture_#{p}"] = p == 200 ? base.sub('.png', '@200.png') : base
    e[:"texture_#{p}_scale_enum"] = p == 200 ? 200 : 100
  end
  e.merge(overrides)
end
{
  "sprites/a.png" => entry("sprites/a.png"),
  "sprites/bad_type.png" => entry("sprites/bad_type.png", texture_150: :symbol),
  "sprites/bad_scale.png" => entry("sprites/bad_scale.png", texture_150_scale_enum: "150"),
  "sprites/nul\0.png" => entry("sprites/x.png"),
  :not_a_string => entry("sprites/y.png"),
  "sprites/not_a_hash.png" => [1, 2],
}
)RUBY";

TEST_F(TextureAtlas, KeepsWellFormedEntriesWithCopiedTexts)
{
    mrb_value atlas = mrb_load_string(mrb, atlas_source);
    ASSERT_NO_PENDING_EXCEPTION(mrb);
    texture_atlas_build_from_ruby(mrb, atlas);
    // The map holds copies: the Hash can be collected.
    mrb_full_gc(mrb);

    TextureAtlasLookup out;
    texture_atlas_lookup_text(&out, "sprites/a.png");
    ASSERT_EQ(out.found, 1u);
    EXPECT_STREQ(out.pairs[0].path, "sprites/a.png");
    EXPECT_EQ(out.pairs[0].scale, 100u);
    // Pairs follow the order 100, 125, 150, 200, 250, 300, 400, so index 3 is the 200 variant, the
    // one entry() gives its own path and scale.
    EXPECT_STREQ(out.pairs[3].path, "sprites/a@200.png");
    EXPECT_EQ(out.pairs[3].scale, 200u);
    for (const char *rejected :
         {"sprites/bad_type.png", "sprites/bad_scale.png", "sprites/nul", "sprites/not_a_hash.png"}) {
        texture_atlas_lookup_text(&out, rejected);
        EXPECT_EQ(out.found, 0u) << rejected;
    }
    // The count also covers the Symbol key, which has no text to look up.
    EXPECT_EQ(texture_atlas_count(), 1);
}

TEST_F(TextureAtlas, LookupOfNonStringsFindsNothingAndCreatesTheMap)
{
    EXPECT_EQ(texture_atlas_map, nullptr);
    TextureAtlasLookup out;
    texture_atlas_lookup(&out, mrb_nil_value());
    EXPECT_EQ(out.found, 0u);
    texture_atlas_lookup(&out, mrb_str_new_lit(mrb, "sprites/a.png"));
    EXPECT_EQ(out.found, 0u);
    // The map is made by the first lookup, even though nothing was found.
    EXPECT_NE(texture_atlas_map, nullptr);
}

TEST_F(TextureAtlas, LaterEqualKeyReplacesTheEntry)
{
    TextureAtlasPair pairs[TEXTURE_ATLAS_VARIANTS];
    for (auto &p : pairs)
        p = {"one.png", 100};
    ASSERT_EQ(texture_atlas_insert("k", pairs), 1);
    for (auto &p : pairs)
        p = {"two.png", 200};
    ASSERT_EQ(texture_atlas_insert("k", pairs), 1);
    TextureAtlasLookup out;
    texture_atlas_lookup_text(&out, "k");
    ASSERT_EQ(out.found, 1u);
    // Index 6 is the last of the seven variants, so the whole array was replaced and not just its
    // first pair.
    EXPECT_STREQ(out.pairs[6].path, "two.png");
    EXPECT_EQ(texture_atlas_count(), 1);
}

} // namespace
