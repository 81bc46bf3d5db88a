#include "net/httpserver.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <SDL.h>

#include "core/cvar.h"
#include "core/fileutil.h"
#include "core/log.h"

// The revision this binary was built from, named in every response.
#ifndef BRAMBLEOAK_GIT_HASH
#define BRAMBLEOAK_GIT_HASH "0000000000000000000000000000000000000000"
#endif

static const char SUBSYSTEM[] = "HTTPServer";

typedef uint32_t HttpConnectionState;
enum : HttpConnectionState {
    HTTP_CONN_READ_HEADER = 0,
    HTTP_CONN_READ_BODY = 1,
    HTTP_CONN_WITH_SCRIPT = 2,
    HTTP_CONN_SENDING = 3,
    HTTP_CONN_CLOSING = 4,
    HTTP_CONN_CLOSED = 5,
};

struct HttpConnection {
    int32_t socket;
    HttpConnectionState state;
    char *buffer;
    uint32_t size;
    uint32_t used;
    uint32_t deadline;
    uint32_t line_count;
    uint32_t expected_length;
    uint32_t is_head;
    char host[64];
    // The request handed out and not yet answered, so quit can free it.
    HttpServerRequest *request;
    HttpConnection *next;
};

static const uint32_t READ_CHUNK = 1024;
// Bytes read from one connection in one tick at most.
static const uint32_t READ_PER_TICK = 256 * 1024;
static const uint32_t SHUTDOWN_GRACE_MS = 300;

static int32_t httpserver_listen_socket = -1;
static uint8_t httpserver_started = 0;
static HttpConnection *httpserver_connections = NULL;
// Set while accept() fails for want of descriptors or memory, so that is logged once.
static uint8_t httpserver_accept_failing = 0;

// Off unless a setting opts in: the development server runs code for whoever
// talks to it, so by default only this machine may.
static uint32_t cvar_httpserver_all_interfaces = 0;

static void register_cvars(void)
{
    if (!cvar_get("httpserver.all_interfaces", NULL, NULL)) {
        cvar_register_bool("httpserver.all_interfaces",
                           "True to let other machines reach the development HTTP server (loopback only otherwise)",
                           &cvar_httpserver_all_interfaces, 0);
    }
}

static int set_nonblocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL, 0);
    return flags != -1 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) != -1;
}

// Tries each address in turn; the listening socket or -1.
static int listen_on_first(struct addrinfo *list)
{
    for (struct addrinfo *ai = list; ai; ai = ai->ai_next) {
        const int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd == -1) {
            log_error(SUBSYSTEM, "socket() didn't create a listen socket! Will try other options! (%s)",
                      strerror(errno));
            continue;
        }
        const int on = 1, off = 0;
        const char *failure = NULL;
        if (!set_nonblocking(fd)) {
            failure = "Failed to make the listen socket non-blocking! Will try other options! (%s)";
        } else if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == -1) {
            failure = "Failed to setsockopt(SO_REUSEADDR) the listen socket! Will try other options! (%s)";
        } else if (ai->ai_family == AF_INET6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) == -1) {
            failure = "Failed to setsockopt(IPV6_V6ONLY, 0) the listen socket! Will try other options! (%s)";
        } else if (bind(fd, ai->ai_addr, ai->ai_addrlen) == -1) {
            failure = "Failed to bind() the listen socket! Will try other options! (%s)";
        } else if (listen(fd, 5) == -1) {
            failure = "Failed to listen() on the listen socket! Will try other options! (%s)";
        }
        if (!failure) return fd;
        log_error(SUBSYSTEM, failure, strerror(errno));
        close(fd);
    }
    return -1;
}

