// The development HTTP server's request handling on crafted bytes, sent by a
// real loopback client as the tick polls. The first input byte is how many
// bytes go per send (0: all at once), so requests split at every place are
// tried; the rest is what the client sends before it half-closes. Every
// completed request's texts are read through and answered; the connection
// must then go away within a bounded number of polls.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <SDL.h>

#include "core/cvar.h"
#include "net/httpserver.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

uint16_t port;

void fail(const char *what)
{
    fprintf(stderr, "httpserver: %s (%s)\n", what, strerror(errno));
    abort();
}

uint32_t read_text(const char *p)
{
    if (!p) fail("a request text is NULL");
    uint32_t sum = 0;
    for (; *p; p++)
        sum += (uint8_t)*p;
    return sum;
}

void answer(HttpServerRequest *list)
{
    while (list) {
        HttpServerRequest *next = list->next;
        uint32_t sum = read_text(list->host) + read_text(list->method) + read_text(list->path);
        if (list->header_count < 0) fail("negative header count");
        for (int32_t i = 0; i < list->header_count; i++)
            sum += read_text(list->headers[i]);
        if (list->body_length && !list->body) fail("a body length without a body");
        for (uint64_t i = 0; i < list->body_length; i++)
            sum += (uint8_t)list->body[i];
        static const char *const headers[] = {"Content-Type: text/plain"};
        char body[16];
        const int n = SDL_snprintf(body, sizeof(body), "%u", (unsigned)sum);
        // The request's own texts handed back, as a script answering with them would.
        const char *const echoed[] = {headers[0], list->path};
        if (sum & 1)
            httpserver_respond(list, 200, headers, 1, body, (uint64_t)n);
        else
            httpserver_respond(list, 404, echoed, 2, list->path, SDL_strlen(list->path));
        list = next;
    }
}

void drain_client(int fd)
{
    char buf[4096];
    while (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    log_init();
    cvar_init();
    if (!httpserver_init(0) || !(port = httpserver_bound_port())) fail("cannot listen on loopback");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    const size_t step = data[0] ? data[0] : size;
    data++;
    size--;

    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = -1;
    // Loopback's local ports can run short while other tests share the
    // machine, and libFuzzer's timer signal can cut a connect short; both
    // are tried again with a fresh socket, a refusal is not.
    for (int tries = 0;; tries++) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) fail("socket");
        if (connect(fd, (struct sockaddr *)&addr, sizeof(addr)) == 0) break;
        if ((errno != EADDRNOTAVAIL && errno != EINTR) || tries == 500) fail("connect");
        close(fd);
        SDL_Delay(10);
    }

    size_t sent = 0;
    int half_closed = 0;
    for (int polls = 0;; polls++) {
        if (polls > 100000) fail("the connection is still open after 100000 polls");
        if (sent < size) {
            const size_t want = size - sent < step ? size - sent : step;
            const ssize_t n = send(fd, data + sent, want, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0)
                sent += (size_t)n;
            else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                sent = size; // the server has dropped us
        } else if (!half_closed) {
            shutdown(fd, SHUT_WR);
            half_closed = 1;
        }
        answer(httpserver_tick());
        drain_client(fd);
        if (half_closed && httpserver_connection_count() == 0) break;
    }
    // Reset rather than closed: tens of thousands of connections a minute
    // would otherwise leave loopback's ports waiting out TIME_WAIT until no
    // new one can be made.
    const struct linger reset = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    close(fd);
    fuzz_drain_log();
    return 0;
}
