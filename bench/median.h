#pragma once
// The median of timings taken in turn: one slow sample from a busy machine does not move it.
#include <stdlib.h>

static inline int median_by_value(const void *a, const void *b)
{
    const double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

// Sorts `v` in place.
static inline double median(double *v, int n)
{
    qsort(v, (size_t)n, sizeof *v, median_by_value);
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}