int httpserver_init(uint16_t port)
{
    // A second start would fail to bind and lose the socket that works.
    if (httpserver_listen_socket != -1) return 1;
    ignore_sigpipe();
    register_cvars();
    const int all_interfaces = cvar_load_uint(&cvar_httpserver_all_interfaces) != 0;

    char service[8];
    SDL_snprintf(service, sizeof(service), "%u", (unsigned)port);
    struct addrinfo hints;
    SDL_zero(hints);
    hints.ai_socktype = SOCK_STREAM;
    // All interfaces: one dual-stack IPv6 socket, else IPv4. Loopback: without
    // AI_PASSIVE the resolver gives the loopback address; IPv4 first, since a
    // socket on ::1 would not take clients of 127.0.0.1.
    hints.ai_flags = all_interfaces ? (AI_PASSIVE | AI_NUMERICSERV) : AI_NUMERICSERV;
    hints.ai_family = all_interfaces ? AF_INET6 : AF_INET;
    struct addrinfo *list = NULL;
    int rc = getaddrinfo(NULL, service, &hints, &list);
    if (rc != 0) {
        hints.ai_flags = all_interfaces ? AI_PASSIVE : 0;
        hints.ai_family = all_interfaces ? AF_INET : AF_INET6;
        list = NULL;
        rc = getaddrinfo(NULL, service, &hints, &list);
    }
    if (rc != 0) {
        log_error(SUBSYSTEM, "getaddrinfo() failed to find where we should bind! (%s)", gai_strerror(rc));
        httpserver_listen_socket = -1;
        return 0;
    }
    const int fd = listen_on_first(list);
    freeaddrinfo(list);
    if (fd == -1) {
        log_error(SUBSYSTEM, "Failed to create a listen socket on any reasonable interface.");
        httpserver_listen_socket = -1;
        return 0;
    }
    httpserver_listen_socket = fd;
    httpserver_started = 1;
    return 1;
}

uint16_t httpserver_bound_port(void)
{
    if (httpserver_listen_socket == -1) return 0;
    struct sockaddr_storage addr;
    socklen_t len = sizeof(addr);
    if (getsockname(httpserver_listen_socket, (struct sockaddr *)&addr, &len) == -1) return 0;
    if (addr.ss_family == AF_INET) return ntohs(((struct sockaddr_in *)&addr)->sin_port);
    if (addr.ss_family == AF_INET6) return ntohs(((struct sockaddr_in6 *)&addr)->sin6_port);
    return 0;
}

uint32_t httpserver_connection_count(void)
{
    uint32_t n = 0;
    for (HttpConnection *c = httpserver_connections; c; c = c->next)
        n++;
    return n;
}

static void accept_one(void)
{
    struct sockaddr_storage addr;
    socklen_t addrlen = sizeof(addr);
    const int fd = accept(httpserver_listen_socket, (struct sockaddr *)&addr, &addrlen);
    if (fd == -1) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        // A peer that gave up before we took it is no reason to stop serving.
        if (errno == ECONNABORTED) return;
        // Out of descriptors or memory for now: the client waits in the
        // backlog and a later tick takes it. Said once until one gets through.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            if (!httpserver_accept_failing) {
                log_error(SUBSYSTEM, "accept() failed, will keep trying! (%s)", strerror(errno));
                httpserver_accept_failing = 1;
            }
            return;
        }
        log_error(SUBSYSTEM, "Error in accept()!! Closing listen socket. No more HTTP requests! (%s)", strerror(errno));
        close(httpserver_listen_socket);
        httpserver_listen_socket = -1;
        return;
    }
    if (httpserver_accept_failing) {
        log_info(SUBSYSTEM, "accept() works again.");
        httpserver_accept_failing = 0;
    }
    char host[64];
    if (getnameinfo((struct sockaddr *)&addr, addrlen, host, sizeof(host), NULL, 0, NI_NUMERICHOST | NI_NUMERICSERV) !=
        0) {
        SDL_strlcpy(host, "???", sizeof(host));
    }
    if (SDL_strncasecmp(host, "::ffff:", 7) == 0) {
        memmove(host, host + 7, strlen(host + 7) + 1);
    }
    log_debug(SUBSYSTEM, "New HTTP connection from %s!", host);
    if (!set_nonblocking(fd)) {
        log_error(SUBSYSTEM, "failed to make socket for %s non-blocking: %s", host, strerror(errno));
        close(fd);
        return;
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    HttpConnection *conn = (HttpConnection *)SDL_calloc(1, sizeof(HttpConnection));
    if (!conn) {
        log_error(SUBSYSTEM, "out of memory setting up new connection for %s", host);
        close(fd);
        return;
    }
    conn->socket = fd;
    conn->state = HTTP_CONN_READ_HEADER;
    conn->deadline = SDL_GetTicks() + HTTPSERVER_STALL_MS;
    SDL_strlcpy(conn->host, host, sizeof(conn->host));
    conn->next = httpserver_connections;
    httpserver_connections = conn;
}

static int stalled(const HttpConnection *conn, uint32_t now) { return (int32_t)(conn->deadline - now) <= 0; }

