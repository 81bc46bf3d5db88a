module YEW
  # args.grid: the logical canvas and how the window shows it.
  class Grid
    attr_accessor :allscreen_left, :allscreen_right, :allscreen_top, :allscreen_bottom,
                  :allscreen_width, :allscreen_height, :allscreen_offset_x, :allscreen_offset_y,
                  :native_width, :native_height, :native_scale, :native_scale_enum,
                  :w, :h

    def initialize(w, h)
      @w = w
      @h = h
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
    end

    def tick_count
      YEW.tick_count
    end

    def passes
      @render_target_order.map { |name| @render_targets[name] } + [@outputs]
    end

    # The end-of-frame step: per-frame collections start empty next frame.
    def end_frame
      @outputs.clear_frame
      @render_targets.each_value(&:clear_frame)
      @render_targets.clear
      @render_target_order.clear
      @inputs.clear_frame
      @audio = {} unless @audio.is_a?(Hash)
    end
  end
end
