#pragma once
// Carries out one scene stream on the render context's renderer: passes to
// the screen, to render targets and to the screenshot image, every drawing
// command, and the one-time requests (screenshots, cursors, fullscreen,
// pixel uploads, URLs, mouse grab, unloading sprites).
//
// Render thread only, inside the frame's hold of render_lock.

#include <stdint.h>

struct RenderContext;
struct ThreadStream;

// Largest side, in pixels, of a texture the executor makes (render
// targets, uploaded pixels) when the renderer reports no limit of its own,
// and of one screenshot: a bigger request is refused rather than
// allocating without bound.
#define SCENE_TEXTURE_MAX_SIDE 16384

// skip 1: an older scene that will not be shown (its passes are not drawn);
// repeat 1: the kept scene drawn again (its one-time commands are not redone).
// The scene's read position is left where reading stopped.
void scene_execute(RenderContext *ctx, ThreadStream *scene, int32_t skip, int32_t repeat);
