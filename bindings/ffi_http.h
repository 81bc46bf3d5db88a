#pragma once
// The FFI::Misc methods of the HTTP client (http_get and kin, answered through
// a YEW::Runtime::HTTPCallbacks object and a progress Hash) and of the
// development server (httpserver_init, http_respond).
#include <mruby.h>

#include "net/http.h"

// The bridge record of one outgoing request; the client's record comes first.
struct FfiHttpRequest {
    HttpClientCallbacks callbacks;
    mrb_state *mrb;
    mrb_value progress;
    mrb_value object;
    // Every record whose transfer runs, so shutdown can free what never ended.
    FfiHttpRequest *prev;
    FfiHttpRequest *next;
};

void ffi_http_define_methods(mrb_state *mrb, struct RClass *misc_class);
// Shuts the client down (http_quit) and frees the records of the transfers it
// dropped, releasing their objects; their http_done is not called. Requests
// asked for afterwards are refused (logged, nil) until the methods are defined
// for a new interpreter.
void ffi_http_quit(void);
// Answers a server request whose hand-over to the runtime raised with 500, at
// once, unless the runtime answered it before raising.
void ffi_http_answer_unhandled(mrb_state *mrb, mrb_value handle);
