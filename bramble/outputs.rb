module YEW
  # One layer of primitives. << takes a single primitive or any nesting of collections of them;
  # an array primitive pushed here gets the layer's kind.
  #
  # The interpreter keeps no instance variables on Arrays: a layer's kind is its class (one
  # subclass per mark method), and the ids it records live in a table of the class.
  class OutputsArray < Array
    IDS = {}
    KINDS = {}

    # The subclass whose layers mark array primitives with `mark_method`.
    def self.marking(mark_method)
      KINDS[mark_method] ||= Class.new(OutputsArray) do
        define_method(:mark_method) { mark_method }
      end
    end

    # The method that fixes the kind of an array primitive pushed here (nil: none).
    def mark_method
      nil
    end

    # Array primitives pushed here, by their id.
    def outputs_with_ids
      IDS[object_id] ||= {}
    end

    def clear
      IDS.delete(object_id)
      super
    end

    def <<(value)
      return self unless value
      if value.is_a?(Hash) || value.is_a?(Array) || !value.is_a?(Enumerable)
        add_dwim(value)
      else
        add_dwim(value.to_a)
      end
    end

    # Whether a value is already a drawable primitive.
    def resolved?(obj)
      primitive_resolved?(obj)
    end

    # Appends what `obj` holds: a primitive, a flat list of them, an array primitive, or a nesting
    # of these. (The engine may replace this with a native version of the same walk.)
    def add_dwim(obj)
      return self if obj.nil?
      candidate = obj
      if obj.is_a?(Hash) || obj.is_a?(Struct)
        candidate = obj
      elsif obj.is_a?(ValueType)
        return self
      elsif obj.is_a?(Array)
        return self if obj.empty?
      elsif obj.is_a?(Enumerable)
        candidate = obj.to_a
        return self if candidate.nil? || (candidate.is_a?(Array) && candidate.empty?)
      end
      if !candidate.is_a?(Array) || primitive_resolved?(candidate)
        push(candidate)
      elsif candidate.all? { |e| primitive_resolved?(e) }
        concat(candidate)
      elsif array_primitive?(candidate)
        mark_and_id!(candidate)
        push(candidate)
      else
        candidate.each { |e| add_dwim(e) }
      end
      self
    end

    # True when the Array is one positional primitive rather than a list of them.
    def array_primitive?(array)
      return true if array.any? { |e| e.is_a?(ValueType) }
      second = array[1]
      return true if second.is_a?(Array) && second.length == 3 && second.all? { |n| n.is_a?(Numeric) }
      first = array[0]
      first.is_a?(Array) && first.length == 2 && first.all? { |n| n.is_a?(Numeric) }
    end

    def mark_and_id!(array)
      $perf_counter_primitive_is_array = ($perf_counter_primitive_is_array || 0) + 1
      if array.respond_to?(:id)
        id = array.id
        outputs_with_ids[id] = array if id
      end
      mark = mark_method
      array.send(mark) if mark && !resolved?(array)
    end

    private

    def primitive_resolved?(obj)
      return true if obj.is_a?(Hash) || obj.is_a?(OpenEntity) || obj.is_a?(Struct)
      return true if obj.respond_to?(:draw_override)
      marker = obj.primitive_marker
      !(marker.nil? || marker == :pending)
    end
  end

  # args.outputs: one pass of the frame (the screen, or a render target made by
  # args.outputs[:name]).
  class Outputs
    LAYERS = [:solids, :sprites, :primitives, :labels, :lines, :borders, :debug, :reserved].freeze
    MARK_METHODS = {
      solids: :mark_as_solid!, sprites: :mark_as_sprite!, labels: :mark_as_label!,
      lines: :mark_as_line!, borders: :mark_as_border!,
    }.freeze

    LAYERS.each do |layer|
      define_method(layer) { @layers[layer] }
      define_method("static_#{layer}") { @static_layers[layer] }
    end

    attr_accessor :width, :height, :transient, :clear_before_render, :target, :args
    attr_writer :background_color
    attr_reader :screenshots

    alias_method :w, :width
    alias_method :w=, :width=
    alias_method :h, :height
    alias_method :h=, :height=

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
        kind = OutputsArray.marking(MARK_METHODS[layer])
        @layers[layer] = kind.new
        @static_layers[layer] = kind.new
      end
      @screenshots = []
    end

    def background_color
      return [0, 0, 0] if YEW.tick_count < 0
      c = @background_color || []
      [c[0] || 230, c[1] || 230, c[2] || 230, c[3] || 255]
    end

    # A render target that is not redrawn when a frame is only caught up with.
    def transient!
      @transient = true
      self
    end

    # args.outputs[:name]: the render target of that name for this frame.
    def [](name)
      raise ArgumentError, 'render targets are made from args.outputs' unless @args
      @args.render_target(name)
    end

    # Empties the per-frame layers; the static ones keep their contents.
    def clear_frame
      @layers.each_value(&:clear)
      @screenshots.clear
    end
  end

  # The white render target named "pixel" that untextured sprites and triangles name. The
  # script layer draws it at the start of every frame, so it is there whatever happened to
  # the renderer's textures.
  class WhiteTarget < Outputs
    SIZE = 16

    def initialize
      super(target: 'pixel', width: SIZE, height: SIZE)
    end

    def background_color
      [255, 255, 255, 255]
    end
  end

  # args.pixel_array(:name): width x height pixels, each an Integer 0xAABBGGRR, rows top to
  # bottom; uploaded every frame as the texture of that name.
  class PixelArray
    attr_accessor :width, :height, :pixels

    alias_method :w, :width
    alias_method :w=, :width=
    alias_method :h, :height
    alias_method :h=, :height=

    def initialize(width = 0, height = 0)
      @width = width
      @height = height
      @pixels = []
    end
  end
end
