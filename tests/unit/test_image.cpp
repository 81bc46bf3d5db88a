// Image decoding checked against Pillow, PNG encoding checked by pngcheck
// and decoded back by Pillow.

#include <gtest/gtest.h>

#include "core/physfs_rwops.h"
#include "render/image.h"
#include "support/images.h"

using namespace images_test;

// Each test gets its own scratch directory filled with image fixtures. The code under test is
// given bare names such as "grey.png", while Pillow, pngcheck and the native file helpers need the
// real path from scratch.path().
class ImageTest : public ::testing::Test {
protected:
    Scratch scratch;
    // A fatal failure here makes gtest skip the test body, yet TearDown still runs, so
    // scratch.teardown() has to cope with a setup that stopped halfway.
    void SetUp() override
    {
        ASSERT_TRUE(scratch.setup());
        ASSERT_TRUE(make_image_fixtures(scratch.dir));
    }
    void TearDown() override { scratch.teardown(); }

    // Pillow's decode of a PNG file written by the test.
    struct Decoded {
        // The sizes start at zero and the pixels empty, so a script that printed nothing cannot
        // pass for a decoded image.
        int w = 0, h = 0;
        std::string mode;
        std::vector<uint8_t> pixels;
    };
    // Runs the Python decoder and parses its output: a first line "width height mode", then the
    // pixel bytes in hex. Output without such a line comes back with no pixels, so callers notice
    // it through their own comparisons. The script is handed JPEG files as well as PNGs.
    Decoded pillow_decode(const std::string &file)
    {
        Decoded d;
        std::string out = run("/usr/bin/python3 '" + fixture_script("decode_png.py") + "' '" + file + "'");
        // Sixteen bytes hold the 15 characters that %15s may store plus the terminating NUL; the
        // two numbers must change together.
        char mode[16] = {0};
        size_t nl = out.find('\n');
        // The newline is checked first: with npos, nl + 1 would wrap to 0 and the header itself
        // would be read as hex.
        if (nl == std::string::npos || sscanf(out.c_str(), "%d %d %15s", &d.w, &d.h, mode) != 3) return d;
        d.mode = mode;
        d.pixels = from_hex(out.substr(nl + 1));
        return d;
    }
    // Returns the native path, ready for pillow_decode or pngcheck. EXPECT is used because gtest's
    // ASSERT macros return without a value and do not compile in a function that returns a string.
    std::string write_png(const char *name, const uint8_t *png, uint64_t size)
    {
        std::string file = scratch.path(name);
        EXPECT_TRUE(write_native(file, png, (size_t)size));
        return file;
    }
};

TEST_F(ImageTest, DecodesLikePillow)
{
    const char *names[] = {"grey", "grey_alpha", "rgba16", "grey16", "palette", "palette2", "rgba", "rgb", "image"};
    for (const char *name : names) {
        SCOPED_TRACE(name);
        std::string file = std::string(name) + (strcmp(name, "image") == 0 ? ".bmp" : ".png");
        Expected want = read_expected(scratch.path(std::string(name) + ".expect"));
        // An empty expectation would leave the byte loop nothing to compare, so it must fail here.
        ASSERT_GT(want.w, 0);
        int32_t w = -1, h = -1;
        uint8_t *pixels = load_image(file.c_str(), &w, &h);
        ASSERT_NE(pixels, nullptr);
        EXPECT_EQ(w, want.w);
        EXPECT_EQ(h, want.h);
        // Four bytes per pixel, whatever the source format. The cast makes the product a size_t,
        // and this check keeps the loop below inside the decoded buffer.
        ASSERT_EQ(want.pixels.size(), (size_t)w * h * 4);
        // Stops at the first differing byte. Byte 13, for example, is reported as pixel 3 (13 /
        // 4), and the remainder 1 says it is the green one.
        for (size_t i = 0; i < want.pixels.size(); i++)
            ASSERT_EQ(pixels[i], want.pixels[i]) << "byte " << i << " (pixel " << i / 4 << ")";
        free_image(pixels);
    }
}

