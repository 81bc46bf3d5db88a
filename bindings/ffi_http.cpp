#include "bindings/ffi_http.h"

#include <string.h>

#include <vector>

#include <SDL.h>
#include <mruby/array.h>
#include <mruby/data.h>
#include <mruby/hash.h>
#include <mruby/string.h>

#include "bindings/ffi.h"
#include "core/log.h"
#include "core/ruby_call.h"
#include "net/httpserver.h"

static FfiHttpRequest *ffi_http_running = NULL;
// Set once the client has shut down: a transfer started then (from quit!, say) would load
// libcurl again and still be running at exit.
static bool ffi_http_closed = false;

static void link_running(FfiHttpRequest *rec)
{
    rec->prev = NULL;
    rec->next = ffi_http_running;
    if (ffi_http_running) ffi_http_running->prev = rec;
    ffi_http_running = rec;
}

static void unlink_running(FfiHttpRequest *rec)
{
    if (rec->prev)
        rec->prev->next = rec->next;
    else if (ffi_http_running == rec)
        ffi_http_running = rec->next;
    if (rec->next) rec->next->prev = rec->prev;
    rec->prev = rec->next = NULL;
}

// Releases the record's objects and frees it.
static void ffi_http_request_free(FfiHttpRequest *rec)
{
    unlink_running(rec);
    mrb_gc_unregister(rec->mrb, rec->progress);
    mrb_gc_unregister(rec->mrb, rec->object);
    SDL_free(rec);
}

// Overwrites the same six keys in the one Hash the script received, so a script can follow a
// transfer by polling it. Setting a key raises if the Hash is frozen, so callbacks must come
// through refresh_progress; only the first fill, on a fresh Hash, calls this directly.
static void ffi_http_progress_update(FfiHttpRequest *rec)
{
    mrb_state *mrb = rec->mrb;
    const HttpClientCallbacks &cb = rec->callbacks;
    mrb_value h = rec->progress;
    mrb_hash_set(mrb, h, mrb_symbol_value(mrb_intern_lit(mrb, "complete")), mrb_bool_value(cb.complete != 0));
    mrb_hash_set(mrb, h, mrb_symbol_value(mrb_intern_lit(mrb, "http_response_code")),
                 mrb_int_value(mrb, cb.response_code));
    mrb_hash_set(mrb, h, mrb_symbol_value(mrb_intern_lit(mrb, "request_written")),
                 mrb_int_value(mrb, cb.request_written));
    mrb_hash_set(mrb, h, mrb_symbol_value(mrb_intern_lit(mrb, "request_total")), mrb_int_value(mrb, cb.request_total));
    mrb_hash_set(mrb, h, mrb_symbol_value(mrb_intern_lit(mrb, "response_read")), mrb_int_value(mrb, cb.response_read));
    mrb_hash_set(mrb, h, mrb_symbol_value(mrb_intern_lit(mrb, "response_total")),
                 mrb_int_value(mrb, cb.response_total));
}

// These run inside libcurl's frames, so nothing below may raise through them: a game may have
// frozen the progress Hash or made callbacks that raise. Either is printed and the transfer
// goes on.
static mrb_value progress_body(mrb_state *mrb, void *rec)
{
    ffi_http_progress_update((FfiHttpRequest *)rec);
    return mrb_nil_value();
}

static void refresh_progress(FfiHttpRequest *rec) { ruby_run(rec->mrb, progress_body, rec); }

