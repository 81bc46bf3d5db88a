module YEW
  class Keyboard
    attr_accessor :has_focus

    def initialize
      @has_focus = true
    end
  end

  class Mouse
    attr_accessor :has_focus, :x, :y

    def initialize
      @has_focus = true
      @x = 0
      @y = 0
    end
  end

  class Controller
    attr_accessor :connected

    def initialize
      @connected = false
    end
  end

  # args.inputs: what the player did this frame.
  class Inputs
    attr_reader :keyboard, :mouse, :controllers, :http_requests, :text

    def initialize
      @keyboard = Keyboard.new
      @mouse = Mouse.new
      @controllers = [Controller.new, Controller.new, Controller.new, Controller.new]
      @http_requests = []
      @text = []
    end

    def controller_one
      @controllers[0]
    end

    def controller_two
      @controllers[1]
    end

    def controller_three
      @controllers[2]
    end

    def controller_four
      @controllers[3]
    end

    def clear_frame
      @http_requests.clear
      @text.clear
    end
  end
end
