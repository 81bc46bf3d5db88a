#include "net/http.h"

// No transfers can be started yet, so there is nothing to advance or release.
void http_tick(void)
{
}

void http_quit(void)
{
}