// Refreshes the progress Hash, then (when there is something to hand over)
// asks the callback object; 1 to go on, 0 to stop the transfer.
static int32_t ask(FfiHttpRequest *rec, const char *method, const char *name, uint32_t name_length,
                   const uint8_t *value, uint32_t value_length)
{
    mrb_state *mrb = rec->mrb;
    // Callbacks come from C, where no Ruby method return resets the arena. Without the restore
    // below, the Strings of each chunk would stay alive and pile up.
    const int arena = mrb_gc_arena_save(mrb);
    refresh_progress(rec);
    int32_t go_on = 0;
    if (value) {
        mrb_value args[2];
        mrb_int argc = 0;
        // A header call passes two arguments, name and value; a data call has no name and passes
        // only the bytes.
        if (name) args[argc++] = mrb_str_new(mrb, name, name_length);
        args[argc++] = mrb_str_new(mrb, (const char *)value, value_length);
        const RubyResult r = ruby_call_named(mrb, rec->object, method, argc, args);
        // A callback that raised does not stop the transfer: only its answer can.
        go_on = r.raised || mrb_test(r.value) ? 1 : 0;
    }
    mrb_gc_arena_restore(mrb, arena);
    return go_on;
}

// The casts here and in the next two callbacks hold because callbacks is the first member of
// FfiHttpRequest, so both pointers have the same address. Moving that member would break all
// three.
static int32_t ffi_http_response_header(HttpClientCallbacks *cb)
{
    // Without a name there is no header to hand over: the progress Hash is refreshed and the
    // object is not called.
    if (!cb->name) return ask((FfiHttpRequest *)cb, "http_response_header", NULL, 0, NULL, 0);
    return ask((FfiHttpRequest *)cb, "http_response_header", cb->name, cb->name_length, cb->value, cb->value_length);
}

static int32_t ffi_http_response_data(HttpClientCallbacks *cb)
{
    return ask((FfiHttpRequest *)cb, "http_response_data", NULL, 0, cb->value, cb->value_length);
}

static void ffi_http_done(HttpClientCallbacks *callbacks)
{
    FfiHttpRequest *rec = (FfiHttpRequest *)callbacks;
    mrb_state *mrb = rec->mrb;
    const int arena = mrb_gc_arena_save(mrb);
    refresh_progress(rec);
    ruby_call_named(mrb, rec->object, "http_done", 0, NULL);
    mrb_gc_arena_restore(mrb, arena);
    ffi_http_request_free(rec);
}

void ffi_http_quit(void)
{
    // First the client, which drops the transfers without calling back:
    // afterwards nothing refers to the records any more.
    http_quit();
    while (ffi_http_running)
        ffi_http_request_free(ffi_http_running);
    ffi_http_closed = true;
}

// ---- Arguments.

// The texts of an Array of Strings (nil: none), NULL-terminated, pointing
// into the Strings. Raises TypeError for an element that is not a String, and
// ArgumentError for one holding a NUL byte, before anything is started.
static std::vector<const char *> text_array(mrb_state *mrb, mrb_value ary, const char *what)
{
    std::vector<const char *> texts;
    // nil gives an empty vector without a terminator, so callers must test empty() before using
    // data(). An empty Array gives one NULL, and two Strings give three entries.
    if (mrb_nil_p(ary)) return texts;
    const mrb_int n = RARRAY_LEN(ary);
    texts.reserve((size_t)n + 1);
    for (mrb_int i = 0; i < n; i++) {
        mrb_value v = mrb_ary_ref(mrb, ary, i);
        if (!mrb_string_p(v)) {
            mrb_raisef(mrb, E_TYPE_ERROR, "%s must be Strings (element %i is %C)", what, i, mrb_obj_class(mrb, v));
        }
        texts.push_back(mrb_string_value_cstr(mrb, &v));
    }
    texts.push_back(NULL);
    return texts;
}

