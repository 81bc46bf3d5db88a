// XML on crafted text: the event driver with a handler that reads every byte
// of every event it is handed (and, in a second run, cancels part way), then
// the conversion to the Ruby document Hash, with and without stripping.
#include <mruby.h>

#include "bindings/parse.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

mrb_state *mrb;

struct Reader {
    uint32_t events;
    uint32_t cancel_at; // 0: never
    uint32_t sum;
    int ended;
};

int32_t touch(XmlHandler *h)
{
    Reader *r = (Reader *)h->user;
    if (h->data_length && !h->data) abort();
    if (h->name_length && !h->name) abort();
    for (uint32_t i = 0; i < h->data_length; i++)
        r->sum += (uint8_t)h->data[i];
    for (uint32_t i = 0; i < h->name_length; i++)
        r->sum += (uint8_t)h->name[i];
    return ++r->events != r->cancel_at;
}

void ended(XmlHandler *h)
{
    Reader *r = (Reader *)h->user;
    if (r->ended++) abort(); // once only
    if (h->status == 0 || (h->status < 0) != (h->message != NULL)) abort();
}

void drive(const char *text, size_t size, uint32_t cancel_at)
{
    Reader r = {0, cancel_at, 0, 0};
    XmlHandler h;
    memset(&h, 0, sizeof(h));
    h.user = &r;
    h.on_end = ended;
    h.on_element_start = touch;
    h.on_content = touch;
    h.on_attribute = touch;
    h.on_element_end = touch;
    h.on_processing_instruction = touch;
    const int ok = parse_xml(text, size, &h);
    if (r.ended != 1 || ok != (h.status == 1)) abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    log_init();
    mrb = mrb_open();
    if (!mrb) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The input as libFuzzer gives it, with nothing after its last byte: the
    // parser is given a length and must not read on to a NUL.
    const char *text = (const char *)data;
    drive(text, size, 0);
    drive(text, size, 1 + (uint32_t)(size % 7));

    const int arena = mrb_gc_arena_save(mrb);
    parse_xml_to_ruby(mrb, text, size, 0);
    parse_xml_to_ruby(mrb, text, size, 1);
    if (mrb->exc) abort();
    mrb_gc_arena_restore(mrb, arena);
    // What the input made is collected before the next one, so the leak
    // check sees the host's own allocations balance.
    mrb_full_gc(mrb);
    fuzz_drain_log();
    return 0;
}
