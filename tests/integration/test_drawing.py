"""A game drawing every kind of primitive on the software renderer, checked in the screenshots
it takes through args.outputs.screenshots (decoded by Pillow) and in its recorded scenes."""
import os
import sys
import unittest

from harness import FIXTURES, Sandbox

sys.path.insert(0, os.path.join(FIXTURES, "drawing"))
import scene_decode  # noqa: E402

from PIL import Image  # noqa: E402

RED, GREEN, BLUE, WHITE, BLACK = (255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255), (0, 0, 0)


def pixel(image, gx, gy):
    """The colour at grid point (gx, gy): the grid's origin is the bottom left, the image's the top left."""
    return image.getpixel((gx, 719 - gy))[:3]


class DrawingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.box = Sandbox()
        with open(os.path.join(FIXTURES, "drawing", "every_primitive.rb")) as f:
            source = f.read()
        cls.game = cls.box.game("g", source)
        # A 2 x 2 image made by Pillow: red, green on top; blue, white below.
        quad = Image.new("RGBA", (2, 2))
        quad.putdata([RED + (255,), GREEN + (255,), BLUE + (255,), WHITE + (255,)])
        os.makedirs(os.path.join(cls.game, "sprites"))
        quad.save(os.path.join(cls.game, "sprites", "quad.png"))
        cls.result = cls.box.run(cls.game, "--set", "renderstream.filename", "scenes.qor")
        shots = os.path.join(cls.game, "shots")
        cls.all = Image.open(os.path.join(shots, "all.png")).convert("RGBA") \
            if os.path.exists(os.path.join(shots, "all.png")) else None
        cls.keyed = Image.open(os.path.join(shots, "keyed.png")).convert("RGBA") \
            if os.path.exists(os.path.join(shots, "keyed.png")) else None

    @classmethod
    def tearDownClass(cls):
        cls.box.close()

    def setUp(self):
        self.assertEqual(self.result.status, 0, self.result)
        self.assertIsNotNone(self.all, "no screenshot was written\n%r" % self.result)
        self.assertNotIn("ERROR", self.result.output)

    def assertColour(self, gx, gy, want, what):
        got = pixel(self.all, gx, gy)
        self.assertEqual(got, want, "%s at grid (%d, %d): %r" % (what, gx, gy, got))

    def test_screenshot_is_the_canvas(self):
        self.assertEqual(self.all.size, (1280, 720))
        self.assertColour(640, 600, BLACK, "background")

    def test_solid_and_array_solid(self):
        self.assertColour(60, 60, RED, "solid Hash")
        self.assertColour(12, 12, RED, "solid corner")
        self.assertColour(60, 112, BLACK, "above the solid")
        self.assertColour(60, 350, GREEN, "solid Array")

    def test_sprite_from_png_and_flipped(self):
        # The image's top row is at the sprite's top.
        self.assertColour(175, 85, RED, "sprite top left")
        self.assertColour(225, 85, GREEN, "sprite top right")
        self.assertColour(175, 35, BLUE, "sprite bottom left")
        self.assertColour(225, 35, WHITE, "sprite bottom right")
        self.assertColour(285, 85, GREEN, "flipped top left")
        self.assertColour(335, 85, RED, "flipped top right")

    def test_label(self):
        lit = sum(1 for x in range(395, 700) for y in range(60, 105)
                  if sum(pixel(self.all, x, y)) > 600)
        self.assertGreater(lit, 100, "white text pixels under the label's anchor")
        self.assertEqual(pixel(self.all, 390, 80), BLACK)

    def test_border_is_an_outline(self):
        self.assertColour(600, 60, WHITE, "border left edge")
        self.assertColour(699, 60, WHITE, "border right edge")
        self.assertColour(650, 60, BLACK, "inside the border")

    def test_triangle(self):
        self.assertColour(800, 40, BLUE, "inside the triangle")
        self.assertColour(755, 100, BLACK, "beside the triangle's apex")

    def test_render_target_as_sprite(self):
        self.assertColour(950, 60, (255, 0, 255), "render target drawn as a sprite")

    def test_pixel_array_as_sprite(self):
        # Rows top to bottom: red, green, then blue, white.
        self.assertColour(1075, 85, RED, "pixel array top left")
        self.assertColour(1125, 85, GREEN, "pixel array top right")
        self.assertColour(1075, 35, BLUE, "pixel array bottom left")
        self.assertColour(1125, 35, WHITE, "pixel array bottom right")

    def test_untextured_sprite_and_entities(self):
        self.assertColour(1210, 60, (0, 255, 255), "sprite without a path")
        self.assertColour(200, 350, (255, 128, 0), "object read through its readers")
        self.assertColour(350, 350, (128, 0, 255), "OpenEntity")
        self.assertColour(500, 350, BLACK, "alpha 0 is not drawn")

    def test_line(self):
        column = [pixel(self.all, 250, y) for y in range(248, 253)]
        self.assertIn((255, 255, 0), column)
        self.assertEqual(pixel(self.all, 600, 250), BLACK, "past the line's end")

    def test_colour_keyed_screenshot(self):
        self.assertIsNotNone(self.keyed)
        self.assertEqual(self.keyed.size, (120, 120))
        # Red is keyed to alpha 0; the black background keeps its alpha.
        self.assertEqual(self.keyed.getpixel((60, 60)), (255, 0, 0, 0))
        self.assertEqual(self.keyed.getpixel((115, 5)), (0, 0, 0, 255))

    def test_recorded_passes(self):
        scenes = scene_decode.scenes(os.path.join(self.box.install, "scenes.qor"))
        self.assertGreater(len(scenes), 10)
        # The first scene is the start-up's: the bottom-left grid.
        self.assertEqual(scenes[0][0]["kind"], "set_grid")
        self.assertEqual((scenes[0][0]["origin_y"], scenes[0][0]["y_direction"]), (720.0, 0xFFFFFFFF))
        frame = [c for c in scenes[-1] if c["kind"] == "passes"][0]
        self.assertEqual([p["target"] for p in frame["passes"]], [b"pixel", b"rt", None])
        white, rt, screen = frame["passes"]
        self.assertEqual((white["background_r"], white["background_a"]), (255, 255))
        self.assertEqual((rt["render_width"], rt["render_height"]), (50, 50))
        self.assertEqual((screen["render_width"], screen["render_height"]), (1280, 720))
        uploads = [c for c in scenes[-1] if c["kind"] == "upload_pixel_array"]
        self.assertEqual([(u["name"], u["w"], u["h"]) for u in uploads], [(b"pa", 2, 2)])
        self.assertEqual(uploads[0]["pixels"], bytes([255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255,
                                                      255, 255, 255, 255]))


