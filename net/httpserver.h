#pragma once
// The embedded development HTTP/1.0 server. It has no thread of its own: the
// simulation tick polls it once per frame, and every socket is non-blocking.
// One request per connection; the answer says "Connection: close".
//
// Threads: every function runs on the thread that runs Ruby (httpserver_quit
// on the main thread once the simulation thread has ended).
#include <stddef.h>
#include <stdint.h>

struct HttpConnection;

// One complete request. The record and its header array are one allocation;
// every text points into the connection's receive buffer, which stays valid
// until the request is answered.
struct HttpServerRequest {
    const char *host;
    const char *method;
    const char *path;
    char **headers; // header lines as received, without their line ends
    int32_t header_count;
    const char *body; // body_length bytes, or NULL
    uint64_t body_length;
    HttpConnection *connection;
    HttpServerRequest *next;
};

// The largest request (header and body) and the largest receive buffer.
static constexpr uint32_t HTTPSERVER_MAX_REQUEST = 524288;
// A connection that neither reads nor writes for this long is dropped.
static constexpr uint32_t HTTPSERVER_STALL_MS = 60000;

// Opens the listening socket on the port: loopback only, unless the cvar
// "httpserver.all_interfaces" is true. 1 on success, 0 on failure.
int httpserver_init(uint16_t port);
// One polling pass: accepts at most one connection, advances every
// connection, and returns the requests completed in this pass (older
// connections first), or NULL. The caller answers each one exactly once.
HttpServerRequest *httpserver_tick(void);
// Formats the response into a connection whose request is waiting for its
// answer; it is sent by the following ticks. Otherwise does nothing.
void httpserver_write_response(HttpConnection *connection, int32_t status, const char *const *headers,
                               int32_t header_count, const void *body, uint64_t body_length);
// httpserver_write_response on the request's connection, then frees the request.
void httpserver_respond(HttpServerRequest *request, int32_t status, const char *const *headers, int32_t header_count,
                        const void *body, uint64_t body_length);
// 1 while the request was handed out by a tick and is not yet answered.
int httpserver_request_pending(const HttpServerRequest *request);
// Answers everything still pending with 503 for up to 300 ms, then closes
// every connection and the listening socket. The records of requests still
// held are freed with their connections.
void httpserver_quit(void);

// Splits one request header line at its first colon; the value starts after the colon and
// the blanks or tabs that follow it. A NULL line is an empty one.
void httpserver_split_header_line(const char *line, const char **key, size_t *key_len, const char **value,
                                  size_t *value_len);

// For tests: the port the listening socket is bound to (0 when there is
// none), and the number of live connections.
uint16_t httpserver_bound_port(void);
uint32_t httpserver_connection_count(void);
