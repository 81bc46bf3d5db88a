# The game of bench_simulation: it only hands the host prebuilt sprites. The benchmark sets
# $bench_kind (:hash, :array or :entity), $bench_count and $bench_mode between ticks: :static
# puts the sprites into args.outputs.static_sprites once, :pushed pushes them into
# args.outputs.sprites every frame.

def bench_sprite(kind, i)
  x = i % 1248
  y = i % 688
  case kind
  when :hash then { x: x, y: y, w: 32, h: 32, path: 'sprites/bunny.png' }
  when :array then [x, y, 32, 32, 'sprites/bunny.png']
  else YEW::OpenEntity.new(x: x, y: y, w: 32, h: 32, path: 'sprites/bunny.png')
  end
end

def tick args
  wanted = [$bench_kind, $bench_count, $bench_mode]
  if $bench_setup != wanted
    $bench_setup = wanted
    args.outputs.static_sprites.clear
    $bench_sprites = Array.new($bench_count || 0) { |i| bench_sprite($bench_kind, i) }
    args.outputs.static_sprites << $bench_sprites if $bench_mode == :static
  end
  args.outputs.sprites << $bench_sprites if $bench_mode == :pushed
end
