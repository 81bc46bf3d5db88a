"""Cursors, fullscreen and mouse grab as scenes ask for them. The dummy
video driver cannot make cursors or grab a mouse, so the scene executor's
window cases run here on an X server of their own (Xvfb) with SDL's x11
driver, and URL opening (a stand-in xdg-open) once more with a display
present; everything else of the executor is tested on the dummy driver."""
import os
import shutil
import subprocess
import unittest


def test_binary():
    engine = os.environ.get("BRAMBLEOAK", "")
    build = os.environ.get("BRAMBLEOAK_BUILD_DIR") or os.path.dirname(engine)
    return os.path.join(build, "test_scene_executor")


class ExecutorX11(unittest.TestCase):
    def test_window_requests_under_xvfb(self):
        binary = test_binary()
        self.assertTrue(os.access(binary, os.X_OK), "test binary not built: " + binary)
        self.assertIsNotNone(shutil.which("xvfb-run"), "xvfb-run is not installed")
        env = dict(os.environ)
        env["SDL_VIDEODRIVER"] = "x11"
        env["SDL_RENDER_DRIVER"] = "software"
        env.pop("DISPLAY", None)
        run = subprocess.run(
            ["xvfb-run", "-a", "-s", "-screen 0 1920x1080x24", binary, "--gtest_filter=Executor.X11*:Executor.Urls*"],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
        out = run.stdout.decode("utf-8", "replace")
        self.assertEqual(run.returncode, 0, out)
        # The cases must have run, not been skipped for want of a driver.
        for case in ("X11Cursors", "X11FullscreenAndGrab", "UrlsOpenWithTheSystemHandlerOnce"):
            self.assertIn("[       OK ] Executor." + case, out)


if __name__ == "__main__":
    unittest.main()
