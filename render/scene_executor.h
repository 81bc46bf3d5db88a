#pragma once
// Carries out one scene stream on the render context's renderer.

#include <stdint.h>

struct RenderContext;
struct ThreadStream;

// skip 1: an older scene that will not be shown (its passes are not drawn);
// repeat 1: the kept scene drawn again (its one-time commands are not redone).
// The scene's read position is left where reading stopped.
void scene_execute(RenderContext *ctx, ThreadStream *scene, int32_t skip, int32_t repeat);
