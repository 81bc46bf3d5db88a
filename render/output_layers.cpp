#include "render/output_layers.h"

// Elements are not drawn yet; the layers are still walked so the pass blocks are complete.
void draw_sprite_element(mrb_value element)
{
    (void)element;
}

void draw_line_element(mrb_value element)
{
    (void)element;
}
