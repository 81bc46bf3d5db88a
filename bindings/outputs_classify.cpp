#include "bindings/outputs_classify.h"

// The collections still classify their elements in Ruby.
void ffi_init_outputs(GameState *gs)
{
    (void)gs;
}
