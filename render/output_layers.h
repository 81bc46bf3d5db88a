#pragma once
// Sprites and lines of the output layers, unpacked by the host: Hashes and entities are read
// without calling Ruby, Arrays go back to the runtime, other objects draw themselves or are read
// through their attribute readers.
#include <mruby.h>

// One element of a sprite layer (nil draws nothing).
void draw_sprite_element(mrb_value element);
// One element of a line layer.
void draw_line_element(mrb_value element);
// Around the walk of one sprite layer, in which nothing runs between its elements but their
// drawing: what one element's drawing learnt of the classes may then serve the next.
void output_layers_walk_begin(void);
void output_layers_walk_end(void);
