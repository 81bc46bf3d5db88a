// The development HTTP server on loopback, polled as the tick polls it, with
// raw sockets for exact bytes and curl and Python's http.client as real
// clients: parsing, limits, malformed requests, the response's bytes, order,
// the 503 at shutdown and where it listens.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <SDL.h>

#include "core/cvar.h"
#include "core/log.h"
#include "net/httpserver.h"
#include "support/log.h"
#include "support/oracle.h"

namespace {

// A copy of one completed request, taken during the tick that delivered it, so a test can inspect
// it without walking the server's list.
struct Request {
    std::string method, path;
    std::vector<std::string> headers;
    // Tells a NULL body from an empty one. A complete request without content still carries a body
    // pointer, while a header cut short by a NUL byte does not.
    bool has_body;
    std::string body;
    // The server's own record, needed to answer. It becomes NULL once answer() has used it.
    HttpServerRequest *record;
};

class HttpServer : public ::testing::Test {
protected:
    uint16_t port = 0;
    std::vector<Request> seen;

    void SetUp() override
    {
        ASSERT_TRUE(cvar_init());
        ASSERT_TRUE(log_init());
        ASSERT_TRUE(httpserver_init(0));
        port = httpserver_bound_port();
        ASSERT_NE(port, 0);
        drain_log_texts();
    }

    void TearDown() override
    {
        // Frees the records still held by "the script layer" too.
        httpserver_quit();
        log_quit();
        cvar_quit();
    }

    // One tick, as the simulation tick runs it; completed requests are kept.
    void tick()
    {
        for (HttpServerRequest *r = httpserver_tick(); r;) {
            // The link is read before the record is handed to the test. Records stay allocated
            // after this loop, because answer() needs them later.
            HttpServerRequest *next = r->next;
            Request q{r->method, r->path, {}, r->body != NULL, "", r};
            for (int32_t i = 0; i < r->header_count; i++)
                q.headers.push_back(r->headers[i]);
            // The length is passed explicitly because a body may hold NUL bytes, as the /bin case
            // does.
            if (r->body) q.body.assign(r->body, (size_t)r->body_length);
            seen.push_back(q);
            r = next;
        }
        // Gives the loopback and any client threads time to run, and makes a tick count a rough
        // minimum in milliseconds: the default 5000 ticks last at least about five seconds.
        SDL_Delay(1);
    }

    // Ticks until `done` holds (bounded, so a fault fails instead of hanging).
    template <typename Pred> bool tick_until(Pred done, int max = 5000)
    {
        for (int i = 0; i < max; i++) {
            if (done()) return true;
            tick();
        }
        // Checked once more after the loop, so that what the last permitted tick achieved still
        // counts.
        return done();
    }