// Reads a Content-Length value: digits only, white space around them. 1 with
// the number, 0 when it is not a number; a number too large for 64 bits is
// given as UINT64_MAX so that it is refused as too much data.
static int parse_content_length(const char *p, size_t len, uint64_t *out)
{
    size_t i = 0;
    while (i < len && (p[i] == ' ' || p[i] == '\t'))
        i++;
    if (i == len || p[i] < '0' || p[i] > '9') return 0;
    uint64_t value = 0;
    int overflow = 0;
    for (; i < len && p[i] >= '0' && p[i] <= '9'; i++) {
        const uint64_t digit = (uint64_t)(p[i] - '0');
        if (value > (UINT64_MAX - digit) / 10)
            overflow = 1;
        else
            value = value * 10 + digit;
    }
    while (i < len && (p[i] == ' ' || p[i] == '\t'))
        i++;
    if (i != len) return 0;
    *out = overflow ? UINT64_MAX : value;
    return 1;
}

// Looks for the empty line that ends the header. 1 when found (with the
// header's length and its number of lines), 0 to wait for more bytes.
static int find_header_end(const HttpConnection *conn, uint32_t *header_length, uint32_t *line_count)
{
    uint32_t lines = 0, start = 0;
    for (uint32_t i = 0; i < conn->used; i++) {
        if (conn->buffer[i] != '\n') continue;
        const uint32_t len = i - start;
        if (len == 0 || (len == 1 && conn->buffer[start] == '\r')) {
            *header_length = i + 1;
            *line_count = lines;
            return 1;
        }
        lines++;
        start = i + 1;
    }
    return 0;
}

// The header's Content-Length rule; 1 with the value (0 without one), or 0
// after moving the connection to closing.
static int read_content_length(HttpConnection *conn, uint32_t header_length, uint64_t *content_length)
{
    int seen = 0;
    *content_length = 0;
    uint32_t start = 0;
    for (uint32_t i = 0; i < header_length; i++) {
        if (conn->buffer[i] != '\n') continue;
        uint32_t len = i - start;
        const char *line = conn->buffer + start;
        start = i + 1;
        if (len > 0 && line[len - 1] == '\r') len--;
        if (len < 16 || SDL_strncasecmp(line, "Content-Length:", 15) != 0) continue;
        if (seen) {
            log_error(SUBSYSTEM, "%s sent more than one Content-Length header! Dropping.", conn->host);
            conn->state = HTTP_CONN_CLOSING;
            return 0;
        }
        seen = 1;
        if (!parse_content_length(line + 15, len - 15, content_length)) {
            log_error(SUBSYSTEM, "%s sent a bogus Content-Length! Dropping.", conn->host);
            conn->state = HTTP_CONN_CLOSING;
            return 0;
        }
    }
    return 1;
}

// Cuts the received bytes into the request record; adds it to *list.
static void complete_request(HttpConnection *conn, HttpServerRequest **list)
{
    conn->buffer[conn->used] = '\0';
    conn->state = HTTP_CONN_WITH_SCRIPT;

    uint32_t header_length = 0, line_count = 0;
    find_header_end(conn, &header_length, &line_count);
    const uint64_t bytes = (uint64_t)sizeof(HttpServerRequest) + (uint64_t)line_count * sizeof(char *);
    HttpServerRequest *req = (HttpServerRequest *)SDL_calloc(1, (size_t)bytes);
    if (!req) {
        log_error(SUBSYSTEM, "Out of memory allocating a HttpServerRequest!");
        conn->state = HTTP_CONN_CLOSING;
        return;
    }
    req->host = conn->host;
    req->connection = conn;
    req->headers = (char **)(req + 1);

    char *buf = conn->buffer;
    char *request_line = NULL;
    uint32_t pos = 0;
    while (pos < header_length) {
        char *line = buf + pos;
        char *nl = (char *)memchr(line, '\n', header_length - pos);
        if (!nl) break; // cannot happen: the header ends with a line feed
        const uint32_t next = (uint32_t)(nl - buf) + 1;
        const int has_nul = memchr(line, '\0', (size_t)(nl - line)) != NULL;
        char *end = nl;
        if (end > line && end[-1] == '\r') end--;
        *end = '\0';
        *nl = '\0';
        if (!request_line) {
            // The request line is read as text: a NUL ends it early.
            request_line = line;
            if (has_nul) break;
        } else if (has_nul) {
            // A NUL byte in the header ends what is delivered: the later
            // lines and the body are left out.
            break;
        } else if (end == line) {
            req->body = buf + next;
            req->body_length = (uint64_t)conn->expected_length - header_length;
            break;
        } else if ((uint32_t)req->header_count < line_count) {
            req->headers[req->header_count++] = line;
        }
        pos = next;
    }

    char *space = request_line ? strchr(request_line, ' ') : NULL;
    if (!space) {
        log_error(SUBSYSTEM, "%s sent a bogus request line, dropping.", conn->host);
        SDL_free(req);
        conn->state = HTTP_CONN_CLOSING;
        return;
    }
    *space = '\0';
    req->method = request_line;
    req->path = space + 1;
    char *second = strchr(space + 1, ' ');
    if (second) *second = '\0';
    if (SDL_strcasecmp(req->method, "HEAD") == 0) conn->is_head = 1;

    conn->request = req;
    req->next = *list;
    *list = req;
}

