"""Cursors need a video driver that can make them; the dummy driver the
other tests use cannot. This runs the cursor cases of the texture-cache
test binary on an X server of its own (Xvfb) with SDL's x11 driver."""
import unittest

from harness import run_gtest_under_xvfb


class CursorX11(unittest.TestCase):
    def test_cursors_under_xvfb(self):
        run_gtest_under_xvfb(self, "test_texture_cache", "TextureCacheTest.*Cursor*:TextureHash.*", [
            "TextureCacheTest.ImageCursorsAreMadeOnceAndRetried",
            "TextureCacheTest.SystemCursorsAreCachedUnderTheirKey",
        ])


if __name__ == "__main__":
    unittest.main()
