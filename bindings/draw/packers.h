#pragma once
// Ruby values into scene fields, by a fixed rule per class that never raises and never calls Ruby,
// and whole primitive commands made from such values.
#include <stdint.h>
#include <mruby.h>

#include "bindings/draw/texture_atlas.h"

struct ThreadStream;

// Integer: its low 32 bits; Float: truncated toward zero (NaN 0, saturating); anything else 0.
uint32_t ruby_value_to_u32(mrb_value value, uint32_t fallback);
// Float and Integer: nearest f32; anything else the fallback.
float ruby_value_to_f32(mrb_value value, float fallback);
// The alpha rule of every primitive but the line: nil passes; a number whose integer value is 0
// drops the primitive, and so does anything that is not a number. 1 when it drops.
int ruby_alpha_drops(mrb_value a);

int threadstream_pack_ruby_int(ThreadStream *stream, mrb_value value);
int threadstream_pack_ruby_int_or_default(ThreadStream *stream, mrb_value value, uint32_t fallback);
int threadstream_pack_ruby_float(ThreadStream *stream, mrb_value value);
int threadstream_pack_ruby_float_or_default(ThreadStream *stream, mrb_value value, float fallback);
// nil gives the NULL buffer, a String its bytes and length; anything else the NULL buffer.
int threadstream_pack_ruby_string(ThreadStream *stream, mrb_value value);

// Primitive packers: each writes one command, or nothing when the alpha rule drops it.
// `atlas_pairs` are the seven pairs of a found TextureAtlasLookup, or NULL.
void threadstream_pack_sprite(ThreadStream *stream, const TextureAtlasPair *atlas_pairs, uint32_t atlas_percent,
                              mrb_state *mrb, mrb_value x, mrb_value y, mrb_value w, mrb_value h, mrb_value path,
                              mrb_value angle, mrb_value a, mrb_value r, mrb_value g, mrb_value b, mrb_value tile_x,
                              mrb_value tile_y, mrb_value tile_w, mrb_value tile_h, bool flip_horizontally,
                              bool flip_vertically, mrb_value angle_anchor_x, mrb_value angle_anchor_y,
                              mrb_value source_x, mrb_value source_y, mrb_value source_w, mrb_value source_h,
                              mrb_value blendmode_enum);
void threadstream_pack_sprite_vr(ThreadStream *stream, const TextureAtlasPair *ignored_pairs, uint32_t ignored_percent,
                                 mrb_state *mrb, mrb_value x, mrb_value y, mrb_value z, mrb_value w, mrb_value h,
                                 mrb_value path, mrb_value angle_x, mrb_value angle_y, mrb_value angle, mrb_value a,
                                 mrb_value r, mrb_value g, mrb_value b, mrb_value tile_x, mrb_value tile_y,
                                 mrb_value tile_w, mrb_value tile_h, bool flip_horizontally, bool flip_vertically,
                                 mrb_value angle_anchor_x, mrb_value angle_anchor_y, mrb_value source_x,
                                 mrb_value source_y, mrb_value source_w, mrb_value source_h, mrb_value blendmode_enum);
void threadstream_pack_triangle(ThreadStream *stream, const TextureAtlasPair *atlas_pairs, uint32_t atlas_percent,
                                mrb_state *mrb, mrb_value x, mrb_value y, mrb_value x2, mrb_value y2, mrb_value x3,
                                mrb_value y3, mrb_value r, mrb_value g, mrb_value b, mrb_value a, mrb_value path,
                                mrb_value source_x, mrb_value source_y, mrb_value source_x2, mrb_value source_y2,
                                mrb_value source_x3, mrb_value source_y3, mrb_value blendmode_enum);
void threadstream_pack_triangle_vr(ThreadStream *stream, const TextureAtlasPair *ignored_pairs,
                                   uint32_t ignored_percent, mrb_state *mrb, mrb_value x, mrb_value y, mrb_value z,
                                   mrb_value x2, mrb_value y2, mrb_value z2, mrb_value x3, mrb_value y3, mrb_value z3,
                                   mrb_value r, mrb_value g, mrb_value b, mrb_value a, mrb_value path,
                                   mrb_value source_x, mrb_value source_y, mrb_value source_x2, mrb_value source_y2,
                                   mrb_value source_x3, mrb_value source_y3, mrb_value blendmode_enum);
// Never dropped for its alpha. The end point is x2, y2 when y2 is not nil, else (x + w, y + h).
void threadstream_pack_line(ThreadStream *stream, mrb_state *mrb, mrb_value x, mrb_value y, mrb_value w, mrb_value h,
                            mrb_value x2, mrb_value y2, mrb_value r, mrb_value g, mrb_value b, mrb_value a,
                            mrb_value blendmode_enum);
void threadstream_pack_border(ThreadStream *stream, mrb_state *ignored, mrb_value x, mrb_value y, mrb_value w,
                              mrb_value h, mrb_value r, mrb_value g, mrb_value b, mrb_value a,
                              mrb_value blendmode_enum);

// The render context's atlas percent (100 without a render context).
uint32_t texture_atlas_current_percent(void);

// A sprite, or a triangle when the Hash holds :source_x3, into current_scene_stream.
void draw_sprite_from_hash(mrb_state *mrb, mrb_value hash);
// A line from a Hash into current_scene_stream.
void draw_line_from_hash(mrb_state *mrb, mrb_value hash);
