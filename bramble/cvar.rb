module YEW
  # One engine configuration variable as the game sees it in $cvars.
  class Cvar
    attr_reader :name, :description, :type

    def initialize(name, description, type)
      @name = name
      @description = description
      @type = type
    end

    def value
      $yew && $yew.ffi_misc.respond_to?(:cvar_get) ? $yew.ffi_misc.cvar_get(@name) : nil
    rescue NotImplementedError
      nil
    end

    def inspect
      "#<YEW::Cvar #{@name} (#{@type}): #{@description}>"
    end
  end
end

YEWCvar = YEW::Cvar
