"""The host against a hostile game. Every call into Ruby goes through
core/ruby_call: no other module calls the interpreter's method-call, protection
or inspect entries itself, which would bring back a raise unwinding through
host frames or an unprotected inspect. The interpreter's private layouts are
read in core/mruby_layout alone, where each read has its probe. A game that freezes what the host writes
into, or hands one kind of handle where another is wanted, gets an error or
nil, and the engine runs on."""
import os
import re
import shutil
import unittest

from harness import FIXTURES, Sandbox, headless_env
from test_http import EchoServer, OutputPump, free_port, request

SOURCE_DIR = os.environ.get("BRAMBLEOAK_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
MODULE_DIRS = ("core", "render", "audio", "net", "bindings", "bindings/draw", "host")
BOUNDARY = {os.path.join("core", "ruby_call.cpp"), os.path.join("core", "ruby_call.h")}
FORBIDDEN = re.compile(r"\b(mrb_funcall\w*|mrb_protect\w*|mrb_inspect)\s*\(")
LAYOUT_MODULE = {os.path.join("core", "mruby_layout.cpp"), os.path.join("core", "mruby_layout.h")}
# The fields and names of a Hash's entries and a method table's head.
PRIVATE_LAYOUT = re.compile(r"(\bhsh\.\w+|\bea_n_used\b|\bea_capa\b|\bMRB_HASH_HT\b|\bmt_tbl\b|\bhash_entry\b)")


def matches_outside(allowed, pattern):
    found = []
    scanned = 0
    for d in MODULE_DIRS:
        for name in sorted(os.listdir(os.path.join(SOURCE_DIR, d))):
            rel = os.path.join(d, name)
            if not name.endswith((".cpp", ".h")) or rel in allowed:
                continue
            scanned += 1
            with open(os.path.join(SOURCE_DIR, rel), encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    for m in pattern.finditer(line):
                        found.append(f"{rel}:{number}: {m.group(1)}")
    return scanned, found


class RubyBoundaryTest(unittest.TestCase):
    def test_only_the_boundary_calls_into_the_interpreter(self):
        scanned, found = matches_outside(BOUNDARY, FORBIDDEN)
        self.assertGreater(scanned, 20)
        self.assertEqual(found, [], "calls into Ruby outside core/ruby_call:\n" + "\n".join(found))

    def test_only_the_layout_module_reads_private_layouts(self):
        scanned, found = matches_outside(LAYOUT_MODULE, PRIVATE_LAYOUT)
        self.assertGreater(scanned, 20)
        self.assertEqual(found, [], "private layouts read outside core/mruby_layout:\n" + "\n".join(found))


FROZEN_PROGRESS = r'''
def tick args
  s = args.state
  if s.started.nil?
    s.started = true
    url = "http://127.0.0.1:#{$yew.ffi_file.read('echo_port.txt').to_i}/echo/frozen"
    # The host writes the progress Hash at every header, every chunk and at the end.
    $frozen = $yew.http_get(url)
    $frozen.freeze
    $watch = $yew.http_get(url)
  end
  s.done_at ||= args.tick_count if $watch[:complete]
  if s.done_at && args.tick_count > s.done_at + 30
    puts "FROZEN #{$frozen.frozen?} #{$frozen[:complete].inspect}"
    puts "WATCH #{$watch[:http_response_code]}"
    $yew.request_quit
  end
  $yew.request_quit if args.tick_count > 60 * 30
end
'''

FOREIGN_HANDLES = r'''
def tick args
  args.audio[:s] ||= { input: [1, 48000, [0.0] * 48000], looping: true }
  return unless args.tick_count == 2
  misc = $yew.ffi_misc
  cptr = args.audio[:s][:cptr]
  puts "AUDIO_HANDLE #{cptr.class}"
  # An audio source's handle, a CPtr made in Ruby and a copy name no server request.
  puts "RESPOND_AUDIO #{misc.http_respond(cptr, 200, 'x', nil).inspect}"
  puts "RESPOND_NEW #{misc.http_respond(FFI::CPtr.new, 200, 'x', nil).inspect}"
  puts "RESPOND_DUP #{misc.http_respond(cptr.dup, 200, 'x', nil).inspect}"
  cptr.send(:initialize)
  puts "STILL_PLAYING #{args.audio[:s][:cptr].equal?(cptr)}"
  $yew.request_quit
end
'''

REQUIRE_BASIC_OBJECT = r'''
def tick args
  $yew.require_file(BasicObject.new) if args.tick_count == 0
  return unless args.tick_count == 3
  puts "STILL TICKING"
  $yew.request_quit
end
'''

# The runtime's hand-over of a server request raises; the game goes on until the test is done.
RAISING_HAND_OVER = r'''
def tick args
  if args.tick_count == 0
    def $yew.new_http_request(*args)
      raise 'no requests here'
    end
    $yew.ffi_misc.httpserver_init($yew.ffi_file.read('server_port.txt').to_i)
    puts 'LISTENING'
  end
  $yew.request_quit if $yew.ffi_file.path_exists('done.txt') || args.tick_count > 60 * 60
end
'''


class HostileGameTest(unittest.TestCase):
    def run_game(self, main_rb, files=None):
        with Sandbox() as box:
            game = box.game("game", main_rb, files)
            r = box.run(game, timeout=120)
        self.assertEqual(r.status, 0, r)
        self.assertNotIn("Sanitizer", r.output, r)
        return r

    def test_a_frozen_progress_hash_is_reported_and_the_transfer_ends(self):
        with EchoServer() as echo:
            r = self.run_game(FROZEN_PROGRESS, {"echo_port.txt": str(echo.port)})
        self.assertIn("FROZEN true false", r.stdout, r)
        self.assertIn("WATCH 200", r.stdout, r)
        self.assertIn("FrozenError", r.output, r)

    def test_every_native_method_takes_hostile_values(self):
        with Sandbox() as box:
            game = os.path.join(box.root, "game")
            shutil.copytree(os.path.join(FIXTURES, "misc", "hostile_game"), game)
            r = box.run(game, timeout=300)
        self.assertEqual(r.status, 0, r)
        for bad in ("UNEXPECTED", "Sanitizer", "runtime error:"):
            self.assertNotIn(bad, r.output, r)
        self.assertIn("HOSTILE DONE", r.stdout, r)
        # Once with hostile arguments, once more with a frozen $cvars and a `new` that gives no Hash.
        calls = [int(n) for n in re.findall(r"CALLED (\d+)", r.stdout)]
        self.assertEqual(len(calls), 2, r)
        self.assertGreater(calls[0], 2000, r)
        self.assertGreater(calls[1], calls[0], r)

    def test_requiring_a_basic_object_leaves_the_game_ticking(self):
        r = self.run_game(REQUIRE_BASIC_OBJECT)
        self.assertIn("STILL TICKING", r.stdout, r)
        self.assertIn("TypeError", r.output, r)

    def test_a_request_the_runtime_raises_on_is_answered_at_once(self):
        with Sandbox() as box:
            port = free_port()
            game = box.game("game", RAISING_HAND_OVER, {"server_port.txt": str(port)})
            # The record is freed when answered: leak detection holds that under AddressSanitizer.
            env = headless_env(box.root, ASAN_OPTIONS="detect_leaks=1")
            proc = box.start(game, env=env, merge_stderr=True)
            try:
                pump = OutputPump(proc)
                pump.wait_for("LISTENING")
                # Answered while the game runs: 503 would be the answer of its shutdown.
                r, data = request(port, "GET", "/raise")
                box.write("done.txt", "", base=game)
                proc.wait(timeout=120)
                output = pump.text()
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
        self.assertEqual((r.status, r.reason), (500, "sad face"), output)
        self.assertEqual(data, b"The game could not take this request.\n")
        self.assertEqual(proc.returncode, 0, output)
        self.assertIn("no requests here", output)
        self.assertNotIn("Sanitizer", output)

    def test_handles_of_another_kind_answer_nil(self):
        r = self.run_game(FOREIGN_HANDLES)
        for line in ["AUDIO_HANDLE FFI::CPtr", "RESPOND_AUDIO nil", "RESPOND_NEW nil", "RESPOND_DUP nil",
                     "STILL_PLAYING true"]:
            self.assertIn(line, r.stdout, r)


if __name__ == "__main__":
    unittest.main()