// Zeroed memory makes the first progress Hash read complete false and every number 0. Returns NULL
// when there is no memory, before anything is registered.
static FfiHttpRequest *ffi_http_request_new(mrb_state *mrb, mrb_value object)
{
    FfiHttpRequest *rec = (FfiHttpRequest *)SDL_calloc(1, sizeof(FfiHttpRequest));
    if (!rec) return NULL;
    rec->mrb = mrb;
    rec->progress = mrb_hash_new(mrb);
    rec->object = object;
    rec->callbacks.userdata = &rec->mrb;
    rec->callbacks.on_header = ffi_http_response_header;
    rec->callbacks.on_data = ffi_http_response_data;
    rec->callbacks.on_done = ffi_http_done;
    // The collector does not look into SDL memory. Without these registrations the Hash and the
    // object could be collected during the transfer. Each is undone once, in ffi_http_done or
    // where start fails.
    mrb_gc_register(mrb, rec->progress);
    mrb_gc_register(mrb, rec->object);
    ffi_http_progress_update(rec);
    return rec;
}

static mrb_value start(mrb_state *mrb, HttpMethod method, const char *method_name, mrb_value object, mrb_value url_v,
                       mrb_value headers_v, const void *data, uint64_t data_length)
{
    std::vector<const char *> headers = text_array(mrb, headers_v, "headers");
    const char *url = mrb_string_value_cstr(mrb, &url_v);
    if (ffi_http_closed) {
        // No URL: it may carry credentials.
        log_error("HTTP", "Refusing HTTP %s: the HTTP client has shut down.", method_name);
        return mrb_nil_value();
    }
    FfiHttpRequest *rec = ffi_http_request_new(mrb, object);
    if (!rec) return mrb_nil_value();
    const int started = http_start_request(method, method_name, url, headers.empty() ? NULL : headers.data(), data,
                                           data_length, &rec->callbacks);
    if (!started) {
        ffi_http_request_free(rec);
        return mrb_nil_value();
    }
    link_running(rec);
    return rec->progress;
}

static mrb_value http_get_m(mrb_state *mrb, mrb_value self)
{
    mrb_value object, url, headers;
    mrb_get_args(mrb, "oSA!", &object, &url, &headers);
    return start(mrb, HTTP_METHOD_GET, "GET", object, url, headers, NULL, 0);
}

static mrb_value http_head_m(mrb_state *mrb, mrb_value self)
{
    mrb_value object, url, headers;
    mrb_get_args(mrb, "oSA!", &object, &url, &headers);
    return start(mrb, HTTP_METHOD_HEAD, "HEAD", object, url, headers, NULL, 0);
}

static mrb_value http_post_m(mrb_state *mrb, mrb_value self)
{
    mrb_value object, url, headers, fields_v;
    mrb_get_args(mrb, "oSA!A!", &object, &url, &headers, &fields_v);
    // Form fields are checked before the headers, so a bad field is the error reported when both
    // are wrong. The list ends with NULL, which is why its length is passed as 0.
    std::vector<const char *> fields = text_array(mrb, fields_v, "form fields");
    return start(mrb, HTTP_METHOD_POST_FORM, "POST", object, url, headers, fields.empty() ? NULL : fields.data(), 0);
}

static mrb_value http_post_body_m(mrb_state *mrb, mrb_value self)
{
    mrb_value object, url, headers, body;
    mrb_get_args(mrb, "oSA!S", &object, &url, &headers, &body);
    // The whole String: a body is bytes, and a NUL among them is data too.
    return start(mrb, HTTP_METHOD_POST_BODY, "POST (with body)", object, url, headers, RSTRING_PTR(body),
                 (uint64_t)RSTRING_LEN(body));
}

static mrb_value http_put_m(mrb_state *mrb, mrb_value self)
{
    mrb_value object, url, headers, path_v;
    mrb_get_args(mrb, "oSA!S", &object, &url, &headers, &path_v);
    // A path holding a NUL byte raises ArgumentError here, where ffi_text_arg would cut it short.
    const char *path = mrb_string_value_cstr(mrb, &path_v);
    return start(mrb, HTTP_METHOD_PUT, "PUT", object, url, headers, path, 0);
}

