// A minimal executor until the full one lands: it follows the reader's rules,
// takes the grid, and clears the screen with each screen pass's background;
// primitives and one-time requests are read and dropped.
#include "render/scene_executor.h"

#include "render/render_context.h"
#include "render/scene_format.h"
#include "render/threadstream.h"

static void scene_execute_passes(RenderContext *ctx, ThreadStream *scene, int32_t skip)
{
    ScenePasses passes;
    scene_read_passes(scene, &passes);
    for (int32_t i = 0; i < passes.pass_count; i++) {
        ScenePassHeader header;
        scene_read_pass_header(scene, &header);
        if (!skip && header.target.data == NULL) {
            ctx->clear_r = (uint8_t)header.background_r;
            ctx->clear_g = (uint8_t)header.background_g;
            ctx->clear_b = (uint8_t)header.background_b;
            ctx->screen_uncleared = 0;
            SDL_SetRenderDrawColor(ctx->renderer, ctx->clear_r, ctx->clear_g, ctx->clear_b,
                                   (uint8_t)header.background_a);
            SDL_RenderClear(ctx->renderer);
        }
        uint32_t code = 0;
        for (;;) {
            if (!scene_next_in_pass(scene, &code))
                return;  // cut short: the scene ends here
            if (code == SCENE_END_PASS)
                break;
            scene_skip_fields(scene, code);
        }
    }
}

void scene_execute(RenderContext *ctx, ThreadStream *scene, int32_t skip, int32_t repeat)
{
    if (!ctx || !scene)
        return;
    if (!scene_read_header(scene))
        return;
    uint32_t code = 0;
    while (scene_next_top_level(scene, &code)) {
        if (code == SCENE_SET_GRID) {
            SceneSetGrid grid;
            scene_read_set_grid(scene, &grid);
            render_context_set_grid(ctx, (int32_t)grid.origin_x, (int32_t)grid.origin_y, grid.y_direction);
        } else if (code == SCENE_PASSES) {
            scene_execute_passes(ctx, scene, skip);
        } else {
            scene_skip_fields(scene, code);
        }
    }
    (void)repeat;
}
