#include "net/http.h"

#include <dlfcn.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <string.h>
#include <sys/socket.h>

#include <SDL.h>
#include <curl/curl.h>

#include "core/cvar.h"
#include "core/fileutil.h"
#include "core/log.h"

// libcurl is not linked: its headers give the entry points' types only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

static const char SUBSYSTEM[] = "HTTP";
static const char DEFAULT_LIBRARY[] = "libcurl.so.4";
static const char REDACTED[] = "[redacted]";

static uint8_t http_curl_loaded = 0;
static void *http_curl_library = NULL;
static char *http_user_agent = NULL;
static int32_t http_curl_global_ready = 0;
static CURLM *http_multi_handle = NULL;
static CURLSH *http_share_handle = NULL;
// Where libcurl is loaded from; a setting so a system that keeps it elsewhere
// (or a test that wants it missing) can say so.
static char *cvar_http_libcurl_path = NULL;
// Seconds a transfer may move less than a byte a second before it fails: a
// server that stops sending without closing would otherwise hold it for good.
static const uint32_t DEFAULT_STALL_SECONDS = 60;
static uint32_t cvar_http_stall_timeout = DEFAULT_STALL_SECONDS;

// A transfer in the multi handle, with the buffer where libcurl says why it failed.
struct RunningTransfer {
    HttpClientCallbacks *cb;
    char error[CURL_ERROR_SIZE];
};
// The transfers in the multi handle, so that shutdown can release them.
static RunningTransfer **http_running = NULL;
// The first http_running_count slots of http_running are in use. Their order means nothing, since
// untrack_running fills a gap with the last entry.
static uint32_t http_running_count = 0;
static uint32_t http_running_capacity = 0;

// clang-format off
#define CURL_ENTRY_POINTS(X)                                                                                          \
    X(curl_easy_init) X(curl_easy_cleanup) X(curl_easy_setopt) X(curl_global_init) X(curl_global_cleanup)              \
    X(curl_multi_init) X(curl_multi_cleanup) X(curl_multi_perform) X(curl_multi_info_read) X(curl_multi_add_handle)     \
    X(curl_multi_remove_handle) X(curl_share_init) X(curl_share_setopt) X(curl_share_cleanup) X(curl_version_info)      \
    X(curl_easy_strerror) X(curl_easy_getinfo) X(curl_slist_free_all) X(curl_slist_append) X(curl_formadd)             \
    X(curl_formfree)
// clang-format on

#define DECLARE_ENTRY(name) static decltype(&::name) p_##name = NULL;
// Makes one static pointer per entry point, p_curl_easy_init and so on, typed from libcurl's own
// declaration. The same list fills curl_entry_table, so a function added to it is declared, looked
// up and reset together.
CURL_ENTRY_POINTS(DECLARE_ENTRY)
#undef DECLARE_ENTRY

static const struct {
    const char *name;
    // Address of the matching p_ pointer: the load stores what dlsym finds through it, and the
    // shutdown puts back NULL.
    void **slot;
} curl_entry_table[] = {
#define TABLE_ENTRY(name) {#name, (void **)&p_##name},
    CURL_ENTRY_POINTS(TABLE_ENTRY)
#undef TABLE_ENTRY
};

int http_curl_is_loaded(void) { return http_curl_loaded; }

// ---- Keeping credentials out of the log.

static int is_credential_name(const char *name, size_t len)
{
    static const char *const names[] = {"Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie", "Set-Cookie2"};
    for (const char *n : names) {
        // The name need not end in a NUL, so its length is compared first; that also keeps a
        // longer name that merely begins with a listed one from matching.
        if (SDL_strlen(n) == len && SDL_strncasecmp(name, n, len) == 0) return 1;
    }
    return 0;
}

