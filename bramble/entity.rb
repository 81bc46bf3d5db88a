module YEW
  # The open-ended state object behind args.state: any attribute can be read
  # (nil until set) and written; nested ones come from new_entity
  # (args.state.player ||= args.state.new_entity(x: 0)).
  class OpenEntity
    INDEXER_NOTICE = "* IMPORTANT:\n" \
                     "An entity holds values under array indexers (such as state[0] = 5). They are " \
                     "kept and read back with [], but they are not attributes: as_hash and drawing " \
                     "leave them out. Use a name (state[:name] or state.name) for an attribute.\n"

    # Names that stay methods of every entity whatever a game sets: what the host, the framework
    # and Ruby itself call on any object. Setting one raises, as setting any other method of the
    # entity's own does (as_hash, new_entity, the geometry functions); state[:class] holds such
    # a value.
    OBJECT_METHODS = [
      :class, :clone, :dup, :freeze, :hash, :inspect, :to_s, :object_id, :send, :extend,
      :method_missing, :methods, :public_methods, :private_methods, :protected_methods,
      :singleton_methods, :singleton_class, :singleton_method, :define_singleton_method,
      :instance_variables, :instance_variable_get, :instance_variable_set,
      :remove_instance_variable, :instance_eval, :instance_exec, :initialize,
      :initialize_copy, :itself, :to_enum, :enum_for, :method_added, :singleton_method_added
    ].freeze
    # Methods of the entity's own that read the attribute of their name, so it can be set.
    ATTRIBUTE_READERS = [:primitive_marker].freeze

    # Printed once a run, however many entities hold indexers.
    @indexer_notice_shown = false
    # Kernel's and Object's method names that an entity reads as attributes instead.
    @over_methods = {}

    class << self
      attr_accessor :indexer_notice_shown

      # Kept off the entity itself, where any name is an attribute of the game's.
      def attribute_key?(key)
        key.is_a?(Symbol) || key.is_a?(String)
      end

      # A name a game can write as state.name = value: letters, digits and underscores, not
      # beginning with a digit or (as the interpreter's own helpers do) with an underscore.
      def plain_name?(text)
        return false if text.empty?
        first = text.getbyte(0)
        return false if first == 95 || (first >= 48 && first <= 57)
        text.each_byte do |b|
          return false unless (b >= 97 && b <= 122) || (b >= 65 && b <= 90) || (b >= 48 && b <= 57) || b == 95
        end
        true
      end

      # method_missing never runs for a name Kernel or Object defines (p, exit, rand, format, a
      # game's own top-level def), so such a name gets a reader of its own: without arguments
      # it is the attribute, with them the method it hides.
      def attribute_over_method(name)
        return if @over_methods[name] || OBJECT_METHODS.include?(name) || !plain_name?(name.to_s)
        return if instance_methods(false).include?(name) # the entity's own methods stay
        define_method(name) do |*args, &block|
          args.empty? && block.nil? ? @hash[name] : Object.instance_method(name).bind_call(self, *args, &block)
        end
        @over_methods[name] = true
      end

      # A method the entity defines later for a name replaces the attribute reader.
      def method_added(name)
        @over_methods.delete(name)
        super
      end

      # For a name an entity responds to: whether state.name = value would not read back, as
      # the entity answers name as a method.
      def method_name?(name)
        !@over_methods.key?(name) && !ATTRIBUTE_READERS.include?(name)
      end
    end

    def initialize(hash = nil)
      @hash = {}
      hash.each { |k, v| self[k] = v } if hash
    end

    # A String or Symbol names an attribute; any other key (an Integer) is an array indexer,
    # kept apart so the attributes stay a Hash of Symbols.
    def [](key)
      return @hash[key.to_sym] if OpenEntity.attribute_key?(key)
      @indexers ? @indexers[key] : nil
    end

    def []=(key, value)
      return @hash[key.to_sym] = value if OpenEntity.attribute_key?(key)
      (@indexers ||= {})[key] = value
    end

    def as_hash
      if @indexers && !@indexers.empty? && !OpenEntity.indexer_notice_shown
        OpenEntity.indexer_notice_shown = true
        puts INDEXER_NOTICE
      end
      @hash.dup
    end

    def to_h
      as_hash
    end

    def new_entity(**attrs)
      OpenEntity.new(attrs)
    end

    def method_missing(name, *args, &block)
      text = name.to_s
      if text.end_with?('=') && args.length == 1
        key = text[0..-2].to_sym
        if respond_to?(key) && OpenEntity.method_name?(key)
          raise NoMethodError, "#{key} is a method of every entity, not an attribute: use [:#{key}] for it"
        end
        @hash[key] = args[0]
      elsif args.empty? && block.nil?
        @hash[name]
      else
        super
      end
    end

    def inspect
      "#<YEW::OpenEntity #{@hash.inspect}>"
    end
    alias to_s inspect
  end

  (Kernel.instance_methods + Object.instance_methods).each { |name| OpenEntity.attribute_over_method(name) }

  # A state object with a fixed set of attributes, kept as instance variables
  # so the engine can read them without calling Ruby.
  class StrictEntity
    # The attributes given here are the entity's own, read and written like declared ones, so
    # the entity can stand as a rectangle or a primitive wherever its readers are asked for.
    def initialize(attrs = {})
      attrs.each do |k, v|
        name = k.to_sym
        singleton_class.send(:attr_reader, name) unless respond_to?(name)
        singleton_class.send(:attr_writer, name) unless respond_to?(:"#{name}=")
        instance_variable_set("@#{name}", v)
      end
    end

    def self.attributes(*names)
      attr_accessor(*names)
    end

    def as_hash
      h = {}
      instance_variables.each { |iv| h[iv.to_s[1..-1].to_sym] = instance_variable_get(iv) }
      h
    end
  end
end

# Methods Kernel and Object gain later (the framework's require, a game's top-level defs) are
# read as attributes by entities too.
module Kernel
  def self.method_added(name)
    YEW::OpenEntity.attribute_over_method(name)
    super
  end
end

class Object
  def self.method_added(name)
    YEW::OpenEntity.attribute_over_method(name) if equal?(Object)
    super
  end
end
