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
        @reload_poll_countdown = RELOAD_POLL_FRAMES
      end

      # Queues a file of the game to be loaded by the engine before the next frame.
      def require_file(path)
        @reload_queue << path unless @reload_queue.include?(path) || @reloading.include?(path)
      end

      # The host empties the Array it gets and loads every path in it.
      def get_ruby_reload_list
        return [] if @reload_queue.empty?
        list = @reload_queue
        @reload_queue = []
        @reloading.concat(list)
        list
      end

      def reload_complete
        @reloading.each { |path| @loaded_files[path] = @ffi_file.mtime(path) }
        @reloading = []
        @game_loaded = true
        unpause_after_reload
      end

      def poll_for_changed_files
        @reload_poll_countdown -= 1
        return if @reload_poll_countdown > 0
        @reload_poll_countdown = RELOAD_POLL_FRAMES
        @loaded_files.each do |path, mtime|
          current = @ffi_file.mtime(path)
          require_file(path) if current != mtime && current >= 0
        end
      end

      def load_main_file_once
        return if @main_requested
        @main_requested = true
        main = @ffi_file.path_exists('app/main.rbc') ? 'app/main.rbc' : 'app/main.rb'
        require_file(main)
      end
    end
  end
end
