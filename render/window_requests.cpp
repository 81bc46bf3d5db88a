/*
 * Passes window title changes and clipboard reads from other threads to the render thread through
 * single slots guarded by requests_lock. A title waits for the next window_requests_service call
 * while its sender moves on; a clipboard asker sets clipboard_wanted and sleeps on the semaphore
 * until an answer is posted or 500 ms pass. window_requests_init must run first, on the render
 * thread, because the id it stores decides who reads the clipboard directly.
 */
#include "render/window_requests.h"

#include <SDL.h>

#include "render/render_context.h"

static SDL_threadID render_thread_id;
static SDL_mutex *requests_lock;
static SDL_sem *clipboard_answered;
static char *pending_title;    // owned; set by any thread, taken by the render thread
static int clipboard_wanted;   // under requests_lock
static char *clipboard_answer; // owned until the asker takes it

void window_requests_init(void)
{
    render_thread_id = SDL_ThreadID();
    if (!requests_lock) requests_lock = SDL_CreateMutex();
    if (!clipboard_answered) clipboard_answered = SDL_CreateSemaphore(0);
}

void window_request_title(const char *title)
{
    char *copy = SDL_strdup(title ? title : "");
    if (!copy || !requests_lock) {
        SDL_free(copy);
        return;
    }
    SDL_LockMutex(requests_lock);
    // The latest title wins: if A and then B arrive before a frame, A is freed here and only B is
    // set.
    SDL_free(pending_title);
    pending_title = copy;
    SDL_UnlockMutex(requests_lock);
}

static char *clipboard_now(void)
{
    char *text = SDL_GetClipboardText();
    char *copy = SDL_strdup(text ? text : "");
    SDL_free(text);
    return copy;
}

char *window_request_clipboard_text(void)
{
    // The render thread runs the service itself, so waiting here would only time out.
    if (!requests_lock || SDL_ThreadID() == render_thread_id) return clipboard_now();
    // An answer that came after an earlier request gave up is stale.
    while (SDL_SemTryWait(clipboard_answered) == 0) {
    }
    SDL_LockMutex(requests_lock);
    SDL_free(clipboard_answer);
    clipboard_answer = NULL;
    clipboard_wanted = 1;
    SDL_UnlockMutex(requests_lock);
    char *text = NULL;
    if (SDL_SemWaitTimeout(clipboard_answered, 500) == 0) {
        SDL_LockMutex(requests_lock);
        text = clipboard_answer;
        // The caller owns the text now; an emptied slot keeps the next request from freeing it.
        clipboard_answer = NULL;
        SDL_UnlockMutex(requests_lock);
    } else {
        // No frame came in time: withdraw the request so a late answer is not left behind.
        SDL_LockMutex(requests_lock);
        clipboard_wanted = 0;
        SDL_UnlockMutex(requests_lock);
    }
    return text ? text : SDL_strdup("");
}

void window_requests_service(RenderContext *ctx)
{
    if (!requests_lock) return;
    SDL_LockMutex(requests_lock);
    char *title = pending_title;
    pending_title = NULL;
    const int wanted = clipboard_wanted;
    clipboard_wanted = 0;
    SDL_UnlockMutex(requests_lock);

    if (title) {
        if (ctx && ctx->window) SDL_SetWindowTitle(ctx->window, title);
        SDL_free(title);
    }
    if (wanted) {
        char *text = clipboard_now();
        SDL_LockMutex(requests_lock);
        SDL_free(clipboard_answer);
        clipboard_answer = text;
        SDL_UnlockMutex(requests_lock);
        // Posted after the answer is stored, so the woken asker finds it.
        SDL_SemPost(clipboard_answered);
    }
}

void window_requests_quit(void)
{
    if (!requests_lock) return;
    // Only the strings are released; the mutex and semaphore stay for a later init to reuse.
    SDL_LockMutex(requests_lock);
    SDL_free(pending_title);
    pending_title = NULL;
    SDL_free(clipboard_answer);
    clipboard_answer = NULL;
    clipboard_wanted = 0;
    SDL_UnlockMutex(requests_lock);
}
