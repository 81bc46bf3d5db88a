"""Input end to end: the engine runs a fixture game that prints what it reads
from args.inputs while the test drives the keyboard, the mouse and a game
controller.

Events get in through a small library preloaded into the engine (built here
from tests/fixtures/input/inject.c): on the render thread, before each
SDL_PollEvent, it pushes the SDL events the test asks for and plugs in, moves
and unplugs one of SDL's own virtual game controllers. From SDL's event queue
on, everything is the engine's path: the render thread's input packet, the
intake, the bridge, args.inputs and the game.

A second case drives a real X server (Xvfb) with xdotool, so keys and the
mouse arrive the way a desktop delivers them."""
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import FIXTURES, Sandbox, headless_env, wait_for_output, x_server

GAME = os.path.join(FIXTURES, "input", "game")
SHIM_SOURCE = os.path.join(FIXTURES, "input", "inject.c")

# SDL key codes.
SDLK_A = 97
SDLK_ESCAPE = 27
KMOD_LSHIFT = 0x0001


def build_shim(out_dir):
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "sdl2"], check=True,
                           capture_output=True, text=True).stdout.split()
    out = os.path.join(out_dir, "inject.so")
    subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-o", out, SHIM_SOURCE, *flags, "-ldl"], check=True)
    return out


class InputEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.shim_dir = tempfile.mkdtemp(prefix="brambleoak-inject-")
        cls.shim = build_shim(cls.shim_dir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.shim_dir, ignore_errors=True)

    def setUp(self):
        self.box = Sandbox()
        self.game = os.path.join(self.box.root, "game")
        shutil.copytree(GAME, self.game)
        self.fifo_path = self.box.path("commands")
        os.mkfifo(self.fifo_path)
        env = headless_env(self.box.root,
                           LD_PRELOAD=self.shim,
                           BRAMBLEOAK_INJECT_FIFO=self.fifo_path,
                           # The dummy window never has focus; SDL then drops
                           # joystick input unless told otherwise.
                           SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS="1")
        # Under AddressSanitizer the preloaded shim comes before its runtime; that is fine here.
        asan = os.environ.get("ASAN_OPTIONS", "")
        env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "verify_asan_link_order=0"
        self.proc = self.box.start(self.game, env=env, merge_stderr=True)
        self.seen = b""
        self.pos = 0
        self.fifo = None

    def tearDown(self):
        if self.fifo is not None:
            os.close(self.fifo)
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
        self.box.close()

    def send(self, *commands):
        if self.fifo is None:
            self.fifo = os.open(self.fifo_path, os.O_WRONLY)
        os.write(self.fifo, "".join(c + "\n" for c in commands).encode())

    def expect(self, *lines):
        """Waits for the game's reports `lines`, after the ones expected before them. The
        lines of one call may come in any order: whether they land in one frame (and so in
        the game's printing order) or in two depends on how the engine's threads meet."""
        needles = [("INPUT " + line + "\n").encode() for line in lines]
        while any(self.seen.find(n, self.pos) < 0 for n in needles):
            self.seen = wait_for_output(self.proc, "\n", seen=self.seen)
        self.pos = max(self.seen.find(n, self.pos) + len(n) for n in needles)

    def test_keys_mouse_and_controller_reach_the_game(self):
        self.seen = wait_for_output(self.proc, "READY")

        self.send("key down %d %d" % (SDLK_A, KMOD_LSHIFT))
        self.expect("KEY_DOWN a shift=true")
        self.send("key up %d 0" % SDLK_A)
        self.expect("KEY_UP a held=")
        self.send("text h\u00e9")
        self.expect("TEXT h\u00e9")

        # The dummy display is 1024 x 768, so the window is 1024 x 576 and SDL
        # scales its points onto the 1280 x 720 canvas; the grid's y runs up.
        self.send("motion 512 288 0 0")
        self.expect("MOUSE 640 360 from 0 0")
        self.send("motion 100 100 -412 -188")
        self.expect("MOUSE 125 595 from 640 360")
        self.send("button down 1")
        self.expect("CLICK 125 595 button=1 left=true")
        self.send("button up 1")
        self.expect("MOUSE_UP 125 595 left=false")
        self.send("wheel 0 3")
        self.expect("WHEEL 0 3")

        self.send("pad attach TestPad")
        self.expect("PAD connected=true")
        self.send("pad button 0 1")  # A
        self.expect("PAD_DOWN a")
        self.expect("PAD_HELD a")
        self.send("pad button 0 0")
        self.expect("PAD_UP a")
        # Full right: the stick's value in steps of 1000 and as a share of its
        # travel; beyond the threshold it presses "right" as well.
        self.send("pad axis 0 32767")
        self.expect("PAD_STICK 32000 0 98", "PAD_DOWN right")
        # Full up reads positive.
        self.send("pad axis 1 -32768")
        self.expect("PAD_STICK 32000 32000 98")
        self.send("pad detach")
        self.expect("PAD connected=false", "PAD_STICK 0 0 0")

        self.send("key down %d 0" % SDLK_ESCAPE)
        out, _ = self.proc.communicate(timeout=30)
        self.seen += out
        self.assertEqual(self.proc.returncode, 0, self.seen.decode(errors="replace"))
        text = self.seen.decode(errors="replace")
        self.assertIn("[Engine]   Assigned to: player 1", text)
        self.assertIn("[Engine] This was player one's controller.", text)