// Makes room to read into: the buffer doubles, up to what the request can
// still need plus the byte kept for the terminating NUL. 0 without memory.
static int make_room(HttpConnection *conn)
{
    const uint32_t limit = (conn->state == HTTP_CONN_READ_BODY ? conn->expected_length : HTTPSERVER_MAX_REQUEST) + 1;
    if (conn->size - conn->used >= READ_CHUNK || conn->size >= limit) return 1;
    uint32_t grown_size = conn->size ? conn->size * 2 : READ_CHUNK;
    if (grown_size > limit) grown_size = limit;
    char *grown = (char *)SDL_realloc(conn->buffer, grown_size);
    if (!grown) return 0;
    conn->buffer = grown;
    conn->size = grown_size;
    return 1;
}

// Takes in what the received bytes complete: the header, then the request.
// 0 when the connection is done reading (complete or dropped).
static int take_in(HttpConnection *conn, HttpServerRequest **list)
{
    if (conn->state == HTTP_CONN_READ_HEADER) {
        uint32_t header_length = 0, line_count = 0;
        if (!find_header_end(conn, &header_length, &line_count)) {
            // Every byte the limit allows is in and the header has not ended.
            if (conn->used >= HTTPSERVER_MAX_REQUEST) {
                log_error(SUBSYSTEM, "%s is sending too much data, dropping.", conn->host);
                conn->state = HTTP_CONN_CLOSING;
                return 0;
            }
            return 1;
        }
        uint64_t content_length = 0;
        if (!read_content_length(conn, header_length, &content_length)) return 0;
        // Summed in 64 bits: a huge Content-Length must not wrap into a small total.
        if (content_length > HTTPSERVER_MAX_REQUEST || content_length + header_length > HTTPSERVER_MAX_REQUEST) {
            log_error(SUBSYSTEM, "%s wants to send too much data! Dropping.", conn->host);
            conn->state = HTTP_CONN_CLOSING;
            return 0;
        }
        conn->line_count = line_count;
        conn->expected_length = (uint32_t)(content_length + header_length);
        conn->state = HTTP_CONN_READ_BODY;
    }
    if (conn->used < conn->expected_length) return 1;
    complete_request(conn, list);
    return 0;
}

static void read_more(HttpConnection *conn, uint32_t now, uint32_t renewed, HttpServerRequest **list)
{
    // Whatever has arrived, up to a bound, so one client cannot hold up the frame.
    for (uint32_t taken = 0; taken < READ_PER_TICK;) {
        if (!make_room(conn)) {
            log_error(SUBSYSTEM, "%s out of memory on read, dropping.", conn->host);
            conn->state = HTTP_CONN_CLOSING;
            return;
        }
        // One byte always stays free for the terminating NUL.
        const ssize_t got = recv(conn->socket, conn->buffer + conn->used, conn->size - conn->used - 1, 0);
        if (got == 0) {
            log_error(SUBSYSTEM, "%s appears to have dropped us.", conn->host);
            conn->state = HTTP_CONN_CLOSING;
            return;
        }
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                if (taken == 0 && stalled(conn, now)) {
                    log_error(SUBSYSTEM, "%s appears to have stalled out, dropping.", conn->host);
                    conn->state = HTTP_CONN_CLOSING;
                }
            } else {
                log_error(SUBSYSTEM, "%s socket read error (%s), dropping.", conn->host, strerror(errno));
                conn->state = HTTP_CONN_CLOSING;
            }
            return;
        }
        log_spam(SUBSYSTEM, "Read %d more bytes from %s.", (int)got, conn->host);
        conn->deadline = renewed;
        conn->used += (uint32_t)got;
        taken += (uint32_t)got;
        if (!take_in(conn, list)) return;
    }
}

