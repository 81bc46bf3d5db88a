# The framework's namespace. Everything the engine offers a game lives under YEW.
module YEW
  # Ticks the game has run; negative until the game's code has loaded.
  @tick_count = -1

  class << self
    attr_accessor :tick_count
  end
end
