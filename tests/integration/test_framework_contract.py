"""What the engine and games rely on in the framework image, checked in the real engine on
small fixture games that print one "KEY value" line per check and quit."""
import os
import unittest

from harness import Sandbox

# Runs each check once, printing its value or the exception it raised.
CHECK_HELPER = r'''
def check(key)
  value = begin
    yield.inspect
  rescue Exception => e
    "RAISED #{e.class}: #{e.message}"
  end
  puts "#{key} #{value}"
end
'''


def run_checks(box, tick_body, files=None):
    game = box.game("g", CHECK_HELPER + "def tick args\n" + tick_body + "\n  $yew.request_quit\nend\n", files)
    r = box.run(game)
    if r.status != 0:
        raise AssertionError(repr(r))
    got = {}
    for line in r.stdout.splitlines():
        key, _, value = line.partition(" ")
        if key.isupper():
            got[key] = value
    return got, r


def png_bytes():
    from PIL import Image
    import io
    out = io.BytesIO()
    Image.new("RGBA", (2, 2), (255, 0, 0, 255)).save(out, "PNG")
    return out.getvalue()


class TextureAtlasTest(unittest.TestCase):
    def test_sprites_in_directories_with_dots_in_their_names(self):
        png = png_bytes()
        files = {rel: png for rel in ("sprites/a.png", "sprites/a@200.png", "sprites/ui.hd/b.png",
                                      "sprites/ui.hd/b@150.png", "sprites/v1.2/deep/c.png",
                                      "sprites/v1.2/deep/c@125.png", "sprites/plain.png")}
        with Sandbox() as box:
            got, r = run_checks(box, '''
  atlas = $yew.get_texture_atlas("sprites")
  check("KEYS") { atlas.keys.sort }
  check("B150") { [atlas["sprites/ui.hd/b.png"][:texture_150], atlas["sprites/ui.hd/b.png"][:texture_300_scale_enum]] }
''', files)
            self.assertEqual(got.get("KEYS"), '["sprites/a.png", "sprites/ui.hd/b.png", "sprites/v1.2/deep/c.png"]', r)
            self.assertEqual(got.get("B150"), '["sprites/ui.hd/b@150.png", 150]', r)


if __name__ == "__main__":
    unittest.main()