class CentredGridTest(unittest.TestCase):
    """origin_center! moves x and y alike, on screen and in screenshots, while a render target
    still draws from its own bottom left (the framework's own target runs first every frame)."""

    @classmethod
    def setUpClass(cls):
        cls.box = Sandbox()
        with open(os.path.join(FIXTURES, "drawing", "centred_grid.rb")) as f:
            cls.game = cls.box.game("g", f.read())
        cls.result = cls.box.run(cls.game)

    @classmethod
    def tearDownClass(cls):
        cls.box.close()

    def shot(self, name):
        path = os.path.join(self.game, "shots", name)
        self.assertTrue(os.path.exists(path), "no %s\n%r" % (name, self.result))
        return Image.open(path).convert("RGB")

    def test_the_solid_at_grid_zero_is_at_the_canvas_centre(self):
        self.assertEqual(self.result.status, 0, self.result)
        canvas = self.shot("canvas.png")
        lit = [(x, y) for x in range(1280) for y in range(720) if canvas.getpixel((x, y)) == RED]
        self.assertEqual((min(lit), max(lit)), ((640, 340), (659, 359)))
        # The canvas asked for in grid units is the whole canvas: nothing of it lies outside.
        path = os.path.join(self.game, "shots", "canvas.png")
        self.assertEqual(Image.open(path).convert("RGBA").getpixel((5, 715)), (0, 0, 0, 255))

    def test_a_screenshot_is_placed_on_the_same_grid(self):
        around = self.shot("around.png")
        self.assertEqual(around.size, (40, 40))
        self.assertEqual(around.getpixel((10, 10)), RED)
        self.assertEqual(around.getpixel((29, 29)), RED)
        self.assertEqual(around.getpixel((5, 5)), BLACK)
        self.assertEqual(around.getpixel((35, 35)), BLACK)

    def test_a_render_target_draws_from_its_bottom_left(self):
        # The target's 100 x 100 lands at grid x 200..300, y 100..200: image x 840..940, y 160..260.
        canvas = self.shot("canvas.png")
        self.assertEqual(canvas.getpixel((845, 255)), (255, 0, 255))
        self.assertEqual(canvas.getpixel((845, 235)), BLUE)
        self.assertEqual(canvas.getpixel((865, 255)), BLUE)


if __name__ == "__main__":
    unittest.main()
