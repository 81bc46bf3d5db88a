# The primitive model: what kind of primitive an object is drawn as, and the positional
# fields of array primitives.

# Plain values, which are never primitives themselves.
module ValueType; end

[Numeric, String, Symbol, TrueClass, FalseClass].each { |c| c.include(ValueType) }

class Object
  # The kind of primitive the object is drawn as (:sprite, :solid, :label, :line, :border,
  # :triangle), :pending for an array whose kind is not fixed yet, or nil.
  def primitive_marker
    nil
  end
end

class Hash
  def primitive_marker
    return self[:primitive_marker] if key?(:primitive_marker)
    return :label if key?(:text)
    return :sprite if key?(:path)
    return :solid if key?(:x3)
    return :line if key?(:x2)
    nil
  end

  # Rectangle readers, so a Hash can stand wherever a rectangle is expected.
  def x
    return self[:x] if key?(:x)
    return self[:x1] if key?(:x1)
    return self[:rect].x if self[:rect]
    return self[:point].x if self[:point]
    nil
  end

  def y
    return self[:y] if key?(:y)
    return self[:y1] if key?(:y1)
    return self[:rect].y if self[:rect]
    return self[:point].y if self[:point]
    nil
  end

  def w
    return self[:w] if self[:w]
    return self[:rect].w if self[:rect]
    nil
  end

  def h
    return self[:h] if self[:h]
    return self[:rect].h if self[:rect]
    nil
  end
end

module YEW
  class OpenEntity
    def primitive_marker
      @hash.primitive_marker
    end
  end

  module Primitive
    # Positional field names of the array primitives, by kind.
    FIELDS = {
      solid: [:x, :y, :w, :h, :r, :g, :b, :a],
      border: [:x, :y, :w, :h, :r, :g, :b, :a],
      sprite: [:x, :y, :w, :h, :path, :angle, :a, :r, :g, :b, :tile_x, :tile_y, :tile_w, :tile_h,
               :flip_horizontally, :flip_vertically, :angle_anchor_x, :angle_anchor_y,
               :source_x, :source_y, :source_w, :source_h],
      label: [:x, :y, :text, :size_enum, :alignment_enum, :r, :g, :b, :a, :font],
      line: [:x, :y, :x2, :y2, :r, :g, :b, :a],
    }.freeze

    # Arrays are primitives whose kind is fixed by the collection they are pushed into.
    module Common
      def primitive_marker
        :pending
      end
    end

    # Readers of an array primitive whose kind is fixed; the field list comes from the kind.
    module ConversionCapabilities
      def self.kind_module(kind)
        fields = FIELDS[kind]
        Module.new do
          define_method(:primitive_marker) { kind }
          fields.each_with_index do |name, index|
            define_method(name) { self[index] }
            define_method("#{name}=") { |value| self[index] = value }
          end
          # Attributes this kind has no place for read as nil.
          (FIELDS.values.flatten.uniq - fields).each do |name|
            define_method(name) { nil }
          end
        end
      end
    end

    KIND_MODULES = {}
    FIELDS.each_key { |kind| KIND_MODULES[kind] = ConversionCapabilities.kind_module(kind) }
  end
end

class Array
  include YEW::Primitive::Common

  [:solid, :sprite, :label, :line, :border].each do |kind|
    define_method("mark_as_#{kind}!") do
      # By identity: a Symbol's == is Comparable's, a call into Ruby.
      extend(YEW::Primitive::KIND_MODULES[kind]) unless kind.equal?(primitive_marker)
      self
    end
  end

  # An array not marked as a kind of primitive stands as a rectangle [x, y, w, h] (or a point
  # [x, y]) wherever one is read; a marked one reads its kind's fields instead.
  def x
    self[0]
  end

  def y
    self[1]
  end

  # A two-element array is a point: a rectangle of no size, as the mouse is.
  def w
    length == 2 ? 0 : self[2]
  end

  def h
    length == 2 ? 0 : self[3]
  end

  # The value of one positional field of this array drawn as a primitive of `kind`.
  def primitive_field(kind, name)
    index = YEW::Primitive::FIELDS[kind].index(name)
    index ? self[index] : nil
  end
end

module YEW
  # Attribute mix-ins for a game's own primitive classes.
  module AttrRect
    attr_accessor :x, :y, :w, :h
  end

  module AttrColor
    attr_accessor :r, :g, :b, :a, :blendmode_enum
  end

  module AttrSprite
    include AttrRect
    include AttrColor
    attr_accessor :path, :angle, :tile_x, :tile_y, :tile_w, :tile_h, :flip_horizontally, :flip_vertically,
                  :angle_anchor_x, :angle_anchor_y, :source_x, :source_y, :source_w, :source_h

    def primitive_marker
      :sprite
    end
  end

  module AttrSolid
    include AttrRect
    include AttrColor

    def primitive_marker
      :solid
    end
  end

  module AttrBorder
    include AttrRect
    include AttrColor

    def primitive_marker
      :border
    end
  end

  module AttrLabel
    include AttrColor
    attr_accessor :x, :y, :text, :size_enum, :alignment_enum, :vertical_alignment_enum, :font

    def primitive_marker
      :label
    end
  end

  module AttrLine
    include AttrRect
    include AttrColor
    attr_accessor :x2, :y2

    def primitive_marker
      :line
    end
  end
end
