"""Cursors need a video driver that can make them; the dummy driver the
other tests use cannot. This runs the cursor cases of the texture-cache
test binary on an X server of its own (Xvfb) with SDL's x11 driver."""
import os
import shutil
import subprocess
import unittest


def test_binary():
    engine = os.environ.get("BRAMBLEOAK", "")
    build = os.environ.get("BRAMBLEOAK_BUILD_DIR") or os.path.dirname(engine)
    return os.path.join(build, "test_texture_cache")


class CursorX11(unittest.TestCase):
    def test_cursors_under_xvfb(self):
        binary = test_binary()
        self.assertTrue(os.access(binary, os.X_OK), "test binary not built: " + binary)
        self.assertIsNotNone(shutil.which("xvfb-run"), "xvfb-run is not installed")
        env = dict(os.environ)
        env["SDL_VIDEODRIVER"] = "x11"
        env["SDL_RENDER_DRIVER"] = "software"
        env.pop("DISPLAY", None)
        run = subprocess.run(
            ["xvfb-run", "-a", binary, "--gtest_filter=TextureCacheTest.*Cursor*:TextureHash.*"],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
        out = run.stdout.decode("utf-8", "replace")
        self.assertEqual(run.returncode, 0, out)
        # The cases that need real cursors must have run, not been skipped.
        for case in ("ImageCursorsAreMadeOnceAndRetried", "SystemCursorsAreCachedUnderTheirKey"):
            self.assertIn("[       OK ] TextureCacheTest." + case, out)


if __name__ == "__main__":
    unittest.main()
