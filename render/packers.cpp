#include "render/packers.h"

#include <math.h>

#include <mruby/string.h>

#include "render/threadstream.h"

uint32_t ruby_value_to_u32(mrb_value value, uint32_t fallback)
{
    if (mrb_integer_p(value)) return (uint32_t)(uint64_t)mrb_integer(value);
    if (mrb_float_p(value)) {
        const double d = mrb_float(value);
        // Out-of-range conversions are undefined in C++: give them defined answers.
        if (isnan(d)) return 0;
        if (d >= 2147483647.0) return (uint32_t)INT32_MAX;
        if (d <= -2147483648.0) return (uint32_t)INT32_MIN;
        return (uint32_t)(int32_t)d;
    }
    return fallback;
}

float ruby_value_to_f32(mrb_value value, float fallback)
{
    if (mrb_float_p(value)) return (float)mrb_float(value);
    if (mrb_integer_p(value)) return (float)mrb_integer(value);
    return fallback;
}

int threadstream_pack_ruby_int(ThreadStream *stream, mrb_value value)
{
    return threadstream_pack_int(stream, ruby_value_to_u32(value, 0));
}

int threadstream_pack_ruby_int_or_default(ThreadStream *stream, mrb_value value, uint32_t fallback)
{
    return threadstream_pack_int(stream, ruby_value_to_u32(value, fallback));
}

int threadstream_pack_ruby_float(ThreadStream *stream, mrb_value value)
{
    return threadstream_pack_float(stream, ruby_value_to_f32(value, 0.0f));
}

int threadstream_pack_ruby_float_or_default(ThreadStream *stream, mrb_value value, float fallback)
{
    return threadstream_pack_float(stream, ruby_value_to_f32(value, fallback));
}

int threadstream_pack_ruby_string(ThreadStream *stream, mrb_value value)
{
    if (mrb_string_p(value)) {
        return threadstream_pack_buffer(stream, RSTRING_PTR(value), (uint64_t)RSTRING_LEN(value));
    }
    return threadstream_pack_buffer(stream, NULL, 0);
}
