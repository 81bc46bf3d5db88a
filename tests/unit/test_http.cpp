// The HTTP client against a local Python http.server on loopback: what goes
// out (methods, headers, bodies, uploads), what comes back through the
// callbacks, redirects and their bounds, aborts, a missing libcurl, and the
// log never showing credentials.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <SDL.h>
#include <physfs.h>

#include "bindings/ffi_http.h"
#include "core/cvar.h"
#include "core/log.h"
#include "net/http.h"
#include "support/interpreter.h"
#include "support/log.h"
#include "support/paths.h"

namespace fs = std::filesystem;

namespace {

using support::source_dir;

// The fixture server: a child process that prints its port and serves until
// its stdin closes.
struct FixtureServer {
    pid_t pid = -1;
    int to_child = -1;
    int port = 0;

    bool start()
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return false;
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            const std::string script = source_dir() + "/tests/fixtures/net/echo_server.py";
            execl("/usr/bin/python3", "python3", script.c_str(), (char *)NULL);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_child = in[1];
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        close(out[0]);
        port = atoi(line.c_str());
        return port > 0;
    }

    void stop()
    {
        if (to_child != -1) close(to_child);
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, NULL, 0);
        }
        pid = -1;
        to_child = -1;
    }

    std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

// One transfer as a caller sees it.
struct Transfer {
    HttpClientCallbacks cb{};
    std::vector<std::pair<std::string, std::string>> headers;
    std::string data;
    int data_calls = 0;
    int done_calls = 0;
    uint32_t complete_at_done = 0;
    size_t abort_data_after = SIZE_MAX; // on_data answers 0 once this many bytes are in
    bool abort_on_header = false;

    Transfer()
    {
        cb.userdata = this;
        cb.on_header = [](HttpClientCallbacks *c) -> int32_t {
            Transfer *t = (Transfer *)c->userdata;
            t->headers.emplace_back(std::string(c->name, c->name_length),
                                    std::string((const char *)c->value, c->value_length));
            return t->abort_on_header ? 0 : 1;
        };
        cb.on_data = [](HttpClientCallbacks *c) -> int32_t {
            Transfer *t = (Transfer *)c->userdata;
            EXPECT_EQ(c->name, nullptr);
            t->data.append((const char *)c->value, c->value_length);
            t->data_calls++;
            return t->data.size() >= t->abort_data_after ? 0 : 1;
        };
        cb.on_done = [](HttpClientCallbacks *c) {
            Transfer *t = (Transfer *)c->userdata;
            t->done_calls++;
            t->complete_at_done = c->complete;
            EXPECT_EQ(c->easy, nullptr);
        };
    }

    std::string header(const std::string &name) const
    {
        for (const auto &h : headers) {
            if (SDL_strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
        }
        return "<none>";
    }
};

// Ticks the client until the transfer ends (bounded so a fault cannot hang the suite).
void run(Transfer &t)
{
    for (int i = 0; i < 20000 && t.done_calls == 0; i++) {
        http_tick();
        SDL_Delay(1);
    }
}

// Counts the occurrences of a header pair in the echo server's JSON.
int count_in(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
        n++;
    return n;
}

std::string lower(std::string s)
{
    for (char &c : s)
        c = (char)SDL_tolower((unsigned char)c);
    return s;
}

class HttpClient : public ::testing::Test {
protected:
    static FixtureServer server;
    static fs::path dir;
    static char *devid, *gameid, *version;

    static void SetUpTestSuite()
    {
        ASSERT_TRUE(server.start());
        char tmpl[] = "/tmp/bramble_http_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        fs::create_directories(dir / "logs");
        std::ofstream(dir / "upload.bin", std::ios::binary) << std::string("put\0body\x01", 9);
        if (!PHYSFS_isInit()) {
            ASSERT_TRUE(PHYSFS_init(NULL));
        }
        ASSERT_TRUE(PHYSFS_setWriteDir(dir.c_str()));
        ASSERT_TRUE(PHYSFS_mount(dir.c_str(), NULL, 1));
        ASSERT_TRUE(cvar_init());
        ASSERT_TRUE(cvar_register_string("game_metadata.devid", "", &devid, "dev"));
        ASSERT_TRUE(cvar_register_string("game_metadata.gameid", "", &gameid, "game"));
        ASSERT_TRUE(cvar_register_string("game_metadata.version", "", &version, "1.2"));
        ASSERT_TRUE(log_init());
        cvar_set("log.level", "spam");
        cvar_set("log.stdout", "false");
        cvar_set("log.filename", "test.log");
        ASSERT_TRUE(log_ready());
    }

