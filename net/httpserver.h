#pragma once
// The embedded development HTTP server, polled by the tick.
#include <stdint.h>

struct HttpServerRequest {
    const char *host;
    const char *method;
    const char *path;
    char **headers;
    int32_t header_count;
    const char *body;
    uint64_t body_length;
    void *connection;
    HttpServerRequest *next;
};

int httpserver_init(uint16_t port);
// The requests completed in this pass, or NULL.
HttpServerRequest *httpserver_tick(void);
void httpserver_quit(void);
