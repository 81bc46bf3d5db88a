// Input packets from the render thread, turned into calls on the runtime.
#include "host/input.h"

#include <SDL.h>

#include "host/engine.h"
#include "host/game.h"
#include "render/draw.h"
#include "render/render_context.h"
#include "render/threadstream.h"

static void handle_event(const SDL_Event *e)
{
    switch (e->type) {
    case SDL_QUIT:
        game_state.players[0].slots[PLAYER_SLOT_QUIT] = 1;
        break;
    default:
        break;
    }
}

void process_input_events(void)
{
    if (!render_context) return;
    ThreadStream *packet;
    while ((packet = threadstreamqueue_getitem(render_context->input_queue)) != NULL) {
        const uint64_t count = threadstream_unpack_size_t(packet);
        for (uint64_t i = 0; i < count; i++) {
            if (packet->read_position + INPUT_EVENT_RECORD_BYTES > packet->length) break;
            SDL_Event e;
            SDL_memcpy(&e, packet->data + packet->read_position, sizeof(e));
            packet->read_position += INPUT_EVENT_RECORD_BYTES;
            handle_event(&e);
        }
        threadstream_free(packet);
    }
}
