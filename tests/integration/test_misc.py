"""FFI::Misc and FFI::MRB in the running engine: parsing, measuring from the
simulation thread, cvars, the log, controller mappings and native extensions
from a folder and from the archive appended to the program."""
import io
import json
import os
import unittest
import zipfile

from harness import BUILD_DIR, Sandbox, headless_env

SAMPLE_EXT = os.path.join(BUILD_DIR, "fixtures", "native", "linux-amd64", "sample_ext.so")
MAPPING = "030000005e0400008e02000014010000,Test Pad,a:b0,b:b1,"

GAME = r'''
def show(key, value)
  puts "#{key} #{value.inspect}"
end

def tick args
  m = $yew.ffi_misc
  show "XML", m.parse_xml('<a x="1"><b/>t</a>', true)
  show "XML_FILE", m.parse_xml_file('data/doc.xml', false)
  show "XML_BAD", m.parse_xml('<a>', true)
  show "JSON_FILE", m.parse_json_file('data/doc.json')
  show "JSON_BAD", m.parse_json('{"a": }')
  show "PARSE_OK", $yew.ffi_mrb.parse("def x; end")
  show "PARSE_BAD", $yew.ffi_mrb.parse("def x\n")
  $yew.ffi_mrb.eval("def evaluated; :yes; end")
  show "EVAL", evaluated
  show "EVAL_RAISE", (begin; $yew.ffi_mrb.eval("raise IndexError, 'deep'"); rescue IndexError => e; e.message; end)
  m.yew_dlopen('sample_ext')
  show "EXT", (FFI::Sample.calls rescue $!.class)
  m.yew_dlopen('zipped_ext')
  show "ZEXT", (FFI::Sample.calls rescue $!.class)
  show "CVAR", [m.cvar_register('game.speed', 'h', 'float', '1.5'), m.cvar_get('game.speed'),
                m.cvar_register('game.bad', 'h', 'Float', '1'), m.cvar_islocked('game.speed')]
  show "TEXT0", m.calcstringbox("Hello", 0, "font.ttf")
  show "TEXT2", m.calcstringbox("Hello", 2, "font.ttf")
  show "SPRITE", m.calcspritebox("sprites/box.png")
  show "SPRITE_MISSING", m.calcspritebox("sprites/none.png")
  m.log("MyGame", 3, "warned from the game 100%s")
  m.add_controller_config("''' + MAPPING + r'''")
  show "DEVICE", m.device_size
  m.set_window_title("Titled")
  $yew.request_quit
end
'''


def png(width, height):
    import struct
    import zlib
    raw = b"".join(b"\x00" + b"\xff\x00\x00\xff" * width for _ in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


DOC = {"name": "level 1", "tiles": [1, 2.5, None, True], "meta": {"w": 16, "h": 1e3}}


def ruby_inspect(v):
    """Python's json value as the engine's Ruby conversion shows it."""
    if v is None:
        return "nil"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, (int, float)):
        return str(int(v)) if float(v).is_integer() else repr(float(v))
    if isinstance(v, str):
        return json.dumps(v)
    if isinstance(v, list):
        return "[" + ", ".join(ruby_inspect(x) for x in v) + "]"
    return "{" + ", ".join(json.dumps(k) + "=>" + ruby_inspect(x) for k, x in v.items()) + "}"


class MiscTest(unittest.TestCase):
    def test_misc_services_in_the_running_engine(self):
        if not os.path.exists(SAMPLE_EXT):
            self.skipTest("the sample extension is not built: " + SAMPLE_EXT)
        with open(SAMPLE_EXT, "rb") as f:
            ext = f.read()
        with Sandbox() as box:
            game = box.game("g", GAME, files={
                "data/doc.xml": "<?xml version='1.0'?>\n<doc><item k='v'>one &amp; two</item></doc>\n",
                "data/doc.json": json.dumps(DOC),
                "sprites/box.png": png(16, 8),
                "native/linux-amd64/sample_ext.so": ext,
            })
            buf = io.BytesIO()
            with zipfile.ZipFile(buf, "w") as z:
                z.writestr("native/linux-amd64/zipped_ext.so", ext)
            with open(box.engine, "ab") as engine:
                engine.write(buf.getvalue())
            tmp = box.path("tmp")
            os.makedirs(tmp)
            r = box.run(game, env=headless_env(box.root, TMPDIR=tmp))
            self.assertEqual(r.status, 0, r)
            got = {}
            for line in r.stdout.splitlines():
                key, _, value = line.partition(" ")
                if key.replace("_", "").isalnum() and key.isupper():
                    got[key] = value

            self.assertEqual(got["XML"], '{:type=>:element, :name=>nil, :children=>[{:type=>:element, :name=>"a", '
                             ':children=>[{:type=>:element, :name=>"b", :children=>[]}, {:type=>:content, '
                             ':data=>"t"}], :attributes=>{"x"=>"1"}}]}')
            self.assertEqual(got["XML_FILE"], '{:type=>:element, :name=>nil, :children=>[{:type=>:element, '
                             ':name=>"doc", :children=>[{:type=>:element, :name=>"item", :children=>'
                             '[{:type=>:content, :data=>"one & two"}], :attributes=>{"k"=>"v"}}]}]}')
            self.assertEqual(got["XML_BAD"], "nil")
            self.assertEqual(got["JSON_FILE"], ruby_inspect(DOC))
            self.assertEqual(got["JSON_BAD"], "nil")
            self.assertEqual(got["PARSE_OK"], '"Syntax OK"')
            self.assertRegex(got["PARSE_BAD"], r'^"line 2:0: .*\\n"$')
            self.assertEqual(got["EVAL"], ":yes")
            self.assertEqual(got["EVAL_RAISE"], '"deep"')
            self.assertEqual(got["EXT"], '"lookup+log-funcall;api;"')
            # The copy from the archive is a library of its own, whose
            # definitions replace the folder's.
            self.assertEqual(got["ZEXT"], '"lookup+log-funcall;api;"')
            self.assertEqual([n for n in os.listdir(tmp) if n.startswith("brambleoak")], [],
                             "the private copy is removed")
            self.assertFalse(os.path.exists(os.path.join(box.install, "brambleoak-sharedobjs")))
            self.assertEqual(got["CVAR"], "[true, 1.5, false, false]")
            w0, h0 = [float(x) for x in got["TEXT0"].strip("[]").split(",")]
            w2, h2 = [float(x) for x in got["TEXT2"].strip("[]").split(",")]
            self.assertGreater(w0, 30)
            self.assertGreater(w2, w0)
            self.assertGreater(h2, h0)
            self.assertEqual(got["SPRITE"], "[16, 8]")
            self.assertEqual(got["SPRITE_MISSING"], "[256, 256]")
            self.assertEqual(got["DEVICE"], "[]")
            with open(os.path.join(box.install, "user_controller_mappings.txt")) as f:
                self.assertEqual(f.read(), MAPPING + "\n")
            logs = os.path.join(box.install, "logs")
            text = "".join(open(os.path.join(logs, n), errors="replace").read() for n in os.listdir(logs))
            self.assertIn("warned from the game 100%s", text)
            self.assertIn("MyGame", text)
            # The archived library was loaded from a private folder under TMPDIR.
            self.assertRegex(text, r"load_shared_object " + os.path.realpath(tmp) +
                             r"/brambleoak-sharedobjs-\w+/obj-\d+-0\.so")
            self.assertIn("Can't register cvar 'game.bad' with unknown type 'Float'", text)


if __name__ == "__main__":
    unittest.main()
