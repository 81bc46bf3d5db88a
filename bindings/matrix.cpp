#include "bindings/matrix.h"

// The vector and matrix functions are not offered yet.
void ffi_init_matrix(GameState *gs)
{
    (void)gs;
}
