module YEW
  class Runtime
    # Loading the game's files through the engine, and reloading them when they change on disk.
    module AsyncRequire
      # How often, in frames, loaded files are checked for a new modification time.
      RELOAD_POLL_FRAMES = 15

      def init_async_require
        @reload_queue = []
        @reloading = []
        @loaded_files = {}
        @queued_versions = {}
        @reload_poll_countdown = RELOAD_POLL_FRAMES
      end

      # Queues a file of the game to be loaded by the engine before the next frame. A file
      # queued while the engine is loading others (a require at the top of one) is loaded in
      # the same pass, since the engine empties this very queue.
      def require_file(path)
        return if @reload_queue.include?(path)
        # Taken before the engine loads the file, so a save made while it loads counts as a change.
        # (Anything but a String is the engine's to refuse when it loads the queue.)
        @queued_versions[path] = file_version(path) if String === path
        @reload_queue << path
        @reloading << path unless @reloading.include?(path)
      end

      def loaded_file?(path)
        @loaded_files.key?(path) || @reloading.include?(path)
      end

      # The queue itself: the host shifts every path out of it and loads each.
      def get_ruby_reload_list
        # Only a pause from before these files loaded is one the reload can end: the game's tick
        # runs between the loading and reload_complete, and a raise there is the new code's.
        @paused_before_reload = @paused
        @reload_queue
      end

      # The engine says whether a file failed to parse or raised; a game paused on an
      # exception stays paused then, instead of running its old tick into the same raise.
      def reload_complete(failed = false)
        main_loaded = @reloading.include?(@main_file)
        @reloading.each { |path| @loaded_files[path] = (String === path && @queued_versions.delete(path)) || file_version(path) }
        @reloading = []
        @game_loaded = true
        report_missing_tick if main_loaded && !failed
        unpause_after_reload if @paused_before_reload && !failed
      end

      def poll_for_changed_files
        @reload_poll_countdown -= 1
        return if @reload_poll_countdown > 0
        @reload_poll_countdown = RELOAD_POLL_FRAMES
        @loaded_files.each do |path, version|
          require_file(path) if file_changed?(path, version)
        end
      end

      # A file's modification time, and its contents while that time cannot tell a later save
      # apart: times are whole seconds, so a second save within the same second keeps the time.
      def file_version(path)
        mtime = @ffi_file.mtime(path)
        [mtime, same_second_possible?(mtime) ? @ffi_file.read(path) : nil]
      end

      # Until a full second has passed since the modification time (a margin for file systems
      # whose clock lags), a save can still land on that same time.
      def same_second_possible?(mtime)
        mtime >= 0 && Time.now.to_i <= mtime + 1
      end

      def file_changed?(path, version)
        mtime = @ffi_file.mtime(path)
        return false if mtime < 0
        return true if mtime != version[0]
        return false unless version[1]
        return true if @ffi_file.read(path) != version[1]
        # Read after that second was over: any later save gets a new time.
        version[1] = nil unless same_second_possible?(mtime)
        false
      end

      def load_main_file_once
        return if @main_requested
        @main_requested = true
        @main_file = @ffi_file.path_exists('app/main.rbc') ? 'app/main.rbc' : 'app/main.rb'
        unless @ffi_file.path_exists(@main_file)
          @ffi_misc.log('Engine', LOG_ERROR, "Couldn't find app/main.rb or app/main.rbc in '#{@ffi_file.get_game_dir}'.")
        end
        # The engine's empty tick, which the main file's own replaces.
        @default_tick = (Object.instance_method(:tick) rescue nil)
        require_file(@main_file)
      end

      def report_missing_tick
        return unless @default_tick && (Object.instance_method(:tick) rescue nil) == @default_tick
        @ffi_misc.log('Engine', LOG_ERROR, "#{@main_file} defines no tick: def tick args is missing.")
      end

      # A require of a file that is not there is queued all the same, so that saving the file
      # later loads it.
      # `site` is the caller's frame, "app/main.rb:1" or "app/main.rb:4:in setup".
      def report_missing_require(file, site)
        return if @ffi_file.path_exists(file)
        site = site.to_s
        cut = site.index(':in ')
        site = site[0...cut] if cut
        @ffi_misc.log('Engine', LOG_WARN, "Couldn't find '#{file}', required by #{site}.")
      end
    end
  end
end

module Kernel
  # Loads a file of the game ("app/enemies" or "app/enemies.rb") through the engine, once.
  # It runs before the game's next frame, or right after the file that required it when that
  # file is itself being loaded.
  def require(path)
    file = path.to_s
    file = "#{file}.rb" unless file.end_with?('.rb') || file.end_with?('.rbc')
    raise "cannot load #{file}: the engine is not running" unless $yew
    return false if $yew.loaded_file?(file)
    $yew.report_missing_require(file, caller(1, 1).first)
    $yew.require_file(file)
    true
  end
end