TEST_F(ImageTest, GreyExpandsAndSixteenBitKeepsHighByte)
{
    int32_t w = 0, h = 0;
    uint8_t *grey = load_image("grey.png", &w, &h);
    ASSERT_NE(grey, nullptr);
    // Two grey pixels, 10 and 200: the one sample is repeated in red, green and blue, and alpha
    // becomes 255 because the source has none.
    const uint8_t want[8] = {10, 10, 10, 255, 200, 200, 200, 255};
    EXPECT_EQ(0, memcmp(grey, want, 8));
    free_image(grey);

    // Both size pointers may be null when the caller wants the pixels alone.
    uint8_t *deep = load_image("rgba16.png", nullptr, nullptr);
    ASSERT_NE(deep, nullptr);
    // A 16-bit sample keeps its upper byte, so these are the high bytes of the first pixel's red
    // and green.
    EXPECT_EQ(deep[0], 0x12);
    EXPECT_EQ(deep[1], 0xAB);
    free_image(deep);
}

TEST_F(ImageTest, SixteenBitPnmsKeepTheHighByteWithinTheirBuffer)
{
    // Pillow's reading of the grey one; the RGB one's high bytes as written.
    Expected grey = read_expected(scratch.path("deep_grey.expect"));
    ASSERT_EQ(grey.w, 3);
    // Two pixels: three high bytes each, followed by the alpha of 255 that the decoder adds.
    const std::vector<uint8_t> rgb = {0x12, 0xAB, 0x00, 255, 0xFF, 0x80, 0x7F, 255};
    const struct {
        const char *file;
        int32_t w;
        // A reference, so the vectors grey.pixels and rgb must outlive the table; both are locals
        // declared before it.
        const std::vector<uint8_t> &want;
    } cases[] = {{"deep_grey.pgm", 3, grey.pixels}, {"deep_rgb.ppm", 2, rgb}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        int32_t w = 0, h = 0;
        uint8_t *pixels = load_image(c.file, &w, &h);
        ASSERT_NE(pixels, nullptr);
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, 1);
        // The images are one row high, so w * 4 is the whole buffer. The size is checked before
        // the range below is built from the raw pointer.
        ASSERT_EQ(c.want.size(), (size_t)w * 4);
        EXPECT_EQ(std::vector<uint8_t>(pixels, pixels + w * 4), c.want);
        free_image(pixels);
    }
}

TEST_F(ImageTest, FailuresLeaveSizesAlone)
{
    const char *bad[] = {"missing.png", "truncated.png", "not_an_image.png", "", "/"};
    for (const char *path : bad) {
        SCOPED_TRACE(path);
        // Fresh marker values for each path, because the image_read_size call at the end of the
        // loop may store a real size in them.
        int32_t w = 77, h = 88;
        EXPECT_EQ(load_image(path, &w, &h), nullptr);
        EXPECT_EQ(w, 77);
        EXPECT_EQ(h, 88);
        // The truncated PNG still has a whole header, so its size can be read although its pixels
        // cannot be decoded. The other paths give 0 from both functions.
        EXPECT_EQ(image_read_size(path, &w, &h), strcmp(path, "truncated.png") == 0 ? 1 : 0);
    }
    // A null path gives null even with null size pointers, and releasing null does nothing, so
    // callers can free a failed load unconditionally.
    EXPECT_EQ(load_image(nullptr, nullptr, nullptr), nullptr);
    free_image(nullptr);
}

