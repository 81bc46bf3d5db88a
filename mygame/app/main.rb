# The default game: one of each kind of primitive, moving a little. It runs until the window
# is closed.

CELL_W = 300
CELL_H = 260

# The bottom-left corner of cell (column, row) of a 4 x 2 grid under the title.
def cell(column, row)
  [20 + column * (CELL_W + 10), 380 - row * (CELL_H + 20)]
end

def caption(args, column, row, text)
  x, y = cell(column, row)
  args.outputs.labels << { x: x + 8, y: y + CELL_H - 6, text: text, size_enum: -2, r: 40, g: 40, b: 40 }
  args.outputs.borders << { x: x, y: y, w: CELL_W, h: CELL_H, r: 120, g: 120, b: 120 }
end

def solids_cell(args, t)
  x, y = cell(0, 0)
  caption(args, 0, 0, 'solids')
  4.times do |i|
    h = 60 + 50 * Math.sin(t / 20.0 + i)
    args.outputs.solids << { x: x + 30 + i * 65, y: y + 20, w: 50, h: h, r: 60 * i, g: 120, b: 220 - 50 * i }
  end
end

def sprites_cell(args, t)
  x, y = cell(1, 0)
  caption(args, 1, 0, 'sprites')
  args.outputs.sprites << { x: x + 30, y: y + 60, w: 128, h: 128, path: 'sprites/leaf.png', angle: t % 360 }
  args.outputs.sprites << { x: x + 180, y: y + 90, w: 64, h: 64, path: 'sprites/leaf.png',
                            flip_horizontally: true, a: 128 + 127 * Math.sin(t / 15.0) }
  args.outputs.sprites << [x + 180, y + 20, 64, 48, 'sprites/leaf.png', 0, 255, 255, 160, 160]
end

def labels_cell(args, t)
  x, y = cell(2, 0)
  caption(args, 2, 0, 'labels')
  args.outputs.labels << { x: x + CELL_W / 2, y: y + 170, text: 'Brambleoak', size_enum: 8,
                           alignment_enum: 1, r: 30, g: 90, b: 30 }
  args.outputs.labels << { x: x + CELL_W / 2, y: y + 100, text: "tick #{args.tick_count}",
                           alignment_enum: 1, vertical_alignment_enum: 1, r: 200, g: 60, b: 60 }
  args.outputs.labels << [x + CELL_W - 10, y + 40, 'right aligned', 0, 2, 60, 60, 160]
end

def lines_cell(args, t)
  x, y = cell(3, 0)
  caption(args, 3, 0, 'lines')
  points = (0..28).map { |i| [x + 10 + i * 10, y + 120 + 60 * Math.sin(i / 3.0 + t / 10.0)] }
  points.each_cons(2) do |(x1, y1), (x2, y2)|
    args.outputs.lines << { x: x1, y: y1, x2: x2, y2: y2, r: 200, g: 40, b: 120 }
  end
  args.outputs.lines << [x + 10, y + 30, x + CELL_W - 10, y + 30, 0, 0, 0]
end

def triangles_cell(args, t)
  x, y = cell(0, 1)
  caption(args, 0, 1, 'triangles')
  cx = x + CELL_W / 2
  cy = y + 110
  3.times do |i|
    a = t / 30.0 + i * 2.094
    args.outputs.primitives << { x: cx, y: cy,
                                 x2: cx + 90 * Math.cos(a), y2: cy + 90 * Math.sin(a),
                                 x3: cx + 90 * Math.cos(a + 0.8), y3: cy + 90 * Math.sin(a + 0.8),
                                 r: [220, 40, 40][i], g: [40, 180, 40][i], b: [40, 40, 220][i] }
  end
end

def render_target_cell(args, t)
  x, y = cell(1, 1)
  caption(args, 1, 1, 'render target')
  card = args.outputs[:card]
  card.w = 100
  card.h = 100
  card.background_color = [250, 240, 200, 255]
  card.solids << { x: 10, y: 10, w: 80, h: 80, r: 200, g: 120, b: 40 }
  card.sprites << { x: 20, y: 20, w: 60, h: 60, path: 'sprites/leaf.png' }
  card.borders << { x: 0, y: 0, w: 100, h: 100 }
  args.outputs.sprites << { x: x + 20, y: y + 40, w: 100, h: 100, path: :card }
  args.outputs.sprites << { x: x + 140, y: y + 20, w: 140, h: 140, path: :card, angle: -(t % 360) }
end

def pixel_array_cell(args, t)
  x, y = cell(2, 1)
  caption(args, 2, 1, 'pixel array')
  size = 32
  pa = args.pixel_array(:plasma)
  pa.w = size
  pa.h = size
  pixels = pa.pixels
  i = 0
  size.times do |row|
    size.times do |col|
      v = Math.sin(col / 4.0 + t / 9.0) + Math.sin(row / 5.0 - t / 13.0)
      r = (127 + 63 * v).to_i
      b = (127 - 63 * v).to_i
      pixels[i] = 0xFF000000 | (b << 16) | (90 << 8) | r
      i += 1
    end
  end
  args.outputs.sprites << { x: x + 50, y: y + 20, w: 200, h: 200, path: :plasma }
end

def mouse_cell(args, t)
  x, y = cell(3, 1)
  caption(args, 3, 1, 'mouse and static layers')
  unless args.state.static_drawn
    args.outputs.static_borders << { x: x + 10, y: y + 10, w: CELL_W - 20, h: CELL_H - 40, r: 0, g: 150, b: 0 }
    args.state.static_drawn = true
  end
  mouse = args.inputs.mouse
  mx = mouse.x || 0
  my = mouse.y || 0
  args.outputs.lines << { x: mx, y: 0, x2: mx, y2: 720, r: 0, g: 0, b: 0, a: 60 }
  args.outputs.lines << { x: 0, y: my, x2: 1280, y2: my, r: 0, g: 0, b: 0, a: 60 }
  args.outputs.labels << { x: x + 20, y: y + 120, text: "mouse #{mx.to_i}, #{my.to_i}", r: 0, g: 100, b: 0 }
end

# A square the arrow keys (or WASD, or controller one) move; a click puts it under the
# mouse, and space changes its colour.
def player(args)
  state = args.state
  state.px ||= 1180
  state.py ||= 660
  state.colour ||= 0
  state.px = (state.px + 6 * args.inputs.left_right).clamp(0, 1250)
  state.py = (state.py + 6 * args.inputs.up_down).clamp(0, 690)
  if (click = args.inputs.mouse.click)
    state.px = click.x - 15
    state.py = click.y - 15
  end
  state.colour = (state.colour + 1) % 3 if args.inputs.keyboard.key_down.space
  r, g, b = [[200, 40, 40], [40, 160, 40], [40, 40, 200]][state.colour]
  args.outputs.solids << { x: state.px, y: state.py, w: 30, h: 30, r: r, g: g, b: b }
end

def tick args
  t = args.tick_count
  args.outputs.background_color = [235, 235, 225]
  args.outputs.labels << { x: 640, y: 705, text: 'Brambleoak: every kind of primitive', size_enum: 4,
                           alignment_enum: 1, r: 20, g: 20, b: 20 }
  solids_cell(args, t)
  sprites_cell(args, t)
  labels_cell(args, t)
  lines_cell(args, t)
  triangles_cell(args, t)
  render_target_cell(args, t)
  pixel_array_cell(args, t)
  mouse_cell(args, t)
  player(args)
end
