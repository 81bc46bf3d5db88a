module YEW
  # The one runtime object the engine calls into ($yew).
  class Runtime
    include AsyncRequire
    include CBridge
    include Draw

    # The game's tick runs at most once per this many milliseconds.
    MIN_FRAME_MS = 15
    # The engine's millisecond clock is 32 bits wide and starts again from zero after this.
    TICKS_WRAP = 4294967296
    # Recent log entries kept for the console.
    LOG_ENTRIES_KEPT = 1000
    # A request to the development server left unanswered this many ticks is rejected.
    HTTP_REQUEST_TICKS = 1800
    UNPRINTABLE_EXCEPTION = '(an exception was raised and could not be inspected)'
    # The log's levels for the runtime's own reports.
    LOG_WARN = 3
    LOG_ERROR = 4

    attr_reader :platform, :production, :vrmode, :logical_width, :logical_height, :argv, :binary_path,
                :y_offset, :orientation, :remote_hotload_enabled,
                :ffi_file, :ffi_misc, :ffi_mrb, :ffi_draw, :args, :log_entries, :paused, :last_exception

    def initialize(platform, production, vrmode, logical_width, logical_height, argv, binary_path,
                   y_offset, orientation, remote_hotload_enabled)
      $yew ||= self
      $runtime ||= self
      @platform = platform
      @production = production
      @vrmode = vrmode
      @logical_width = logical_width
      @logical_height = logical_height
      @argv = strip_padding(argv)
      @binary_path = strip_padding(binary_path)
      @y_offset = y_offset
      @orientation = orientation
      @remote_hotload_enabled = remote_hotload_enabled
      @ffi_file = FFI::File.new
      @ffi_misc = FFI::Misc.new
      @ffi_mrb = FFI::MRB.new
      @ffi_draw = FFI::Draw.new
      @device_size = @ffi_misc.device_size
      $cvars ||= {}
      @args = Args.new(self, logical_width, logical_height)
      $args = @args
      @quit_requested = false
      @paused = false
      @log_entries = []
      @pending_http_requests = []
      @last_sdl_tick_ms = nil
      # Frames of the runtime, counted whether or not the game's tick runs (it does not while
      # the game is loading or paused), so waiting requests expire either way.
      @frames = 0
      init_async_require
    end

    def cli_arguments
      @cli_arguments ||= @argv.split(' ').drop(1)
    end

    # A game asks the engine to end after this frame.
    def request_quit
      @quit_requested = true
    end

    # The status the engine's process ends with, once the game has called exit; nil until then.
    attr_reader :exit_status

    # exit: the engine ends the run after this frame through its shutdown, with this status.
    def request_exit(status)
      @exit_status = status
      @quit_requested = true
    end

    def quit_requested?
      @quit_requested
    end

    # The game's sounds; the engine's audio step walks this Hash every tick.
    def audio
      @args.audio
    end

    def __sdl_tick__(sdl_ticks)
      load_main_file_once
      poll_for_changed_files unless @production
      return if @last_sdl_tick_ms && (sdl_ticks - @last_sdl_tick_ms) % TICKS_WRAP < MIN_FRAME_MS
      @last_sdl_tick_ms = sdl_ticks
      @frames += 1
      @args.begin_frame
      tick_game if @game_loaded && !@paused
      expire_http_requests
      @args.end_frame
    end

    # The document as nested Hashes, or nil when the XML is malformed; text is stripped of the
    # blanks around it unless asked not to.
    def parse_xml(text, strip = true)
      @ffi_misc.parse_xml(text, strip)
    end

    def new_log_entry(level, ticks, subsystem, text)
      @log_entries << [level, ticks, subsystem, text]
      @log_entries.shift while @log_entries.length > LOG_ENTRIES_KEPT
    end

    # The sprites directory's files at several resolutions ("name@200.png" beside "name.png").
    def get_texture_atlas(sprites_directory)
      dir = sprites_directory.to_s
      dir = 'sprites' if dir.strip.empty? || dir == '.' || dir == './' || dir.include?('..')
      dir = dir[1..-1] while dir.start_with?('/')
      dir = dir[0..-2] while dir.end_with?('/')
      atlas = {}
      collect_sprite_files(dir).each do |path|
        next if variant_file?(path)
        variants = sprite_variants(path)
        next if variants.empty?
        atlas[path] = atlas_entry(path, variants)
      end
      atlas
    end

    def quit!
      @pending_http_requests.each { |request| request.respond(400) unless request.answered? }
      @pending_http_requests.clear
    end

    private

    def strip_padding(text)
      t = text.to_s
      t = t[1..-1] while t.length > 0 && (t[0] == ' ' || t[0] == "\0")
      t = t[0..-2] while t.length > 0 && (t[-1] == ' ' || t[-1] == "\0")
      t
    end

    def tick_game
      YEW.tick_count = 0 if YEW.tick_count < 0
      Object.send(:tick, @args)
      YEW.tick_count += 1
    rescue SystemExit
      # exit in the game's tick: the rest of the tick is skipped, the run ends after this frame.
      nil
    rescue Exception => e
      pause_for(e)
      lines = ["* EXCEPTION: the game's tick raised and the game is paused until its code is reloaded.",
               exception_text(e)]
      backtrace_of(e).first(10).each { |line| lines << "  #{line}" }
      report_error(lines.join("\n"))
    end

    # The game's exception may be anything: one whose inspect raises or gives no String still
    # has to be reported, and the report must not raise.
    def exception_text(exception)
      text = exception.inspect
      String === text ? text : UNPRINTABLE_EXCEPTION
    rescue Exception
      UNPRINTABLE_EXCEPTION
    end

    def backtrace_of(exception)
      lines = exception.backtrace
      Array === lines ? lines.select { |line| String === line } : []
    rescue Exception
      []
    end

    def pause_for(exception)
      @paused = true
      @last_exception = exception
    end

    # What went wrong in the game's code: printed at once, as the game's own output is, and kept
    # in the log file in order with the engine's lines.
    def report_error(text)
      puts text
      @ffi_misc.__log_printed__('Game', LOG_ERROR, text)
    end

    def expire_http_requests
      return if @pending_http_requests.empty?
      @pending_http_requests.reject! do |request|
        next true if request.answered?
        next false if @frames - request.arrived_frame < HTTP_REQUEST_TICKS
        request.respond(400)
        true
      end
    end

    def unpause_after_reload
      @paused = false
      @last_exception = nil
      @failed_steps = nil
    end

    def collect_sprite_files(dir)
      files = []
      @ffi_file.list(dir).each do |name|
        path = "#{dir}/#{name}"
        # Asked of the file itself: a directory may have a dot in its name, a file none.
        info = @ffi_file.stat(path)
        if info && info[:file_type] == :directory
          files.concat(collect_sprite_files(path))
        else
          files << path
        end
      end
      files
    end

    ATLAS_PERCENTS = [100, 125, 150, 200, 250, 300, 400].freeze

    # "name@200.png" is a variant of "name.png", not a sprite of its own.
    def variant_file?(path)
      dot = path.rindex('.')
      at = path.rindex('@')
      return false unless dot && at && at < dot
      digits = path[(at + 1)...dot]
      !digits.empty? && digits.each_char.all? { |c| c >= '0' && c <= '9' }
    end

    def sprite_variants(path)
      dot = path.rindex('.')
      return {} unless dot
      stem = path[0...dot]
      ext = path[dot..-1]
      found = {}
      ATLAS_PERCENTS.drop(1).each do |percent|
        candidate = "#{stem}@#{percent}#{ext}"
        found[percent] = candidate if @ffi_file.path_exists(candidate)
      end
      found
    end

    def atlas_entry(path, variants)
      fallback = { 125 => [], 150 => [], 200 => [], 250 => [125], 300 => [150], 400 => [200] }
      entry = { texture_100: path, texture_100_scale_enum: 100 }
      ATLAS_PERCENTS.drop(1).each do |percent|
        chosen = variants[percent] ? percent : fallback[percent].find { |p| variants[p] }
        entry[:"texture_#{percent}"] = chosen ? variants[chosen] : path
        entry[:"texture_#{percent}_scale_enum"] = chosen || 100
      end
      entry
    end
  end
