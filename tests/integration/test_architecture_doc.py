"""docs/architecture.md stays true to the tree: every repository path it gives in backticks exists,
and every function it names (written `name()`, or `Class#name()` for a Ruby method) is defined in a
file the same paragraph or list item names, or, where it names none, somewhere in the sources. The
README and CONTRIBUTING.md link to it."""
import os
import re
import unittest

SOURCE_DIR = os.path.abspath(os.environ.get("BRAMBLEOAK_SOURCE_DIR") or
                             os.path.join(os.path.dirname(__file__), "..", ".."))
DOC = os.path.join(SOURCE_DIR, "docs", "architecture.md")
SOURCE_DIRS = ("core", "render", "audio", "net", "bindings", "host", "bramble", "tools", "tests")

CODE = re.compile(r"`([^`\n]+)`")
PATH_LIKE = re.compile(r"^[\w.+-]+(?:/[\w.+-]*)*$")
FILE_EXTENSIONS = (".cpp", ".h", ".c", ".rb", ".py", ".md", ".sh", ".txt", ".supp")
FUNCTION = re.compile(r"^(?:([A-Z]\w*(?:::\w+)*)#)?([A-Za-z_]\w*[?!]?|<<|\[\])\(\)$")


def is_path(token):
    return PATH_LIKE.match(token) is not None and ("/" in token or token.endswith(FILE_EXTENSIONS))


def blocks(text):
    """Paragraphs and list items, each as one string."""
    out, current = [], []
    for line in text.splitlines():
        starts_item = re.match(r"^\s*(?:[-*]|\d+\.)\s", line) is not None
        if not line.strip() or starts_item or line.startswith("#"):
            if current:
                out.append(" ".join(current))
            current = [] if not line.strip() or line.startswith("#") else [line]
            if line.startswith("#"):
                out.append(line)
        else:
            current.append(line)
    if current:
        out.append(" ".join(current))
    return out


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def cpp_defines(text, name):
    # A definition starts at the beginning of its line, as the house style writes it, and is no
    # declaration (no semicolon closes the line).
    pattern = re.compile(r"^(?![#/ \t]).*?(?<![\w.>])" + re.escape(name) + r"\s*\(.*$", re.M)
    return any(not m.group(0).rstrip().endswith(";") for m in pattern.finditer(text))


def ruby_defines(text, owner, name):
    if not re.search(r"^\s*def (?:self\.)?" + re.escape(name) + r"(?:[\s(]|$)", text, re.M):
        return False
    return owner is None or re.search(r"^\s*(?:class|module) (?:\w+::)*" + re.escape(owner.split("::")[-1]) +
                                      r"\b", text, re.M) is not None


def all_sources():
    for top in SOURCE_DIRS:
        for root, _, names in os.walk(os.path.join(SOURCE_DIR, top)):
            if os.sep + "fixtures" in root or os.sep + "corpus" in root:
                continue
            for name in names:
                if name.endswith((".cpp", ".h", ".c", ".rb")):
                    yield os.path.join(root, name)


class ArchitectureDocTest(unittest.TestCase):
    def setUp(self):
        self.text = read(DOC)

    def defined_in(self, files, owner, name):
        for path in files:
            text = read(path)
            if path.endswith(".rb"):
                if ruby_defines(text, owner, name):
                    return True
            elif owner is None and cpp_defines(text, name):
                return True
        return False

    def test_every_path_it_gives_exists(self):
        paths = sorted({t for block in blocks(self.text) for t in CODE.findall(block) if is_path(t)})
        self.assertGreater(len(paths), 20)
        missing = [p for p in paths if not os.path.exists(os.path.join(SOURCE_DIR, p))]
        self.assertEqual(missing, [], "paths in docs/architecture.md that do not exist")

    def test_every_function_it_names_is_defined_where_it_says(self):
        everywhere = list(all_sources())
        wrong = []
        named = 0
        for block in blocks(self.text):
            tokens = CODE.findall(block)
            files = [os.path.join(SOURCE_DIR, t) for t in tokens
                     if is_path(t) and t.endswith((".cpp", ".h", ".c", ".rb")) and
                     os.path.isfile(os.path.join(SOURCE_DIR, t))]
            for t in tokens:
                m = FUNCTION.match(t)
                if not m:
                    continue
                named += 1
                owner, name = m.group(1), m.group(2)
                if not self.defined_in(files or everywhere, owner, name):
                    wrong.append(f"{t} (in {', '.join(os.path.relpath(f, SOURCE_DIR) for f in files) or 'the sources'})")
        self.assertGreater(named, 20)
        self.assertEqual(wrong, [], "functions docs/architecture.md names where they are not defined")

    def test_readme_and_contributing_link_to_it(self):
        for name in ("README.md", "CONTRIBUTING.md"):
            self.assertIn("(docs/architecture.md)", read(os.path.join(SOURCE_DIR, name)), name)


if __name__ == "__main__":
    unittest.main()
