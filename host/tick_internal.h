#pragma once
// The tick's pieces, for its tests.
#include <stddef.h>

// Splits one request header line at its first colon; the value starts after the colon and
// the blanks or tabs that follow it.
void tick_split_header_line(const char *line, const char **key, size_t *key_len, const char **value, size_t *value_len);