static void send_more(HttpConnection *conn, uint32_t now, uint32_t renewed)
{
    const ssize_t sent = send(conn->socket, conn->buffer + conn->used, conn->size - conn->used, MSG_NOSIGNAL);
    if (sent > 0) {
        log_spam(SUBSYSTEM, "Wrote %d more bytes to %s.", (int)sent, conn->host);
        conn->deadline = renewed;
        conn->used += (uint32_t)sent;
        if (conn->used >= conn->size) {
            log_spam(SUBSYSTEM, "We've written the whole response to %s! Moving to close.", conn->host);
            conn->state = HTTP_CONN_CLOSING;
        }
    } else if (sent < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            if (stalled(conn, now)) {
                log_error(SUBSYSTEM, "%s appears to have stalled out, dropping.", conn->host);
                conn->state = HTTP_CONN_CLOSING;
            }
        } else {
            log_error(SUBSYSTEM, "%s socket write error (%s), dropping.", conn->host, strerror(errno));
            conn->state = HTTP_CONN_CLOSING;
        }
    }
}

HttpServerRequest *httpserver_tick(void)
{
    if (httpserver_listen_socket != -1) accept_one();
    if (!httpserver_connections) return NULL;

    const uint32_t now = SDL_GetTicks();
    const uint32_t renewed = now + HTTPSERVER_STALL_MS;
    HttpServerRequest *list = NULL;
    HttpConnection **link = &httpserver_connections;
    while (*link) {
        HttpConnection *conn = *link;
        switch (conn->state) {
        case HTTP_CONN_READ_HEADER:
        case HTTP_CONN_READ_BODY: read_more(conn, now, renewed, &list); break;
        case HTTP_CONN_WITH_SCRIPT: break;
        case HTTP_CONN_SENDING: send_more(conn, now, renewed); break;
        case HTTP_CONN_CLOSING:
            if (close(conn->socket) == 0) {
                log_spam(SUBSYSTEM, "Socket closed for %s.", conn->host);
                conn->state = HTTP_CONN_CLOSED;
            } else if (errno != EAGAIN) {
                log_error(SUBSYSTEM, "Error closing socket for %s: %s", conn->host, strerror(errno));
                conn->state = HTTP_CONN_CLOSED;
            }
            break;
        default:
            log_spam(SUBSYSTEM, "%s cleaned up.", conn->host);
            *link = conn->next;
            SDL_free(conn->buffer);
            SDL_free(conn);
            continue;
        }
        link = &conn->next;
    }
    return list;
}

static int header_is(const char *line, const char *name) { return SDL_strncasecmp(line, name, SDL_strlen(name)) == 0; }

static int has_line_break(const char *line) { return SDL_strchr(line, '\r') || SDL_strchr(line, '\n'); }

// A caller's header is one "Name: value" line. Anything else would be read as
// something of the caller's making: an empty line ends the header block (the
// body would start early), a line beginning with a blank continues the header
// before it, and a line break inside one starts another header or the body.
static int header_well_formed(const char *line)
{
    const char *colon = SDL_strchr(line, ':');
    return colon && colon != line && line[0] != ' ' && line[0] != '\t' && !has_line_break(line);
}

// Whether a caller's header goes out: the server writes its own length and
// connection headers.
static int header_kept(const char *line)
{
    return line && header_well_formed(line) && !header_is(line, "Content-Length:") && !header_is(line, "Connection:");
}

