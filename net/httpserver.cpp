#include "net/httpserver.h"

#include <stddef.h>

// The server is not offered yet: it never starts, so it never has requests.
int httpserver_init(uint16_t port)
{
    (void)port;
    return 0;
}

HttpServerRequest *httpserver_tick(void)
{
    return NULL;
}

void httpserver_quit(void)
{
}