end

YEWRuntime = YEW::Runtime

# Raised by exit to leave the game's code at once; not a StandardError, so a game's plain
# rescue does not stop it.
class SystemExit < Exception
  attr_reader :status

  def initialize(status = 0, message = 'exit')
    super(message)
    @status = status
  end

  def success?
    @status == 0
  end
end

module Kernel
  # Each call goes out in one write, newlines and all: the log is written from another
  # thread, and a line of its own could otherwise land between a game's text and its newline.
  def puts(*args)
    out = ''
    YEW.put_lines(args, out)
    __printstr__ out
    nil
  end

  def print(*args)
    out = ''
    args.each do |a|
      s = a.to_s
      out << s if String === s
    end
    __printstr__ out
    nil
  end

  def p(*args)
    out = ''
    args.each do |a|
      s = a.inspect
      out << s if String === s
      out << "\n"
    end
    __printstr__ out
    args.__svalue
  end

  alias __exit_process exit

  # Ends the run through the engine's own shutdown (waiting requests answered, the log
  # written), with the status given: true or nothing 0, false 1, or an Integer.
  def exit(status = true)
    # Asked of the literals and the class: any object may come, a BasicObject too.
    code = if true == status
             0
           elsif false == status
             1
           elsif Integer === status
             status
           else
             raise TypeError, 'exit status must be true, false or an Integer'
           end
    return __exit_process(code) unless $yew.is_a?(YEW::Runtime)
    $yew.request_exit(code)
    raise SystemExit.new(code)
  end
end
