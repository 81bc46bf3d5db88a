#pragma once
// Window services the simulation thread asks for, carried out on the render
// thread, which alone may call SDL's video functions while the game runs.

struct RenderContext;

// Remembers the calling thread as the render thread (start-up, main thread).
void window_requests_init(void);
// The window title is set at the render thread's next frame.
void window_request_title(const char *title);
// The clipboard's text as a new SDL_malloc'ed string ("" when there is none).
// From another thread it waits for the render thread's next frame, at most half a second.
char *window_request_clipboard_text(void);
// Render thread, once a frame: carries out what was asked.
void window_requests_service(RenderContext *ctx);
// Releases what is still pending (shutdown).
void window_requests_quit(void);
