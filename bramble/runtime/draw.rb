module FFI
  # The engine defines the drawing methods; these keep the object quiet in logs and saved state.
  class Draw
    def to_s
      ''
    end

    def inspect
      ''
    end

    def serialize
      ''
    end
  end
end

module YEW
  class Runtime
    # What the engine asks of the frame's outputs when it packs the scene, and the drawing of
    # every primitive the engine does not unpack itself.
    module Draw
      CONVERSION_HELP = {
        solid: 'A solid is a Hash with :x, :y, :w, :h and optionally :r, :g, :b, :a, :blendmode_enum ' \
               '(or :x2, :y2, :x3, :y3 for a triangle), an Array [x, y, w, h, r, g, b, a], or an object ' \
               'with those attributes.',
        border: 'A border is a Hash with :x, :y, :w, :h and optionally :r, :g, :b, :a, :blendmode_enum, ' \
                'an Array [x, y, w, h, r, g, b, a], or an object with those attributes.',
        label: 'A label is a Hash with :x, :y, :text and optionally :size_enum, :alignment_enum, ' \
               ':vertical_alignment_enum, :r, :g, :b, :a, :font, :blendmode_enum, an Array ' \
               '[x, y, text, size_enum, alignment_enum, r, g, b, a, font], or an object with those attributes.',
        sprite: 'A sprite is a Hash with :x, :y, :w, :h, :path and optionally :angle, :a, :r, :g, :b, ' \
                ':tile_x, :tile_y, :tile_w, :tile_h, :flip_horizontally, :flip_vertically, :angle_anchor_x, ' \
                ':angle_anchor_y, :source_x, :source_y, :source_w, :source_h, :blendmode_enum ' \
                '(a triangle has :x2, :y2, :x3, :y3 and no :w or :h), an Array ' \
                '[x, y, w, h, path, angle, a, r, g, b, ...], or an object with those attributes.',
        line: 'A line is a Hash with :x, :y, :x2, :y2 (or :w, :h) and optionally :r, :g, :b, :a, ' \
              ':blendmode_enum, an Array [x, y, x2, y2, r, g, b, a], or an object with those attributes.',
        primitive: 'A primitive names its kind: a Hash with :primitive_marker (or with :text, :path, ' \
                   ':x3 or :x2), an Array marked with mark_as_solid! and its kin, or an object whose ' \
                   'primitive_marker answers :solid, :sprite, :label, :line, :border or :triangle.',
      }.freeze

      def passes
        return nil if failed_while_paused?(:passes)
        [white_target] + @args.passes
      rescue Exception => e
        pause_for_exception(e, 'collecting the passes of the frame', :passes)
        e
      end

      def take_screenshot
        !@args.outputs.screenshots.empty?
      end

      def target(pass)
        pass && pass.target
      end

      # The screen pass is the size of the canvas, which is also the grid's y origin the
      # renderer goes back to after drawing into a render target.
      def render_width(pass)
        return 0 unless pass
        pass.width || (pass.target ? 0 : @logical_width)
      end

      def render_height(pass)
        return 0 unless pass
        pass.height || (pass.target ? 0 : @logical_height)
      end

      def render_transient(pass)
        pass ? !!pass.transient : false
      end

      def pixel_arrays
        return if failed_while_paused?(:pixel_arrays)
        @args.pixel_arrays.each do |name, array|
          w = array.width
          h = array.height
          pixels = array.pixels
          next unless w.is_a?(Integer) && h.is_a?(Integer) && pixels.is_a?(Array) && pixels.length == w * h
          @ffi_draw.upload_pixel_array(name.to_s, w, h, pixels)
        end
      rescue Exception => e
        pause_for_exception(e, 'uploading the pixel arrays', :pixel_arrays)
      end

      def draw_solid(element)
        drawing(element, :solid) do
          f = primitive_fields(element, :solid)
          if f[:x3]
            draw_untextured_triangle(f, 0)
          else
            @ffi_draw.draw_solid_2(f[:x], f[:y], f[:w], f[:h], f[:r], f[:g], f[:b], f[:a], f[:blendmode_enum])
          end
        end
      end

      def draw_border(element)
        drawing(element, :border) do
          f = primitive_fields(element, :border)
          @ffi_draw.draw_border_2(f[:x], f[:y], f[:w], f[:h], f[:r], f[:g], f[:b], f[:a], f[:blendmode_enum])
        end
      end

      def draw_label(element)
        drawing(element, :label) do
          f = primitive_fields(element, :label)
          text = f[:text].nil? ? '' : f[:text].to_s
          font = f[:font].nil? ? nil : f[:font].to_s
          @ffi_draw.draw_label_3(f[:x], f[:y], text, f[:size_enum], f[:alignment_enum], f[:r], f[:g], f[:b],
                                 f[:a], font, f[:vertical_alignment_enum], f[:blendmode_enum])
        end
      end

      def draw_sprite(element)
        drawing(element, :sprite) do
          element = element.as_hash if element.is_a?(OpenEntity)
          f = primitive_fields(element, :sprite)
          if f[:w].nil? && f[:h].nil?
            draw_untextured_triangle(f, 255, f[:path] || 'pixel')
          elsif element.is_a?(Hash)
            @ffi_draw.draw_sprite_hash(element)
          else
            @ffi_draw.draw_sprite_4(f[:x], f[:y], f[:w], f[:h], path_text(f[:path]), f[:angle], f[:a], f[:r],
                                    f[:g], f[:b], f[:tile_x], f[:tile_y], f[:tile_w], f[:tile_h],
                                    f[:flip_horizontally], f[:flip_vertically], f[:angle_anchor_x],
                                    f[:angle_anchor_y], f[:source_x], f[:source_y], f[:source_w], f[:source_h],
                                    f[:blendmode_enum])
          end
        end
      end

      # Without x2 the line runs from (x, y) to (x + w - 1, y + h - 1), a missing or zero size
      # counting as 1.
      def draw_line(element)
        drawing(element, :line) do
          element = element.as_hash if element.is_a?(OpenEntity)
          f = primitive_fields(element, :line)
          blend = f[:blendmode_enum] || 1
          if f[:x2].nil?
            w = number_or_zero(f[:w])
            h = number_or_zero(f[:h])
            w = 1 if w == 0
            h = 1 if h == 0
            x = number_or_zero(f[:x])
            y = number_or_zero(f[:y])
            @ffi_draw.draw_line_2(x, y, x + w - 1, y + h - 1, f[:r], f[:g], f[:b], f[:a], blend)
          else
            @ffi_draw.draw_line_2(f[:x], f[:y], f[:x2], f[:y2], f[:r], f[:g], f[:b], f[:a], blend)
          end
        end
      end

      def draw_primitive(element)
        return if element.nil?
        # Compared by identity: `when :solid` would call Comparable's == in Ruby for every kind
        # passed over, and equal? on the Symbol never calls a method of the marker.
        marker = element.primitive_marker
        if :solid.equal?(marker) then draw_solid(element)
        elsif :sprite.equal?(marker) then draw_sprite(element)
        elsif :label.equal?(marker) then draw_label(element)
        elsif :line.equal?(marker) then draw_line(element)
        elsif :border.equal?(marker) then draw_border(element)
        elsif :triangle.equal?(marker)
          f = primitive_fields(element.is_a?(OpenEntity) ? element.as_hash : element, :sprite)
          draw_untextured_triangle(f, 255, f[:path] || 'pixel')
        else
          return element.draw_override(@ffi_draw) if element.respond_to?(:draw_override)
          raise ArgumentError, "#{element.primitive_marker.inspect} is not a kind of primitive"
        end
      rescue Exception => e
        raise e if e.message.start_with?("* ERROR:\n")
        raise_conversion_for_rendering_failed(element, e, :primitive)
      end

      # One request per entry of args.outputs.screenshots. Pixels take the given alpha only
      # when the entry names a colour key (r, g, b) or a tolerance.
      def draw_screenshots
        @args.outputs.screenshots.each do |shot|
          f = screenshot_fields(shot)
          keyed = f[:r] || f[:g] || f[:b] || f[:tolerance]
          tolerance = f[:tolerance] || (keyed ? 0 : -1)
          @ffi_draw.draw_screenshot(f[:path].to_s, f[:x] || 0, f[:y] || 0, f[:w] || @logical_width,
                                    f[:h] || @logical_height, tolerance, f[:a] || 0, f[:r], f[:g], f[:b],
                                    nil, nil, nil, nil, false, false, nil, nil, nil, nil, nil, nil)
        end
        # Taken once: a frame in which the game's tick does not run draws the same outputs again.
        @args.outputs.screenshots.clear
      end

      def raise_conversion_for_rendering_failed(element, exception, name)
        text = begin
          element.inspect
        rescue Exception
          "an instance of #{element.class}"
        end
        raise RuntimeError, "* ERROR:\nFailed to convert #{text} into a #{name}.\n" \
                            "#{CONVERSION_HELP[name]}\n" \
                            "The error was: #{exception.message} (#{exception.class})"
      end

      private

      # The common frame of the draw methods: nothing for nil, the element's own drawing when it
      # has one, and any failure turned into the conversion error.
      def drawing(element, name)
        return if element.nil?
        return element.draw_override(@ffi_draw) if element.respond_to?(:draw_override)
        yield
      rescue Exception => e
        raise_conversion_for_rendering_failed(element, e, name)
      end

      def number_or_zero(value)
        value.is_a?(Numeric) ? value : 0
      end

      def white_target
        @white_target ||= WhiteTarget.new
      end

      # The fields of a primitive by name, from a Hash's keys, an Array's positions (by its
      # marked kind, else the kind it is drawn as) or an object's readers.
      def primitive_fields(element, kind)
        names = FIELD_NAMES[kind]
        fields = {}
        case element
        when Hash
          names.each { |n| fields[n] = element[n] }
        when Array
          marked = element.primitive_marker
          by_kind = ARRAY_POSITIONS[kind]
          positions = by_kind[by_kind.key?(marked) ? marked : kind]
          names.each_with_index do |n, i|
            index = positions[i]
            fields[n] = index ? element[index] : nil
          end
        when OpenEntity
          hash = element.as_hash
          names.each { |n| fields[n] = hash[n] }
        when ValueType
          raise ArgumentError, "a #{element.class} has no attributes to draw"
        else
          raise ArgumentError, "#{element.class} has no x attribute" unless element.respond_to?(:x)
          names.each { |n| fields[n] = element.respond_to?(n) ? element.send(n) : nil }
        end
        fields
      end

      FIELD_NAMES = {
        solid: [:x, :y, :w, :h, :r, :g, :b, :a, :blendmode_enum, :x2, :y2, :x3, :y3],
        border: [:x, :y, :w, :h, :r, :g, :b, :a, :blendmode_enum],
        label: [:x, :y, :text, :size_enum, :alignment_enum, :r, :g, :b, :a, :font,
                :vertical_alignment_enum, :blendmode_enum],
        sprite: [:x, :y, :w, :h, :path, :angle, :a, :r, :g, :b, :tile_x, :tile_y, :tile_w, :tile_h,
                 :flip_horizontally, :flip_vertically, :angle_anchor_x, :angle_anchor_y,
                 :source_x, :source_y, :source_w, :source_h, :blendmode_enum,
                 :x2, :y2, :x3, :y3, :source_x2, :source_y2, :source_x3, :source_y3],
        line: [:x, :y, :w, :h, :x2, :y2, :r, :g, :b, :a, :blendmode_enum],
      }.freeze

      # ARRAY_POSITIONS[kind][marked][i]: where FIELD_NAMES[kind][i] sits in an Array marked as
      # `marked`, or nil. Found once here: a Symbol's == is Comparable's, in Ruby, so searching
      # the field list per element made an Array a thousand times dearer than a Hash.
      ARRAY_POSITIONS = FIELD_NAMES.each_with_object({}) do |(kind, names), by_kind|
        by_kind[kind] = Primitive::FIELDS.each_with_object({}) do |(marked, positional), by_marked|
          places = {}
          positional.each_with_index { |n, i| places[n] = i }
          by_marked[marked] = names.map { |n| places[n] }.freeze
        end.freeze
      end.freeze

      def screenshot_fields(shot)
        names = [:path, :x, :y, :w, :h, :r, :g, :b, :a, :tolerance]
        fields = {}
        if shot.is_a?(Hash)
          names.each { |n| fields[n] = shot[n] }
        else
          names.each { |n| fields[n] = shot.respond_to?(n) ? shot.send(n) : nil }
        end
        fields
      end

      # A triangle in one colour on the white texture; `colour` is the default of r, g, b, a.
      # Without source points its corners all take the middle of the texture, well inside it.
      def draw_untextured_triangle(f, colour, path = 'pixel')
        sources = [f[:source_x], f[:source_y], f[:source_x2], f[:source_y2], f[:source_x3], f[:source_y3]]
        sources = [WhiteTarget::SIZE / 2] * 6 if sources.all?(&:nil?)
        @ffi_draw.draw_triangle(f[:x], f[:y], f[:x2], f[:y2], f[:x3], f[:y3], f[:r] || colour,
                                f[:g] || colour, f[:b] || colour, f[:a] || 255, path_text(path),
                                *sources, f[:blendmode_enum] || 1)
      end

      def path_text(path)
        path.nil? ? 'pixel' : path.to_s
      end

      # A step of the frame that raised pauses the game, and is not tried again until the code is
      # reloaded: nothing it reads changes while the game's tick does not run, and it would only
      # raise and be reported again every frame.
      def pause_for_exception(exception, doing, step)
        # exit inside drawing ends the run after this frame; it is no fault of the game's.
        return if exception.is_a?(SystemExit)
        pause_for(exception)
        (@failed_steps ||= {})[step] = true
        report_error("* EXCEPTION while #{doing}: the game is paused until its code is reloaded.\n" \
                     "#{exception_text(exception)}")
      end

      def failed_while_paused?(step)
        @paused && @failed_steps && @failed_steps[step]
      end
    end
  end
end