TEST_F(ImageTest, CraftedFilesAreRefusedBeforeTheyCanHarm)
{
    // The reproducers kept in the fixtures, each once a crash, an
    // out-of-bounds write or gigabytes allocated for a few bytes.
    const char *crafted[] = {"huge_header.gif", "huffman_overflow.jpg", "pnm_overflow.pgm"};
    for (const char *name : crafted) {
        SCOPED_TRACE(name);
        // The fixture is copied into the scratch directory under the same name, since load_image
        // is given a bare name and not a native path.
        const std::vector<uint8_t> bytes = read_native(fixture_script(name));
        ASSERT_FALSE(bytes.empty());
        ASSERT_TRUE(write_native(scratch.path(name), bytes.data(), bytes.size()));
        int32_t w = 77, h = 88;
        EXPECT_EQ(load_image(name, &w, &h), nullptr);
        // The header reader must refuse these files too: a caller might otherwise allocate from a
        // size that load_image would never accept.
        EXPECT_EQ(image_read_size(name, &w, &h), 0);
        EXPECT_EQ(w, 77);
    }
    // A valid PNG whose image data begins with an empty chunk decodes as
    // Pillow decodes it.
    const std::vector<uint8_t> png = read_native(fixture_script("empty_idat.png"));
    ASSERT_TRUE(write_native(scratch.path("empty_idat.png"), png.data(), png.size()));
    int32_t w = 0, h = 0;
    uint8_t *pixels = load_image("empty_idat.png", &w, &h);
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(pillow_decode(scratch.path("empty_idat.png")).pixels, std::vector<uint8_t>(pixels, pixels + w * h * 4));
    free_image(pixels);
}

TEST_F(ImageTest, ImagesBeyondTheCallersLimitAreNotDecoded)
{
    int32_t w = 0, h = 0;
    EXPECT_EQ(load_image_within("rgba.png", 4, 3, &w, &h), nullptr); // 5 x 3
    EXPECT_EQ(load_image_within("rgba.png", 5, 2, &w, &h), nullptr);
    EXPECT_EQ(load_image_within("image.bmp", 2, 2, &w, &h), nullptr); // 3 x 2
    // The limit is inclusive: a 5 x 3 image passes a limit of exactly 5 x 3, while the calls above
    // fail on width alone (5 > 4) or height alone (3 > 2).
    uint8_t *pixels = load_image_within("rgba.png", 5, 3, &w, &h);
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(w, 5);
    free_image(pixels);
}

TEST_F(ImageTest, JpegsDecodeAsPillowDecodesThem)
{
    // Written by Pillow: colour with 4:2:0 chroma, grey, progressive, and
    // Adobe CMYK, each a gradient so that every block differs.
    int status = 0;
    // The Python source sits in shell double quotes and uses single quotes for its own strings, so
    // the paths can be spliced in. The gradient stays in byte range: at x = 36, y = 20 it is 216,
    // 240 and 147. Neither 37 nor 21 is a multiple of 8, so the right and bottom edges hold
    // partial blocks.
    run("/usr/bin/python3 -c \"from PIL import Image\n"
        "im = Image.new('RGB', (37, 21))\n"
        "im.putdata([(x * 6, y * 12, 255 - x * 3) for y in range(21) for x in range(37)])\n"
        "im.save('" +
            scratch.path("colour.jpg") +
            "', quality=90)\n"
            "im.convert('L').save('" +
            scratch.path("grey.jpg") +
            "', quality=90)\n"
            "im.save('" +
            scratch.path("progressive.jpg") +
            "', quality=90, progressive=True)\n"
            "im.convert('CMYK').save('" +
            scratch.path("cmyk.jpg") + "', quality=95)\n\"",
        &status);
    // If Pillow could not write the files, the comparisons below would say nothing about the
    // decoder.
    ASSERT_EQ(status, 0);
    for (const char *name : {"colour.jpg", "grey.jpg", "progressive.jpg", "cmyk.jpg"}) {
        SCOPED_TRACE(name);
        const Decoded want = pillow_decode(scratch.path(name));
        ASSERT_EQ(want.w, 37);
        int32_t w = 0, h = 0;
        ASSERT_EQ(image_read_size(name, &w, &h), 1);
        EXPECT_EQ(w, 37);
        EXPECT_EQ(h, 21);
        uint8_t *pixels = load_image(name, &w, &h);
        ASSERT_NE(pixels, nullptr);
        ASSERT_EQ(want.pixels.size(), (size_t)w * h * 4);
        // Counts bytes that differ by more than 2. JPEG decoders may round the inverse transform
        // and the colour conversion differently, so exact equality is not asked for.
        int off = 0;
        for (size_t i = 0; i < want.pixels.size(); i++)
            off += abs((int)pixels[i] - (int)want.pixels[i]) > 2;
        EXPECT_EQ(off, 0);
        free_image(pixels);
    }
}

