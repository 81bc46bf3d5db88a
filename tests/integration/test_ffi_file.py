"""FFI::File over real PhysicsFS mounts: folders, a ZIP archive, and writes kept inside their directory."""
import os
import subprocess
import unittest
import zipfile

from harness import Sandbox

# The game prints one line per check, "KEY value", then quits.
CHECKS = r'''
def show(key, value)
  puts "#{key} #{value.inspect}"
end

def tick args
  f = $yew.ffi_file
  show "READ_NUL", f.read("data/nul.bin")
  show "READ_EMPTY", f.read("data/empty.txt")
  show "READ_MISSING", f.read("data/none.txt")
  show "READ_ZIP", f.read("zipped/inside.txt")
  show "MTIME_MISSING", f.mtime("data/none.txt")
  show "MTIME", f.mtime("data/empty.txt")
  show "EXISTS_DIR", f.path_exists("data")
  show "LIST", f.list("data").sort
  show "LIST_MISSING", f.list("nowhere")
  show "STAT", f.stat("data/nul.bin")
  show "STAT_DIR", (f.stat("data") || {})[:file_type]
  show "STAT_MISSING", f.stat("data/none.txt")
  show "IMAGE", f.load_image("sprites/two.png")
  show "IMAGE_MISSING", f.load_image("sprites/none.png")
  show "WRITE_DEEP", f.write("out/a/b/c.txt", "one")
  show "APPEND_DEEP", f.append("out/a/b/c.txt", "two")
  show "WRITE_ROOT", f.write_root("rootfile.txt", "root")
  ["../escape.txt", "a/../../escape.txt", "/tmp/escape-abs.txt", "", "./x.txt"].each_with_index do |p, i|
    show "TRAVERSAL#{i}", f.write(p, "bad")
  end
  show "SAVE", f.write("saves/slot.txt", "save")
  show "LIST_SAVES", f.list("saves").sort
  show "LIST_ROOT_TEMPS", f.list("").select { |n| n.start_with?(".write-") }
  show "NUL_PATH", [:write, :append, :write_root, :append_root].map { |m| f.send(m, "ok.txt\0../../escape.txt", "bad") }
  show "LINK_WRITE", [f.write("link_out/x.txt", "x"), f.append("link_out/x.txt", "x"), f.write("link_file", "x")]
  show "DELETE_OK", f.delete("deleteme.txt")
  begin
    f.delete("keepme.txt\0x")
    show "DELETE_NUL", "no error"
  rescue ArgumentError => e
    show "DELETE_NUL", e.message
  end
  begin
    f.delete("data/nul.bin")
    show "DELETE_RO", "no error"
  rescue RuntimeError => e
    show "DELETE_RO", e.message
  end
  show "VALUE", [[1, 2, 3].value(-1), [1, 2, 3].value(3), [1, 2, 3].value(-4), [].value(0)]
  show "A_MAP", [1, 2, 3].a_map { |x| x * 2 }
  show "FN_MAP", Fn.map([1, 2, 3]) { |x| x + 1 }
  catcher = Object.new
  def catcher.seen; @seen ||= []; end
  def catcher.method_missing(name, *args); seen << [name, *args]; end
  Fn.each_with_index_send([:a, :b], catcher, :place)
  show "SEND_MISSING", catcher.seen
  $yew.request_quit
end
'''


def png_2x1():
    """A 2x1 RGBA PNG built with the standard library: red then half-transparent blue."""
    import struct
    import zlib
    raw = b"\x00" + bytes([255, 0, 0, 255, 0, 0, 255, 128])
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 2, 1, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


