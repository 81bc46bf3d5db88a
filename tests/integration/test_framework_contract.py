"""What the engine and games rely on in the framework image, checked in the real engine on
small fixture games that print one "KEY value" line per check and quit."""
import os
import unittest

from harness import Sandbox

# Runs each check once, printing its value or the exception it raised.
CHECK_HELPER = r'''
def check(key)
  value = begin
    yield.inspect
  rescue Exception => e
    "RAISED #{e.class}: #{e.message}"
  end
  # One write: the engine's log shares the output and could land between a line and its end.
  print "#{key} #{value}\n"
end
'''


def run_checks(box, tick_body, files=None):
    game = box.game("g", CHECK_HELPER + "def tick args\n" + tick_body + "\n  $yew.request_quit\nend\n", files)
    r = box.run(game)
    if r.status != 0:
        raise AssertionError(repr(r))
    got = {}
    for line in r.stdout.splitlines():
        key, _, value = line.partition(" ")
        if key.isupper():
            got[key] = value
    return got, r


def png_bytes():
    from PIL import Image
    import io
    out = io.BytesIO()
    Image.new("RGBA", (2, 2), (255, 0, 0, 255)).save(out, "PNG")
    return out.getvalue()


class TextureAtlasTest(unittest.TestCase):
    def test_sprites_in_directories_with_dots_in_their_names(self):
        png = png_bytes()
        files = {rel: png for rel in ("sprites/a.png", "sprites/a@200.png", "sprites/ui.hd/b.png",
                                      "sprites/ui.hd/b@150.png", "sprites/v1.2/deep/c.png",
                                      "sprites/v1.2/deep/c@125.png", "sprites/plain.png")}
        with Sandbox() as box:
            got, r = run_checks(box, '''
  atlas = $yew.get_texture_atlas("sprites")
  check("KEYS") { atlas.keys.sort }
  check("B150") { [atlas["sprites/ui.hd/b.png"][:texture_150], atlas["sprites/ui.hd/b.png"][:texture_300_scale_enum]] }
''', files)
            self.assertEqual(got.get("KEYS"), '["sprites/a.png", "sprites/ui.hd/b.png", "sprites/v1.2/deep/c.png"]', r)
            self.assertEqual(got.get("B150"), '["sprites/ui.hd/b@150.png", 150]', r)


class StrictEntityTest(unittest.TestCase):
    def test_attributes_given_at_creation_are_readable_by_drawing_and_geometry(self):
        with Sandbox() as box:
            got, r = run_checks(box, '''
  s = YEW::StrictEntity.new(x: 0, y: 0, w: 10, h: 10, r: 255)
  check("READ") { s.x = 2; [s.x, s.w, s.as_hash[:x]] }
  check("GEOMETRY") { [s.intersect_rect?({ x: 5, y: 5, w: 10, h: 10 }), YEW::Geometry.intersect_rect?({ x: 50, y: 5, w: 1, h: 1 }, s)] }
  check("SOLID") { $yew.draw_solid(s) }
  check("OTHER") { YEW::StrictEntity.new(x: 1).respond_to?(:w) }
  klass = Class.new(YEW::StrictEntity) { attributes :x, :y }
  check("DECLARED") { e = klass.new(x: 3); e.y = 4; [e.x, e.y] }
''')
            self.assertEqual(got.get("READ"), "[2, 10, 2]", r)
            self.assertEqual(got.get("GEOMETRY"), "[true, false]", r)
            self.assertEqual(got.get("SOLID"), "nil", r)
            self.assertEqual(got.get("OTHER"), "false", r)
            self.assertEqual(got.get("DECLARED"), "[3, 4]", r)


