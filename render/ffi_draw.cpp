#include "render/ffi_draw.h"

#include <mruby.h>

#include "host/game.h"

void ffi_draw_init(GameState *gs)
{
    mrb_state *mrb = gs->mrb;
    gs->draw_class = mrb_define_class_under(mrb, gs->ffi_module, "Draw", mrb->object_class);
}
