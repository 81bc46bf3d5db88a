"""Every call into Ruby goes through host/ruby_call: no other module calls the
interpreter's method-call, protection or inspect entries itself, which would
bring back a raise unwinding through host frames or an unprotected inspect."""
import os
import re
import unittest

SOURCE_DIR = os.environ.get("BRAMBLEOAK_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
MODULE_DIRS = ("host", "render", "audio", "net", "bindings")
BOUNDARY = {os.path.join("host", "ruby_call.cpp"), os.path.join("host", "ruby_call.h")}
FORBIDDEN = re.compile(r"\b(mrb_funcall\w*|mrb_protect\w*|mrb_inspect)\s*\(")


class RubyBoundaryTest(unittest.TestCase):
    def test_only_the_boundary_calls_into_the_interpreter(self):
        found = []
        scanned = 0
        for d in MODULE_DIRS:
            for name in sorted(os.listdir(os.path.join(SOURCE_DIR, d))):
                rel = os.path.join(d, name)
                if not name.endswith((".cpp", ".h")) or rel in BOUNDARY:
                    continue
                scanned += 1
                with open(os.path.join(SOURCE_DIR, rel), encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        for m in FORBIDDEN.finditer(line):
                            found.append(f"{rel}:{number}: {m.group(1)}")
        self.assertGreater(scanned, 20)
        self.assertEqual(found, [], "calls into Ruby outside host/ruby_call:\n" + "\n".join(found))


if __name__ == "__main__":
    unittest.main()