static mrb_value http_respond_m(mrb_state *mrb, mrb_value self)
{
    mrb_value request, body, headers_v;
    mrb_int status;
    mrb_get_args(mrb, "oiS!A!", &request, &status, &body, &headers_v);
    // Only a server request not yet answered: an audio source's handle, a spent or a forged one
    // answers nil.
    HttpServerRequest *req = (HttpServerRequest *)ffi_cptr_get(mrb, request, &ffi_cptr_http_request_type);
    // The handle's type is checked first, then whether the server still waits for an answer. An
    // emptied handle gives NULL and stops at the first test.
    if (!req || !httpserver_request_pending(req)) return mrb_nil_value();
    // Raised before anything is written, so the request can still be answered.
    if (status < 100 || status > 999) {
        mrb_raisef(mrb, E_ARGUMENT_ERROR, "status must be within 100..999 (got %i)", status);
    }
    // May raise as well, so it also comes before the response is sent.
    std::vector<const char *> headers = text_array(mrb, headers_v, "headers");
    const void *bytes = mrb_nil_p(body) ? NULL : RSTRING_PTR(body);
    const uint64_t length = mrb_nil_p(body) ? 0 : (uint64_t)RSTRING_LEN(body);
    // The terminating NULL is not counted: two headers make a vector of three and a count of 2,
    // while nil and an empty Array both give 0.
    const int32_t count = headers.empty() ? 0 : (int32_t)(headers.size() - 1);
    httpserver_respond(req, (int32_t)status, count ? headers.data() : NULL, count, bytes, length);
    // The record is gone: a second answer through this handle does nothing.
    DATA_PTR(request) = NULL;
    return mrb_nil_value();
}

// Usable after a Ruby error, since looking up the handle does not raise. If the script already
// answered, the handle is empty and no second response is sent.
void ffi_http_answer_unhandled(mrb_state *mrb, mrb_value handle)
{
    HttpServerRequest *req = (HttpServerRequest *)ffi_cptr_get(mrb, handle, &ffi_cptr_http_request_type);
    if (!req || !httpserver_request_pending(req)) return;
    static const char *const headers[] = {"Content-Type: text/plain; charset=utf-8"};
    static const char body[] = "The game could not take this request.\n";
    // The size leaves out the terminating NUL: 38 bytes, not 39.
    httpserver_respond(req, 500, headers, 1, body, sizeof(body) - 1);
    DATA_PTR(handle) = NULL;
}

static mrb_value httpserver_init_m(mrb_state *mrb, mrb_value self)
{
    mrb_int port;
    mrb_get_args(mrb, "i", &port);
    // Cut to 16 bits, a port out of range would open the server on another one.
    if (port < 0 || port > 65535) mrb_raisef(mrb, E_RANGE_ERROR, "port must be within 0..65535 (got %i)", port);
    httpserver_init((uint16_t)port);
    return mrb_nil_value();
}

void ffi_http_define_methods(mrb_state *mrb, struct RClass *misc_class)
{
    // A new interpreter's methods find the client open again.
    ffi_http_closed = false;
    static const struct {
        const char *name;
        mrb_func_t fn;
        mrb_aspec aspec;
    } methods[] = {
        {"http_get", http_get_m, MRB_ARGS_REQ(3)},
        {"http_head", http_head_m, MRB_ARGS_REQ(3)},
        {"http_post", http_post_m, MRB_ARGS_REQ(4)},
        {"http_post_body", http_post_body_m, MRB_ARGS_REQ(4)},
        {"http_put", http_put_m, MRB_ARGS_REQ(4)},
        {"http_respond", http_respond_m, MRB_ARGS_REQ(4)},
        {"httpserver_init", httpserver_init_m, MRB_ARGS_REQ(1)},
    };
    for (const auto &m : methods) {
        const int arena = mrb_gc_arena_save(mrb);
        mrb_define_method(mrb, misc_class, m.name, m.fn, m.aspec);
        mrb_gc_arena_restore(mrb, arena);
    }
}
