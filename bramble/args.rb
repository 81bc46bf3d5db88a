module YEW
  # args.grid: the logical canvas and how the window shows it.
  class Grid
    attr_accessor :allscreen_left, :allscreen_right, :allscreen_top, :allscreen_bottom,
                  :allscreen_width, :allscreen_height, :allscreen_offset_x, :allscreen_offset_y,
                  :native_width, :native_height, :native_scale, :native_scale_enum,
                  :w, :h

    attr_accessor :ffi_draw
    attr_reader :origin_name

    def initialize(w, h)
      @w = w
      @h = h
    end

    # Grid point 0, 0 at the bottom left of the canvas, y growing upwards.
    def origin_bottom_left!
      @origin_name = :bottom_left
      @ffi_draw.set_grid(0.0, @h.to_f, -1) if @ffi_draw
    end

    # Grid point 0, 0 in the middle of the canvas, y growing upwards.
    def origin_center!
      @origin_name = :center
      @ffi_draw.set_grid((@w / 2).to_f, (@h / 2).to_f, -1) if @ffi_draw
    end
  end

  class Events
    attr_accessor :resize_occurred
  end

  # What the game's tick receives.
  class Args
    attr_reader :state, :inputs, :outputs, :grid, :events, :runtime, :pixel_arrays
    attr_accessor :audio

    def initialize(runtime, logical_width, logical_height)
      @runtime = runtime
      @state = OpenEntity.new
      @inputs = Inputs.new
      @outputs = Outputs.new
      @grid = Grid.new(logical_width, logical_height)
      @events = Events.new
      @audio = {}
      @pixel_arrays = {}
      @render_targets = {}
      @render_target_order = []
      @outputs.args = self
      @grid.ffi_draw = runtime.ffi_draw if runtime.respond_to?(:ffi_draw)
      @grid.origin_bottom_left!
    end

    # args.outputs[:name]: the frame's render target of that name, made on first use, the size
    # of the canvas until the game says otherwise.
    def render_target(name)
      key = name.to_s
      target = @render_targets[key]
      return target if target
      @render_target_order << key
      @render_targets[key] = Outputs.new(target: key, width: @grid.w, height: @grid.h)
    end

    # args.pixel_array(:name): the pixel array of that name, made empty on first use.
    def pixel_array(name)
      @pixel_arrays[name.to_sym] ||= PixelArray.new
    end

    def tick_count
      YEW.tick_count
    end

    def passes
      @render_target_order.map { |name| @render_targets[name] } + [@outputs]
    end

    # The end-of-frame step: per-frame inputs start empty next frame.
    # The start of a frame of the game: last frame's per-frame outputs go. They are kept until
    # then because the engine draws them after the script layer's frame has returned.
    def begin_frame
      @outputs.clear_frame
      @render_targets.each_value(&:clear_frame)
      @render_targets.clear
      @render_target_order.clear
    end

    def end_frame
      @inputs.clear_frame
      @audio = {} unless @audio.is_a?(Hash)
    end
  end
end