// A copy of header text (one or more lines) with the value of every
// credential header replaced. SDL_free it; NULL without memory.
static char *redact_header_text(const char *text, size_t len)
{
    size_t lines = 1;
    for (size_t i = 0; i < len; i++)
        lines += text[i] == '\n';
    // Sized for the worst case, a credential line with an empty value: it gains a blank and the 10
    // characters of REDACTED, 11 bytes, which is sizeof(REDACTED) with its NUL. "Cookie: a=1\r\n"
    // has 13 bytes and counts as 2 lines, so 13 + 22 + 1 = 36 bytes are reserved and 19 written
    // before the NUL.
    char *out = (char *)SDL_malloc(len + lines * sizeof(REDACTED) + 1);
    if (!out) return NULL;
    size_t o = 0, i = 0;
    while (i < len) {
        size_t end = i;
        while (end < len && text[end] != '\n')
            end++;
        const char *colon = (const char *)memchr(text + i, ':', end - i);
        size_t name_len = colon ? (size_t)(colon - (text + i)) : 0;
        // Blanks before the colon are dropped for the comparison only; the copy below keeps them.
        while (name_len > 0 && (text[i + name_len - 1] == ' ' || text[i + name_len - 1] == '\t'))
            name_len--;
        if (colon && is_credential_name(text + i, name_len)) {
            const size_t keep = (size_t)(colon - (text + i)) + 1;
            memcpy(out + o, text + i, keep);
            o += keep;
            out[o++] = ' ';
            memcpy(out + o, REDACTED, sizeof(REDACTED) - 1);
            o += sizeof(REDACTED) - 1;
        } else {
            memcpy(out + o, text + i, end - i);
            o += end - i;
        }
        if (end < len) out[o++] = '\n';
        // Steps over the line break. On a last line without one, i becomes len + 1, which ends the
        // loop as well.
        i = end + 1;
    }
    out[o] = '\0';
    return out;
}

// A copy of the URL with any user name and password taken out.
static char *redact_url(const char *url)
{
    const char *scheme_end = SDL_strstr(url, "://");
    const char *authority = scheme_end ? scheme_end + 3 : url;
    // User information can only stand before the first slash, question mark or hash, so an @ in a
    // path or query is left alone.
    const size_t authority_len = strcspn(authority, "/?#");
    const char *at = NULL;
    for (size_t i = 0; i < authority_len; i++) {
        if (authority[i] == '@') at = authority + i;
    }
    if (!at) return SDL_strdup(url);
    return sprintf_alloc("%.*s%s%s", (int)(authority - url), url, REDACTED, at);
}

static int scheme_allowed(const char *url)
{
    return SDL_strncasecmp(url, "http://", 7) == 0 || SDL_strncasecmp(url, "https://", 8) == 0;
}

// ---- Loading and unloading libcurl.

static void release_transfer(HttpClientCallbacks *cb, int failed);

static void http_curl_shutdown(void)
{
    // Running transfers end here without their callbacks; their records
    // belong to the callers and are left as they are, less libcurl's parts.
    while (http_running_count > 0)
        release_transfer(http_running[http_running_count - 1]->cb, 0);
    SDL_free(http_running);
    http_running = NULL;
    http_running_capacity = 0;
    if (http_share_handle && p_curl_share_cleanup) p_curl_share_cleanup(http_share_handle);
    if (http_multi_handle && p_curl_multi_cleanup) p_curl_multi_cleanup(http_multi_handle);
    if (http_curl_global_ready && p_curl_global_cleanup) p_curl_global_cleanup();
    if (http_curl_library) dlclose(http_curl_library);
    for (const auto &e : curl_entry_table)
        *e.slot = NULL;
    SDL_free(http_user_agent);
    http_user_agent = NULL;
    http_share_handle = NULL;
    http_multi_handle = NULL;
    http_curl_library = NULL;
    http_curl_global_ready = 0;
    http_curl_loaded = 0;
}

static void register_cvars(void)
{
    if (!cvar_get("http.libcurl_path", NULL, NULL)) {
        cvar_register_string("http.libcurl_path", "The libcurl shared library the HTTP client loads on first use",
                             &cvar_http_libcurl_path, DEFAULT_LIBRARY);
    }
    if (!cvar_get("http.stall_timeout", NULL, NULL)) {
        cvar_register_uint("http.stall_timeout",
                           "Seconds of less than a byte a second after which a transfer fails (0: never)",
                           &cvar_http_stall_timeout, DEFAULT_STALL_SECONDS);
    }
}

static char *metadata_text(const char *name)
{
    char *text = cvar_get_string_dup(name);
    // The empty string stands in for a lookup that gave nothing, so the caller sees NULL only when
    // this copy fails too.
    return text ? text : SDL_strdup("");
}

