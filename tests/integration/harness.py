"""Runs the real engine headless on small fixture games."""
import contextlib
import os
import shutil
import signal
import subprocess
import tempfile
import time

ENGINE = os.environ.get("BRAMBLEOAK") or os.path.join(
    os.environ.get("BRAMBLEOAK_BUILD_DIR", "../../build"), "brambleoak")
BUILD_DIR = os.path.dirname(os.path.abspath(ENGINE))
SOURCE_DIR = os.environ.get("BRAMBLEOAK_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
FIXTURES = os.path.join(SOURCE_DIR, "tests", "fixtures")


def headless_env(home, **extra):
    env = dict(os.environ)
    env.update({
        "SDL_VIDEODRIVER": "dummy",
        "SDL_RENDER_DRIVER": "software",
        "SDL_AUDIODRIVER": "dummy",
        "XDG_DATA_HOME": os.path.join(home, "xdg-data"),
        "HOME": home,
    })
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    env.update(extra)
    return env


class Sandbox:
    """A temporary installation of the engine (its own copy, so logs and writes stay here)."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="brambleoak-test-")
        self.install = os.path.join(self.root, "install")
        os.makedirs(self.install)
        self.engine = os.path.join(self.install, "brambleoak")
        shutil.copy2(ENGINE, self.engine)
        shutil.copy2(os.path.join(BUILD_DIR, "font.ttf"), os.path.join(self.install, "font.ttf"))

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def write(self, relpath, text, base=None):
        full = os.path.join(base or self.root, relpath)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        mode = "wb" if isinstance(text, bytes) else "w"
        with open(full, mode) as f:
            f.write(text)
        return full

    def game(self, name, main_rb, files=None, base=None):
        """Writes a game directory holding app/main.rb and the given extra files."""
        gdir = os.path.join(base or self.root, name)
        self.write("app/main.rb", main_rb, base=gdir)
        for rel, text in (files or {}).items():
            self.write(rel, text, base=gdir)
        return gdir

    def run(self, *args, timeout=60, env=None, cwd=None):
        proc = subprocess.run([self.engine, *args], capture_output=True, timeout=timeout,
                              env=env or headless_env(self.root), cwd=cwd or self.root)
        return Result(proc.returncode, proc.stdout.decode("utf-8", "replace"),
                      proc.stderr.decode("utf-8", "replace"))

    def start(self, *args, env=None, merge_stderr=False):
        """Starts the engine in the background; with merge_stderr, both streams arrive on stdout."""
        return subprocess.Popen([self.engine, *args], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT if merge_stderr else subprocess.PIPE,
                                env=env or headless_env(self.root), cwd=self.root)


class Result:
    def __init__(self, status, stdout, stderr):
        self.status = status
        self.stdout = stdout
        self.stderr = stderr
        self.output = stdout + stderr

    def __repr__(self):
        return "status %d\n--- stdout\n%s\n--- stderr\n%s" % (self.status, self.stdout, self.stderr)


def wait_for_output(proc, needle, timeout=30, seen=b""):
    """Reads the process's stdout until `needle` appears after what was already `seen`;
    returns everything read so far."""
    import selectors
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    start = len(seen)
    deadline = time.monotonic() + timeout
    while needle.encode() not in seen[start:]:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError("timed out waiting for %r; got %r" % (needle, seen.decode(errors="replace")))
        for key, _ in sel.select(left):
            chunk = os.read(key.fd, 65536)
            if not chunk:
                raise AssertionError("process ended before %r; got %r" % (needle, seen.decode(errors="replace")))
            seen += chunk
    return seen


QUIT_AFTER = """
def tick args
  args.state.n ||= 0
  args.state.n += 1
  $yew.request_quit if args.state.n >= %d
end
"""


@contextlib.contextmanager
def x_server(screen):
    """An X server (Xvfb) of the caller's own; yields its DISPLAY. The server picks a free display
    number itself (-displayfd, which claims it by its lock file), and it has exited, socket and
    lock removed, before this returns, so a server started next cannot lose its socket to this
    one's shutdown (xvfb-run -a does neither: two runs may pick one number, and it does not wait).
    It does not reset when its last client leaves (-noreset): a test that polls with xdotool
    while the engine starts would otherwise have the engine connect during a reset and fail."""
    xvfb = shutil.which("Xvfb")
    if not xvfb:
        raise AssertionError("Xvfb is not installed (tools/setup-debian.sh)")
    read_end, write_end = os.pipe()
    server = subprocess.Popen([xvfb, "-displayfd", str(write_end), "-screen", "0", screen, "-nolisten", "tcp", "-noreset"],
                              pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    try:
        # Written once the server takes connections; the pipe closes unwritten when it fails.
        with os.fdopen(read_end) as numbers:
            number = numbers.readline().strip()
        if not number:
            raise AssertionError("Xvfb did not start")
        yield ":" + number
    finally:
        server.terminate()
        try:
            server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


def run_gtest_under_xvfb(testcase, binary_name, gtest_filter, must_pass, screen="1920x1080x24",
                         render_driver="software"):
    """Runs cases of a unit-test binary on an X server of their own with SDL's x11 driver
    (the dummy driver cannot make cursors or grab a mouse), and checks that the named
    cases ran and passed rather than being skipped."""
    binary = os.path.join(BUILD_DIR, binary_name)
    testcase.assertTrue(os.access(binary, os.X_OK), "test binary not built: " + binary)
    env = dict(os.environ)
    env["SDL_VIDEODRIVER"] = "x11"
    env["SDL_RENDER_DRIVER"] = render_driver
    with x_server(screen) as display:
        env["DISPLAY"] = display
        run = subprocess.run([binary, "--gtest_filter=" + gtest_filter], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, timeout=300)
    out = run.stdout.decode("utf-8", "replace")
    testcase.assertEqual(run.returncode, 0, out)
    for case in must_pass:
        testcase.assertIn("[       OK ] " + case, out)
