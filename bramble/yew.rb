# The framework's namespace. Everything the engine offers a game lives under YEW.
module YEW
  # Ticks the game has run; negative until the game's code has loaded.
  @tick_count = -1

  class << self
    attr_accessor :tick_count

    # The text puts writes for args: Arrays flattened, a newline after each piece that lacks
    # one, a lone newline for no pieces.
    def put_lines(args, out)
      return out << "\n" if args.empty?
      args.each do |a|
        if Array === a
          put_lines(a, out)
        else
          s = a.to_s
          out << s if String === s
          out << "\n" unless String === s && s[-1] == "\n"
        end
      end
      out
    end
  end
end
