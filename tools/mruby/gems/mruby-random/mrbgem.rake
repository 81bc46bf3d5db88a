MRuby::Gem::Specification.new('mruby-random') do |spec|
  spec.license = 'MIT'
  spec.authors = ['Brambleoak developers']
  spec.summary = 'Random with a Mersenne Twister per generator, rand, srand and Array#shuffle'
end
