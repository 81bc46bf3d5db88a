"""A game's common mistakes are reported once, with the file and line where there is one, on the
console and in the log file; the engine goes on running, so saving the fix brings the game up."""
import os
import re
import time
import unittest

from harness import QUIT_AFTER, Sandbox, wait_for_output

QUITS = QUIT_AFTER % 3

# Each game: its files, what is reported (the first line of a report names the log level it has
# in the log file), and the file whose saving fixes it.
CASES = [
    ("no main file", {}, "! [Engine] Couldn't find app/main.rb or app/main.rbc in '{game}'.",
     ("app/main.rb", QUITS)),
    ("no tick", {"app/main.rb": "SPEED = 3\n"},
     "! [Engine] app/main.rb defines no tick: def tick args is missing.", ("app/main.rb", QUITS)),
    ("missing require",
     {"app/main.rb": "require 'app/enemies'\n\ndef tick args\n  $yew.request_quit if Object.const_defined?(:ENEMIES)\nend\n"},
     "# [Engine] Couldn't find 'app/enemies.rb', required by app/main.rb:1.", ("app/enemies.rb", "ENEMIES = 3\n")),
    ("load-time NameError", {"app/main.rb": "SPEED = Settings.speed\ndef tick args; end\n"},
     "! [Engine] * Failed to load app/main.rb\napp/main.rb:1: uninitialized constant Settings (NameError)",
     ("app/main.rb", QUITS)),
    ("first-load syntax error", {"app/main.rb": "def tick args\n  if true\nend\n"},
     "! [Engine] * Failed to load app/main.rb\nline 4:0: syntax error, unexpected $end, expecting keyword_end",
     ("app/main.rb", QUITS)),
    ("tick raises", {"app/main.rb": "def tick args\n  n = args.tick_count\n  raise 'boom' if n == 2\nend\n"},
     "! [Game] * EXCEPTION: the game's tick raised and the game is paused until its code is reloaded.\n"
     "boom (RuntimeError)\n  app/main.rb:3:in tick", ("app/main.rb", QUITS)),
]

# The line prefix of a log entry: level mark, seconds, subsystem.
PREFIX = re.compile(r"^([.?\-#!*]) \d{6} (\[\w+\]) ", re.M)


def save(path, text):
    """Puts the file in place whole, with a modification time well past any the game had."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    temporary = path + ".saving"
    with open(temporary, "w") as f:
        f.write(text)
    later = time.time() + 10
    os.utime(temporary, (later, later))
    os.replace(temporary, path)


class GameMistakesTest(unittest.TestCase):
    def test_each_mistake_is_reported_once_on_the_console_and_in_the_log_file(self):
        with Sandbox() as box:
            runs = []
            for index, (name, files, report, fix) in enumerate(CASES):
                game = box.path("game%d" % index)
                os.makedirs(game)
                for rel, text in files.items():
                    box.write(rel, text, base=game)
                log_name = "case%d.log" % index
                proc = box.start(game, "--set", "log.filename", log_name, merge_stderr=True)
                runs.append((name, game, report.format(game=game), fix, log_name, proc))
            for name, game, report, fix, log_name, proc in runs:
                with self.subTest(name):
                    level, subsystem, text = report.split(" ", 2)
                    try:
                        seen = wait_for_output(proc, text)
                        save(os.path.join(game, fix[0]), fix[1])
                        status = proc.wait(timeout=60)
                        seen += proc.stdout.read()
                    finally:
                        proc.kill()
                        proc.wait()
                        proc.stdout.close()
                    console = seen.decode("utf-8", "replace")
                    # The engine went on running: the saved fix brought the game up and it quit.
                    self.assertEqual(status, 0, console)
                    self.assertEqual(console.count(text), 1, console)
                    with open(os.path.join(box.install, "logs", log_name), encoding="utf-8") as f:
                        logged = f.read()
                    self.assertEqual(logged.count(text), 1, logged)
                    # In the file the report is one entry, at its level, in order with the others.
                    start = logged.index(text)
                    line_start = logged.rindex("\n", 0, start) + 1
                    prefix = PREFIX.match(logged, line_start)
                    self.assertIsNotNone(prefix, logged)
                    self.assertEqual(prefix.end(), start, logged)
                    self.assertEqual((prefix.group(1), prefix.group(2)), (level, subsystem), logged)


if __name__ == "__main__":
    unittest.main()
