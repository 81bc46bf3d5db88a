module YEW
  class Runtime
    # The receiver of one outgoing request's callbacks; it fills the progress
    # Hash the engine hands back (its :complete, :http_response_code and byte
    # counts are the engine's).
    class HTTPCallbacks
      def ready(state)
        return nil unless state
        @state = state
        state[:cancel] = false
        state[:response_headers] = {}
        state[:response_data] = ''
        state
      end

      def http_response_header(name, value)
        return true unless @state
        @state[:response_headers][name] = value
        !@state[:cancel]
      end

      def http_response_data(chunk)
        return true unless @state
        @state[:response_data] << chunk
        !@state[:cancel]
      end

      def http_done
        @state = nil
      end
    end

    # Outgoing HTTP requests. Each returns the progress Hash, or nil when the
    # request could not be started (the log says why). Headers are a Hash of
    # names to values or an Array of "Name: value" lines.
    module HTTP
      def http_get(url, extra_headers = nil)
        http_start(:http_get, url, extra_headers)
      end

      def http_head(url, extra_headers = nil)
        http_start(:http_head, url, extra_headers)
      end

      # form_fields: a Hash of names to values, or an Array alternating them.
      def http_post(url, form_fields = nil, extra_headers = nil)
        fields = form_fields.is_a?(Hash) ? form_fields.flat_map { |k, v| [k.to_s, v.to_s] } : form_fields
        http_start(:http_post, url, extra_headers, fields)
      end

      def http_post_body(url, body, extra_headers = nil)
        http_start(:http_post_body, url, extra_headers, body.to_s)
      end

      # Uploads the file at path (in the game's files) as the body.
      def http_put(url, path, extra_headers = nil)
        http_start(:http_put, url, extra_headers, path.to_s)
      end

      private

      def http_header_lines(headers)
        return nil if headers.nil?
        return headers.map { |k, v| "#{k}: #{v}" } if headers.is_a?(Hash)
        headers
      end

      def http_start(method, url, headers, *payload)
        callbacks = HTTPCallbacks.new
        callbacks.ready(@ffi_misc.send(method, callbacks, url.to_s, http_header_lines(headers), *payload))
      end
    end

    include HTTP
  end
end
