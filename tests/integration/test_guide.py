"""Every Ruby example in docs/guide.md runs as a game: each ```ruby block becomes the
app/main.rb of a game directory, with the images and sounds it names made here, and
runs headless for a few frames. An exception, a file that does not load, an error the engine
prints while drawing, or a non-zero exit fails it.

Blocks fenced with any other language (```sh, ```text) are not games and are skipped.

Run one example by hand: /usr/bin/python3 test_guide.py --show N (N from 1)."""
import os
import re
import selectors
import socket
import subprocess
import sys
import time
import unittest

from harness import SOURCE_DIR, Sandbox, headless_env

GUIDE = os.path.join(SOURCE_DIR, "docs", "guide.md")

# Frames each example runs before the runner asks the engine to quit.
FRAMES = 20

# The example is required from a main.rb of the test's own. It wraps the runtime's
# per-frame step, which runs whether or not the game's tick does (an exception leaves the
# game paused), and ends the run either way.
RUNNER = """
class YEW::Runtime
  alias_method :__guide_sdl_tick, :__sdl_tick__
  def __sdl_tick__(sdl_ticks)
    __guide_sdl_tick(sdl_ticks)
    if @paused
      puts 'GUIDE-RUNNER: paused by an exception'
      request_quit
    elsif YEW.tick_count >= %d
      puts 'GUIDE-RUNNER: done'
      request_quit
    end
  end
end
require 'app/example.rb'
""" % FRAMES

# Lines the engine prints when something the game did failed, log lines of the warning and
# error levels among them.
FAILURE = re.compile(r"\* EXCEPTION|\* ERROR|\* Failed to (re)?load|GUIDE-RUNNER: paused|"
                     r"\((\w+::)*\w*(Error|Exception)\)|cannot load|WARNING|^[#!] \d+ ")

# A file an example requires is the reader's own: it is given here, empty, when the example
# does not make it (a missing one is warned about, which would fail the example).
REQUIRE = re.compile(r"""^\s*require\s+['"]([\w./-]+)['"]""", re.M)

ASSET = re.compile(r"""['"]([\w./-]+\.(png|jpg|bmp|wav|ogg|mp3))['"]""")


def guide_examples(text):
    """The ```ruby blocks of the guide, each with the line it starts on."""
    examples = []
    fence = None
    for number, line in enumerate(text.splitlines(), 1):
        if fence is None:
            m = re.match(r"^```(\S*)\s*$", line)
            if m:
                fence = (m.group(1), number + 1, [])
        elif line.startswith("```"):
            if fence[0] == "ruby":
                examples.append((fence[1], "\n".join(fence[2]) + "\n"))
            fence = None
        else:
            fence[2].append(line)
    return examples


def make_asset(path, kind):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    if kind in ("png", "jpg", "bmp"):
        from PIL import Image
        img = Image.new("RGBA", (64, 64))
        for y in range(64):
            for x in range(64):
                img.putpixel((x, y), (x * 4, y * 4, 128, 255))
        if kind != "png":
            img = img.convert("RGB")
        img.save(path, {"jpg": "JPEG", "bmp": "BMP", "png": "PNG"}[kind])
    else:
        # Half a second of a tone, in 16-bit samples where the format has a choice.
        bits = ["-b", "16"] if kind == "wav" else []
        subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", *bits, path, "synth", "0.5", "sine", "440"],
                       check=True, capture_output=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_example(box, index, source, timeout=120):
    """Runs one example; returns (exit status, output, ended by the runner)."""
    # An example's server gets a free port, so that test runs side by side do not fight
    # over the one the guide names.
    source = re.sub(r"^PORT = \d+$", "PORT = %d" % free_port(), source, flags=re.M)
    game = box.game("game%d" % index, RUNNER, {"app/example.rb": source})
    for name, kind in set(ASSET.findall(source)):
        make_asset(os.path.join(game, name), kind)
    for name in set(REQUIRE.findall(source)):
        path = os.path.join(game, name if name.endswith((".rb", ".rbc")) else name + ".rb")
        if not os.path.exists(path):
            box.write(path, "")
    proc = box.start(game, merge_stderr=True,
                     env=headless_env(box.root, SDL_AUDIODRIVER="dummy"))
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    out = b""
    deadline = time.monotonic() + timeout
    # Waits for the engine to end; a run that never ends (the runner itself failed to load) is
    # stopped once the deadline passes.
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            proc.kill()
            break
        if not sel.select(left):
            continue
        chunk = os.read(proc.stdout.fileno(), 65536)
        if not chunk:
            break
        out += chunk
    status = proc.wait()
    proc.stdout.close()
    text = out.decode("utf-8", "replace")
    return status, text, "GUIDE-RUNNER: done" in text


class GuideExamples(unittest.TestCase):
    def test_every_example_runs(self):
        with open(GUIDE, encoding="utf-8") as f:
            examples = guide_examples(f.read())
        self.assertTrue(examples, "no ```ruby blocks in " + GUIDE)
        with Sandbox() as box:
            for index, (line, source) in enumerate(examples, 1):
                with self.subTest(example=index, line=line):
                    status, output, finished = run_example(box, index, source)
                    bad = [l for l in output.splitlines() if FAILURE.search(l)]
                    detail = "guide.md line %d\n%s\n--- output\n%s" % (line, source, output)
                    self.assertEqual(bad, [], detail)
                    self.assertEqual(status, 0, detail)
                    self.assertTrue(finished, detail)

    def test_the_runner_catches_failures(self):
        # The checks above must see what a broken example does.
        cases = {
            "raises": "def tick args\n  raise 'boom' if args.tick_count == 3\nend\n",
            "syntax": "def tick args\n  args.outputs.solids << [\nend\n",
            "bad primitive": "def tick args\n  args.outputs.primitives << { x: 1 }\nend\n",
            "refused request": "def tick args\n  $yew.http_get('ftp://127.0.0.1/') if args.tick_count == 0\nend\n",
        }
        with Sandbox() as box:
            for index, (name, source) in enumerate(cases.items(), 1):
                with self.subTest(name):
                    status, output, finished = run_example(box, index, source)
                    self.assertTrue(any(FAILURE.search(l) for l in output.splitlines()) or not finished,
                                    output)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--show":
        with open(GUIDE, encoding="utf-8") as f:
            line, source = guide_examples(f.read())[int(sys.argv[2]) - 1]
        with Sandbox() as box:
            status, output, finished = run_example(box, 1, source)
            print(output)
            print("status", status, "finished", finished)
    else:
        unittest.main()