// Returns 1 with everything ready, or 0 after undoing its partial work. A failure is not
// remembered: http_curl_loaded stays 0, so the next request tries again and reads the library path
// afresh.
static int http_curl_load(void)
{
    register_cvars();
    char *path = cvar_get_string_dup("http.libcurl_path");
    // lib_path may point into path, so path is freed only after the error message has used it.
    const char *lib_path = (path && *path) ? path : DEFAULT_LIBRARY;
    // Loaded for good (RTLD_NODELETE), so the shutdown's dlclose only drops our
    // reference: libraries libcurl pulls in (GnuTLS, p11-kit) hold thread-local
    // storage, and unmapping them while threads live leaves those threads'
    // TLS records pointing at unmapped memory. A later load finds it in place.
    http_curl_library = dlopen(lib_path, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!http_curl_library) {
        const char *why = dlerror();
        log_error(SUBSYSTEM, "Loading library '%s' failed: %s", lib_path, why ? why : "unknown error");
        SDL_free(path);
        return 0;
    }
    SDL_free(path);
    for (const auto &e : curl_entry_table) {
        *e.slot = dlsym(http_curl_library, e.name);
        if (!*e.slot) {
            log_error(SUBSYSTEM, "Failed to load libcurl symbol '%s', giving up.", e.name);
            http_curl_shutdown();
            return 0;
        }
    }
    char *devid = metadata_text("game_metadata.devid");
    char *gameid = metadata_text("game_metadata.gameid");
    char *version = metadata_text("game_metadata.version");
    if (devid && gameid && version) {
        http_user_agent = sprintf_alloc("Brambleoak-%s-%s/%s (%s)", devid, gameid, version, SDL_GetPlatform());
    }
    SDL_free(devid);
    SDL_free(gameid);
    SDL_free(version);
    // Still NULL if one of the three copies or the formatting failed, so this one test covers them
    // all.
    if (!http_user_agent) {
        log_error(SUBSYSTEM, "Out of memory!");
        http_curl_shutdown();
        return 0;
    }
    log_debug(SUBSYSTEM, "User agent: '%s'", http_user_agent);
    const CURLcode rc = p_curl_global_init(CURL_GLOBAL_ALL);
    http_curl_global_ready = rc == CURLE_OK;
    if (!http_curl_global_ready) {
        log_error(SUBSYSTEM, "Failed to initialize libcurl at all! (%d)", (int)rc);
        http_curl_shutdown();
        return 0;
    }
    http_multi_handle = p_curl_multi_init();
    if (!http_multi_handle) {
        log_error(SUBSYSTEM, "Failed to initialize libcurl multi handle!");
        http_curl_shutdown();
        return 0;
    }
    http_share_handle = p_curl_share_init();
    if (!http_share_handle) {
        log_error(SUBSYSTEM, "Failed to initialize libcurl share handle!");
        http_curl_shutdown();
        return 0;
    }
    // Each transfer has its own easy handle, destroyed when it ends; the share is what carries
    // cookies, resolved names and TLS sessions on to the next one. No lock callbacks are set, so
    // the handles that use it must stay on one thread.
    p_curl_share_setopt(http_share_handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    p_curl_share_setopt(http_share_handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    p_curl_share_setopt(http_share_handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    log_debug(SUBSYSTEM, "Compiled against libcurl %s", LIBCURL_VERSION);
    const curl_version_info_data *info = p_curl_version_info(CURLVERSION_NOW);
    log_debug(SUBSYSTEM, "Linked against libcurl %s", info && info->version ? info->version : "???");
    http_curl_loaded = 1;
    return 1;
}

// ---- libcurl's callbacks (run inside curl_multi_perform).

// Trims white space from the end (keeping at least the first byte), then from the start.
static char *trim(char *text, size_t *len)
{
    size_t n = *len;
    // Stops at one byte; the loop below removes that one too if it is blank. "\r\n" goes from 2 to
    // 1 here and then to 0.
    while (n > 1 && (text[n - 1] == ' ' || text[n - 1] == '\t' || text[n - 1] == '\r' || text[n - 1] == '\n'))
        n--;
    // Writes at the new length, so the buffer needs one byte of room past the text passed in.
    text[n] = '\0';
    while (n > 0 && (*text == ' ' || *text == '\t' || *text == '\r' || *text == '\n')) {
        text++;
        n--;
    }
    *len = n;
    return text;
}

static size_t http_curl_header_callback(char *data, size_t size, size_t nmemb, void *userdata)
{
    HttpClientCallbacks *cb = (HttpClientCallbacks *)userdata;
    const size_t len = size * nmemb;
    if (cb->response_code == 0) {
        long code = 0;
        p_curl_easy_getinfo(cb->easy, CURLINFO_RESPONSE_CODE, &code);
        cb->response_code = (int32_t)code;
        log_spam(SUBSYSTEM, "[%p] Set http response code to %d", (void *)cb, (int)cb->response_code);
    }
    if (len == 0) return 0;
    char *copy = (char *)SDL_malloc(len + 1);
    if (!copy) return 0;
    memcpy(copy, data, len);
    copy[len] = '\0';
    size_t line_len = len;
    char *line = trim(copy, &line_len);

    char *name = line, *value = line + line_len;
    size_t name_len = line_len;
    char *colon = line_len > 1 ? (char *)memchr(line + 1, ':', line_len - 1) : NULL;
    if (colon) {
        name_len = (size_t)(colon - line);
        while (name_len > 0 && (name[name_len - 1] == ' ' || name[name_len - 1] == '\t'))
            name_len--;
        name[name_len] = '\0';
        value = colon + 1;
        while (*value == ' ' || *value == '\t')
            value++;
    }
    const size_t value_len = SDL_strlen(value);
    const int secret = is_credential_name(name, name_len);
    log_spam(SUBSYSTEM, "[%p] HEADER key='%s' value='%s'", (void *)cb, name, secret ? REDACTED : value);
    if (name_len == 0 && value_len == 0) {
        SDL_free(copy);
        return len;
    }
    cb->name = name;
    cb->name_length = (uint32_t)name_len;
    cb->value = (const uint8_t *)value;
    cb->value_length = (uint32_t)value_len;
    if (colon) {
        log_debug(SUBSYSTEM, "[%p] Response header: '%s: %s'", (void *)cb, name, secret ? REDACTED : value);
    } else {
        // The status line: a name alone, no colon to show.
        log_debug(SUBSYSTEM, "[%p] Response header: '%s'", (void *)cb, name);
    }
    int32_t go_on = 1;
    if (cb->on_header) go_on = cb->on_header(cb);
    cb->name = NULL;
    cb->name_length = 0;
    cb->value = NULL;
    cb->value_length = 0;
    SDL_free(copy);
    if (!go_on) {
        log_error(SUBSYSTEM, "[%p] Callback abort!", (void *)cb);
        return 0;
    }
    return len;
}

// Runs whenever body data arrives, so on_data sees pieces rather than the whole body. value points
// into libcurl's buffer, has no terminating NUL and holds only during the call. An on_data that
// answers 0 ends the transfer.
static size_t http_curl_write_callback(char *data, size_t size, size_t nmemb, void *userdata)
{
    HttpClientCallbacks *cb = (HttpClientCallbacks *)userdata;
    const size_t len = size * nmemb;
    cb->name = NULL;
    cb->name_length = 0;
    cb->value = (const uint8_t *)data;
    cb->value_length = (uint32_t)len;
    log_spam(SUBSYSTEM, "[%p] Response data, %d bytes more", (void *)cb, (int)len);
    int32_t go_on = 1;
    if (cb->on_data) go_on = cb->on_data(cb);
    cb->value = NULL;
    cb->value_length = 0;
    if (!go_on) {
        log_error(SUBSYSTEM, "[%p] Callback abort!", (void *)cb);
        return 0;
    }
    return len;
}

// Copies libcurl's counters into the record, where the caller can poll them. A total is 0 while
// its size is unknown. A nonzero return would abort the transfer.
static int http_curl_progress_callback(void *userdata, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                                       curl_off_t ulnow)
{
    HttpClientCallbacks *cb = (HttpClientCallbacks *)userdata;
    log_spam(SUBSYSTEM, "[%p] PROGRESS: ul=%lld/%lld dl=%lld/%lld", (void *)cb, (long long)ulnow, (long long)ultotal,
             (long long)dlnow, (long long)dltotal);
    cb->request_written = (uint32_t)ulnow;
    cb->request_total = (uint32_t)ultotal;
    cb->response_read = (uint32_t)dlnow;
    cb->response_total = (uint32_t)dltotal;
    return 0;
}

// Feeds a PUT from its open file. A return of 0 at the end of the file tells libcurl the upload is
// complete. An error needs the abort value, since a negative count cast to size_t would look like
// a huge one.
static size_t http_curl_read_callback(char *buffer, size_t size, size_t nitems, void *userdata)
{
    HttpClientCallbacks *cb = (HttpClientCallbacks *)userdata;
    const PHYSFS_sint64 got = PHYSFS_readBytes(cb->upload_file, buffer, (PHYSFS_uint64)(size * nitems));
    if (got < 0) {
        log_error(SUBSYSTEM, "[%p] file read error on upload: %s", (void *)cb,
                  PHYSFS_getErrorByCode(PHYSFS_getLastErrorCode()));
        return CURL_READFUNC_ABORT;
    }
    return (size_t)got;
}

// Sorts the type in two steps: text and header blocks are logged with their content after
// redaction, while body and TLS data are logged by size alone. libcurl expects 0 back, so a failed
// copy merely skips the message.
static int http_curl_debug_callback(CURL *handle, curl_infotype type, char *data, size_t size, void *userdata)
{
    HttpClientCallbacks *cb = (HttpClientCallbacks *)userdata;
    const char *kind = NULL;
    switch (type) {
    case CURLINFO_TEXT: kind = "TEXT"; break;
    case CURLINFO_HEADER_IN: kind = "HEADER_IN"; break;
    case CURLINFO_HEADER_OUT: kind = "HEADER_OUT"; break;
    default: break;
    }
    if (kind) {
        // Header blocks carry the credentials this log must not show.
        char *text = redact_header_text(data, size);
        if (!text) return 0;
        size_t len = SDL_strlen(text);
        char *trimmed = len ? trim(text, &len) : text;
        if (len)
            log_spam(SUBSYSTEM, "[%p] CURLINFO_%s: '%s'", (void *)cb, kind, trimmed);
        else
            log_spam(SUBSYSTEM, "[%p] CURLINFO_%s", (void *)cb, kind);
        SDL_free(text);
        return 0;
    }
    switch (type) {
    case CURLINFO_DATA_IN: kind = "DATA_IN"; break;
    case CURLINFO_DATA_OUT: kind = "DATA_OUT"; break;
    case CURLINFO_SSL_DATA_IN: kind = "SSL_DATA_IN"; break;
    case CURLINFO_SSL_DATA_OUT: kind = "SSL_DATA_OUT"; break;
    default: kind = "???"; break;
    }
    log_spam(SUBSYSTEM, "[%p] CURLINFO_%s: (%lld bytes)", (void *)cb, kind, (long long)size);
    return 0;
}

// ---- Transfers.

static RunningTransfer *track_running(HttpClientCallbacks *cb)
{
    if (http_running_count == http_running_capacity) {
        const uint32_t capacity = http_running_capacity ? http_running_capacity * 2 : 16;
        void *grown = SDL_realloc(http_running, (size_t)capacity * sizeof(*http_running));
        if (!grown) return NULL;
        http_running = (RunningTransfer **)grown;
        http_running_capacity = capacity;
    }
    RunningTransfer *rt = (RunningTransfer *)SDL_calloc(1, sizeof(RunningTransfer));
    if (!rt) return NULL;
    rt->cb = cb;
    http_running[http_running_count++] = rt;
    return rt;
}

static RunningTransfer *find_running(const HttpClientCallbacks *cb)
{
    for (uint32_t i = 0; i < http_running_count; i++) {
        if (http_running[i]->cb == cb) return http_running[i];
    }
    return NULL;
}

static void untrack_running(HttpClientCallbacks *cb)
{
    for (uint32_t i = 0; i < http_running_count; i++) {
        if (http_running[i]->cb == cb) {
            SDL_free(http_running[i]);
            http_running[i] = http_running[--http_running_count];
            return;
        }
    }
}

static void release_transfer(HttpClientCallbacks *cb, int failed)
{
    if (cb->easy) {
        if (http_multi_handle) p_curl_multi_remove_handle(http_multi_handle, cb->easy);
        p_curl_easy_cleanup(cb->easy);
    }
    // After the handle: libcurl writes its error text until then.
    untrack_running(cb);
    if (cb->header_list) p_curl_slist_free_all((curl_slist *)cb->header_list);
    if (cb->form) p_curl_formfree((curl_httppost *)cb->form);
    if (cb->upload_file) PHYSFS_close(cb->upload_file);
    SDL_free(cb->body_copy);
    cb->easy = NULL;
    cb->header_list = NULL;
    cb->form = NULL;
    cb->upload_file = NULL;
    cb->body_copy = NULL;
    cb->body_length = 0;
    if (failed) {
        cb->complete = 1;
        cb->response_code = -1;
    }
}

static int append_header(HttpClientCallbacks *cb, const char *line)
{
    curl_slist *grown = p_curl_slist_append((curl_slist *)cb->header_list, line);
    // A failed append leaves the old list intact and still held by the record, so release_transfer
    // can free it.
    if (!grown) return 0;
    cb->header_list = grown;
    return 1;
}

// Only http and https, also where a redirect leads; redirects bounded.
static void restrict_protocols(CURL *easy)
{
    // A libcurl too old for the string options rejects them, and the bit-mask options then set the
    // same limit.
    if (p_curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK) {
        p_curl_easy_setopt(easy, CURLOPT_PROTOCOLS, (long)(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    }
    if (p_curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") != CURLE_OK) {
        p_curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS, (long)(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    }
    p_curl_easy_setopt(easy, CURLOPT_MAXREDIRS, HTTP_MAX_REDIRECTS);
}

int http_start_request(HttpMethod method, const char *method_name, const char *url, const char *const *headers,
                       const void *data, uint64_t data_length, HttpClientCallbacks *cb)
{
    char *shown_url = url ? redact_url(url) : NULL;
    log_info(SUBSYSTEM, "[%p] Starting HTTP %s for '%s'", (void *)cb, method_name ? method_name : "???",
             shown_url ? shown_url : "(null)");
    ignore_sigpipe();
    if (!cb) {
        log_error(SUBSYSTEM, "[%p] callback struct is NULL.", (void *)cb);
        SDL_free(shown_url);
        return 0;
    }
    if (!url) {
        log_error(SUBSYSTEM, "[%p] Bogus URL requested.", (void *)cb);
        return 0;
    }
    if (!scheme_allowed(url)) {
        log_error(SUBSYSTEM, "[%p] Refusing '%s': only http:// and https:// URLs are allowed.", (void *)cb,
                  shown_url ? shown_url : "");
        SDL_free(shown_url);
        return 0;
    }
    SDL_free(shown_url);
    // Each caller header is one line: a line break would add headers of its own.
    for (const char *const *h = headers; h && *h; h++) {
        if (SDL_strchr(*h, '\r') || SDL_strchr(*h, '\n')) {
            log_error(SUBSYSTEM, "[%p] Refusing a request header that holds a line break.", (void *)cb);
            return 0;
        }
    }
    if (!http_curl_loaded && !http_curl_load()) return 0;

    const char *default_type =
        method == HTTP_METHOD_POST_FORM ? "application/x-www-form-urlencoded" : "application/octet-stream";
    const void *userdata = cb->userdata;
    auto on_header = cb->on_header;
    auto on_data = cb->on_data;
    auto on_done = cb->on_done;
    SDL_zerop(cb);
    cb->userdata = (void *)userdata;
    cb->on_header = on_header;
    cb->on_data = on_data;
    cb->on_done = on_done;
    cb->method = method;

    const char *type_shown = default_type;
    for (const char *const *h = headers; h && *h; h++) {
        const char *colon = SDL_strchr(*h, ':');
        if (colon && is_credential_name(*h, (size_t)(colon - *h))) {
            log_debug(SUBSYSTEM, "[%p] Request header: '%.*s: %s'", (void *)cb, (int)(colon - *h), *h, REDACTED);
        } else {
            log_debug(SUBSYSTEM, "[%p] Request header: '%s'", (void *)cb, *h);
        }
        if (SDL_strncasecmp(*h, "Content-Type:", 13) == 0) {
            default_type = NULL;
            type_shown = *h + 13;
        }
    }
    log_debug(SUBSYSTEM, "[%p] Request mimetype: '%s'", (void *)cb, type_shown);

    CURL *easy = p_curl_easy_init();
    if (!easy) {
        log_error(SUBSYSTEM, "[%p] curl_easy_init() failed! Out of memory?", (void *)cb);
        cb->complete = 1;
        cb->response_code = -1;
        return 0;
    }
    cb->easy = easy;
    p_curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
    p_curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, http_curl_debug_callback);
    p_curl_easy_setopt(easy, CURLOPT_DEBUGDATA, cb);
    p_curl_easy_setopt(easy, CURLOPT_SHARE, http_share_handle);
    p_curl_easy_setopt(easy, CURLOPT_URL, url);
    restrict_protocols(easy);

    int ok = 1;
    for (const char *const *h = headers; ok && h && *h; h++)
        ok = append_header(cb, *h);
    // A form with fields goes out as multipart, whose Content-Type (with its
    // boundary) libcurl writes itself: a type of ours would hide the boundary.
    const char *const *fields = (const char *const *)data;
    const int multipart = method == HTTP_METHOD_POST_FORM && fields && fields[0];
    if (ok && default_type && !multipart) {
        char *line = sprintf_alloc("Content-Type: %s", default_type);
        ok = line && append_header(cb, line);
        SDL_free(line);
    }
    if (ok && (method == HTTP_METHOD_POST_FORM || method == HTTP_METHOD_POST_BODY)) ok = append_header(cb, "Expect:");
    if (!ok) {
        log_error(SUBSYSTEM, "Out of memory!");
        release_transfer(cb, 1);
        return 0;
    }

    switch (method) {
    case HTTP_METHOD_GET: p_curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L); break;
    case HTTP_METHOD_POST_FORM:
        if (multipart) {
            curl_httppost *first = NULL, *last = NULL;
            for (const char *const *f = fields; *f; f += 2) {
                const char *value = f[1] ? f[1] : "";
                if (p_curl_formadd(&first, &last, CURLFORM_COPYNAME, f[0], CURLFORM_COPYCONTENTS, value,
                                   CURLFORM_END) != CURL_FORMADD_OK) {
                    ok = 0;
                    break;
                }
                if (!f[1]) break;
            }
            cb->form = first;
            if (!ok) {
                log_error(SUBSYSTEM, "Out of memory!");
                release_transfer(cb, 1);
                return 0;
            }
            p_curl_easy_setopt(easy, CURLOPT_HTTPPOST, first);
        } else {
            // Still a POST, with an empty body, rather than a GET.
            p_curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)0);
            p_curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
        }
        break;
    case HTTP_METHOD_POST_BODY:
        cb->body_copy = (char *)SDL_malloc(data_length ? (size_t)data_length : 1);
        if (!cb->body_copy || data_length > SIZE_MAX) {
            log_error(SUBSYSTEM, "Out of memory!");
            release_transfer(cb, 1);
            return 0;
        }
        if (data_length) memcpy(cb->body_copy, data, (size_t)data_length);
        cb->body_length = data_length;
        p_curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "POST");
        p_curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)data_length);
        p_curl_easy_setopt(easy, CURLOPT_POSTFIELDS, cb->body_copy);
        break;
    case HTTP_METHOD_PUT: {
        const char *path = (const char *)data;
        cb->upload_file = path ? PHYSFS_openRead(path) : NULL;
        if (!cb->upload_file) {
            log_error(SUBSYSTEM, "[%p] Failed to open '%s' for read: %s", (void *)cb, path ? path : "(null)",
                      PHYSFS_getErrorByCode(PHYSFS_getLastErrorCode()));
            release_transfer(cb, 1);
            return 0;
        }
        p_curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
        p_curl_easy_setopt(easy, CURLOPT_READFUNCTION, http_curl_read_callback);
        p_curl_easy_setopt(easy, CURLOPT_READDATA, cb);
        p_curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, (curl_off_t)PHYSFS_fileLength(cb->upload_file));
        break;
    }
    case HTTP_METHOD_HEAD: p_curl_easy_setopt(easy, CURLOPT_NOBODY, 1L); break;
    default: break;
    }

    p_curl_easy_setopt(easy, CURLOPT_HTTPHEADER, (curl_slist *)cb->header_list);
    p_curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, http_curl_write_callback);
    p_curl_easy_setopt(easy, CURLOPT_WRITEDATA, cb);
    p_curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, http_curl_progress_callback);
    p_curl_easy_setopt(easy, CURLOPT_XFERINFODATA, cb);
    p_curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    p_curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, http_curl_header_callback);
    p_curl_easy_setopt(easy, CURLOPT_HEADERDATA, cb);
    p_curl_easy_setopt(easy, CURLOPT_USERAGENT, http_user_agent);
    p_curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    p_curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    p_curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    p_curl_easy_setopt(easy, CURLOPT_PRIVATE, cb);
    const uint32_t stall_seconds = cvar_load_uint(&cvar_http_stall_timeout);
    if (stall_seconds > 0) {
        p_curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        p_curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, (long)stall_seconds);
    }
    RunningTransfer *running = track_running(cb);
    if (running) p_curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, running->error);
    const CURLMcode added = running ? p_curl_multi_add_handle(http_multi_handle, easy) : CURLM_OUT_OF_MEMORY;
    if (added != CURLM_OK) {
        // For one, a request started from inside another's callback.
        log_error(SUBSYSTEM, "[%p] Could not start the transfer (%d).", (void *)cb, (int)added);
        p_curl_easy_cleanup(easy);
        cb->easy = NULL;
        release_transfer(cb, 1);
        return 0;
    }
    return 1;
}