    static void TearDownTestSuite()
    {
        http_quit();
        log_quit();
        cvar_quit();
        PHYSFS_unmount(dir.c_str());
        PHYSFS_setWriteDir(NULL);
        server.stop();
        fs::remove_all(dir);
    }

    void SetUp() override { drain_log_texts(); }
};

FixtureServer HttpClient::server;
fs::path HttpClient::dir;
char *HttpClient::devid, *HttpClient::gameid, *HttpClient::version;

TEST_F(HttpClient, GetDeliversStatusLineHeadersAndBodyAndSendsTheCallersHeaders)
{
    Transfer t;
    const char *headers[] = {"X-One: 1", "X-Two:two", NULL};
    ASSERT_TRUE(http_get(server.url("/echo/get?q=1").c_str(), headers, &t.cb));
    EXPECT_EQ(t.cb.complete, 0u);
    EXPECT_EQ(t.cb.response_code, 0);
    run(t);
    EXPECT_EQ(t.done_calls, 1);
    EXPECT_EQ(t.complete_at_done, 1u);
    EXPECT_EQ(t.cb.response_code, 200);
    ASSERT_FALSE(t.headers.empty());
    // The status line is a name with an empty value; the closing blank line is no call.
    EXPECT_EQ(t.headers.front().first, "HTTP/1.1 200 OK");
    EXPECT_EQ(t.headers.front().second, "");
    for (const auto &h : t.headers) {
        EXPECT_FALSE(h.first.empty() && h.second.empty());
    }
    EXPECT_EQ(t.header("Content-Type"), "application/json");
    EXPECT_EQ(t.cb.response_read, (uint32_t)t.data.size());
    EXPECT_NE(t.data.find("\"method\": \"GET\""), std::string::npos) << t.data;
    EXPECT_NE(t.data.find("\"path\": \"/echo/get?q=1\""), std::string::npos);
    EXPECT_NE(t.data.find("[\"X-One\", \"1\"]"), std::string::npos) << t.data;
    EXPECT_NE(t.data.find("[\"X-Two\", \"two\"]"), std::string::npos) << t.data;
    EXPECT_NE(t.data.find("[\"User-Agent\", \"Brambleoak-dev-game/1.2 (Linux)\"]"), std::string::npos) << t.data;
    EXPECT_NE(t.data.find("[\"Content-Type\", \"application/octet-stream\"]"), std::string::npos) << t.data;
    const auto log = drain_log_texts();
    EXPECT_TRUE(log_has(log, "Starting HTTP GET for '" + server.url("/echo/get?q=1") + "'"));
    EXPECT_TRUE(log_has(log, "Response complete! (response code: 200)"));
    EXPECT_TRUE(log_has(log, "Response header: 'HTTP/1.1 200 OK'"));
    EXPECT_TRUE(log_has(log, "Response header: 'Content-Type: application/json'"));
}

TEST_F(HttpClient, HeaderValuesAreTrimmedAndHeadHasNoData)
{
    Transfer t;
    ASSERT_TRUE(http_head(server.url("/spaced").c_str(), NULL, &t.cb));
    run(t);
    EXPECT_EQ(t.cb.response_code, 200);
    EXPECT_EQ(t.header("X-Spaced"), "padded value");
    EXPECT_EQ(t.header("Content-Length"), "2");
    EXPECT_EQ(t.data_calls, 0);
    EXPECT_EQ(t.done_calls, 1);
}

TEST_F(HttpClient, FormPostSendsEachFieldAndANameWithoutValue)
{
    Transfer t;
    const char *fields[] = {"name", "value one", "lonely", NULL};
    ASSERT_TRUE(http_post(server.url("/echo/form").c_str(), NULL, fields, &t.cb));
    run(t);
    EXPECT_EQ(t.cb.response_code, 200);
    EXPECT_NE(t.data.find("\"method\": \"POST\""), std::string::npos);
    // libcurl's own multipart type, with the boundary the parts are cut by.
    EXPECT_NE(t.data.find("multipart/form-data; boundary="), std::string::npos) << t.data;
    EXPECT_EQ(count_in(t.data, "\"Content-Type\""), 1) << t.data;
    EXPECT_NE(t.data.find("name=\\\"name\\\"\\r\\n\\r\\nvalue one\\r\\n"), std::string::npos) << t.data;
    EXPECT_NE(t.data.find("name=\\\"lonely\\\"\\r\\n\\r\\n\\r\\n"), std::string::npos) << t.data;
    EXPECT_EQ(count_in(t.data, "Content-Disposition: form-data"), 2);
    EXPECT_EQ(count_in(t.data, "[\"Expect\""), 0);

    // Without fields it is still a POST (of nothing).
    Transfer empty;
    ASSERT_TRUE(http_post(server.url("/echo/empty").c_str(), NULL, NULL, &empty.cb));
    run(empty);
    EXPECT_NE(empty.data.find("\"method\": \"POST\""), std::string::npos) << empty.data;
    EXPECT_NE(empty.data.find("\"body\": \"\""), std::string::npos);
}

TEST_F(HttpClient, BodyPostKeepsEveryByteAndTheCallersContentType)
{
    Transfer t;
    const char *headers[] = {"content-type: text/plain", NULL};
    const char body[] = "one\0two";
    ASSERT_TRUE(http_post_body(server.url("/echo/body").c_str(), headers, body, sizeof(body) - 1, &t.cb));
    run(t);
    EXPECT_EQ(t.cb.response_code, 200);
    EXPECT_NE(t.data.find("\"body\": \"one\\u0000two\""), std::string::npos) << t.data;
    // Sent as the caller wrote it, and the only one.
    EXPECT_EQ(count_in(lower(t.data), "\"content-type\""), 1) << t.data;
    EXPECT_NE(t.data.find("[\"content-type\", \"text/plain\"]"), std::string::npos) << t.data;
    EXPECT_EQ(t.cb.request_total, sizeof(body) - 1);
    EXPECT_TRUE(log_has(drain_log_texts(), "Request mimetype: ' text/plain'"));
}

TEST_F(HttpClient, PutUploadsAFileOfTheSandbox)
{
    Transfer t;
    ASSERT_TRUE(http_put(server.url("/echo/put").c_str(), NULL, "upload.bin", &t.cb));
    run(t);
    EXPECT_EQ(t.cb.response_code, 200);
    EXPECT_NE(t.data.find("\"method\": \"PUT\""), std::string::npos);
    EXPECT_NE(t.data.find("\"body\": \"put\\u0000body\\u0001\""), std::string::npos) << t.data;
    EXPECT_EQ(t.cb.request_written, 9u);

    Transfer missing;
    EXPECT_FALSE(http_put(server.url("/echo/put").c_str(), NULL, "no/such/file.bin", &missing.cb));
    EXPECT_EQ(missing.done_calls, 0);
    EXPECT_TRUE(log_has(drain_log_texts(), "Failed to open 'no/such/file.bin' for read: "));
}

TEST_F(HttpClient, RedirectsAreFollowedButBoundedAndStayOnHttp)
{
    Transfer t;
    ASSERT_TRUE(http_get(server.url("/redirect/3").c_str(), NULL, &t.cb));
    run(t);
    EXPECT_EQ(t.cb.response_code, 200);
    EXPECT_EQ(t.data, "arrived");
    int status_lines = 0;
    for (const auto &h : t.headers)
        status_lines += h.first.rfind("HTTP/", 0) == 0;
    EXPECT_EQ(status_lines, 4);

    Transfer loop;
    ASSERT_TRUE(http_get(server.url("/loop").c_str(), NULL, &loop.cb));
    run(loop);
    EXPECT_EQ(loop.done_calls, 1);
    EXPECT_EQ(loop.cb.response_code, -1);
    status_lines = 0;
    for (const auto &h : loop.headers)
        status_lines += h.first.rfind("HTTP/", 0) == 0;
    EXPECT_EQ(status_lines, HTTP_MAX_REDIRECTS + 1);

    Transfer scheme;
    ASSERT_TRUE(http_get(server.url("/scheme").c_str(), NULL, &scheme.cb));
    run(scheme);
    EXPECT_EQ(scheme.cb.response_code, -1);
    EXPECT_EQ(scheme.data.find("root:"), std::string::npos);
}

TEST_F(HttpClient, OnlyHttpAndHttpsUrlsStart)
{
    for (const char *url : {"file:///etc/passwd", "ftp://127.0.0.1/", "gopher://x/", "127.0.0.1/echo", ""}) {
        Transfer t;
        EXPECT_FALSE(http_get(url, NULL, &t.cb)) << url;
        EXPECT_EQ(t.done_calls, 0);
    }
    EXPECT_TRUE(log_has(drain_log_texts(), "only http:// and https:// URLs are allowed"));
    Transfer none;
    EXPECT_FALSE(http_get(NULL, NULL, &none.cb));
    EXPECT_FALSE(http_get(server.url("/echo").c_str(), NULL, NULL));
    const auto log = drain_log_texts();
    EXPECT_TRUE(log_has(log, "Bogus URL requested."));
    EXPECT_TRUE(log_has(log, "callback struct is NULL."));
}

TEST_F(HttpClient, AHeaderHoldingALineBreakRefusesTheRequest)
{
    for (const char *bad : {"X-A: 1\r\nX-Injected: yes", "X-A: 1\nX-Injected: yes", "X-A: 1\rX-Injected: yes"}) {
        Transfer t;
        const char *headers[] = {"X-Fine: 1", bad, NULL};
        EXPECT_FALSE(http_get(server.url("/echo").c_str(), headers, &t.cb)) << bad;
        EXPECT_FALSE(http_post_body(server.url("/echo").c_str(), headers, "x", 1, &t.cb)) << bad;
        EXPECT_EQ(t.done_calls, 0);
    }
    EXPECT_TRUE(log_has(drain_log_texts(), "Refusing a request header that holds a line break."));
    // The same header on its own lines goes out.
    Transfer ok;
    const char *split[] = {"X-A: 1", "X-Injected: yes", NULL};
    ASSERT_TRUE(http_get(server.url("/echo").c_str(), split, &ok.cb));
    run(ok);
    EXPECT_NE(ok.data.find("[\"X-Injected\", \"yes\"]"), std::string::npos) << ok.data;
}

TEST_F(HttpClient, ACallbackAnsweringZeroStopsTheTransfer)
{
    Transfer t;
    t.abort_data_after = 1;
    ASSERT_TRUE(http_get(server.url("/big").c_str(), NULL, &t.cb));
    run(t);
    EXPECT_EQ(t.done_calls, 1);
    EXPECT_EQ(t.cb.response_code, -1);
    EXPECT_EQ(t.data_calls, 1);
    EXPECT_LT(t.data.size(), 1u << 20);
    EXPECT_TRUE(log_has(drain_log_texts(), "Callback abort!"));

    Transfer h;
    h.abort_on_header = true;
    ASSERT_TRUE(http_get(server.url("/big").c_str(), NULL, &h.cb));
    run(h);
    EXPECT_EQ(h.done_calls, 1);
    EXPECT_EQ(h.cb.response_code, -1);
    EXPECT_EQ(h.headers.size(), 1u);
    EXPECT_EQ(h.data_calls, 0);
}

TEST_F(HttpClient, AnErrorStatusIsAResponseNotAFailure)
{
    Transfer t;
    ASSERT_TRUE(http_get(server.url("/status/404").c_str(), NULL, &t.cb));
    run(t);
    EXPECT_EQ(t.cb.response_code, 404);
    EXPECT_EQ(t.data, "status body");

    // Nobody listening: the transfer fails after its start, through on_done.
    Transfer refused;
    ASSERT_TRUE(http_get("http://127.0.0.1:1/", NULL, &refused.cb));
    run(refused);
    EXPECT_EQ(refused.done_calls, 1);
    EXPECT_EQ(refused.cb.response_code, -1);
}

// A server that promised more and stopped sending without closing: the
// transfer fails once it moved less than a byte a second for the set time,
// with what had arrived delivered and the reason logged.
TEST_F(HttpClient, ATransferThatStallsFails)
{
    ASSERT_TRUE(cvar_set("http.stall_timeout", "1"));
    Transfer t;
    ASSERT_TRUE(http_get(server.url("/stall").c_str(), NULL, &t.cb));
    run(t);
    ASSERT_TRUE(cvar_set("http.stall_timeout", "60"));
    EXPECT_EQ(t.done_calls, 1);
    EXPECT_EQ(t.cb.response_code, -1);
    EXPECT_EQ(t.data.size(), 100000u);
    EXPECT_TRUE(log_has(drain_log_texts(), "Transfer failed: Operation too slow."));
}

TEST_F(HttpClient, CredentialsNeverReachTheLog)
{
    Transfer t;
    const char *headers[] = {"Authorization: Bearer SECRET-AUTH", "Cookie: c=SECRET-COOKIE",
                             "proxy-authorization: Basic SECRET-PROXY", "X-Plain: visible", NULL};
    const std::string url = "http://someone:SECRET-PASS@127.0.0.1:" + std::to_string(server.port) + "/echo/creds";
    ASSERT_TRUE(http_get(url.c_str(), headers, &t.cb));
    run(t);
    ASSERT_EQ(t.cb.response_code, 200);
    // They did go out...
    EXPECT_NE(t.data.find("SECRET-AUTH"), std::string::npos);
    EXPECT_NE(t.data.find("SECRET-COOKIE"), std::string::npos);
    Transfer c;
    ASSERT_TRUE(http_get(server.url("/cookie").c_str(), NULL, &c.cb));
    run(c);
    EXPECT_NE(c.header("Set-Cookie").find("SECRET-SET-COOKIE"), std::string::npos);

    // ...and the log, down to libcurl's own spam, shows none of them.
    const auto log = drain_log_texts();
    ASSERT_TRUE(log_has(log, "CURLINFO_HEADER_OUT"));
    ASSERT_TRUE(log_has(log, "X-Plain: visible"));
    EXPECT_TRUE(log_has(log, "Request header: 'Authorization: [redacted]'"));
    EXPECT_TRUE(log_has(log, "Response header: 'Set-Cookie: [redacted]'"));
    EXPECT_TRUE(log_has(log, "http://[redacted]@127.0.0.1:"));
    for (const auto &l : log) {
        EXPECT_EQ(l.find("SECRET"), std::string::npos) << l;
    }
}

TEST_F(HttpClient, WithoutLibcurlEveryRequestFailsAndTriesAgain)
{
    http_quit();
    ASSERT_TRUE(cvar_set("http.libcurl_path", "/nonexistent/libcurl-missing.so.4"));
    for (int i = 0; i < 2; i++) {
        Transfer t;
        EXPECT_FALSE(http_get(server.url("/echo").c_str(), NULL, &t.cb));
        EXPECT_FALSE(http_curl_is_loaded());
        http_tick(); // harmless while unloaded
        const auto log = drain_log_texts();
        EXPECT_TRUE(log_has(log, "Loading library '/nonexistent/libcurl-missing.so.4' failed: ")) << i;
    }
    ASSERT_TRUE(cvar_set("http.libcurl_path", "libcurl.so.4"));
    Transfer t;
    ASSERT_TRUE(http_get(server.url("/echo").c_str(), NULL, &t.cb));
    run(t);
    EXPECT_EQ(t.cb.response_code, 200);
    EXPECT_TRUE(log_has(drain_log_texts(), "Linked against libcurl "));
}

TEST_F(HttpClient, QuitDropsRunningTransfersWithoutCallbacks)
{
    Transfer t;
    ASSERT_TRUE(http_get(server.url("/big").c_str(), NULL, &t.cb));
    http_quit();
    EXPECT_FALSE(http_curl_is_loaded());
    http_tick();
    EXPECT_EQ(t.done_calls, 0);
}

// Through the Ruby bridge: a transfer still running at quit gets no
// http_done, and its record is freed with the objects it kept alive (the
// leak checker of the sanitizer build sees the record itself).
TEST_F(HttpClient, QuitMidTransferFreesTheBridgeRecords)
{
    mrb_state *mrb = support::open_interpreter();
    ffi_http_define_methods(mrb, mrb_define_class(mrb, "Misc", mrb->object_class));
    const std::string setup = R"(
      class Watcher
        def http_response_header(name, value); true; end
        def http_response_data(chunk); $data = true; end
        def http_done; $done = true; end
      end
      def start(url) = (Misc.new.http_get(Watcher.new, url, nil) ? 1 : 0)
      def watchers = ObjectSpace.each_object(Watcher) {}
    )";
    mrb_load_string(mrb, setup.c_str());
    ASSERT_NO_PENDING_EXCEPTION(mrb);
    auto eval = [&](const std::string &code) {
        const int arena = mrb_gc_arena_save(mrb);
        const mrb_value v = mrb_load_string(mrb, code.c_str());
        mrb_gc_arena_restore(mrb, arena);
        EXPECT_NO_PENDING_EXCEPTION(mrb);
        return v;
    };
    const std::string url = server.url("/stall");
    EXPECT_EQ(mrb_integer(eval("start('" + url + "') + start('" + url + "')")), 2);
    for (int i = 0; i < 20000 && !mrb_test(eval("$data")); i++) {
        http_tick();
        SDL_Delay(1);
    }
    ASSERT_TRUE(mrb_test(eval("$data")));
    mrb_full_gc(mrb);
    EXPECT_EQ(mrb_integer(eval("watchers")), 2);

