module YEW
  # Button names of a controller by the slot numbers the engine reports them with.
  RAW_CONTROLLER_KEY_LOOKUP = {
    1 => :up, 2 => :down, 3 => :left, 4 => :right,
    13 => :start, 14 => :b, 15 => :a, 16 => :x, 17 => :y,
    18 => :l1, 19 => :r1, 20 => :l3, 21 => :r3, 22 => :l2, 23 => :r2,
    24 => :directional_up, 25 => :directional_down, 26 => :directional_left, 27 => :directional_right,
    28 => :select, 29 => :home,
  }.freeze

  # -1, 0 or 1 from what the includer's left, right, up and down answer.
  module DirectionalAxes
    def left_right
      (right ? 1 : 0) - (left ? 1 : 0)
    end

    def up_down
      (up ? 1 : 0) - (down ? 1 : 0)
    end
  end

  # A set of key or button names, read by name: keys.space is true while
  # :space is in the set and false otherwise.
  class KeySet
    def self.define_names(names)
      names.each do |name|
        define_method(name) { @keys[name] || false }
      end
    end

    def initialize
      @keys = {}
    end

    def [](name)
      @keys[name.to_sym] || false
    end

    def include?(name)
      @keys.key?(name.to_sym)
    end

    # The names in the set, in the order they went in.
    def truthy_keys
      @keys.keys
    end

    def empty?
      @keys.empty?
    end

    def activate(name)
      @keys[name] = true
    end

    def deactivate(name)
      @keys.delete(name)
    end

    def clear
      @keys.clear
    end

    def to_s
      "#<#{self.class.name} #{@keys.keys.inspect}>"
    end

    alias inspect to_s

    # Names that have no method of their own (keys SDL knows but the table
    # does not) read like any other.
    def method_missing(name, *args, &block)
      return @keys[name] || false if args.empty? && block.nil? && !name.to_s.end_with?('=')
      super
    end

    def respond_to_missing?(name, include_private = false)
      !name.to_s.end_with?('=')
    end
  end

  # SDL key codes and the names a game reads them by.
  module KeyCodes
    # SDL marks the codes of keys without a character with this bit.
    SCANCODE_MASK = 1 << 30

    NAMES = {}
    ('a'..'z').each { |c| NAMES[c.ord] = [c.to_sym] }
    %w(zero one two three four five six seven eight nine).each_with_index { |n, i| NAMES[48 + i] = [n.to_sym] }
    {
      8 => :backspace, 9 => :tab, 13 => :enter, 27 => :escape, 32 => :space, 127 => :delete,
      33 => :exclamation_point, 34 => :double_quotation_mark, 35 => :hash_sign, 36 => :dollar_sign,
      37 => :percent_sign, 38 => :ampersand, 39 => :single_quotation_mark, 40 => :open_round_brace,
      41 => :close_round_brace, 42 => :asterisk, 43 => :plus, 44 => :comma, 45 => :hyphen, 46 => :period,
      47 => :forward_slash, 58 => :colon, 59 => :semicolon, 60 => :less_than, 61 => :equal_sign,
      62 => :greater_than, 63 => :question_mark, 64 => :at, 91 => :open_square_brace, 92 => :back_slash,
      93 => :close_square_brace, 94 => :caret, 95 => :underscore, 96 => :backtick,
    }.each { |code, name| NAMES[code] = [name] }
    (1..12).each { |n| NAMES[SCANCODE_MASK | (57 + n)] = [:"f#{n}"] }
    {
      57 => [:caps_lock], 70 => [:print_screen], 71 => [:scroll_lock], 72 => [:pause],
      73 => [:insert], 74 => [:home], 75 => [:page_up], 77 => [:end], 78 => [:page_down],
      79 => [:right_arrow], 80 => [:left_arrow], 81 => [:down_arrow], 82 => [:up_arrow],
      83 => [:num_lock], 88 => [:kp_enter],
      224 => [:control_left, :control], 225 => [:shift_left, :shift],
      226 => [:alt_left, :alt], 227 => [:meta_left, :meta],
      228 => [:control_right, :control], 229 => [:shift_right, :shift],
      230 => [:alt_right, :alt], 231 => [:meta_right, :meta],
    }.each { |scancode, names| NAMES[SCANCODE_MASK | scancode] = names }
    NAMES.each_value(&:freeze)
    NAMES.freeze

    # KMOD bits of SDL's key modifiers.
    MOD_SHIFT = 0x0003
    MOD_CONTROL = 0x00C0
    MOD_ALT = 0x0300
    MOD_META = 0x0C00

    def self.names_for(code)
      NAMES[code] || [:"key_#{code}"]
    end

    def self.all_names
      NAMES.values.flatten.uniq
    end
  end

  # Keys of the keyboard: the arrow helpers also answer to W, A, S and D.
  class KeyboardKeys < KeySet
    define_names(KeyCodes.all_names)

    def left
      self[:left_arrow] || self[:a]
    end

    def right
      self[:right_arrow] || self[:d]
    end

    def up
      self[:up_arrow] || self[:w]
    end

    def down
      self[:down_arrow] || self[:s]
    end
  end

  # args.inputs.keyboard
  class Keyboard
    include DirectionalAxes

    attr_accessor :has_focus
    # key_down, key_up: this frame's; key_held: every key pressed now.
    attr_reader :key_down, :key_held, :key_up, :modifiers

    def initialize
      @has_focus = true
      @key_down = KeyboardKeys.new
      @key_held = KeyboardKeys.new
      @key_up = KeyboardKeys.new
      @held_codes = {}
      @modifiers = 0
    end

    def shift
      @modifiers & KeyCodes::MOD_SHIFT != 0
    end

    def control
      @modifiers & KeyCodes::MOD_CONTROL != 0
    end

    alias ctrl control

    def alt
      @modifiers & KeyCodes::MOD_ALT != 0
    end

    def meta
      @modifiers & KeyCodes::MOD_META != 0
    end

    %i(left right up down).each do |direction|
      define_method(direction) { @key_down.send(direction) || @key_held.send(direction) }
    end

    # A key pressed now, or pressed and let go this frame: keyboard.space.
    def method_missing(name, *args, &block)
      return @key_down[name] || @key_held[name] if args.empty? && block.nil? && !name.to_s.end_with?('=')
      super
    end

    def respond_to_missing?(name, include_private = false)
      !name.to_s.end_with?('=')
    end

    # A held key's repeats come as more presses; they are not new presses.
    def press(code, modifiers)
      @modifiers = modifiers.to_i
      return if @held_codes[code]
      @held_codes[code] = true
      KeyCodes.names_for(code).each do |name|
        @key_down.activate(name)
        @key_held.activate(name)
      end
    end

    def release(code, modifiers)
      @modifiers = modifiers.to_i
      @held_codes.delete(code)
      KeyCodes.names_for(code).each do |name|
        # :shift stays held while the other shift key is.
        next if @held_codes.keys.any? { |other| KeyCodes.names_for(other).include?(name) }
        @key_held.deactivate(name)
        @key_up.activate(name)
      end
    end

    def clear_frame
      @key_down.clear
      @key_up.clear
    end
  end

  # A point is a rectangle of no size, so the geometry functions take it.
  module ZeroSizeRect
    def w
      0
    end

    def h
      0
    end
  end

  # Where a mouse button went down or up, in grid coordinates.
  class MousePoint
    include ZeroSizeRect
    attr_reader :x, :y, :button, :created_at

    def initialize(x, y, button, created_at)
      @x = x
      @y = y
      @button = button
      @created_at = created_at
    end

    def point
      { x: @x, y: @y }
    end

    def to_s
      "#<YEW::MousePoint x=#{@x} y=#{@y} button=#{@button}>"
    end

    alias inspect to_s
  end

  # args.inputs.mouse, in grid coordinates (y grows upwards).
  class Mouse
    include ZeroSizeRect
    BUTTONS = { 1 => :left, 2 => :middle, 3 => :right, 4 => :x1, 5 => :x2 }.freeze

    attr_accessor :has_focus
    attr_reader :x, :y, :previous_x, :previous_y, :moved, :moved_at, :relative_x, :relative_y,
                :button_bits, :click, :up, :wheel

    alias down click

    def initialize
      @has_focus = true
      @x = 0
      @y = 0
      @previous_x = 0
      @previous_y = 0
      @moved = false
      @moved_at = nil
      @relative_x = 0
      @relative_y = 0
      @button_bits = 0
      @click = nil
      @up = nil
      @wheel = nil
    end

    BUTTONS.each do |number, name|
      define_method("button_#{name}") { @button_bits & (1 << (number - 1)) != 0 }
    end

    def position
      { x: @x, y: @y }
    end

    def inside_rect?(rect)
      rx, ry, rw, rh = if rect.is_a?(Hash)
                         [rect[:x], rect[:y], rect[:w], rect[:h]]
                       elsif rect.is_a?(Array)
                         rect
                       else
                         [rect.x, rect.y, rect.w, rect.h]
                       end
      @x >= rx && @x < rx + rw && @y >= ry && @y < ry + rh
    end

    def move(x, y, relative_x, relative_y, now)
      @previous_x = @x
      @previous_y = @y
      @x = x
      @y = y
      @relative_x += relative_x
      @relative_y += relative_y
      @moved = true
      @moved_at = now
    end

    def press(button, now)
      return unless BUTTONS.key?(button)
      @button_bits |= 1 << (button - 1)
      @click = MousePoint.new(@x, @y, button, now)
    end

    def release(button, now)
      return unless BUTTONS.key?(button)
      @button_bits &= ~(1 << (button - 1))
      @up = MousePoint.new(@x, @y, button, now)
    end

    def scroll(x, y)
      @wheel ||= { x: 0, y: 0 }
      @wheel[:x] += x
      @wheel[:y] += y
    end

    def clear_frame
      @moved = false
      @relative_x = 0
      @relative_y = 0
      @click = nil
      @up = nil
      @wheel = nil
    end
  end

  # One finger on the screen, in grid coordinates.
  class Touch
    attr_reader :id, :x, :y, :previous_x, :previous_y, :created_at, :moved_at, :moved
    # Where it is across the canvas, whatever the grid's origin: what decides its half.
    attr_reader :canvas_x

    def initialize(id, x, y, now, canvas_x = x)
      @id = id
      @canvas_x = canvas_x
      @x = @previous_x = x
      @y = @previous_y = y
      @created_at = now
      @moved_at = now
      @moved = false
    end

    def move(x, y, now, canvas_x = x)
      @previous_x = @x
      @previous_y = @y
      @x = x
      @y = y
      @canvas_x = canvas_x
      @moved_at = now
      @moved = true
    end

    def clear_frame
      @moved = false
    end

    def point
      { x: @x, y: @y }
    end
  end

  # The names of one controller's buttons.
  class ControllerKeys < KeySet
    define_names(RAW_CONTROLLER_KEY_LOOKUP.values)
  end

  # args.inputs.controller_one ... controller_four
  class Controller
    include DirectionalAxes

    STICKS = %i(left_analog_x left_analog_y right_analog_x right_analog_y).freeze
    # A stick's full travel, for the percentages.
    AXIS_MAX = 32767.0

    attr_accessor :connected, :left_hand, :right_hand
    attr_reader :key_down, :key_held, :key_up

    STICKS.each do |stick|
      attr_reader :"#{stick}_raw", :"#{stick}_perc"
    end

    def initialize
      @connected = false
      @key_down = ControllerKeys.new
      @key_held = ControllerKeys.new
      @key_up = ControllerKeys.new
      @analog_in = [nil, nil, nil, nil]
      STICKS.each do |stick|
        instance_variable_set(:"@#{stick}_raw", 0)
        instance_variable_set(:"@#{stick}_perc", 0.0)
      end
    end

    # A button pressed now, or pressed and let go this frame: controller.a.
    RAW_CONTROLLER_KEY_LOOKUP.each_value do |name|
      define_method(name) { @key_down[name] || @key_held[name] }
    end

    def activate_down(name)
      @key_down.activate(name)
      @key_held.activate(name)
    end

    def activate_held(name)
      @key_held.activate(name)
    end

    def activate_up(name)
      @key_held.deactivate(name)
      @key_up.activate(name)
    end

    # One polled stick value (SDL's -32768 to 32767), kept in steps of 1000
    # so that the noise of a resting stick reads as 0. The y values are
    # turned so that up is positive.
    def analog_input(index, value)
      v = value.to_i
      stepped = v < 0 ? -((-v) / 1000 * 1000) : v / 1000 * 1000
      return if @analog_in[index] == stepped
      @analog_in[index] = stepped
      raw = index % 2 == 1 ? -stepped : stepped
      perc = raw / AXIS_MAX
      perc = 1.0 if perc > 1.0
      perc = -1.0 if perc < -1.0
      stick = STICKS[index]
      instance_variable_set(:"@#{stick}_raw", raw)
      instance_variable_set(:"@#{stick}_perc", perc)
    end

    def clear_frame
      @key_down.clear
      @key_up.clear
    end
  end

  # A joystick SDL cannot use as a game controller, as the configuration sees it.
  class RawJoystick
    attr_reader :id, :name, :guid, :axes, :hats, :buttons

    def initialize(id, name, guid)
      @id = id
      @name = name
      @guid = guid
      @axes = {}
      @hats = {}
      @buttons = {}
    end
  end

  # Receives what the engine reports of raw joysticks, for the on-screen
  # configuration that turns one into a controller. Keeps each connected
  # joystick's latest values and this frame's events in arrival order.
  class RawJoystickConfig
    attr_reader :joysticks, :events

    def initialize
      @joysticks = {}
      @events = []
    end

    def connected(id, name, guid)
      @joysticks[id] = RawJoystick.new(id, name, guid)
      @events << [:connected, id, name, guid]
    end

    def disconnected(id)
      return unless @joysticks.delete(id)
      @events << [:disconnected, id]
    end

    # Axis, hat and button reports of devices that are not raw joysticks
    # (game controllers send them too) are not kept.
    def axis(id, axis, value)
      j = @joysticks[id] or return
      j.axes[axis] = value
      @events << [:axis, id, axis, value]
    end

    def hat(id, hat, value)
      j = @joysticks[id] or return
      j.hats[hat] = value
      @events << [:hat, id, hat, value]
    end

    def button(id, button, pressed)
      j = @joysticks[id] or return
      j.buttons[button] = pressed
      @events << [:button, id, button, pressed]
    end

    def clear_frame
      @events.clear
    end
  end

  # args.inputs: what the player did this frame.
  class Inputs
    include DirectionalAxes

    # Fingers left of this x are on the left half.
    TOUCH_SPLIT_X = 640

    attr_reader :keyboard, :mouse, :controllers, :http_requests, :text, :touch, :controller_config
    attr_accessor :headset

    def initialize
      @keyboard = Keyboard.new
      @mouse = Mouse.new
      @controllers = [Controller.new, Controller.new, Controller.new, Controller.new]
      @http_requests = []
      @text = []
      @touch = {}
      @controller_config = RawJoystickConfig.new
      @headset = nil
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

    def click
      @mouse.click
    end

    # The fingers in the order they touched.
    def finger_one
      @touch.values[0]
    end

    def finger_two
      @touch.values[1]
    end

    def finger_left
      @touch.each_value { |t| return t if t.canvas_x < TOUCH_SPLIT_X }
      nil
    end

    def finger_right
      @touch.each_value { |t| return t if t.canvas_x >= TOUCH_SPLIT_X }
      nil
    end

    %i(left right up down).each do |direction|
      define_method(direction) { @keyboard.send(direction) || controller_one.send(direction) }
    end

    def finger_down(id, x, y, now, canvas_x = x)
      @touch[id] = Touch.new(id, x, y, now, canvas_x)
    end

    def finger_move(id, x, y, now, canvas_x = x)
      t = @touch[id] or return
      t.move(x, y, now, canvas_x)
    end

    def finger_up(id)
      @touch.delete(id)
    end

    def clear_frame
      @http_requests.clear
      @text.clear
      @keyboard.clear_frame
      @mouse.clear_frame
      @touch.each_value(&:clear_frame)
      @controllers.each(&:clear_frame)
      @controller_config.clear_frame
    end
  end
end
