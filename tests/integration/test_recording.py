"""A game run with renderstream.filename set records its scenes into the write directory."""
import os
import resource
import signal
import struct
import subprocess
import unittest

from harness import QUIT_AFTER, SOURCE_DIR, Sandbox, headless_env

READER = os.path.join(SOURCE_DIR, "tests", "fixtures", "streams", "read_renderstream.py")


class RecordingTest(unittest.TestCase):
    def test_scenes_are_recorded_in_order(self):
        with Sandbox() as box:
            game = box.game("g", QUIT_AFTER % 20)
            r = box.run(game, "--set", "renderstream.filename", "run.qor")
            self.assertEqual(r.status, 0, r)
            path = os.path.join(box.install, "run.qor")
            out = subprocess.run(["/usr/bin/python3", READER, path], capture_output=True, text=True, check=True).stdout
            lines = out.splitlines()
            self.assertEqual(lines[0], "header QORENDER 4")
            records = [l.split() for l in lines if l.startswith("record ")]
            self.assertFalse([l for l in lines if l.startswith("error")], out)
            self.assertEqual(lines[-1], "end %d" % len(records))
            for rec in records:
                body = bytes.fromhex(rec[4])
                self.assertEqual(int(rec[1]), len(body))
                self.assertIn(struct.unpack_from("<I", body, 4)[0], (0, 1))
            # Scenes (kind 1) and mixed audio blocks (kind 0) are each written in time order;
            # the two interleave as they are produced.
            for kind in ("0", "1"):
                times = [int(rec[2]) for rec in records if rec[3] == kind]
                self.assertEqual(times, sorted(times), kind)
            # The first scene of start-up, one per tick, and the last scene drawn at shutdown.
            scenes = [rec for rec in records if rec[3] == "1"]
            self.assertGreaterEqual(len(scenes), 20)


    def test_a_full_disk_cuts_and_deletes_the_recording_with_an_error_logged(self):
        # The file-size limit stands in for a full disk: the recording outgrows it at once,
        # the log stays under it.
        def limit_file_size():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (100000, 100000))

        with Sandbox() as box:
            game = box.game("g", QUIT_AFTER % 60)
            proc = subprocess.run([box.engine, game, "--set", "renderstream.filename", "run.qor",
                                   "--set", "log.level_char", "true"],
                                  capture_output=True, timeout=60, env=headless_env(box.root), cwd=box.root,
                                  preexec_fn=limit_file_size)
            out = proc.stdout.decode("utf-8", "replace") + proc.stderr.decode("utf-8", "replace")
            self.assertEqual(proc.returncode, 0, out)
            path = os.path.join(box.install, "run.qor")
            self.assertFalse(os.path.exists(path))
            lines = [l for l in out.splitlines() if "Recording stopped" in l]
            self.assertEqual(len(lines), 1, out)
            self.assertIn("%s could not be written (" % path, lines[0])
            self.assertIn("and was deleted", lines[0])
            self.assertTrue(lines[0].startswith("! "), lines[0])


if __name__ == "__main__":
    unittest.main()