class InputUnderX11(unittest.TestCase):
    """Keys and the mouse from a real X server: xdotool types and clicks into
    the engine's window under Xvfb, with SDL's x11 driver."""

    def test_xdotool_keys_and_clicks_reach_the_game(self):
        self.assertIsNotNone(shutil.which("xdotool"), "xdotool is not installed (tools/setup-debian.sh)")
        with Sandbox() as box, x_server("1280x1024x24") as display:
            game = os.path.join(box.root, "game")
            shutil.copytree(GAME, game)
            script = box.write("drive.sh", DRIVE_X11 % {"engine": box.engine, "game": game})
            os.chmod(script, 0o755)
            env = headless_env(box.root, SDL_VIDEODRIVER="x11", DISPLAY=display)
            run = subprocess.run([script], env=env, cwd=box.root, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 timeout=120)
            out = run.stdout.decode("utf-8", "replace")
            self.assertEqual(run.returncode, 0, out)
            # The window is 1280 x 720 on this screen, so window points are
            # canvas points; the grid's y runs up from the bottom.
            reports = [line for line in out.splitlines() if line.startswith("INPUT ")]
            for want in ("INPUT MOUSE 200 620 from ", "INPUT CLICK 200 620 button=3 left=false",
                         "INPUT MOUSE_UP 200 620 left=false", "INPUT KEY_DOWN b shift=false", "INPUT TEXT b",
                         "INPUT KEY_UP b held=", "INPUT KEY_DOWN escape shift=false"):
                self.assertTrue(any(r.startswith(want) for r in reports), "%r missing from\n%s" % (want, out))


# Starts the engine, waits for its window, then moves, clicks and types into
# it, each step once the game has reported the one before; escape ends the
# game. Every wait is for a condition, with a deadline a loaded machine meets.
DRIVE_X11 = r"""#!/bin/sh
"%(engine)s" "%(game)s" > engine.out 2>&1 &
pid=$!
# reported WHAT: waits until the game has printed a line starting "INPUT WHAT".
reported() {
  for i in $(seq 1 600); do
    grep -q "^INPUT $1" engine.out && return 0
    kill -0 $pid 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
for i in $(seq 1 600); do
  kill -0 $pid 2>/dev/null || break
  win=$(xdotool search --onlyvisible --pid $pid 2>/dev/null | head -n 1)
  [ -n "$win" ] && grep -q READY engine.out && break
  sleep 0.1
done
if [ -z "$win" ]; then echo "no window"; cat engine.out; kill $pid 2>/dev/null; exit 1; fi
xdotool mousemove --window $win 200 100
reported "MOUSE 200 620 " || echo "no mouse report"
xdotool mousemove --window $win 200 100 click 3
reported "MOUSE_UP " || echo "no click report"
xdotool key --clearmodifiers b
reported "KEY_UP b" || echo "no key report"
xdotool key Escape
for i in $(seq 1 600); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
if kill -0 $pid 2>/dev/null; then echo "engine did not quit"; kill $pid; fi
wait $pid
status=$?
cat engine.out
exit $status
"""


if __name__ == "__main__":
    unittest.main()
