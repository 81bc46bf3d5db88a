# Bunnymark: N sprites bouncing inside the canvas, moved in Ruby and pushed as Hashes into
# args.outputs.sprites. Once a second it prints the simulation and render rates.
#
#   brambleoak bench/bunnymark --bunnies 10000 [--seconds 10]

GRAVITY = 0.5
BUNNY_W = 26
BUNNY_H = 37

def option(name, default)
  args = $yew.cli_arguments
  i = args.index("--#{name}")
  i && args[i + 1] ? args[i + 1].to_i : default
end

def new_bunny(grid)
  { x: rand(grid.w - BUNNY_W), y: rand(grid.h - BUNNY_H), w: BUNNY_W, h: BUNNY_H,
    path: 'sprites/bunny.png', dx: rand * 8 - 4, dy: rand * 8 - 4 }
end

def move(bunnies, right, top)
  bunnies.each do |b|
    x = b[:x] + b[:dx]
    y = b[:y] + b[:dy]
    dy = b[:dy] - GRAVITY
    if x < 0
      x = 0
      b[:dx] = -b[:dx]
    elsif x > right
      x = right
      b[:dx] = -b[:dx]
    end
    if y < 0
      y = 0
      dy = rand * 10 + 2
    elsif y > top
      y = top
      dy = 0
    end
    b[:x] = x
    b[:y] = y
    b[:dy] = dy
  end
end

def tick args
  state = args.state
  unless state.bunnies
    state.count = option('bunnies', 1000)
    state.seconds = option('seconds', 0)
    state.bunnies = Array.new(state.count) { new_bunny(args.grid) }
    state.started = Time.now.to_f
    state.next_report = state.started + 1
    state.reports = 0
  end
  move(state.bunnies, args.grid.w - BUNNY_W, args.grid.h - BUNNY_H)
  args.outputs.sprites << state.bunnies
  args.outputs.background_color = [40, 40, 60]

  now = Time.now.to_f
  if now >= state.next_report
    state.next_report += 1 while state.next_report <= now
    state.reports += 1
    puts "bunnymark: #{state.count} bunnies, simulation #{$yew.simulation_fps} fps, render #{$yew.render_fps} fps"
    $yew.request_quit if state.seconds > 0 && state.reports >= state.seconds
  end
end
