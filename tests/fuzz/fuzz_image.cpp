// The image loader on crafted files: the header-only size read and the full
// decode, through PhysicsFS as the texture cache reads them. A decoded image
// must be as long as its size says, and that size must be the one its header
// reported. Decoding is limited to 2048 pixels a side: the engine's own limit
// lets a 100-byte file ask for a gigabyte and seconds of filling, which is
// allowed and would only make the fuzzer report memory and time.
#include <SDL.h>

#include "render/image.h"
#include "tests/fuzz/fuzz_support.h"

static const int32_t MAX_SIDE = 2048;

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    log_init();
    fuzz_mount_scratch_dir((*argv)[0]);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_write_file("input", data, size);

    int32_t hw = 0, hh = 0;
    const int measured = image_read_size("input", &hw, &hh);
    if (measured && (hw <= 0 || hh <= 0)) abort();

    int32_t w = 0, h = 0;
    uint8_t *pixels = load_image_within("input", MAX_SIDE, MAX_SIDE, &w, &h);
    if (pixels) {
        if (w <= 0 || h <= 0 || w > MAX_SIDE || h > MAX_SIDE) abort();
        if (!measured || w != hw || h != hh) {
            fprintf(stderr, "image: decoded %dx%d, header read %s %dx%d\n", (int)w, (int)h, measured ? "as" : "failed,",
                    (int)hw, (int)hh);
            abort();
        }
        // Reading the last pixel lets AddressSanitizer check the length.
        const size_t bytes = (size_t)w * (size_t)h * 4u;
        volatile uint8_t last = pixels[bytes - 1];
        (void)last;
        free_image(pixels);
    }
    fuzz_drain_log();
    return 0;
}
