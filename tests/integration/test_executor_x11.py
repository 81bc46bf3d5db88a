"""Cursors, fullscreen and mouse grab as scenes ask for them. The dummy
video driver cannot make cursors or grab a mouse, so the scene executor's
window cases run here on an X server of their own (Xvfb) with SDL's x11
driver, and URL opening (a stand-in xdg-open) once more with a display
present; everything else of the executor is tested on the dummy driver.
Huge sprites are drawn once more by OpenGL, which places every texel exactly:
the cases that hold on the software renderer hold there too."""
import unittest

from harness import run_gtest_under_xvfb


class ExecutorX11(unittest.TestCase):
    def test_window_requests_under_xvfb(self):
        run_gtest_under_xvfb(self, "test_scene_executor", "Executor.X11*:Executor.Urls*", [
            "Executor.X11Cursors", "Executor.X11FullscreenAndGrab", "Executor.UrlsOpenWithTheSystemHandlerOnce",
        ])

    def test_huge_sprites_under_opengl(self):
        run_gtest_under_xvfb(self, "test_scene_executor", "Executor.HugeSprites*", [
            "Executor.HugeSpritesAreCutToTheTarget", "Executor.HugeSpritesShowTheirTexelsWhereAnUncutDrawWould",
        ], render_driver="opengl")


if __name__ == "__main__":
    unittest.main()