class RectanglesTest(unittest.TestCase):
    def test_arrays_and_the_mouse_stand_as_rectangles(self):
        with Sandbox() as box:
            got, r = run_checks(box, '''
  check("ARRAY") { [YEW::Geometry.intersect_rect?([0, 0, 10, 10], [5, 5, 10, 10]), [0, 0, 10, 10].intersect_rect?([50, 0, 1, 1])] }
  check("LIST") { YEW::Geometry.find_intersect_rect([1, 1, 1, 1], [[50, 50, 5, 5], [0, 0, 4, 4]]) }
  check("COLLISIONS") { YEW::Geometry.find_collisions([[0, 0, 10, 10], [5, 5, 10, 10], [90, 90, 1, 1]]).length }
  check("MARKED") { [[0, 0, 10, 10].mark_as_solid!.intersect_rect?({ x: 5, y: 5, w: 1, h: 1 }), [1, 2, "t"].mark_as_label!.w] }
  check("NESTED") { { rect: [0, 0, 10, 10] }.w }
  $yew.mouse_move(5, 715)
  $yew.mouse_button_pressed(1)
  check("MOUSE") { [args.inputs.mouse.intersect_rect?({ x: 0, y: 0, w: 10, h: 10 }), YEW::Geometry.intersect_rect?(args.inputs.mouse, [50, 0, 5, 5])] }
  check("CLICK") { args.inputs.mouse.click.intersect_rect?([0, 0, 10, 10]) }
  check("TREE") { YEW::Geometry.find_intersect_rect_quad_tree(args.inputs.mouse, YEW::Geometry.quad_tree_create([[0, 0, 10, 10]])) }
''')
            self.assertEqual(got.get("ARRAY"), "[true, false]", r)
            self.assertEqual(got.get("LIST"), "[0, 0, 4, 4]", r)
            self.assertEqual(got.get("COLLISIONS"), "2", r)
            self.assertEqual(got.get("MARKED"), "[true, nil]", r)
            self.assertEqual(got.get("NESTED"), "10", r)
            self.assertEqual(got.get("MOUSE"), "[true, false]", r)
            self.assertEqual(got.get("CLICK"), "true", r)
            self.assertEqual(got.get("TREE"), "[0, 0, 10, 10]", r)

    def test_a_two_element_array_is_a_point(self):
        with Sandbox() as box:
            got, r = run_checks(box, '''
  check("READERS") { [[5, 5].w, [5, 5].h, [1, 2, 3].w, [1, 2, 3].h] }
  check("INSIDE") { [YEW::Geometry.intersect_rect?([5, 5], [0, 0, 10, 10]), [50, 5].intersect_rect?([0, 0, 10, 10])] }
  check("FIND") { YEW::Geometry.find_intersect_rect([5, 5], [[50, 50, 5, 5], [0, 0, 10, 10]]) }
  check("MARKED") { [1, 2].mark_as_solid!.w }
''')
            self.assertEqual(got.get("READERS"), "[0, 0, 3, nil]", r)
            self.assertEqual(got.get("INSIDE"), "[true, false]", r)
            self.assertEqual(got.get("FIND"), "[0, 0, 10, 10]", r)
            # Marked as a kind of primitive, it reads that kind's fields.
            self.assertEqual(got.get("MARKED"), "nil", r)


class OpenEntityTest(unittest.TestCase):
    def test_array_indexers_are_kept_apart_with_a_one_time_notice(self):
        with Sandbox() as box:
            got, r = run_checks(box, '''
  args.state[0] = 5
  args.state["name"] = 1
  check("READ") { [args.state[0], args.state[:name], args.state.name, args.state[nil]] }
  check("HASH") { args.state.as_hash }
  other = args.state.new_entity(x: 1)
  other[7] = 2
  check("AGAIN") { [other.as_hash, YEW::OpenEntity.new({ 3 => 4, y: 2 }).as_hash] }
''')
            self.assertEqual(got.get("READ"), "[5, 1, 1, nil]", r)
            self.assertEqual(got.get("HASH"), "{:name=>1}", r)
            self.assertEqual(got.get("AGAIN"), "[{:x=>1}, {:y=>2}]", r)
            self.assertEqual(r.stdout.count("* IMPORTANT:\n"), 1, r)
            self.assertLess(r.stdout.index("* IMPORTANT:"), r.stdout.index("HASH "), r)


class ExitTest(unittest.TestCase):
    def test_a_status_that_is_no_status_raises_and_the_run_goes_on(self):
        with Sandbox() as box:
            got, r = run_checks(box, '''
  check("SYMBOL") { exit(:x) }
  check("BASIC") { exit(BasicObject.new) }
  check("STATUS") { [$yew.exit_status, $yew.quit_requested?] }
  check("CLASS") { [SystemExit.new(4).status, SystemExit.ancestors.include?(StandardError)] }
''')
            self.assertEqual(got.get("SYMBOL"), "RAISED TypeError: exit status must be true, false or an Integer", r)
            self.assertEqual(got.get("BASIC"), "RAISED TypeError: exit status must be true, false or an Integer", r)
            self.assertEqual(got.get("STATUS"), "[nil, false]", r)
            self.assertEqual(got.get("CLASS"), "[4, false]", r)


class ParseXmlTest(unittest.TestCase):
    def test_text_is_stripped_unless_asked_not_to(self):
        with Sandbox() as box:
            got, r = run_checks(box, '''
  doc = "<a x='1'> <b/> t </a>"
  texts = lambda { |d| d[:children][0][:children].map { |c| c[:type] == :content ? c[:data] : c[:name] } }
  check("STRIP") { texts.call($yew.parse_xml(doc)) }
  check("KEEP") { texts.call($yew.parse_xml(doc, false)) }
  check("BAD") { $yew.parse_xml("<a>") }
''')
            self.assertEqual(got.get("STRIP"), '["b", "t"]', r)
            self.assertEqual(got.get("KEEP"), '[" ", "b", " t "]', r)
            self.assertEqual(got.get("BAD"), "nil", r)


if __name__ == "__main__":
    unittest.main()
