"""The house rules of CONTRIBUTING.md that a reading of the sources can hold: the engine's locks and
atomics are SDL's, but for the exceptions named there; every native class is registered by an
ffi_init_<name> function that ffi_init calls; a function that implements a Ruby method ends in _m."""
import os
import re
import unittest

SOURCE_DIR = os.environ.get("BRAMBLEOAK_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
ENGINE_DIRS = ("core", "render", "audio", "net", "bindings", "host")

# A lock or an atomic that is not SDL's, and the files CONTRIBUTING names as its exceptions.
FOREIGN_SYNC = re.compile(
    r"(std::(?:recursive_|timed_|shared_)?mutex|std::atomic\w*|std::lock_guard|std::unique_lock|std::scoped_lock|"
    r"#include\s*<(?:mutex|atomic|shared_mutex)>|\bpthread_(?:mutex|spin|rwlock)\w*|\b__atomic_?\w*|\b__sync_\w+)")
SYNC_EXCEPTIONS = {"core/cvar.cpp", "core/cvar.h"}
SPIN_LOCK = re.compile(r"\b(SDL_SpinLock|SDL_AtomicLock|SDL_AtomicTryLock)\b")
SPIN_LOCK_EXCEPTIONS = {"bindings/parse.cpp"}

METHOD_DEFINITION = re.compile(
    r"\bmrb_define_(?:method|class_method|module_function|singleton_method)\s*\(\s*\w+\s*,\s*[^,]+,\s*\"[^\"]*\"\s*,\s*(\w+)")
CLASS_DEFINITION = re.compile(r"\bmrb_define_class(?:_under)?\s*\(")
# A function's first line, as the house style writes it: at the start of the line, without a semicolon.
FUNCTION_START = re.compile(r"^[A-Za-z][^;(]*?\b([A-Za-z_]\w*)\s*\([^;]*$")


def engine_sources():
    for top in ENGINE_DIRS:
        for root, _, names in os.walk(os.path.join(SOURCE_DIR, top)):
            for name in sorted(names):
                if name.endswith((".cpp", ".h")):
                    path = os.path.join(root, name)
                    yield os.path.relpath(path, SOURCE_DIR).replace(os.sep, "/"), path


def read_lines(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read().splitlines()


def without_comment(line):
    return line.split("//", 1)[0]


class ConventionsTest(unittest.TestCase):
    def test_locks_and_atomics_are_sdls_but_for_the_named_exceptions(self):
        found = []
        sources = list(engine_sources())
        self.assertGreater(len(sources), 40)
        for rel, path in sources:
            for number, line in enumerate(read_lines(path), 1):
                code = without_comment(line)
                for pattern, allowed in ((FOREIGN_SYNC, SYNC_EXCEPTIONS), (SPIN_LOCK, SPIN_LOCK_EXCEPTIONS)):
                    m = pattern.search(code)
                    if m and rel not in allowed:
                        found.append(f"{rel}:{number}: {m.group(1)}")
        self.assertEqual(found, [], "locks or atomics CONTRIBUTING does not name:\n" + "\n".join(found))

    def test_native_classes_are_defined_in_their_ffi_init_functions(self):
        found = []
        for rel, path in engine_sources():
            function = None
            for number, line in enumerate(read_lines(path), 1):
                m = FUNCTION_START.match(line)
                if m:
                    function = m.group(1)
                if CLASS_DEFINITION.search(without_comment(line)) and not (function or "").startswith("ffi_init_"):
                    found.append(f"{rel}:{number}: in {function}")
        self.assertEqual(found, [], "classes defined outside an ffi_init_<name> function:\n" + "\n".join(found))

    def test_functions_that_implement_ruby_methods_end_in_m(self):
        found = []
        for rel, path in engine_sources():
            for number, line in enumerate(read_lines(path), 1):
                for m in METHOD_DEFINITION.finditer(without_comment(line)):
                    if not m.group(1).endswith("_m"):
                        found.append(f"{rel}:{number}: {m.group(1)}")
        self.assertEqual(found, [], "Ruby methods whose function does not end in _m:\n" + "\n".join(found))

    def test_every_ffi_init_function_is_called_from_ffi_init(self):
        defined = set()
        for rel, path in engine_sources():
            if rel.endswith(".cpp"):
                for line in read_lines(path):
                    m = re.match(r"^(?:static )?void (ffi_init_\w+)\(GameState \*\w*\)$", line)
                    if m:
                        defined.add(m.group(1))
        text = "\n".join(read_lines(os.path.join(SOURCE_DIR, "bindings", "ffi.cpp")))
        body = text[text.index("void ffi_init(GameState"):]
        body = body[:body.index("\n}\n")]
        called = set(re.findall(r"\b(ffi_init_\w+)\(gs\);", body))
        self.assertGreater(len(defined), 8)
        self.assertEqual(defined - called, set())


if __name__ == "__main__":
    unittest.main()
