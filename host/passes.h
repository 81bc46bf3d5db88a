#pragma once
// One pass block of the scene: the pass header and the walk over its sixteen output layers.
#include <mruby.h>

// Writes the block for `pass` (or nil) into the current scene.
void write_pass_block(mrb_value pass);
