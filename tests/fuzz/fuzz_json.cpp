// JSON text to Ruby values, as FFI::Misc#parse_json makes them, on crafted
// text.
#include <mruby.h>

#include "bindings/parse.h"
#include "tests/fuzz/fuzz_support.h"

static mrb_state *mrb;

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    log_init();
    parse_json_init();
    mrb = mrb_open();
    if (!mrb) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text = fuzz_text(data, size);
    const int arena = mrb_gc_arena_save(mrb);
    mrb_value v = parse_json_to_ruby(mrb, text.c_str());
    if (mrb->exc) abort(); // the conversion never leaves an exception pending
    (void)v;
    mrb_gc_arena_restore(mrb, arena);
    // What the input made is collected before the next one, so the leak
    // check sees the host's own allocations balance.
    mrb_full_gc(mrb);
    fuzz_drain_log();
    return 0;
}