class FfiFileTest(unittest.TestCase):
    def test_reads_writes_and_refusals(self):
        with Sandbox() as box:
            game = box.game("g", CHECKS, files={
                "data/nul.bin": b"a\x00b\x00",
                "data/empty.txt": "",
                "sprites/two.png": png_2x1(),
            })
            # The program file is mounted as an archive: a ZIP appended to it is searched last.
            with zipfile.ZipFile(box.path("extra.zip"), "w") as z:
                z.writestr("zipped/inside.txt", "from the zip")
                z.writestr("data/empty.txt", "shadowed by the game directory")
            with open(box.engine, "ab") as engine, open(box.path("extra.zip"), "rb") as archive:
                engine.write(archive.read())
            box.write("deleteme.txt", "x", base=box.install)
            box.write("keepme.txt", "x", base=box.install)
            elsewhere = box.path("elsewhere")
            box.write("target.txt", "keep", base=elsewhere)
            os.symlink(elsewhere, os.path.join(game, "link_out"))
            os.symlink(os.path.join(elsewhere, "target.txt"), os.path.join(game, "link_file"))
            # What saves killed mid-write left: of a process gone, and of one still running.
            gone = subprocess.Popen(["true"])
            gone.wait()
            running = subprocess.Popen(["sleep", "60"])
            self.addCleanup(running.wait)
            self.addCleanup(running.kill)
            stale, live = ".write-%d-0.tmp" % gone.pid, ".write-%d-0.tmp" % running.pid
            box.write(os.path.join("saves", stale), "x" * 1000, base=game)
            box.write(os.path.join("saves", live), "y", base=game)
            box.write(stale, "z", base=game)
            r = box.run(game, "--set", "unused.cvar", "1")
            self.assertEqual(r.status, 0, r)
            got = {}
            for line in r.stdout.splitlines():
                key, _, value = line.partition(" ")
                if key.isupper() or key[:-1].isupper():
                    got[key] = value
            st = os.stat(os.path.join(game, "data", "nul.bin"))
            self.assertEqual(got["READ_NUL"], '"a\\x00b\\x00"')
            self.assertEqual(got["READ_EMPTY"], '""')
            self.assertEqual(got["READ_ZIP"], '"from the zip"')
            self.assertEqual(got["READ_MISSING"], "nil")
            self.assertEqual(got["MTIME_MISSING"], "-1")
            self.assertEqual(int(got["MTIME"]), int(os.stat(os.path.join(game, "data", "empty.txt")).st_mtime))
            self.assertEqual(got["EXISTS_DIR"], "true")
            self.assertEqual(got["LIST"], '["empty.txt", "nul.bin"]')
            self.assertEqual(got["LIST_MISSING"], "[]")
            self.assertIn(":file_size=>4", got["STAT"])
            self.assertIn(":mod_time=>%d" % int(st.st_mtime), got["STAT"])
            self.assertIn(":file_type=>:regular", got["STAT"])
            self.assertTrue(got["STAT"].startswith('{:path=>"data/nul.bin"'), got["STAT"])
            self.assertEqual(got["STAT_DIR"], ":directory")
            self.assertEqual(got["STAT_MISSING"], "nil")
            red = 0xFF0000FF  # alpha highest, red lowest
            blue = 0x80FF0000
            self.assertEqual(got["IMAGE"], "[[%d, %d], 2, 1]" % (red, blue))
            self.assertEqual(got["IMAGE_MISSING"], "nil")
            self.assertEqual(got["WRITE_DEEP"], "true")
            self.assertEqual(got["APPEND_DEEP"], "true")
            with open(os.path.join(game, "out", "a", "b", "c.txt")) as f:
                self.assertEqual(f.read(), "onetwo")
            self.assertEqual(got["WRITE_ROOT"], "true")
            with open(os.path.join(box.install, "rootfile.txt")) as f:
                self.assertEqual(f.read(), "root")
            for i in range(5):
                self.assertEqual(got["TRAVERSAL%d" % i], "false", i)
            self.assertFalse(os.path.exists(os.path.join(box.root, "escape.txt")))
            self.assertFalse(os.path.exists("/tmp/escape-abs.txt"))
            self.assertEqual(got["SAVE"], "true")
            self.assertEqual(got["LIST_SAVES"], '["slot.txt"]')
            self.assertEqual(got["LIST_ROOT_TEMPS"], "[]")
            self.assertEqual(sorted(os.listdir(os.path.join(game, "saves"))), sorted([live, "slot.txt"]))
            self.assertEqual(got["NUL_PATH"], "[false, false, false, false]")
            for base in (game, box.install):
                self.assertFalse(os.path.exists(os.path.join(base, "ok.txt")))
            self.assertEqual(got["LINK_WRITE"], "[false, false, false]")
            self.assertEqual(os.listdir(elsewhere), ["target.txt"])
            with open(os.path.join(elsewhere, "target.txt")) as f:
                self.assertEqual(f.read(), "keep")
            self.assertEqual(got["DELETE_OK"], "nil")
            self.assertFalse(os.path.exists(os.path.join(box.install, "deleteme.txt")))
            self.assertEqual(got["DELETE_NUL"], '"path contains a NUL byte"')
            self.assertTrue(os.path.exists(os.path.join(box.install, "keepme.txt")))
            self.assertTrue(got["DELETE_RO"].startswith('"Error occurred in delete_file: PHYSFS_ERR_'), got["DELETE_RO"])
            self.assertEqual(got["VALUE"], "[3, nil, nil, nil]")
            self.assertEqual(got["A_MAP"], "[2, 4, 6]")
            self.assertEqual(got["FN_MAP"], "[2, 3, 4]")
            self.assertEqual(got["SEND_MISSING"], "[[:place, :a, 0], [:place, :b, 1]]")

    def test_game_shipped_inside_the_program_file(self):
        with Sandbox() as box:
            with zipfile.ZipFile(box.path("game.zip"), "w") as z:
                z.writestr("app/main.rb", "def tick args\n  puts 'FROM THE ARCHIVE'\n  $yew.request_quit\nend\n")
            with open(box.engine, "ab") as engine, open(box.path("game.zip"), "rb") as archive:
                engine.write(archive.read())
            r = box.run()
            self.assertEqual(r.status, 0, r)
            self.assertIn("FROM THE ARCHIVE", r.stdout)


if __name__ == "__main__":
    unittest.main()