int http_get(const char *url, const char *const *headers, HttpClientCallbacks *callbacks)
{
    return http_start_request(HTTP_METHOD_GET, "GET", url, headers, NULL, 0, callbacks);
}

int http_head(const char *url, const char *const *headers, HttpClientCallbacks *callbacks)
{
    return http_start_request(HTTP_METHOD_HEAD, "HEAD", url, headers, NULL, 0, callbacks);
}

// A NULL form_fields, or one with no entries, sends a POST with an empty body.
int http_post(const char *url, const char *const *headers, const char *const *form_fields,
              HttpClientCallbacks *callbacks)
{
    return http_start_request(HTTP_METHOD_POST_FORM, "POST", url, headers, form_fields, 0, callbacks);
}

// The body is copied before this returns, so the caller may free it at once.
int http_post_body(const char *url, const char *const *headers, const void *body, uint64_t body_length,
                   HttpClientCallbacks *callbacks)
{
    return http_start_request(HTTP_METHOD_POST_BODY, "POST (with body)", url, headers, body, body_length, callbacks);
}

int http_put(const char *url, const char *const *headers, const char *path, HttpClientCallbacks *callbacks)
{
    return http_start_request(HTTP_METHOD_PUT, "PUT", url, headers, path, 0, callbacks);
}

