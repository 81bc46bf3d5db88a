module YEW
  class Runtime
    # The methods the engine calls for every input of the frame.
    module CBridge
      RAW_CONTROLLER_KEY_LOOKUP = YEW::RAW_CONTROLLER_KEY_LOOKUP

      def current_fps(simulation_fps, render_fps)
        @simulation_fps = simulation_fps
        @render_fps = render_fps
      end

      attr_reader :simulation_fps, :render_fps

      def controller_key_down(player, slot)
        input_controller(player).activate_down(RAW_CONTROLLER_KEY_LOOKUP.fetch(slot))
      end

      def controller_key_held(player, slot)
        input_controller(player).activate_held(RAW_CONTROLLER_KEY_LOOKUP.fetch(slot))
      end

      def controller_key_up(player, slot)
        input_controller(player).activate_up(RAW_CONTROLLER_KEY_LOOKUP.fetch(slot))
      end

      %w(one two three four).each_with_index do |word, i|
        define_method("controller_#{word}_connected") { @args.inputs.controllers[i].connected = true }
        define_method("controller_#{word}_disconnected") { @args.inputs.controllers[i].connected = false }
      end

      (1..4).each do |player|
        YEW::Controller::STICKS.each_with_index do |stick, index|
          define_method("#{stick}_player_#{player}") do |value|
            @args.inputs.controllers[player - 1].analog_input(index, value)
          end
        end
      end

      def left_controller_position(*pose)
        @args.inputs.controller_one.left_hand = pose
      end

      def right_controller_position(*pose)
        @args.inputs.controller_one.right_hand = pose
      end

      def headset_position(*pose)
        @args.inputs.headset = pose
      end

      def key_down_raw(key, modifiers)
        @args.inputs.keyboard.press(key, modifiers)
      end

      def key_up_raw(key, modifiers)
        @args.inputs.keyboard.release(key, modifiers)
      end

      def textinput(text)
        @args.inputs.text << text
      end

      # The engine's y runs down the window; the grid's runs up, from the grid's origin.
      def mouse_move_relative(x, y, rel_x, rel_y)
        gx, gy = grid_point(x, y)
        @args.inputs.mouse.move(gx, gy, rel_x, -rel_y, YEW.tick_count)
      end

      # Inputs without a grid (a bridge over inputs alone) keep the bottom-left origin.
      def grid_point(x, y)
        centred = @args.respond_to?(:grid) && @args.grid.origin_name == :center
        return [x - @logical_width / 2, @logical_height / 2 - y] if centred
        [x, @logical_height - y]
      end

      def mouse_move(x, y)
        mouse_move_relative(x, y, 0, 0)
      end

      def mouse_button_pressed(button)
        @args.inputs.mouse.press(button, YEW.tick_count)
      end

      def mouse_button_up(button)
        @args.inputs.mouse.release(button, YEW.tick_count)
      end

      # A flipped wheel (natural scrolling) reports the other way round.
      def mouse_wheel(x, y, flipped)
        flipped ? @args.inputs.mouse.scroll(-x, -y) : @args.inputs.mouse.scroll(x, y)
      end

      # Fingers are in the grid's coordinates too; the halves split the canvas itself.
      def finger_down(number, x, y)
        gx, gy = grid_point(x, y)
        @args.inputs.finger_down(number, gx, gy, YEW.tick_count, x)
      end

      def finger_move(number, x, y)
        gx, gy = grid_point(x, y)
        @args.inputs.finger_move(number, gx, gy, YEW.tick_count, x)
      end

      def finger_up(number)
        @args.inputs.finger_up(number)
      end

      def rawjoystick_axis(id, axis, value)
        @args.inputs.controller_config.axis(id, axis, value)
      end

      def rawjoystick_hat(id, hat, value)
        @args.inputs.controller_config.hat(id, hat, value)
      end

      def rawjoystick_button(id, button, pressed)
        @args.inputs.controller_config.button(id, button, pressed)
      end

      def rawjoystick_connected(id, name, guid)
        @args.inputs.controller_config.connected(id, name, guid)
      end

      def rawjoystick_disconnected(id)
        @args.inputs.controller_config.disconnected(id)
      end

      def window_keyboard_focus_changed(focus)
        @args.inputs.keyboard.has_focus = focus
      end

      def window_mouse_focus_changed(focus)
        @args.inputs.mouse.has_focus = focus
      end

      def input_controller(player)
        raise ArgumentError, "no controller for player #{player.inspect} (1 to 4)" unless player.is_a?(Integer) && player >= 1 && player <= 4
        @args.inputs.controllers[player - 1]
      end

      def new_http_request(host, method, path, headers, body, request)
        http_request = HTTPRequest.new(host, method, path, headers, body, request)
        http_request.arrived_frame = @frames
        @args.inputs.http_requests << http_request
        @pending_http_requests << http_request
      end

      def device_and_render_sizes(left, right, top, bottom, width, height, offset_x, offset_y,
                                  native_width, native_height, native_scale, native_scale_enum)
        g = @args.grid
        g.allscreen_left = left
        g.allscreen_right = right
        g.allscreen_top = top
        g.allscreen_bottom = bottom
        g.allscreen_width = width
        g.allscreen_height = height
        g.allscreen_offset_x = offset_x
        g.allscreen_offset_y = offset_y
        g.native_width = native_width
        g.native_height = native_height
        g.native_scale = native_scale
        g.native_scale_enum = native_scale_enum
      end

      def set_resize_occurred(value)
        @args.events.resize_occurred = value
      end
    end

    # One request to the development server, answered through the engine.
    class HTTPRequest
      attr_reader :host, :method, :uri, :headers, :body, :arrived_tick
      # The runtime's frame count when it arrived, for its expiry.
      attr_accessor :arrived_frame

      def initialize(host, method, uri, headers, body, request)
        @host = host
        @method = method
        @uri = uri
        @headers = headers
        @body = body
        @request = request
        @arrived_tick = YEW.tick_count
        @arrived_frame = 0
      end

      # Headers may be a Hash of names to values or an Array of "Name: value" lines.
      def respond(status, body = nil, headers = nil)
        return false unless @request
        headers = headers.map { |name, value| "#{name}: #{value}" } if headers.is_a?(Hash)
        $yew.ffi_misc.http_respond(@request, status, body, headers)
        @request = nil
        true
      rescue NotImplementedError, NoMethodError
        @request = nil
        false
      end

      def answered?
        @request.nil?
      end
    end
  end
end
