module YEW
  class Runtime
    # What the engine asks of the frame's outputs when it packs the scene.
    module Draw
      def passes
        @args.passes
      end

      def take_screenshot
        !@args.outputs.screenshots.empty?
      end

      def target(pass)
        pass && pass.target
      end

      def render_width(pass)
        pass ? (pass.width || 0) : 0
      end

      def render_height(pass)
        pass ? (pass.height || 0) : 0
      end

      def render_transient(pass)
        pass ? !!pass.transient : false
      end

      def pixel_arrays; end

      def draw_solid(element); end

      def draw_label(element); end

      def draw_border(element); end

      def draw_primitive(element); end

      def draw_sprite(element); end

      def draw_line(element); end

      def draw_screenshots; end
    end
  end
end
