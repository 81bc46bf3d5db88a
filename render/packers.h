#pragma once
// Ruby values into scene fields, by a fixed rule per class that never raises and never calls Ruby.
#include <stdint.h>
#include <mruby.h>

struct ThreadStream;

// Integer: its low 32 bits; Float: truncated toward zero (NaN 0, saturating); anything else 0.
uint32_t ruby_value_to_u32(mrb_value value, uint32_t fallback);
// Float and Integer: nearest f32; anything else the fallback.
float ruby_value_to_f32(mrb_value value, float fallback);

int threadstream_pack_ruby_int(ThreadStream *stream, mrb_value value);
int threadstream_pack_ruby_int_or_default(ThreadStream *stream, mrb_value value, uint32_t fallback);
int threadstream_pack_ruby_float(ThreadStream *stream, mrb_value value);
int threadstream_pack_ruby_float_or_default(ThreadStream *stream, mrb_value value, float fallback);
// nil gives the NULL buffer, a String its bytes and length; anything else the NULL buffer.
int threadstream_pack_ruby_string(ThreadStream *stream, mrb_value value);