    // Works without a tick, since the kernel finishes the handshake for a listening socket and
    // leaves the connection in the backlog. The check is an EXPECT because gtest's ASSERT macros
    // cannot be used in a function that returns a value.
    int connect_client()
    {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, (sockaddr *)&a, sizeof(a)), 0);
        return fd;
    }

    // Bytes waiting on the server's end of a client's connection, which lives
    // in this process too: the socket whose peer is the client's address.
    static int server_unread(int client)
    {
        sockaddr_in mine{}, peer{};
        socklen_t len = sizeof(mine);
        // The client's local port identifies the connection, as it is the peer port on the
        // server's end. Until the server has accepted there is no such descriptor and the result
        // is -1, which a caller waiting for 0 takes as not yet read.
        if (getsockname(client, (sockaddr *)&mine, &len) != 0) return -1;
        for (int fd = 3; fd < 4096; fd++) {
            // getpeername overwrites the length, so it is set again before the call.
            len = sizeof(peer);
            if (fd == client || getpeername(fd, (sockaddr *)&peer, &len) != 0) continue;
            if (peer.sin_family == AF_INET && peer.sin_port == mine.sin_port) {
                int n = -1;
                return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
            }
        }
        return -1;
    }

    // The socket is still blocking here, so the bytes must fit the socket buffers: this thread
    // also runs the ticks, and a full buffer would stall both ends. Larger requests go through a
    // writer thread. A failed ASSERT leaves this helper but not the calling test.
    static void send_bytes(int fd, const std::string &bytes)
    {
        ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), (ssize_t)bytes.size());
    }

    // Everything the server sends until it closes, ticking meanwhile.
    std::string read_to_close(int fd)
    {
        // Non-blocking, so that an empty socket returns control to the loop and the server gets
        // its tick.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        std::string out;
        for (int i = 0; i < 5000; i++) {
            char buf[4096];
            const ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n > 0) {
                out.append(buf, (size_t)n);
                continue;
            }
            // Zero is an orderly close. Errors other than "nothing yet", such as a reset, also end
            // the loop, and the bytes gathered so far are returned.
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
            tick();
        }
        // The descriptor is closed here, so callers must not use it or close it again.
        close(fd);
        return out;
    }

    void answer(Request &r, int32_t status, std::vector<const char *> headers = {}, const std::string &body = "")
    {
        httpserver_respond(r.record, status, headers.data(), (int32_t)headers.size(), body.data(), body.size());
        // Clears the handle so that a test cannot answer the same record twice through this copy.
        r.record = NULL;
    }
};

// A POST whose header and body together are exactly the largest request.
std::string request_of_the_limit(const std::string &path)
{
    const std::string head = "POST " + path + " HTTP/1.0\r\nContent-Length: ";
    // The length's own digits count towards the total, so the body size is searched for. The start
    // leaves room for the four bytes of the blank line and ten digits. With a six-digit length the
    // first total falls four short, and the fifth pass hits the limit.
    for (size_t body = HTTPSERVER_MAX_REQUEST - head.size() - 14;; body++) {
        std::string request = head + std::to_string(body) + "\r\n\r\n";
        if (request.size() + body == HTTPSERVER_MAX_REQUEST) {
            // A repeating alphabet rather than one letter, so that lost or shifted bytes show up
            // when the body is compared.
            for (size_t i = 0; i < body; i++)
                request += (char)('a' + i % 26);
            return request;
        }
    }
}

// A regular expression, not literal text: the part after the slash may be any forty lower-case hex
// digits. Expectations built from it must go through std::regex.
const std::string SERVER_LINE = "Server: brambleoak-httpd/[0-9a-f]{40}\r\n";

TEST_F(HttpServer, ParsesRequestLineHeadersAndBody)
{
    // The cases pin down how lenient the parser is: the path ends at the next space whatever
    // follows, the version may be missing, and bare line feeds end lines. Header lines arrive
    // untrimmed, as "X-A:  b " shows, and bytes past Content-Length stay out of the body, so
    // "helloEXTRA" yields "hello".
    struct Case {
        std::string raw, method, path;
        std::vector<std::string> headers;
        std::string body;
    } cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", "GET", "/", {}, ""},
        {"GET /x?y=1 z\r\n\r\n", "GET", "/x?y=1", {}, ""},
        {"GET /no-version\r\n\r\n", "GET", "/no-version", {}, ""},
        {"PUT /bare-lf HTTP/1.0\nA: 1\n\n", "PUT", "/bare-lf", {"A: 1"}, ""},
        {"POST /p HTTP/1.0\r\ncontent-length: 5\r\nX-A:  b \r\n\r\nhelloEXTRA",
         "POST",
         "/p",
         {"content-length: 5", "X-A:  b "},
         "hello"},
        {"POST /short HTTP/1.0\r\nContent-Length:3\r\n\r\nabc", "POST", "/short", {"Content-Length:3"}, "abc"},
        {"POST /name-only HTTP/1.0\r\nContent-Length:\r\n\r\n", "POST", "/name-only", {"Content-Length:"}, ""},
        {"POST /bin HTTP/1.0\r\nContent-Length: 3\r\n\r\n",
         "POST",
         "/bin",
         {"Content-Length: 3"},
         std::string("\0\r\n", 3)},
    };
    for (auto &c : cases) {
        if (c.path == "/bin") c.raw += c.body; // bytes a C literal cannot carry
        // tick() appends to `seen`, so it is emptied for seen[0] to be this case's request.
        seen.clear();
        const int fd = connect_client();
        send_bytes(fd, c.raw);
        ASSERT_TRUE(tick_until([&] { return !seen.empty(); })) << c.raw;
        Request &r = seen[0];
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.path, c.path);
        EXPECT_EQ(r.headers, c.headers);
        EXPECT_TRUE(r.has_body);
        EXPECT_EQ(r.body, c.body);
        answer(r, 200);
        const std::string response = read_to_close(fd);
        EXPECT_TRUE(std::regex_search(response, std::regex("^HTTP/1.0 200 happy face\r\n"))) << response;
    }
    // The client sees the close before the server has necessarily dropped its connection entry, so
    // the count is polled too.
    EXPECT_TRUE(tick_until([] { return httpserver_connection_count() == 0; }));
}

