module YEW
  # The open-ended state object behind args.state: any attribute can be read
  # (nil until set) and written; nested ones come from new_entity
  # (args.state.player ||= args.state.new_entity(x: 0)).
  class OpenEntity
    INDEXER_NOTICE = "* IMPORTANT:\n" \
                     "An entity holds values under array indexers (such as state[0] = 5). They are " \
                     "kept and read back with [], but they are not attributes: as_hash and drawing " \
                     "leave them out. Use a name (state[:name] or state.name) for an attribute.\n"

    # Printed once a run, however many entities hold indexers.
    @indexer_notice_shown = false

    class << self
      attr_accessor :indexer_notice_shown

      # Kept off the entity itself, where any name is an attribute of the game's.
      def attribute_key?(key)
        key.is_a?(Symbol) || key.is_a?(String)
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
        @hash[text[0..-2].to_sym] = args[0]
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
