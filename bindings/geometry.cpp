#include "bindings/geometry.h"

// The native geometry functions are not offered yet.
void ffi_init_geometry(GameState *gs)
{
    (void)gs;
}