TEST_F(HttpServer, ANulByteInTheHeaderEndsWhatIsDelivered)
{
    const int fd = connect_client();
    // The length is given because construction from a plain literal would stop at the NUL: 17
    // bytes of request line, 6 for A, 8 for B, 6 for C and 2 for the blank line make 39.
    send_bytes(fd, std::string("GET /n HTTP/1.0\r\nA: 1\r\nB: x\0y\r\nC: 3\r\n\r\n", 39));
    ASSERT_TRUE(tick_until([&] { return !seen.empty(); }));
    EXPECT_EQ(seen[0].path, "/n");
    // The line holding the NUL is dropped whole along with everything after it, so neither a
    // shortened "B: x" nor C appears.
    EXPECT_EQ(seen[0].headers, std::vector<std::string>{"A: 1"});
    EXPECT_FALSE(seen[0].has_body);
    answer(seen[0], 204);
    EXPECT_NE(read_to_close(fd).find("HTTP/1.0 204 happy face"), std::string::npos);
}

TEST_F(HttpServer, MalformedAndOversizedRequestsAreDroppedWithoutAnAnswer)
{
    const struct {
        std::string raw, message;
    } cases[] = {
        {"POST / HTTP/1.0\r\nContent-Length: 1\r\ncontent-length: 1\r\n\r\nx",
         "sent more than one Content-Length header! Dropping."},
        {"POST / HTTP/1.0\r\nContent-Length: abc\r\n\r\n", "sent a bogus Content-Length! Dropping."},
        {"POST / HTTP/1.0\r\nContent-Length: -1\r\n\r\n", "sent a bogus Content-Length! Dropping."},
        {"POST / HTTP/1.0\r\nContent-Length: 5x\r\n\r\nhello", "sent a bogus Content-Length! Dropping."},
        {"POST / HTTP/1.0\r\nContent-Length: \r\n\r\n", "sent a bogus Content-Length! Dropping."},
        {"POST / HTTP/1.0\r\nContent-Length: 524288\r\n\r\n", "wants to send too much data! Dropping."},
        // Totals that would wrap in 32 or 64 bits.
        {"POST / HTTP/1.0\r\nContent-Length: 4294967295\r\n\r\n", "wants to send too much data! Dropping."},
        {"POST / HTTP/1.0\r\nContent-Length: 99999999999999999999999\r\n\r\n",
         "wants to send too much data! Dropping."},
        {"NOSPACE\r\n\r\n", "sent a bogus request line, dropping."},
        {"\r\n", "sent a bogus request line, dropping."},
        {std::string("GE\0T / HTTP/1.0\r\n\r\n", 19), "sent a bogus request line, dropping."},
    };
    for (const auto &c : cases) {
        const int fd = connect_client();
        send_bytes(fd, c.raw);
        const std::string response = read_to_close(fd);
        EXPECT_EQ(response, "") << c.raw;
        EXPECT_TRUE(seen.empty()) << c.raw;
        EXPECT_TRUE(log_has(drain_log_texts(), "127.0.0.1 " + c.message)) << c.raw;
    }
    EXPECT_TRUE(tick_until([] { return httpserver_connection_count() == 0; }));
}

