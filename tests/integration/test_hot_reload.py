"""A running game picks up edits to its source files without a restart."""
import os
import time
import unittest

from harness import Sandbox, wait_for_output

VERSION = """
def tick args
  args.state.frames ||= 0
  args.state.frames += 1
  puts "VERSION %d frames=#{args.state.frames}" if args.state.frames %% 5 == 0
end
"""

BROKEN = """
def tick args
  if true
    puts "never"
  end end end
"""


def rewrite(path, text):
    # Put in place whole, as an editor saving through a temporary file does: these tests are
    # about what a finished save does, not about one caught half-written on a loaded machine.
    temporary = path + ".saving"
    with open(temporary, "w") as f:
        f.write(text)
    # Modification times are whole seconds: move each rewrite's well past the last one.
    rewrite.offset = getattr(rewrite, "offset", 0) + 5
    os.utime(temporary, (time.time() + rewrite.offset, time.time() + rewrite.offset))
    os.replace(temporary, path)


def save_now(path, text):
    """Puts a file in place whole, keeping the time it was written."""
    temporary = path + ".saving"
    with open(temporary, "w") as f:
        f.write(text)
    os.replace(temporary, path)


class HotReloadTest(unittest.TestCase):
    def test_edit_takes_effect_and_syntax_errors_keep_the_old_code(self):
        with Sandbox() as box:
            game = box.game("g", VERSION % 1)
            main = os.path.join(game, "app", "main.rb")
            proc = box.start(game, merge_stderr=True)
            try:
                seen = wait_for_output(proc, "VERSION 1")
                rewrite(main, VERSION % 2)
                seen = wait_for_output(proc, "VERSION 2", seen=seen)
                # State lives on across the reload.
                last = seen.decode().rsplit("VERSION 2 frames=", 1)[1].split()[0]
                self.assertGreater(int(last), 5)

                rewrite(main, BROKEN)
                seen = wait_for_output(proc, "* Failed to reload app/main.rb\nline ", seen=seen)
                report = seen.decode().rsplit("* Failed to reload app/main.rb\n", 1)[1]
                self.assertRegex(report, r"^line \d+:\d+: ")
                # The old tick still runs.
                seen = wait_for_output(proc, "VERSION 2", seen=seen)
            finally:
                proc.kill()
                proc.wait()

    def test_a_failed_reload_keeps_a_paused_game_paused(self):
        with Sandbox() as box:
            game = box.game("g", "def tick args\n  raise 'BOOM'\nend\n")
            main = os.path.join(game, "app", "main.rb")
            # Spam level logs the frame rate once a second, which shows the frames going on.
            proc = box.start(game, "--set", "log.level", "spam", merge_stderr=True)
            try:
                seen = wait_for_output(proc, "BOOM")
                rewrite(main, BROKEN)
                seen = wait_for_output(proc, "* Failed to reload app/main.rb", seen=seen)
                failed_at = len(seen)
                # The frame that reported the failure has ended (and with it the reload) before
                # the next save, which must then count as a change.
                seen = wait_for_output(proc, "Simulation fps:", seen=seen)
                rewrite(main, VERSION % 3)
                seen = wait_for_output(proc, "VERSION 3", seen=seen)
                # Unpaused by the failed reload, the old tick would have raised again.
                self.assertEqual(seen.count(b"* EXCEPTION"), 1, seen.decode())
                self.assertNotIn(b"BOOM", seen[failed_at:])
            finally:
                proc.kill()
                proc.wait()

    def test_two_saves_within_one_second_are_both_picked_up(self):
        with Sandbox() as box:
            game = box.game("g", VERSION % 1)
            main = os.path.join(game, "app", "main.rb")
            proc = box.start(game, merge_stderr=True)
            try:
                seen = wait_for_output(proc, "VERSION 1")
                # Both saves must share one whole-second modification time, the first must
                # have been loaded before the second, and the second comes 0.5 s after the
                # first: start at the top of a second, and try again when the machine is slow.
                version = 2
                for _ in range(10):
                    time.sleep(1.0 - time.time() % 1.0 + 0.02)
                    first_at = time.time()
                    save_now(main, VERSION % version)
                    first_mtime = int(os.stat(main).st_mtime)
                    seen = wait_for_output(proc, "VERSION %d " % version, seen=seen)
                    time.sleep(max(0.0, first_at + 0.5 - time.time()))
                    save_now(main, VERSION % (version + 1))
                    if int(os.stat(main).st_mtime) == first_mtime:
                        break
                    version += 2
                else:
                    self.skipTest("no two saves landed within one second")
                wait_for_output(proc, "VERSION %d " % (version + 1), seen=seen)
            finally:
                proc.kill()
                proc.wait()

    def test_required_files_load_with_the_game_and_reload_on_their_own(self):
        with Sandbox() as box:
            game = box.game("g", """
require 'app/helper'
require 'app/helper.rb'
def tick args
  puts "HELPER #{helper_value}" if args.tick_count % 5 == 0
end
""", files={"app/helper.rb": "def helper_value; 1; end\n"})
            proc = box.start(game, merge_stderr=True)
            try:
                # Defined before the first frame: no error, no pause.
                seen = wait_for_output(proc, "HELPER 1")
                self.assertNotIn(b"NoMethodError", seen)
                rewrite(os.path.join(game, "app", "helper.rb"), "def helper_value; 2; end\n")
                wait_for_output(proc, "HELPER 2", seen=seen)
            finally:
                proc.kill()
                proc.wait()


if __name__ == "__main__":
    unittest.main()