void httpserver_write_response(HttpConnection *conn, int32_t status, const char *const *headers, int32_t header_count,
                               const void *body, uint64_t body_length)
{
    if (!conn || conn->state != HTTP_CONN_WITH_SCRIPT) return;
    if (!body) body_length = 0;
    if (!headers || header_count < 0) header_count = 0;

    int custom_type = 0;
    uint64_t extra = 0;
    for (int32_t i = 0; i < header_count; i++) {
        const char *h = headers[i];
        if (!header_kept(h)) {
            if (h && has_line_break(h)) {
                log_error(SUBSYSTEM, "Leaving out a response header for %s that holds a line break.", conn->host);
            } else if (h && !header_well_formed(h)) {
                log_error(SUBSYSTEM, "Leaving out a response header for %s that is not a 'Name: value' line.",
                          conn->host);
            }
            continue;
        }
        if (header_is(h, "Content-Type:")) custom_type = 1;
        extra += SDL_strlen(h) + 2;
    }

    char head[256];
    const int head_len =
        SDL_snprintf(head, sizeof(head),
                     "HTTP/1.0 %d %s\r\n"
                     "Server: brambleoak-httpd/%s\r\n"
                     "%s"
                     "Content-Length: %llu\r\n"
                     "Connection: close\r\n",
                     (int)status, status < 400 ? "happy face" : "sad face", BRAMBLEOAK_GIT_HASH,
                     custom_type ? "" : "Content-Type: text/html; charset=utf-8\r\n", (unsigned long long)body_length);
    const uint64_t body_sent = conn->is_head ? 0 : body_length;
    const uint64_t total = (uint64_t)head_len + extra + 2 + body_sent;
    // A fresh buffer: the request's texts (which the caller may be passing
    // back to us) live in the old one.
    char *out = total <= UINT32_MAX ? (char *)SDL_malloc((size_t)total) : NULL;
    if (!out) {
        log_error(SUBSYSTEM, "Out of memory allocating response buffer!");
        conn->state = HTTP_CONN_CLOSING;
        return;
    }
    char *p = out;
    memcpy(p, head, (size_t)head_len);
    p += head_len;
    for (int32_t i = 0; i < header_count; i++) {
        const char *h = headers[i];
        if (!header_kept(h)) continue;
        const size_t len = SDL_strlen(h);
        memcpy(p, h, len);
        p += len;
        *p++ = '\r';
        *p++ = '\n';
    }
    *p++ = '\r';
    *p++ = '\n';
    if (body_sent) memcpy(p, body, (size_t)body_sent);

    SDL_free(conn->buffer);
    conn->buffer = out;
    conn->size = (uint32_t)total;
    conn->used = 0;
    conn->deadline = SDL_GetTicks() + HTTPSERVER_STALL_MS;
    conn->state = HTTP_CONN_SENDING;
}

void httpserver_respond(HttpServerRequest *request, int32_t status, const char *const *headers, int32_t header_count,
                        const void *body, uint64_t body_length)
{
    if (!request) return;
    HttpConnection *conn = request->connection;
    httpserver_write_response(conn, status, headers, header_count, body, body_length);
    if (conn && conn->request == request) conn->request = NULL;
    SDL_free(request);
}

int httpserver_request_pending(const HttpServerRequest *request)
{
    if (!request) return 0;
    for (HttpConnection *c = httpserver_connections; c; c = c->next) {
        if (c->request == request) return 1;
    }
    return 0;
}

// Frees the record a connection handed out; whoever held it may not use it again.
static void drop_request(HttpConnection *conn)
{
    SDL_free(conn->request);
    conn->request = NULL;
}

void httpserver_quit(void)
{
    if (!httpserver_started) return;
    if (httpserver_listen_socket != -1) {
        close(httpserver_listen_socket);
        httpserver_listen_socket = -1;
    }
    static const char *const headers[] = {"Content-Type: text/plain; charset=utf-8"};
    static const char body[] = "This server is shutting down, sorry.\n";
    const uint64_t body_length = sizeof(body) - 1;
    if (httpserver_connections) {
        const uint32_t deadline = SDL_GetTicks() + SHUTDOWN_GRACE_MS;
        for (;;) {
            HttpServerRequest *req = httpserver_tick();
            while (req) {
                HttpServerRequest *next = req->next;
                httpserver_respond(req, 503, headers, 1, body, body_length);
                req = next;
            }
            for (HttpConnection *c = httpserver_connections; c; c = c->next) {
                httpserver_write_response(c, 503, headers, 1, body, body_length);
                // Answered here, the record still held names a request that is gone.
                if (c->state != HTTP_CONN_WITH_SCRIPT) drop_request(c);
            }
            if ((int32_t)(deadline - SDL_GetTicks()) <= 0) break;
            SDL_Delay(10);
            if (!httpserver_connections) break;
        }
    }
    HttpConnection *c = httpserver_connections;
    while (c) {
        HttpConnection *next = c->next;
        if (c->state != HTTP_CONN_CLOSED) close(c->socket);
        drop_request(c);
        SDL_free(c->buffer);
        SDL_free(c);
        c = next;
    }
    httpserver_connections = NULL;
    httpserver_started = 0;
    httpserver_accept_failing = 0;
}

void httpserver_split_header_line(const char *line, const char **key, size_t *key_len, const char **value,
                                  size_t *value_len)
{
    if (!line) line = "";
    const char *colon = strchr(line, ':');
    if (!colon) {
        *key = line;
        *key_len = strlen(line);
        *value = "";
        *value_len = 0;
        return;
    }
    *key = line;
    *key_len = (size_t)(colon - line);
    const char *v = colon + 1;
    while (*v == ' ' || *v == '\t')
        v++;
    *value = v;
    *value_len = strlen(v);
}