void http_tick(void)
{
    if (!http_curl_loaded) return;
    int running = 0;
    p_curl_multi_perform(http_multi_handle, &running);
    int left = 0;
    CURLMsg *msg;
    while ((msg = p_curl_multi_info_read(http_multi_handle, &left)) != NULL) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL *easy = msg->easy_handle;
        const CURLcode result = msg->data.result;
        char *priv = NULL;
        p_curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv);
        HttpClientCallbacks *cb = (HttpClientCallbacks *)priv;
        if (!cb) continue;
        log_spam(SUBSYSTEM, "[%p] Curl handle is done! (%s)", (void *)cb, p_curl_easy_strerror(result));
        cb->complete = 1;
        cb->name = NULL;
        cb->name_length = 0;
        cb->value = NULL;
        cb->value_length = 0;
        if (result != CURLE_OK) {
            const RunningTransfer *running = find_running(cb);
            const char *why = running && running->error[0] ? running->error : p_curl_easy_strerror(result);
            log_error(SUBSYSTEM, "[%p] Transfer failed: %s", (void *)cb, why);
        }
        long code = -1;
        if (result == CURLE_OK) p_curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        cb->response_code = result == CURLE_OK ? (int32_t)code : -1;
        release_transfer(cb, 0);
        log_info(SUBSYSTEM, "[%p] Response complete! (response code: %d)", (void *)cb, (int)cb->response_code);
        if (cb->on_done) cb->on_done(cb);
    }
}

