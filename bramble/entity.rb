module YEW
  # The open-ended state object behind args.state: any attribute can be read
  # (nil until set) and written; nested ones come from new_entity
  # (args.state.player ||= args.state.new_entity(x: 0)).
  class OpenEntity
    def initialize(hash = nil)
      @hash = {}
      hash.each { |k, v| @hash[k.to_sym] = v } if hash
    end

    def [](key)
      @hash[key.to_sym]
    end

    def []=(key, value)
      @hash[key.to_sym] = value
    end

    def as_hash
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
