"""The log colours its stdout lines on a terminal only, and never its file.

Runs the log's probe (a case of the test_log binary) once under a pseudo
terminal made by Python's pty module and once with stdout on a pipe.
"""
import os
import pty
import subprocess
import tempfile
import unittest

BUILD_DIR = os.environ.get("BRAMBLEOAK_BUILD_DIR", "")
PROBE = os.path.join(BUILD_DIR, "test_log")

# (colour code, line as written without colour)
EXPECTED = [
    (90, b". [Probe] spam line"),
    (92, b"? [Probe] debug line"),
    (97, b"- [Probe] info line"),
    (93, b"# [Probe] warn line"),
    (91, b"! [Probe] error line"),
    (96, b"* [Probe] unfiltered line"),
    (None, b"? [Probe] odd line"),
]


def probe_env(tmp):
    env = dict(os.environ)
    env["BRAMBLE_LOG_PROBE_DIR"] = tmp
    env["GTEST_COLOR"] = "no"
    return env


def run_under_pty(tmp):
    args = [PROBE, "--gtest_filter=LogProbe.Terminal"]
    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.execve(PROBE, args, probe_env(tmp))
        finally:
            os._exit(127)
    out = b""
    while True:
        try:
            chunk = os.read(fd, 65536)
        except OSError:  # EIO once the child has gone
            break
        if not chunk:
            break
        out += chunk
    os.close(fd)
    _, status = os.waitpid(pid, 0)
    # The terminal turns each line feed into CR LF.
    return os.waitstatus_to_exitcode(status), out.replace(b"\r\n", b"\n")


def run_on_pipe(tmp):
    p = subprocess.run([PROBE, "--gtest_filter=LogProbe.Terminal"], env=probe_env(tmp),
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    return p.returncode, p.stdout


@unittest.skipUnless(BUILD_DIR and os.path.exists(PROBE), "needs the test_log binary in BRAMBLEOAK_BUILD_DIR")
class LogTerminal(unittest.TestCase):
    def check_file(self, tmp):
        with open(os.path.join(tmp, "logs", "probe.log"), "rb") as f:
            lines = f.read().split(b"\n")
        self.assertNotIn(b"\x1b", b"\n".join(lines))
        self.assertEqual(lines[-1], b"", "the file ends with a line break")
        self.assertTrue(lines[0].startswith(b"* [Engine] Log started at "), lines[0])
        self.assertEqual(lines[2], b"* [Engine] Platform: Linux")
        self.assertEqual(lines[3:3 + len(EXPECTED)], [line for _, line in EXPECTED])
        self.assertEqual(lines[-2], b"* [Engine] Logging shutting down")

    def test_colour_on_a_terminal(self):
        with tempfile.TemporaryDirectory() as tmp:
            rc, out = run_under_pty(tmp)
            self.assertEqual(rc, 0, out.decode(errors="replace"))
            lines = out.split(b"\n")
            for colour, line in EXPECTED:
                if colour is None:
                    self.assertIn(line, lines, "a level outside the table is printed plainly")
                else:
                    self.assertIn(b"\x1b[%dm%s\x1b[m" % (colour, line), lines)
            self.assertIn(b"\x1b[96m* [Engine] Logging shutting down\x1b[m", lines)
            self.check_file(tmp)

    def test_no_colour_on_a_pipe(self):
        with tempfile.TemporaryDirectory() as tmp:
            rc, out = run_on_pipe(tmp)
            self.assertEqual(rc, 0, out.decode(errors="replace"))
            self.assertNotIn(b"\x1b", out)
            lines = out.split(b"\n")
            for _, line in EXPECTED:
                self.assertIn(line, lines)
            self.check_file(tmp)


if __name__ == "__main__":
    unittest.main()
