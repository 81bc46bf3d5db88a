#pragma once
// The HTTP client on libcurl, polled by the tick.

void http_tick(void);
void http_quit(void);
