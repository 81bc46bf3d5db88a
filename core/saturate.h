#pragma once
// Float to int32 truncation toward zero that stays defined where a cast is not.
#include <stdint.h>

// NaN gives 0; values at or beyond ±2^31 give the nearest int32. Every float
// below 2^31 in magnitude converts exactly, so 2^31 is the one edge.
static inline int32_t saturate_to_i32(float v)
{
    if (!(v == v)) return 0;
    if (v >= 2147483648.0f) return INT32_MAX;
    if (v <= -2147483648.0f) return INT32_MIN;
    return (int32_t)v;
}
