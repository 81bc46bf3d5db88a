module YEW
  # One layer of primitives. << takes a single primitive or a collection of them.
  class OutputsArray < Array
    def <<(value)
      if value.is_a?(Array) && !value.empty? && !value[0].is_a?(Numeric)
        value.each { |v| super(v) }
        self
      else
        super(value)
      end
    end
  end

  # args.outputs: one pass of the frame (the screen, or a render target).
  class Outputs
    LAYERS = [:solids, :sprites, :primitives, :labels, :lines, :borders, :debug, :reserved].freeze

    LAYERS.each do |layer|
      define_method(layer) { @layers[layer] }
      define_method("static_#{layer}") { @static_layers[layer] }
    end

    attr_accessor :width, :height, :transient, :clear_before_render, :target
    attr_writer :background_color
    attr_reader :screenshots

    def initialize(target: nil, width: nil, height: nil)
      @target = target
      @width = width
      @height = height
      @transient = false
      @clear_before_render = true
      @background_color = [230, 230, 230, 255]
      @layers = {}
      @static_layers = {}
      LAYERS.each do |layer|
        @layers[layer] = OutputsArray.new
        @static_layers[layer] = OutputsArray.new
      end
      @screenshots = []
    end

    def background_color
      return [0, 0, 0] if YEW.tick_count < 0
      c = @background_color || []
      [c[0] || 230, c[1] || 230, c[2] || 230, c[3] || 255]
    end

    # Empties the per-frame layers; the static ones keep their contents.
    def clear_frame
      @layers.each_value(&:clear)
      @screenshots.clear
    end
  end
end
