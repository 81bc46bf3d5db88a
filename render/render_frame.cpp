#include "render/render_frame.h"
#include "render/window_requests.h"

#include <string.h>

#include "core/cvar.h"
#include "core/fileutil.h"
#include "render/render_context.h"
#include "render/renderstream.h"
#include "render/scene_executor.h"
#include "render/threadstream.h"

static_assert(sizeof(SDL_Event) == INPUT_EVENT_RECORD_BYTES, "input packets carry SDL events of 56 bytes");

SDL_atomic_t wake_occurred_flag;
SDL_atomic_t sleep_occurred_flag;
SDL_atomic_t atomic_resize_occurred;
SDL_atomic_t atomic_draw_occurred;
SDL_atomic_t atomic_quit_requested;

const char *draw_game_dir;

void draw_init(RenderContext *ctx, const char *game_dir)
{
    draw_game_dir = game_dir;
    window_requests_init();
    if (ctx) SDL_AtomicSet(&ctx->grid_set, 0);
}

// The few events the render thread acts on itself; every event also travels
// on to the simulation thread.
static void draw_handle_event(RenderContext *ctx, SDL_Event *event)
{
    switch (event->type) {
    case SDL_QUIT: SDL_AtomicSet(&atomic_quit_requested, 1); break;
    case SDL_APP_WILLENTERBACKGROUND:
        SDL_AtomicSet(&sleep_occurred_flag, 1);
        SDL_AtomicSet(&wake_occurred_flag, 0);
        break;
    case SDL_APP_DIDENTERFOREGROUND:
        SDL_AtomicSet(&sleep_occurred_flag, 0);
        SDL_AtomicSet(&wake_occurred_flag, 1);
        break;
    case SDL_WINDOWEVENT:
        if (event->window.windowID == ctx->window_id && event->window.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
            SDL_AtomicSet(&atomic_resize_occurred, 1);
            render_context_update_sizes(ctx);
        }
        break;
    case SDL_DROPFILE:
    case SDL_DROPTEXT:
        // SDL hands the receiver a string to free; the packet must not carry
        // a pointer nobody owns.
        SDL_free(event->drop.file);
        event->drop.file = NULL;
        break;
    default: break;
    }
}

static void draw_collect_events(RenderContext *ctx)
{
    ThreadStream *packet = threadstream_allocate();
    if (!packet) return; // the events wait in SDL's queue for the next frame

    uint64_t count = 0;
    const uint64_t count_at = packet->length;
    if (threadstream_claim_space(packet, INPUT_EVENT_COUNT_BYTES)) {
        packet->length += INPUT_EVENT_COUNT_BYTES;
        // Poll straight into the packet so nothing is copied.
        while (threadstream_claim_space(packet, INPUT_EVENT_RECORD_BYTES)) {
            SDL_Event *event = (SDL_Event *)(packet->data + packet->length);
            if (!SDL_PollEvent(event)) break;
            draw_handle_event(ctx, event);
            packet->length += INPUT_EVENT_RECORD_BYTES;
            count++;
        }
    }

    if (count == 0 || packet->failed) {
        threadstream_free(packet);
        return;
    }
    memcpy(packet->data + count_at, &count, sizeof(count));
    threadstreamqueue_putitem(ctx->input_queue, packet);
}

static void draw_clear(SDL_Renderer *renderer, uint8_t r, uint8_t g, uint8_t b)
{
    SDL_SetRenderDrawColor(renderer, r, g, b, 255);
    SDL_RenderClear(renderer);
}

int32_t draw_iteration(RenderContext *ctx)
{
    if (!ctx) return 0;

    int32_t skipped = 0;
    SDL_LockMutex(ctx->render_lock);

    draw_collect_events(ctx);
    window_requests_service(ctx);

    const int n = threadstreamqueue_getcount(ctx->scene_queue);
    SDL_AtomicSet(&atomic_draw_occurred, 1);
    SDL_SetRenderTarget(ctx->renderer, NULL);

    ThreadStream *scene = NULL;
    int32_t repeat = 0;
    if (n >= 1) {
        // The kept scene is done with: it goes to the recorder before the
        // newer ones, which keeps the recording in order.
        renderstream_queue_scene(ctx->last_scene);
        ctx->last_scene = NULL;
        scene = threadstreamqueue_getitem(ctx->scene_queue);
        // Older scenes run for their side effects only and are not shown.
        for (int i = 1; i < n && scene; i++) {
            scene_execute(ctx, scene, 1, 0);
            renderstream_queue_scene(scene);
            skipped++;
            scene = threadstreamqueue_getitem(ctx->scene_queue);
        }
    } else {
        scene = ctx->last_scene;
        repeat = 1;
    }

    if (scene) {
        ctx->screen_uncleared = 1;
        scene_execute(ctx, scene, 0, repeat);
        if (ctx->screen_uncleared) draw_clear(ctx->renderer, ctx->clear_r, ctx->clear_g, ctx->clear_b);
        scene->read_position = 0;
        ctx->last_scene = scene;
    } else {
        draw_clear(ctx->renderer, 0, 0, 0); // no scene has ever arrived
    }

    SDL_RenderPresent(ctx->renderer);
    SDL_UnlockMutex(ctx->render_lock);

    const uint32_t sleep_ms = cvar_load_uint(&cvar_renderer_background_sleep);
    if (SDL_AtomicGet(&ctx->keyboard_focus) == 0 && sleep_ms != 0) SDL_Delay(sleep_ms);

    SDL_AtomicSet(&ctx->render_fps, (int)fps_iteration(&ctx->render_fps_counter));
    return skipped;
}
