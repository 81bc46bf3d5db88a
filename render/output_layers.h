#pragma once
// Sprites and lines of the output layers, unpacked by the host without calling into Ruby.
#include <mruby.h>

void draw_sprite_element(mrb_value element);
void draw_line_element(mrb_value element);