TEST_F(ImageTest, ReadsSizeFromHeader)
{
    int32_t w = 0, h = 0;
    ASSERT_EQ(image_read_size("rgba.png", &w, &h), 1);
    EXPECT_EQ(w, 5);
    EXPECT_EQ(h, 3);
    ASSERT_EQ(image_read_size("image.bmp", &w, &h), 1);
    EXPECT_EQ(w, 3);
    EXPECT_EQ(h, 2);
}

TEST_F(ImageTest, ReadCallbackNeverReportsANegativeCount)
{
    // A handle open for writing cannot be read: PhysicsFS answers -1.
    PHYSFS_File *out = PHYSFS_openWrite("written.bin");
    // Opened for writing on purpose, to make the read below fail inside PhysicsFS.
    ASSERT_NE(out, nullptr);
    char buf[16];
    // The image decoder takes the result as a byte count, so an error has to look like "no more
    // data" and not like a negative length.
    EXPECT_EQ(stbi_physfs_read(out, buf, sizeof buf), 0);
    PHYSFS_close(out);

    PHYSFS_File *in = PHYSFS_openRead("grey.png");
    ASSERT_NE(in, nullptr);
    // A negative request is answered with 0 and leaves the position alone, as the next read still
    // finds the start of the file.
    EXPECT_EQ(stbi_physfs_read(in, buf, -5), 0);
    EXPECT_EQ(stbi_physfs_read(in, buf, 8), 8);
    EXPECT_EQ(memcmp(buf, "\x89PNG\r\n\x1a\n", 8), 0);
    // Backwards, then past the end: the file ends up at end of file.
    stbi_physfs_skip(in, -4);
    // Eight bytes were read and four skipped back: 8 - 4 = 4.
    EXPECT_EQ(PHYSFS_tell(in), 4);
    stbi_physfs_skip(in, -100);
    // Skipping back 100 bytes from position 4 stops at the start instead of failing.
    EXPECT_EQ(PHYSFS_tell(in), 0);
    EXPECT_FALSE(stbi_physfs_eof(in));
    stbi_physfs_skip(in, 1 << 20);
    EXPECT_TRUE(stbi_physfs_eof(in));
    EXPECT_EQ(stbi_physfs_read(in, buf, 8), 0);
    PHYSFS_close(in);
}

// Makes RGBA test pixels where byte i is (i * 37 + 11) mod 256, so the first pixel is 11, 48, 85,
// 122. As 37 is odd, the values repeat only after 256 bytes, which makes swapped channels or rows
// show up. With opaque set, each fourth byte becomes 255.
static std::vector<uint8_t> pattern(int w, int h, bool opaque)
{
    std::vector<uint8_t> px((size_t)w * h * 4);
    for (size_t i = 0; i < px.size(); i++)
        px[i] = (uint8_t)(i * 37 + 11);
    if (opaque)
        for (size_t i = 3; i < px.size(); i += 4)
            px[i] = 255;
    return px;
}

