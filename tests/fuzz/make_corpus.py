#!/usr/bin/python3
"""Writes the fuzzers' seed corpora (tests/fuzz/corpus/NAME/) and the small
images the scene harness draws (tests/fuzz/assets/). The files are committed;
run this again only to change them. Images are made by Pillow, sounds by sox
and lame; scenes are written word by word in the stream's little-endian
layout.

Every seed is a valid or nearly valid input that reaches one path of its
parser, so the fuzzer starts deep instead of at the magic numbers.
"""
import io
import os
import shutil
import struct
import subprocess
import tempfile

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")
ASSETS = os.path.join(HERE, "assets")


def write(kind, name, data):
    d = os.path.join(CORPUS, kind)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def pillow(img, fmt, **opts):
    out = io.BytesIO()
    img.save(out, fmt, **opts)
    return out.getvalue()


# ---- Images

def gradient(w, h, mode="RGBA"):
    img = Image.new("RGBA", (w, h))
    img.putdata([(x * 255 // max(w - 1, 1), y * 255 // max(h - 1, 1), 128, 64 + (x + y) % 192)
                 for y in range(h) for x in range(w)])
    return img if mode == "RGBA" else img.convert(mode)


def images():
    g = gradient(4, 3)
    write("image", "rgba.png", pillow(g, "PNG"))
    write("image", "gray.png", pillow(gradient(3, 2, "L"), "PNG"))
    write("image", "palette.png", pillow(g.convert("RGB").convert("P"), "PNG", transparency=0))
    write("image", "interlaced.png", pillow(gradient(9, 9, "RGB"), "PNG", interlace=1))
    write("image", "rgb16.png", pillow(Image.new("I;16", (2, 2), 40000), "PNG"))
    write("image", "anim.gif", pillow(g.convert("P"), "GIF", save_all=True,
                                      append_images=[gradient(4, 3, "P")], duration=10))
    write("image", "rgb.bmp", pillow(gradient(3, 3, "RGB"), "BMP"))
    write("image", "rgba.tga", pillow(g, "TGA"))
    write("image", "rle.tga", pillow(g, "TGA", compression="tga_rle"))
    write("image", "rgb.ppm", pillow(gradient(3, 2, "RGB"), "PPM"))
    write("image", "gray.pgm", pillow(gradient(3, 2, "L"), "PPM"))
    # 16-bit PNMs, whose conversion in this stb_image read past its buffer.
    write("image", "deep.pgm", b"P5\n3 2\n65535\n" + struct.pack(">6H", 0, 1, 0x80FF, 0xFF00, 7, 65535))
    write("image", "deep.ppm", b"P6\n3 2\n355\n" + bytes(range(36)))
    # JPEG, which went to libjpeg-turbo after stb_image's Huffman tables were
    # written out of bounds by this very file (Pillow's 8 x 8 at quality 50).
    flat = Image.new("RGB", (8, 8), (10, 200, 30))
    write("image", "flat.jpg", pillow(flat, "JPEG", quality=50))
    write("image", "progressive.jpg", pillow(gradient(9, 7, "RGB"), "JPEG", progressive=True))
    # The crafted files of the image tests: a huge declared size, an empty
    # image data chunk, a PNM width beyond 32 bits, a Huffman table overflow.
    crafted = os.path.join(HERE, "..", "fixtures", "images")
    for name in ("huge_header.gif", "empty_idat.png", "pnm_overflow.pgm", "huffman_overflow.jpg"):
        with open(os.path.join(crafted, name), "rb") as f:
            write("image", "crafted_" + name, f.read())
    # Radiance HDR, flat (not run-length) scanlines of RGBE pixels.
    write("image", "tiny.hdr", b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 2\n" + bytes([128, 64, 32, 129] * 4))


def assets():
    os.makedirs(ASSETS, exist_ok=True)
    gradient(8, 8).save(os.path.join(ASSETS, "s.png"))


# ---- Sounds

def sounds():
    with tempfile.TemporaryDirectory() as tmp:
        def made(name, *cmd):
            path = os.path.join(tmp, name)
            subprocess.run([c.replace("OUT", path) for c in cmd], check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            with open(path, "rb") as f:
                return f.read()

        def sox(name, *args):
            return made(name, "sox", "-n", *args[:-1], "OUT", "synth", args[-1], "sine", "440")

        write("audio", "u8_mono.wav", sox("a.wav", "-r", "8000", "-c", "1", "-b", "8", "-e", "unsigned", "0.02"))
        write("audio", "s16_stereo.wav", sox("b.wav", "-r", "22050", "-c", "2", "-b", "16", "0.02"))
        write("audio", "f32_mono.wav", sox("c.wav", "-r", "48000", "-c", "1", "-b", "32", "-e", "floating-point", "0.01"))
        # SDL converts ADPCM to 16-bit itself.
        write("audio", "ima_adpcm.wav", sox("d.wav", "-r", "8000", "-c", "1", "-e", "ima-adpcm", "0.05"))
        write("audio", "ms_adpcm.wav", sox("e.wav", "-r", "8000", "-c", "2", "-e", "ms-adpcm", "0.05"))
        write("audio", "stereo.ogg", sox("f.ogg", "-r", "22050", "-c", "2", "0.1"))
        write("audio", "three_channels.ogg", sox("g.ogg", "-r", "8000", "-c", "3", "0.05"))
        # The file that crashed stb_vorbis: a good 0.5 s Ogg with its count
        # of comments (byte 163) changed from 1 to 3 or 149.
        good = bytearray(sox("h.ogg", "-r", "44100", "-c", "1", "0.5"))
        write("audio", "mono.ogg", bytes(good))
        assert good[162] == 1 and good[150:162] == b"Environment)"
        for n in (3, 149):
            good[162] = n
            write("audio", "comments_%d.ogg" % n, bytes(good))
        write("audio", "sox.mp3", sox("i.mp3", "-r", "44100", "-c", "1", "0.05"))
        wav = os.path.join(tmp, "b.wav")
        write("audio", "lame_gapless.mp3", made("j.mp3", "lame", "--quiet", "-b", "64", wav, "OUT"))
        write("audio", "lame_mono.mp3", made("k.mp3", "lame", "--quiet", "-m", "m", "-b", "32", wav, "OUT"))


# ---- Scenes: the stream's words

def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def f32(v):
    return struct.pack("<f", v)


def buf(b):
    if b is None:
        return u32(0xFFFFFFFF)
    if isinstance(b, str):
        b = b.encode("utf-8")
    raw = u32(len(b)) + b + b"\0"
    return raw + b"\0" * (-len(raw) % 4)


def header(window=0):
    """time_ms and the scene kind; the harness picks its window size by time_ms."""
    return u32(window) + u32(1)


HEADER = header()


def grid(ox=0, oy=0, ydir=1):
    return u32(7) + f32(ox) + f32(oy) + u32(ydir)


def passes(count, screenshot=0):
    return u32(8) + u32(count) + u32(screenshot)


def pass_header(target=None, w=0, h=0, rgba=(0, 0, 0, 255), transient=0, clear=1):
    return b"".join(u32(c) for c in rgba) + buf(target) + u32(w) + u32(h) + u32(transient) + u32(clear)


END_PASS = u32(9)


def rgba(c):
    return b"".join(u32(v) for v in c)


def solid(x, y, w, h, c=(255, 0, 0, 255), blend=1, code=1):
    return u32(code) + f32(x) + f32(y) + f32(0) + f32(w) + f32(h) + rgba(c) + u32(blend)


def border(x, y, w, h, c=(0, 255, 0, 255)):
    return solid(x, y, w, h, c, code=5)


def line(x, y, x2, y2, c=(0, 0, 255, 255), blend=2):
    return u32(4) + f32(x) + f32(y) + f32(0) + f32(x2) + f32(y2) + rgba(c) + u32(blend)


def sprite(path, x, y, w, h, angle=0.0, c=(255, 255, 255, 255), tile=(0, 0, -1, -1), source=(0, 0, -1, -1),
           flip=(0, 0), anchor=(0.5, 0.5), blend=1, scale=100):
    return (u32(2) + buf(path) + b"".join(f32(v) for v in (x, y, 0, w, h, 0, 0, angle)) + rgba(c) +
            b"".join(f32(v) for v in tile) + b"".join(f32(v) for v in source) + u32(flip[0]) + u32(flip[1]) +
            f32(anchor[0]) + f32(anchor[1]) + u32(blend) + u32(scale))


def label(text, x, y, size=0.0, font=None, align=0, valign=0, c=(255, 255, 255, 255)):
    return (u32(3) + f32(x) + f32(y) + f32(0) + buf(text) + buf(font) + f32(size) + u32(align) + rgba(c) +
            u32(valign) + u32(1))


def triangle(pts, path="pixel", source=(0, 0, 8, 0, 0, 8), c=(255, 255, 0, 255), scale=100):
    xyz = []
    for (x, y) in pts:
        xyz += [x, y, 0]
    return (u32(17) + b"".join(f32(v) for v in xyz) + rgba(c) + buf(path) + b"".join(f32(v) for v in source) +
            u32(1) + u32(scale))


def screenshot(path, x, y, w, h, tolerance=-1, key=(0, 0, 0), a=0):
    return (u32(6) + buf(path) + f32(x) + f32(y) + f32(w) + f32(h) + u32(tolerance) + rgba(key) + u32(a))


def scenes():
    every = (header(1) + grid() + passes(1) + pass_header() +
             solid(10, 10, 100, 50) + border(20, 20, 60, 30) + line(0, 0, 300, 200) +
             sprite("s.png", 100, 100, 64, 64, angle=30.0, flip=(1, 0)) +
             sprite("s.png", 200, 100, 32, 32, tile=(2, 2, 4, 4), blend=3, scale=200) +
             sprite("s.png", 300, 100, 32, 32, source=(1, 1, 5, 5), anchor=(0, 1), flip=(0, 1), blend=4) +
             label("Hi \u00e9\u20ac", 400, 300, size=3.0, align=1, valign=1) +
             label("font", 10, 700, font="font.ttf", align=2, valign=2) +
             triangle([(500, 500), (600, 500), (550, 600)]) +
             triangle([(600, 600), (700, 600), (650, 700)], path="s.png") +
             END_PASS)
    write("scene", "every_primitive", every)

    target = (HEADER + grid() + passes(2) +
              pass_header("rt", 64, 64, rgba=(0, 0, 255, 255)) + solid(0, 0, 32, 32) + END_PASS +
              pass_header() + sprite("rt", 0, 0, 128, 128) + END_PASS)
    write("scene", "render_target", target)

    transient = (HEADER + grid() + passes(2) +
                 pass_header("tmp", 16, 16, transient=1, clear=0) + line(0, 0, 16, 16) + END_PASS +
                 pass_header() + sprite("tmp", 0, 0, 16, 16) + END_PASS)
    write("scene", "transient_target", transient)

    shot = (HEADER + grid() + passes(1, screenshot=1) + pass_header(rgba=(10, 20, 30, 255)) +
            solid(0, 0, 40, 40, c=(200, 100, 50, 255)) + END_PASS +
            screenshot("shot.png", 0, 0, 64, 32, tolerance=8, key=(10, 20, 30), a=0))
    write("scene", "screenshot", shot)

    centred = (header(2) + grid(640, 360, -1) + passes(1) + pass_header() + solid(0, 0, 20, 20) +
               sprite("s.png", -100, -100, 50, 50) + END_PASS)
    write("scene", "grid_centred", centred)

    pixels = bytes([255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 128])
    once = (HEADER + u32(13) + buf("up") + u32(2) + u32(2) + buf(pixels) +
            grid() + passes(1) + pass_header() + sprite("up", 0, 0, 20, 20) + END_PASS +
            u32(10) + buf("up") + u32(11) + u32(0) + u32(15) + buf("s.png") + u32(1) + u32(1) +
            u32(16) + buf("hand") + u32(18) + u32(1) + u32(14) + buf("https://example.invalid/") +
            u32(12) + u32(1) + u32(0))
    write("scene", "one_time_requests", once)

    # Hostile numbers, one scene each, into a render target or on screen in a
    # frame that takes a screenshot. Before the executor checked what it hands
    # SDL, the infinite anchor, the flipped sprite at -2147483000 and the NaN
    # texture coordinate crashed the software renderer, and the huge rotated
    # sprite asked for 10 GB.
    nan, inf = float("nan"), float("inf")
    into_target = {
        "angle_nan": sprite("s.png", 0, 0, 32, 32, angle=nan),
        "anchor_x_nan": sprite("s.png", 0, 0, 32, 32, angle=45.0, anchor=(nan, 0.5)),
        "anchor_y_inf": sprite("s.png", 0, 0, 32, 32, angle=45.0, anchor=(0.5, inf)),
        "anchor_1e30": sprite("s.png", 0, 0, 32, 32, angle=45.0, anchor=(1e30, 0.5)),
        "huge_rotated": sprite("s.png", 0, 0, 5e4, 5e4, angle=30.0),
    }
    for name, prim in into_target.items():
        write("scene", "hostile_target_" + name, HEADER + grid() + passes(2) + pass_header("rt", 1280, 720) + prim +
              END_PASS + pass_header() + sprite("rt", 0, 0, 64, 64) + END_PASS)
    in_screenshot_frame = {
        "anchor_inf": sprite("s.png", 10, 10, 32, 32, angle=10.0, anchor=(inf, -inf)),
        "x_min_flipped": sprite("s.png", -2147483000, 0, 32, 32, flip=(0, 1)),
        "triangle_source_nan": triangle([(0, 0), (50, 0), (0, 50)], path="s.png", source=(0, 0, 8, 0, 0, nan)),
    }
    for name, prim in in_screenshot_frame.items():
        write("scene", "hostile_screenshot_" + name, HEADER + grid() + passes(1, screenshot=1) + pass_header() +
              prim + END_PASS + screenshot("shot.png", 0, 0, 16, 16))
    # Large triangles textured from large targets, whose area times texel
    # coordinates overflowed the software rasteriser's int arithmetic: half
    # the screen from a 1280x720 target, and a tall target drawn into itself
    # (which read unmapped memory).
    write("scene", "large_triangle_from_target", HEADER + grid() + passes(2) +
          pass_header("big", 1280, 720, rgba=(0, 255, 0, 255)) + END_PASS + pass_header() +
          triangle([(0, 0), (1280, 0), (0, 720)], path="big", source=(0, 720, 1280, 720, 0, 0)) + END_PASS)
    write("scene", "large_triangle_into_itself", HEADER + grid() + passes(1) + pass_header("tall", 256, 1792) +
          triangle([(500, 500), (600, 0), (0, 0)], path="tall", source=(0, 0, 0, 0, 0, 0)) + END_PASS)
    write("scene", "hostile_screenshot_far", HEADER + grid() + passes(1, screenshot=1) + pass_header() + END_PASS +
          screenshot("far.png", 0, -3e9, 100, 100))

# ---- JSON, XML, HTTP, cvar files

def texts():
    write("json", "object.json", '{"a": 1, "b": [true, false, null], "c": {"d": "e\\u00e9\\ud83d\\ude00"}, "": -0.5}')
    write("json", "numbers.json", "[0, -0, 1e400, -1e400, 9223372036854775807, 9223372036854775808, 1.5e-320, 2e3]")
    write("json", "nested.json", "[" * 40 + "{}" + "]" * 40)
    write("json", "strings.json", '["\\"\\\\\\/\\b\\f\\n\\r\\t", "\\ud800", "\\u0000x", "caf\u00e9"]')
    write("json", "bad.json", '{"a": [1, 2,, ] "b"')

    write("xml", "doc.xml", '<?xml version="1.0"?>\n<root a="1" b="">text &amp; more<!-- c -->tail'
                            '<child x="&lt;"/><![CDATA[raw <data>]]><?pi some data?></root>\n')
    write("xml", "entities.xml", '<!DOCTYPE r [<!ENTITY e "entity text">]><r>&e;&#65;&#x263A;</r>')
    write("xml", "namespaces.xml", '<a:r xmlns:a="urn:x" a:at="v"><a:c/>  \n  <d>   spaced   </d></a:r>')
    write("xml", "external.xml", '<!DOCTYPE r SYSTEM "file:///etc/passwd"><r>&ext;</r>')
    write("xml", "utf16.xml", "\ufeff<r>\u00e9</r>".encode("utf-16-le"))
    write("xml", "unclosed.xml", "<r><c a='1'>")
    # A few hundred bytes that expand, in small pieces, past expat's
    # amplification limit: only a text buffer that grows geometrically gets
    # there within the fuzzer's time limit.
    laughs = ['<!ENTITY l0 "lollollollollollollol">']
    laughs += ['<!ENTITY l%d "%s">' % (i, ("&l%d;" % (i - 1)) * 10) for i in range(1, 9)]
    write("xml", "expansion.xml", "<!DOCTYPE r [" + "".join(laughs) + "]><r>&l8;</r>")

    # HTTP: the first byte is the harness's send size (0: all at once).
    write("httpserver", "get", b"\0GET /index.html HTTP/1.0\r\nHost: localhost\r\nUser-Agent: x\r\n\r\n")
    write("httpserver", "post_split", b"\x03POST /eval HTTP/1.1\r\nContent-Length: 11\r\n\r\nputs 'hi';")
    write("httpserver", "head_bare_lf", b"\x01HEAD / HTTP/1.0\nAccept: */*\n\n")
    write("httpserver", "two_lengths", b"\0POST / HTTP/1.0\r\nContent-Length: 1\r\ncontent-length: 2\r\n\r\nab")
    write("httpserver", "huge_length", b"\0PUT / HTTP/1.0\r\nContent-Length: 99999999999999999999999\r\n\r\n")
    write("httpserver", "nul_header", b"\0GET /a HTTP/1.0\r\nX: a\0b\r\nY: c\r\n\r\n")
    write("httpserver", "no_space", b"\x07GARBAGE\r\n\r\n")
    write("httpserver", "short_body", b"\0POST /x HTTP/1.0\r\nContent-Length: 50\r\n\r\nonly some")

    write("cvar", "types.txt", "s = a b = c  \ni=-12\nu = 4294967295\nf = 1e39\nb = true\n"
                               "late.s = pending\nlate.i = 0x10\nlate.f = nan\nlate.b = yes\n")
    write("cvar", "comments.txt", "  # comment\r\n; x=1\r\n\t \r\nx # y = 1\rb=0\n")
    write("cvar", "invalid.txt", "=starts with equals\nno equals here\nlocked = changed\n  s  =  \n")
    write("cvar", "bom_nul.txt", b"\xef\xbb\xbfs=bom\ni=1\0 = 2\nb=\n")


def main():
    if os.path.isdir(CORPUS):
        shutil.rmtree(CORPUS)
    images()
    sounds()
    assets()
    scenes()
    texts()


if __name__ == "__main__":
    main()
