"""Geometry, vectors and matrices, random numbers and output-array pushes in the real engine,
through the framework image, checked against the reference models in tests/fixtures/math."""
import os
import sys
import unittest

from harness import FIXTURES, Sandbox

sys.path.insert(0, os.path.join(FIXTURES, "math"))
import model  # noqa: E402

# The game prints one line per check, "KEY value", then quits.
CHECKS = r'''
def show(key, value)
  puts "#{key} #{value.inspect}"
end

def tick args
  srand(12345)
  show "RAND", (0...700).map { rand(2**32) }.last(5)
  srand(7)
  first = [rand(1000), rand, [1, 2, 3, 4, 5].shuffle]
  show "REPLAY", srand(7) == 7 && first == [rand(1000), rand, [1, 2, 3, 4, 5].shuffle]
  srand(3)
  list = (0...10).to_a
  show "SAMPLE", (0...5).map { list.sample }
  a = { x: 0, y: 0, w: 10, h: 10 }
  b = { x: 5, y: 5, w: 10, h: 10 }
  c = { x: 100, y: 100, w: 5, h: 5 }
  found = YEW::Geometry.find_collisions([a, b, c])
  show "COLLISIONS", [found.size, found[a].equal?(b), found[b].equal?(a), found.key?(c)]
  show "INTERSECT", [a.intersect_rect?(b), YEW::Geometry.intersect_rect?(a, c), YEW::Geometry.find_intersect_rect(c, [a, b, c]).equal?(c)]
  tree = YEW::Geometry.quad_tree_create([a, b, c])
  show "TREE", [YEW::Geometry.find_intersect_rect_quad_tree({ x: 101, y: 101, w: 1, h: 1 }, tree).equal?(c),
                YEW::Geometry.find_intersect_rect_quad_tree({ x: 50, y: 50, w: 1, h: 1 }, tree)]
  v = Matrix.vec2(3, 4)
  m = Matrix.mat2(1, 2, 3, 4)
  p = v * m
  show "MATRIX", [p.class, p[:x], p[:y], (v + v)[:x], v * 2, Matrix.determinant(m), Matrix.normalize(v)[:y]]
  args.outputs.solids << [[0, 0, 10, 10], [20, 20, 5, 5]]
  # No plain value inside, so this is a list: the empty parts add nothing.
  args.outputs.sprites << [{ x: 1, y: 1, w: 2, h: 2, path: 'x' }, nil, [], { x: 3 }]
  show "OUTPUTS", [args.outputs.solids.size, args.outputs.sprites.size]
  $yew.request_quit
end
'''


class MathTest(unittest.TestCase):
    def test_natives_through_the_framework(self):
        with Sandbox() as box:
            game = box.game("g", CHECKS)
            r = box.run(game)
            self.assertEqual(r.status, 0, r)
            got = {}
            for line in r.stdout.splitlines():
                key, _, value = line.partition(" ")
                if key.isupper():
                    got[key] = value
            g = model.mt_generator(12345)
            outputs = [g.getrandbits(32) for _ in range(700)]
            self.assertEqual(got.get("RAND"), repr(outputs[-5:]), r)
            self.assertEqual(got.get("REPLAY"), "true", r)
            g = model.mt_generator(3)
            self.assertEqual(got.get("SAMPLE"), repr([g.getrandbits(32) % 10 for _ in range(5)]), r)
            self.assertEqual(got.get("COLLISIONS"), "[2, true, true, false]", r)
            self.assertEqual(got.get("INTERSECT"), "[true, false, true]", r)
            self.assertEqual(got.get("TREE"), "[true, nil]", r)
            self.assertEqual(got.get("MATRIX"), "[Vec2, 11.0, 25.0, 6.0, nil, -2.0, 0.800000011920929]", r)
            self.assertEqual(got.get("OUTPUTS"), "[2, 2]", r)


if __name__ == "__main__":
    unittest.main()
