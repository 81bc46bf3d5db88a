#pragma once
// Sprites and lines of the output layers, unpacked by the host: Hashes and entities are read
// without calling Ruby, Arrays go back to the runtime, other objects draw themselves or are read
// through their attribute readers.
#include <mruby.h>

// One element of a sprite layer (nil draws nothing).
void draw_sprite_element(mrb_value element);
// One element of a line layer.
void draw_line_element(mrb_value element);
// Around a walk over a layer's elements (drawing a sprite layer, or sorting what a push appends)
// in which nothing runs between the elements but the host's own reading: what one element taught
// of its classes may then serve the next.
void output_layers_walk_begin(void);
void output_layers_walk_end(void);
// Such a walk, ended however the scope is left (a raise unwinds through it).
struct OutputLayersWalk {
    bool on;
    explicit OutputLayersWalk(bool walk) : on(walk)
    {
        if (on) output_layers_walk_begin();
    }
    ~OutputLayersWalk()
    {
        if (on) output_layers_walk_end();
    }
};
// Whether an Array pushed into a layer is a primitive already, as draw_override and the
// framework's primitive_marker would answer, found without running Ruby: 1 or 0, or -1 when
// Ruby must be asked (its marker is not one of the framework's own, or nothing is known yet).
int output_layers_array_resolved(mrb_state *mrb, mrb_value array);