void http_quit(void) { http_curl_shutdown(); }

// Writes one address of this machine as text and returns 1, or returns 0 when there is none or it
// does not fit. The first IPv4 address found is preferred, and IPv6 serves only when there is no
// IPv4. Except with size 0, a failure leaves buffer as an empty string.
int network_get_local_address(char *buffer, size_t size)
{
    if (size == 0) return 0;
    buffer[0] = '\0';
    struct ifaddrs *list = NULL;
    if (getifaddrs(&list) != 0) return 0;
    char v4[NI_MAXHOST] = "", v6[NI_MAXHOST] = "";
    for (struct ifaddrs *ifa = list; ifa; ifa = ifa->ifa_next) {
        // getifaddrs may list an interface without an address, so ifa_addr is tested before its
        // family is read.
        if (!ifa->ifa_name || !ifa->ifa_addr || SDL_strcmp(ifa->ifa_name, "lo") == 0) continue;
        const int family = ifa->ifa_addr->sa_family;
        char text[NI_MAXHOST];
        if (family == AF_INET && !v4[0]) {
            // NI_NUMERICHOST asks for the digits of the address, so no name lookup can hold up the
            // caller.
            if (getnameinfo(ifa->ifa_addr, sizeof(struct sockaddr_in), text, sizeof(text), NULL, 0, NI_NUMERICHOST) ==
                    0 &&
                SDL_strncmp(text, "127", 3) != 0) {
                SDL_strlcpy(v4, text, sizeof(v4));
            }
        } else if (family == AF_INET6 && !v6[0]) {
            if (getnameinfo(ifa->ifa_addr, sizeof(struct sockaddr_in6), text, sizeof(text), NULL, 0, NI_NUMERICHOST) ==
                    0 &&
                SDL_strcmp(text, "::1") != 0) {
                SDL_strlcpy(v6, text, sizeof(v6));
            }
        }
    }
    freeifaddrs(list);
    const char *chosen = v4[0] ? v4 : v6;
    if (!chosen[0]) return 0;
    const size_t len = SDL_strlen(chosen);
    // An address that does not fit is refused, not cut short: 11 characters need a size of at
    // least 12 for the NUL.
    if (len + 1 > size) return 0;
    memcpy(buffer, chosen, len + 1);
    return 1;
}

#pragma GCC diagnostic pop