TEST_F(HttpServer, AHeaderAtTheLimitIsServedAndAnEndlessOneIsDropped)
{
    // Header plus body of exactly the limit is still a request.
    const std::string request = request_of_the_limit("/max");
    int fd = connect_client();
    std::thread writer([&] { send(fd, request.data(), request.size(), MSG_NOSIGNAL); });
    ASSERT_TRUE(tick_until([&] { return !seen.empty(); }, 20000));
    writer.join();
    EXPECT_EQ(seen[0].body.size() + request.find("\r\n\r\n") + 4, HTTPSERVER_MAX_REQUEST);
    answer(seen[0], 200);
    read_to_close(fd);

    fd = connect_client();
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        const std::string line = "X-Filler: 0123456789012345678901234567890123456789\r\n";
        send(fd, "GET / HTTP/1.0\r\n", 16, MSG_NOSIGNAL);
        while (!stop && send(fd, line.data(), line.size(), MSG_NOSIGNAL) > 0) {
        }
    });
    std::vector<std::string> log;
    EXPECT_TRUE(tick_until(
        [&] {
            auto more = drain_log_texts();
            log.insert(log.end(), more.begin(), more.end());
            return log_has(log, "127.0.0.1 is sending too much data, dropping.");
        },
        20000));
    stop = true;
    EXPECT_TRUE(tick_until([] { return httpserver_connection_count() == 0; }));
    shutdown(fd, SHUT_RDWR);
    flood.join();
    close(fd);
    EXPECT_EQ(seen.size(), 1u);
}

// A request of exactly the limit, sent by a writer thread (it does not fit
// the socket buffers at once) except for its tail, which follows in pieces.
TEST_F(HttpServer, ARequestAtTheLimitWhoseTailArrivesInPiecesIsServed)
{
    const std::string request = request_of_the_limit("/pieces");
    const size_t tail = 2000;
    const int fd = connect_client();
    std::atomic<bool> sent{false};
    std::thread writer([&] {
        send(fd, request.data(), request.size() - tail, MSG_NOSIGNAL);
        sent = true;
    });
    ASSERT_TRUE(tick_until([&] { return sent.load() && server_unread(fd) == 0; }, 20000));
    writer.join();
    // Each piece is read on its own, so the buffer is near full many times over.
    for (size_t at = request.size() - tail; at < request.size(); at += 100) {
        EXPECT_TRUE(seen.empty());
        send_bytes(fd, request.substr(at, 100));
        tick();
        tick();
    }
    ASSERT_TRUE(tick_until([&] { return !seen.empty(); }));
    EXPECT_EQ(seen[0].path, "/pieces");
    EXPECT_EQ(seen[0].body, request.substr(request.find("\r\n\r\n") + 4));
    EXPECT_FALSE(log_has(drain_log_texts(), "too much data"));
    answer(seen[0], 200, {}, "all in");
    EXPECT_NE(read_to_close(fd).find("\r\n\r\nall in"), std::string::npos);
}