TEST_F(ImageTest, EncodedPngPassesPngcheckAndDecodesBack)
{
    struct Case {
        const char *name;
        int w, h;
        bool opaque;
    } cases[] = {{"translucent", 7, 5, false}, {"opaque", 6, 4, true}, {"one", 1, 1, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> px = pattern(c.w, c.h, c.opaque);
        uint64_t size = 0;
        // An output size of 0 x 0 asks for no scaling, so the decoded pixels can be compared byte
        // for byte with the input.
        uint8_t *png = encode_png(px.data(), c.w, c.h, 0, 0, &size);
        ASSERT_NE(png, nullptr);
        ASSERT_GT(size, 8u);
        std::string file = write_png((std::string(c.name) + ".png").c_str(), png, size);
        int status = 0;
        // Standard error is joined to the output so that pngcheck's complaints appear in the
        // failure message.
        std::string report = run("pngcheck '" + file + "' 2>&1", &status);
        EXPECT_EQ(status, 0) << report;
        Decoded d = pillow_decode(file);
        EXPECT_EQ(d.w, c.w);
        EXPECT_EQ(d.h, c.h);
        EXPECT_EQ(d.pixels, px);
        // lodepng picks the smallest colour type the pixels allow: opaque
        // pixels need no alpha channel (IHDR colour type at byte 25).
        if (c.opaque) {
            // In PNG, colour type 6 is RGB with alpha and 4 is grey with alpha. Offset 25 is 8
            // signature bytes, 4 of length, 4 of chunk type, 8 of width and height, and 1 of bit
            // depth.
            EXPECT_NE(png[25], 6);
            EXPECT_NE(png[25], 4);
            EXPECT_EQ(d.mode.find('A'), std::string::npos) << d.mode;
        }
        // The encoded buffer belongs to the caller and goes back through SDL's allocator.
        SDL_free(png);
    }
}

TEST_F(ImageTest, ScalesOnlyWhenBothSidesDiffer)
{
    std::vector<uint8_t> px = pattern(4, 4, false);
    // Wanted output size, then the size the PNG must have for a 4 x 4 source. With 4x2 one side
    // equals the source, so nothing is scaled; 0x8 differs on both sides but a zero also means
    // unscaled; 2x2 and 8x8 are scaled.
    struct Case {
        int ow, oh, want_w, want_h;
    } cases[] = {{2, 2, 2, 2}, {4, 2, 4, 4}, {2, 4, 4, 4}, {0, 0, 4, 4}, {0, 8, 4, 4}, {8, 8, 8, 8}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.ow << "x" << c.oh);
        uint64_t size = 0;
        uint8_t *png = encode_png(px.data(), 4, 4, c.ow, c.oh, &size);
        ASSERT_NE(png, nullptr);
        Decoded d = pillow_decode(write_png("scaled.png", png, size));
        EXPECT_EQ(d.w, c.want_w);
        EXPECT_EQ(d.h, c.want_h);
        SDL_free(png);
    }
}

TEST_F(ImageTest, ScalingCopiesTranslucentPixels)
{
    // Every pixel the same translucent colour: a blended copy onto the
    // zeroed target would change it, a plain copy keeps it.
    std::vector<uint8_t> px;
    for (int i = 0; i < 16; i++)
        px.insert(px.end(), {200, 100, 50, 128});
    uint64_t size = 0;
    // Halving averages or picks among equal pixels, so the colour must survive. Blending onto zero
    // would turn red 200 into about 200 * 128 / 255 = 100.
    uint8_t *png = encode_png(px.data(), 4, 4, 2, 2, &size);
    ASSERT_NE(png, nullptr);
    Decoded d = pillow_decode(write_png("half.png", png, size));
    ASSERT_EQ(d.pixels.size(), 16u);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(d.pixels[i * 4 + 0], 200);
        EXPECT_EQ(d.pixels[i * 4 + 1], 100);
        EXPECT_EQ(d.pixels[i * 4 + 2], 50);
        EXPECT_EQ(d.pixels[i * 4 + 3], 128);
    }
    SDL_free(png);
}

TEST_F(ImageTest, EncodeRefusesBadSizes)
{
    std::vector<uint8_t> px = pattern(2, 2, true);
    uint64_t size = 99;
    EXPECT_EQ(encode_png(nullptr, 2, 2, 0, 0, &size), nullptr);
    // A refusal also resets the size, here from 99, so a caller never pairs a null buffer with an
    // old length.
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(encode_png(px.data(), 0, 2, 0, 0, &size), nullptr);
    EXPECT_EQ(encode_png(px.data(), 2, -1, 0, 0, &size), nullptr);
    EXPECT_EQ(encode_png(px.data(), 2, 2, -3, -3, &size), nullptr);
    // Larger than any surface can address.
    EXPECT_EQ(encode_png(px.data(), 2, 2, 60000, 60000, &size), nullptr);
    // At 4 bytes per pixel a row would take 0x40000000 * 4 = 2^32 bytes, which is 0 in 32 bits.
    // The source holds 16 bytes, so the refusal has to come before any pixel is read.
    EXPECT_EQ(encode_png(px.data(), 0x40000000, 2, 0, 0, &size), nullptr);
}

