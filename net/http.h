#pragma once
// The HTTP client: libcurl's multi interface, loaded at run time on the first
// request and advanced only by http_tick, once per frame. No threads: the
// callbacks run inside http_tick on the caller's thread.
//
// Only http and https URLs are accepted (also for redirects, which are
// followed up to HTTP_MAX_REDIRECTS times). Credentials (Authorization,
// Cookie, Set-Cookie, Proxy-Authorization, and a password in the URL) never
// reach the log.
#include <stddef.h>
#include <stdint.h>

#include <physfs.h>

typedef uint32_t HttpMethod;
enum : HttpMethod {
    HTTP_METHOD_GET = 0,
    HTTP_METHOD_POST_FORM = 1,
    HTTP_METHOD_POST_BODY = 2,
    HTTP_METHOD_PUT = 3,
    HTTP_METHOD_HEAD = 4,
};

static constexpr long HTTP_MAX_REDIRECTS = 10;

// One outgoing transfer, owned by the caller and kept alive by it until
// on_done has run (or the start has failed).
struct HttpClientCallbacks {
    void *userdata;
    int32_t (*on_header)(HttpClientCallbacks *request); // 0 aborts the transfer
    int32_t (*on_data)(HttpClientCallbacks *request);   // 0 aborts the transfer
    void (*on_done)(HttpClientCallbacks *request);      // exactly once per started transfer
    uint32_t complete;
    int32_t response_code; // 0 until known, -1 after a failure
    uint32_t request_written;
    uint32_t request_total;
    uint32_t response_read;
    uint32_t response_total;
    // Valid only during on_header (name and value) and on_data (value: the chunk).
    const uint8_t *value;
    uint32_t value_length;
    const char *name;
    uint32_t name_length;
    HttpMethod method;
    PHYSFS_File *upload_file;
    void *easy;
    void *header_list;
    void *form;
    char *body_copy;
    uint64_t body_length;
};

// headers: NULL-terminated complete lines ("Name: value"), or NULL. The
// caller may free the url, headers and data when the call returns. 1 when
// the transfer started, 0 otherwise (logged).
int http_start_request(HttpMethod method, const char *method_name, const char *url, const char *const *headers,
                       const void *data, uint64_t data_length, HttpClientCallbacks *callbacks);
int http_get(const char *url, const char *const *headers, HttpClientCallbacks *callbacks);
int http_head(const char *url, const char *const *headers, HttpClientCallbacks *callbacks);
// form_fields: NULL-terminated, alternating name and value.
int http_post(const char *url, const char *const *headers, const char *const *form_fields,
              HttpClientCallbacks *callbacks);
int http_post_body(const char *url, const char *const *headers, const void *body, uint64_t body_length,
                   HttpClientCallbacks *callbacks);
// path: a file of the sandboxed file system, uploaded as the body.
int http_put(const char *url, const char *const *headers, const char *path, HttpClientCallbacks *callbacks);

void http_tick(void);
// Releases libcurl; transfers still running end without their callbacks.
void http_quit(void);

// The machine's first non-loopback address (IPv4 preferred) as text: 1, or
// 0 when there is none or it does not fit with its NUL.
int network_get_local_address(char *buffer, size_t size);

// For tests: 1 while libcurl is loaded.
int http_curl_is_loaded(void);