    ffi_http_quit();
    EXPECT_FALSE(http_curl_is_loaded());
    EXPECT_FALSE(mrb_test(eval("$done")));
    mrb_full_gc(mrb);
    EXPECT_EQ(mrb_integer(eval("watchers")), 0);
    support::close_interpreter(mrb);
}

// Once the client has shut down (quit! runs after it), a request would load
// libcurl again and still run at exit, its record never freed.
TEST_F(HttpClient, BridgeRequestsAfterQuitAreRefused)
{
    mrb_state *mrb = support::open_interpreter();
    ffi_http_define_methods(mrb, mrb_define_class(mrb, "Misc", mrb->object_class));
    ffi_http_quit();
    drain_log_texts();
    const std::string url = "'" + server.url("/echo") + "'";
    const std::pair<const char *, std::string> calls[] = {
        {"GET", "http_get(Object.new, " + url + ", nil)"},
        {"HEAD", "http_head(Object.new, " + url + ", ['X-A: 1'])"},
        {"POST", "http_post(Object.new, " + url + ", nil, ['a', 'b'])"},
        {"POST (with body)", "http_post_body(Object.new, " + url + ", nil, 'body')"},
        {"PUT", "http_put(Object.new, " + url + ", nil, 'upload.bin')"},
    };
    for (const auto &[name, call] : calls) {
        const int arena = mrb_gc_arena_save(mrb);
        const mrb_value v = mrb_load_string(mrb, ("Misc.new." + call).c_str());
        EXPECT_NO_PENDING_EXCEPTION(mrb);
        EXPECT_TRUE(mrb_nil_p(v)) << call;
        mrb_gc_arena_restore(mrb, arena);
        EXPECT_FALSE(http_curl_is_loaded()) << call;
        EXPECT_TRUE(
            log_has(drain_log_texts("HTTP"), std::string("Refusing HTTP ") + name + ": the HTTP client has shut down."))
            << call;
    }
    support::close_interpreter(mrb);
}