// What has arrived is read in the same tick, not one small piece per frame.
TEST_F(HttpServer, EverythingThatHasArrivedIsReadInOneTick)
{
    const std::string body(48 * 1024, 'u');
    const int fd = connect_client();
    send_bytes(fd, "POST /up HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    // All 49152 body bytes are sent before the first tick, and at most four ticks are allowed for
    // accepting, reading and parsing. A server taking a small fixed piece per tick would run out
    // of them.
    ASSERT_TRUE(tick_until([&] { return !seen.empty(); }, 4));
    EXPECT_EQ(seen[0].body, body);
    answer(seen[0], 200);
    read_to_close(fd);
}

TEST_F(HttpServer, RunningOutOfDescriptorsKeepsTheServerListening)
{
    const int client = connect_client();
    send_bytes(client, "GET /later HTTP/1.0\r\n\r\n");
    // Lower the descriptor limit to just past what is open and use up the rest,
    // so accept() fails with EMFILE while the client waits in the backlog.
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int probe = dup(0);
    ASSERT_NE(probe, -1);
    close(probe);
    struct rlimit low = saved;
    low.rlim_cur = (rlim_t)probe + 4;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> filler;
    for (int fd; (fd = dup(0)) != -1;)
        filler.push_back(fd);
    for (int i = 0; i < 10; i++)
        tick();
    const auto log = drain_log_texts();
    for (int fd : filler)
        close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(std::count_if(
                  log.begin(), log.end(),
                  [](const std::string &l) { return l == "accept() failed, will keep trying! (Too many open files)"; }),
              1);
    EXPECT_FALSE(log_has(log, "Closing listen socket"));
    EXPECT_EQ(httpserver_bound_port(), port);
    ASSERT_TRUE(tick_until([&] { return !seen.empty(); }));
    EXPECT_EQ(seen[0].path, "/later");
    answer(seen[0], 200);
    EXPECT_NE(read_to_close(client).find("HTTP/1.0 200 happy face"), std::string::npos);
}

TEST_F(HttpServer, ABodyArrivingOverSeveralTicksCompletesWhenAllIsIn)
{
    const int fd = connect_client();
    send_bytes(fd, "POST /slow HTTP/1.0\r\nContent-Length: 10\r\n\r\n0123");
    for (int i = 0; i < 20; i++)
        tick();
    EXPECT_TRUE(seen.empty());
    // Now nine of the ten bytes are in, so one byte short must still count as incomplete.
    send_bytes(fd, "45678");
    for (int i = 0; i < 20; i++)
        tick();
    EXPECT_TRUE(seen.empty());
    // Just the "9" belongs to the body; the rest lies past Content-Length and is left out.
    send_bytes(fd, "9and more");
    ASSERT_TRUE(tick_until([&] { return !seen.empty(); }));
    EXPECT_EQ(seen[0].body, "0123456789");
    answer(seen[0], 200);
    read_to_close(fd);
}

TEST_F(HttpServer, ResponseBytes)
{
    const struct {
        std::string method;
        int32_t status;
        std::vector<const char *> headers;
        std::string body, expected;
    } cases[] = {
        {"GET",
         200,
         {},
         "",
         "HTTP/1.0 200 happy face\r\n" + SERVER_LINE +
             "Content-Type: text/html; charset=utf-8\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"GET", 399, {}, "x", "HTTP/1.0 399 happy face\r\n[^]*\r\n\r\nx"},
        {"GET", 400, {}, "", "HTTP/1.0 400 sad face\r\n[^]*"},
        {"GET", 503, {}, "", "HTTP/1.0 503 sad face\r\n[^]*"},
        {"GET",
         201,
         {"content-type: text/plain", "Content-Length: 99", "connection: keep-alive", "X-A: b"},
         "hi",
         "HTTP/1.0 201 happy face\r\n" + SERVER_LINE +
             "Content-Length: 2\r\nConnection: close\r\ncontent-type: text/plain\r\nX-A: b\r\n\r\nhi"},
        {"head",
         200,
         {},
         "hello",
         "HTTP/1.0 200 happy face\r\n" + SERVER_LINE +
             "Content-Type: text/html; charset=utf-8\r\nContent-Length: 5\r\nConnection: close\r\n\r\n"},
        // A line break would start a header (or the body) of the caller's making.
        {"GET",
         200,
         {"X-A: 1\r\nX-Injected: yes", "Content-Type: text/plain\nX: y", "X-Cr: 1\rX: z", "X-B: 2"},
         "",
         "HTTP/1.0 200 happy face\r\n" + SERVER_LINE +
             "Content-Type: text/html; charset=utf-8\r\nContent-Length: 0\r\nConnection: close\r\nX-B: 2\r\n\r\n"},
        // Not "Name: value": an empty line would end the header block before its end.
        {"GET",
         200,
         {"NoColonHere", "", ": no name", " X-Folded: y", "\tX-Tab: z", "X-B: 2"},
         "x",
         "HTTP/1.0 200 happy face\r\n" + SERVER_LINE +
             "Content-Type: text/html; charset=utf-8\r\nContent-Length: 1\r\nConnection: close\r\nX-B: 2\r\n\r\nx"},
    };
    for (const auto &c : cases) {
        seen.clear();
        const int fd = connect_client();
        send_bytes(fd, c.method + " /r HTTP/1.0\r\n\r\n");
        ASSERT_TRUE(tick_until([&] { return !seen.empty(); }));
        answer(seen[0], c.status, c.headers, c.body);
        const std::string response = read_to_close(fd);
        EXPECT_TRUE(std::regex_match(response, std::regex(c.expected))) << response;
    }
    const auto log = drain_log_texts();
    EXPECT_TRUE(log_has(log, "Leaving out a response header for 127.0.0.1 that holds a line break."));
    EXPECT_TRUE(log_has(log, "Leaving out a response header for 127.0.0.1 that is not a 'Name: value' line."));
}

TEST_F(HttpServer, AnAnswerToAConnectionNotWaitingDoesNothing)
{
    const int fd = connect_client();
    send_bytes(fd, "GET /once HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(tick_until([&] { return !seen.empty(); }));
    // Fetched before answer(), which clears the record pointer in the copy.
    HttpConnection *conn = seen[0].record->connection;
    answer(seen[0], 200, {}, "first");
    // The connection already has its answer, so this call must add nothing to the response. The
    // next one checks that a NULL connection is tolerated.
    httpserver_write_response(conn, 500, NULL, 0, "second", 6);
    httpserver_write_response(NULL, 500, NULL, 0, "third", 5);
    const std::string response = read_to_close(fd);
    EXPECT_NE(response.find("\r\n\r\nfirst"), std::string::npos);
    EXPECT_EQ(response.find("second"), std::string::npos);
}

TEST_F(HttpServer, APeerThatLeavesBeforeItsAnswerIsCleanedUp)
{
    const int fd = connect_client();
    send_bytes(fd, "GET /gone HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(tick_until([&] { return !seen.empty(); }));
    // Reset rather than a polite close, so the server's sends fail at once.
    struct linger hard = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    close(fd);
    answer(seen[0], 200, {}, std::string(4 << 20, 'z'));
    std::vector<std::string> log;
    EXPECT_TRUE(tick_until([&] {
        auto more = drain_log_texts();
        log.insert(log.end(), more.begin(), more.end());
        return httpserver_connection_count() == 0;
    }));
    EXPECT_TRUE(log_has(log, "127.0.0.1 socket write error ("));
}

TEST_F(HttpServer, RequestsCompletingInOneTickComeOldestConnectionFirst)
{
    const int a = connect_client();
    send_bytes(a, "GET /older HTTP/1.0\r\n");
    tick(); // takes a, reads its first line
    const int b = connect_client();
    send_bytes(b, "GET /newer HTTP/1.0\r\n\r\n");
    // The older connection gets its final bytes last, so the order checked below follows the age
    // of the connections and not the order in which their requests were finished.
    send_bytes(a, "\r\n");
    // Both sends have to arrive before the single tick below; otherwise the two requests could
    // complete in different ticks.
    SDL_Delay(20);
    tick(); // takes b; both complete in this pass
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "/older");
    EXPECT_EQ(seen[1].path, "/newer");
    answer(seen[0], 200);
    answer(seen[1], 200);
    read_to_close(a);
    read_to_close(b);
}

TEST_F(HttpServer, ShutdownAnswersHeldRequestsWith503)
{
    const int fd = connect_client();
    send_bytes(fd, "GET /held HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(tick_until([&] { return !seen.empty(); }));
    EXPECT_TRUE(httpserver_request_pending(seen[0].record));
    // Frees the record held, which leak detection sees.
    httpserver_quit();
    EXPECT_FALSE(httpserver_request_pending(seen[0].record));
    EXPECT_EQ(httpserver_connection_count(), 0u);
    // The server has already shut down, so the answer must have been sent during httpserver_quit()
    // itself; no later tick would deliver it. The 37 in the expected length counts the sentence
    // with its line feed.
    const std::string response = read_to_close(fd);
    EXPECT_TRUE(std::regex_match(response, std::regex("HTTP/1.0 503 sad face\r\n" + SERVER_LINE +
                                                      "Content-Length: 37\r\nConnection: close\r\n"
                                                      "Content-Type: text/plain; charset=utf-8\r\n\r\n"
                                                      "This server is shutting down, sorry.\n")))
        << response;
    EXPECT_EQ(httpserver_bound_port(), 0);
}

// The local address of the listening socket on `port`, from the kernel's own table.
std::string listening_address(const char *table, uint16_t port)
{
    std::ifstream in(table);
    std::string line;
    char port_hex[8];
    // The kernel prints ports as four upper-case hex digits, so port 8080 is looked up as ":1F90".
    snprintf(port_hex, sizeof(port_hex), ":%04X", port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string sl, local, remote, state;
        fields >> sl >> local >> remote >> state;
        // State 0A is a listening socket, which leaves out the connections on the same port.
        // Comparing the last five characters works for IPv4 and IPv6 addresses alike, despite
        // their different lengths.
        if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, port_hex) == 0) {
            return local.substr(0, local.size() - 5);
        }
    }
    return "";
}

TEST_F(HttpServer, ListensOnLoopbackUnlessASettingOptsIn)
{
    EXPECT_EQ(listening_address("/proc/net/tcp", port), "0100007F"); // 127.0.0.1
    EXPECT_EQ(listening_address("/proc/net/tcp6", port), "");
    // A second start keeps the socket that works.
    EXPECT_TRUE(httpserver_init(port));
    EXPECT_EQ(httpserver_bound_port(), port);

    // Since a start on a running server keeps the existing socket, it has to be stopped before the
    // new setting can take effect.
    httpserver_quit();
    ASSERT_TRUE(cvar_set("httpserver.all_interfaces", "true"));
    ASSERT_TRUE(httpserver_init(0));
    // connect_client() uses this member, so it must follow the server to its new port.
    port = httpserver_bound_port();
    EXPECT_EQ(listening_address("/proc/net/tcp6", port), "00000000000000000000000000000000");
    // One dual-stack socket: IPv4 clients reach it and show as plain IPv4.
    const int fd = connect_client();
    send_bytes(fd, "GET /v4 HTTP/1.0\r\n\r\n");
    HttpServerRequest *record = NULL;
    ASSERT_TRUE(tick_until([&] { return !seen.empty(); }));
    record = seen[0].record;
    EXPECT_STREQ(record->host, "127.0.0.1");
    answer(seen[0], 200);
    read_to_close(fd);
}

using support::run_command;

TEST_F(HttpServer, RealClientsCurlAndPython)
{
    std::string curl_out;
    // run_command returns when curl has exited, and curl waits for the answer, so it needs its own
    // thread while this one ticks.
    std::thread curl([&] {
        curl_out = run_command(
            "curl -s -i -H 'X-Test: 1' --data-binary 'hello' 'http://127.0.0.1:" + std::to_string(port) + "/curl?x=1'");
    });
    ASSERT_TRUE(tick_until([&] { return !seen.empty(); }, 20000));
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/curl?x=1");
    EXPECT_EQ(seen[0].body, "hello");
    EXPECT_NE(std::find(seen[0].headers.begin(), seen[0].headers.end(), "X-Test: 1"), seen[0].headers.end());
    answer(seen[0], 201, {"Content-Type: text/plain"}, "made it");
    std::atomic<bool> done{false};
    // A join on the main thread would stop the ticks that curl depends on. The waiter turns the
    // end of the curl thread into a flag that can be polled, and curl_out is read after both
    // threads have finished.
    std::thread waiter([&] {
        curl.join();
        done = true;
    });
    tick_until([&] { return done.load(); }, 20000);
    waiter.join();
    EXPECT_TRUE(std::regex_match(curl_out, std::regex("HTTP/1.0 201 happy face\r\n[^]*\r\n\r\nmade it"))) << curl_out;

    seen.clear();
    done = false;
    std::string py_out;
    std::thread py([&] {
        py_out = run_command("/usr/bin/python3 -c \"import http.client as h; c = h.HTTPConnection('127.0.0.1', " +
                             std::to_string(port) +
                             "); c.request('HEAD', '/py'); r = c.getresponse(); "
                             "print(r.status, r.reason, r.getheader('Content-Length'), r.getheader('Connection'), "
                             "repr(r.read()))\"");
        done = true;
    });
    ASSERT_TRUE(tick_until([&] { return !seen.empty(); }, 20000));
    EXPECT_EQ(seen[0].method, "HEAD");
    answer(seen[0], 404, {}, "nope!");
    tick_until([&] { return done.load(); }, 20000);
    py.join();
    // The HEAD answer reports the five bytes of "nope!" as its length, yet the client reads an
    // empty body.
    EXPECT_EQ(py_out, "404 sad face 5 close b''\n");
}

// Python's http.client reads the answer: a header that is not "Name: value"
// must not move where the body starts, nor change the header before it.
TEST_F(HttpServer, ARealClientReadsTheBodyPastMalformedHeaders)
{
    const std::vector<std::vector<const char *>> cases = {
        {"NoColonHere", "", "X-B: 2"},
        {"", "X-B: 2"},
        {" X-Folded: y", "X-B: 2"},
        {"X-B: 2", "\tX-Tab: z"},
    };
    for (const auto &headers : cases) {
        seen.clear();
        std::atomic<bool> done{false};
        std::string out;
        std::thread py([&] {
            out = run_command("/usr/bin/python3 -c \"import http.client as h; c = h.HTTPConnection('127.0.0.1', " +
                              std::to_string(port) +
                              ", timeout=30); c.request('GET', '/m'); r = c.getresponse(); "
                              "print(repr(r.read()), r.getheader('X-B'), r.getheader('Connection'))\"");
            done = true;
        });
        const bool arrived = tick_until([&] { return !seen.empty(); }, 20000);
        if (arrived) answer(seen[0], 200, headers, "x");
        tick_until([&] { return done.load(); }, 20000);
        py.join();
        ASSERT_TRUE(arrived);
        EXPECT_EQ(out, "b'x' 2 close\n") << headers[0];
    }
}

TEST(HttpServerHeaders, SplitAtTheFirstColon)
{
    // Blanks and tabs after the colon are skipped, and later colons belong to the value, so
    // "10:20" stays whole. A line without a colon is all key, and a NULL line gives two empty
    // parts.
    struct Case {
        const char *line, *key, *value;
    } cases[] = {
        {"Host: localhost", "Host", "localhost"},
        {"Host:localhost", "Host", "localhost"},
        {"X-Tab:\t\tv", "X-Tab", "v"},
        {"Empty:", "Empty", ""},
        {"NoColon", "NoColon", ""},
        {"Time: 10:20", "Time", "10:20"},
        {NULL, "", ""},
    };
    for (const Case &c : cases) {
        const char *k, *v;
        size_t kl, vl;
        // The results are passed as pointer and length pairs, so they are compared by length and
        // not as terminated strings.
        httpserver_split_header_line(c.line, &k, &kl, &v, &vl);
        EXPECT_EQ(std::string(k, kl), c.key) << (c.line ? c.line : "(null)");
        EXPECT_EQ(std::string(v, vl), c.value) << (c.line ? c.line : "(null)");
    }
}

} // namespace