TEST_F(ImageTest, RWopsOverPhysfsFiles)
{
    SDL_RWops *w = PHYSFSRWOPS_openWrite("rw.bin");
    ASSERT_NE(w, nullptr);
    // SDL counts whole objects, not bytes: ten objects of one byte here, one object of two bytes
    // in the append below.
    EXPECT_EQ(SDL_RWwrite(w, "0123456789", 1, 10), 10u);
    EXPECT_EQ(SDL_RWclose(w), 0);
    SDL_RWops *a = PHYSFSRWOPS_openAppend("rw.bin");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(SDL_RWwrite(a, "ab", 2, 1), 1u);
    EXPECT_EQ(SDL_RWclose(a), 0);

    SDL_RWops *r = PHYSFSRWOPS_openRead("rw.bin");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(SDL_RWsize(r), 12);
    char buf[16] = {0};
    // Whole objects only: 12 bytes hold two of 5.
    EXPECT_EQ(SDL_RWread(r, buf, 5, 3), 2u);
    // Seeking from the end sets a known position after the partial read above: 12 - 2 = 10, where
    // the appended "ab" starts.
    EXPECT_EQ(SDL_RWseek(r, -2, RW_SEEK_END), 10);
    // Sixteen bytes are asked for and two are left, so a short read reports what it got.
    EXPECT_EQ(SDL_RWread(r, buf, 1, sizeof buf), 2u);
    EXPECT_EQ(memcmp(buf, "ab", 2), 0);
    EXPECT_EQ(SDL_RWseek(r, 3, RW_SEEK_SET), 3);
    EXPECT_EQ(SDL_RWseek(r, 2, RW_SEEK_CUR), 5);
    EXPECT_EQ(SDL_RWtell(r), 5);
    // A target before the start is refused with -1 and not clamped, unlike the decoder's skip
    // callback.
    EXPECT_EQ(SDL_RWseek(r, -6, RW_SEEK_SET), -1);
    EXPECT_EQ(SDL_RWclose(r), 0);

    EXPECT_EQ(PHYSFSRWOPS_openRead("absent.txt"), nullptr);
    // The SDL error has to name the file, since callers see nothing but a null pointer.
    EXPECT_NE(strstr(SDL_GetError(), "absent.txt"), nullptr) << SDL_GetError();
    EXPECT_EQ(PHYSFSRWOPS_openRead(nullptr), nullptr);
    EXPECT_EQ(PHYSFSRWOPS_makeRWops(nullptr), nullptr);
}

TEST_F(ImageTest, SdlReadsControllerMappingsThroughTheRWops)
{
    const char mapping[] = "03000000de2800000512000000000000,Test Pad,a:b0,b:b1,x:b2,y:b3,platform:Linux,\n"
                           "03000000de2800000612000000000000,Other Pad,a:b0,b:b1,platform:Linux,\n";
    // The length leaves out the NUL that ends the C string, so the file holds text alone.
    ASSERT_TRUE(write_native(scratch.path("mappings.txt"), mapping, sizeof mapping - 1));
    // The 1 tells SDL to close the RWops when done, so nothing is closed here. SDL adds mappings
    // whose platform field matches the one it runs on, so the count of 2 holds on Linux.
    EXPECT_EQ(SDL_GameControllerAddMappingsFromRW(PHYSFSRWOPS_openRead("mappings.txt"), 1), 2) << SDL_GetError();
    SDL_JoystickGUID guid = SDL_JoystickGetGUIDFromString("03000000de2800000512000000000000");
    char *m = SDL_GameControllerMappingForGUID(guid);
    ASSERT_NE(m, nullptr);
    EXPECT_NE(strstr(m, "Test Pad"), nullptr);
    // SDL allocates the mapping string for the caller.
    SDL_free(m);
}