TEST_F(HttpClient, QuitLeavesLibcurlMapped)
{
    Transfer t;
    ASSERT_TRUE(http_get(server.url("/echo").c_str(), NULL, &t.cb));
    run(t);
    http_quit();
    // Libraries it pulls in keep thread-local storage that outlives
    // curl_global_cleanup; unmapped, the threads that used them point at nothing.
    void *still = dlopen("libcurl.so.4", RTLD_LAZY | RTLD_NOLOAD);
    EXPECT_NE(still, nullptr);
    if (still) dlclose(still);
}

TEST(NetworkAddress, NeverOverrunsTheBuffer)
{
    char small[2] = {'x', 'x'};
    EXPECT_FALSE(network_get_local_address(small, 0));
    EXPECT_EQ(small[0], 'x');
    char big[64];
    if (network_get_local_address(big, sizeof(big))) {
        const size_t len = strlen(big);
        EXPECT_NE(std::string(big).rfind("127", 0), 0u);
        EXPECT_NE(std::string(big), "::1");
        // Exactly as long as the text: no room for the NUL.
        std::vector<char> exact(len);
        EXPECT_FALSE(network_get_local_address(exact.data(), len));
        std::vector<char> fits(len + 1);
        EXPECT_TRUE(network_get_local_address(fits.data(), len + 1));
    }
}

} // namespace
