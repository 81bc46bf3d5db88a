// The cvar registry: typed parsing, pending values, locks, the register
// callback, cvar files through PhysicsFS, and reads from other threads.
#include <string.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <SDL.h>

#include "support/cvar.h"
#include "support/locale.h"

// Runs during static initialisation, so the environment is registered before the tests start.
// gtest takes ownership of the object; the pointer exists only to give the call somewhere to
// happen.
static ::testing::Environment *const cvar_env = ::testing::AddGlobalTestEnvironment(new CvarLogEnvironment);

class Cvar : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Starts from an empty registry, then discards the log lines left so far, including those
        // the clean-up itself may write.
        cvar_quit();
        drain_log();
    }
    void TearDown() override { cvar_quit(); }

    // A string variable bound by a test lives here, so it outlives the
    // registry's clean-up in TearDown, which writes NULL into it.
    char *bound_a = NULL;
};

static uint32_t float_bits(float f)
{
    uint32_t u;
    // Copying the bytes reads the bit pattern without breaking C++ aliasing rules, as a pointer
    // cast would.
    memcpy(&u, &f, sizeof(u));
    return u;
}

// Each text is parsed twice, once as a registration default and once by a
// set, and must give the same 32-bit pattern both ways.
TEST_F(Cvar, ParsesTextByType)
{
    struct Case {
        CvarType type;
        const char *text;
        uint32_t bits;
    };
    // Numbers are read from the front and trailing text is ignored, so "12abc" is 12 and text with
    // no leading number is 0. 4294967298 is 2 to the power 32 plus 2, which leaves 2. A bool is 1
    // for "true" in either case shown or for a nonzero number; "yes" and "on" are neither.
    const Case cases[] = {
        {CVAR_TYPE_INT, "12abc", 12},
        {CVAR_TYPE_INT, "  -7", (uint32_t)-7},
        {CVAR_TYPE_INT, "+5", 5},
        {CVAR_TYPE_INT, "abc", 0},
        {CVAR_TYPE_INT, "", 0},
        {CVAR_TYPE_INT, "4294967298", 2}, // low 32 bits of the parse
        {CVAR_TYPE_UINT, "-1", 0xFFFFFFFFu},
        {CVAR_TYPE_UINT, "4000000000", 4000000000u},
        {CVAR_TYPE_UINT, "x9", 0},
        {CVAR_TYPE_FLOAT, "0.1", 0x3DCCCCCDu}, // the single-precision value nearest 0.1
        {CVAR_TYPE_FLOAT, "-2.5e3", float_bits(-2500.0f)},
        {CVAR_TYPE_FLOAT, "nope", 0},
        {CVAR_TYPE_BOOL, "TRUE", 1},
        {CVAR_TYPE_BOOL, "true", 1},
        {CVAR_TYPE_BOOL, "1", 1},
        {CVAR_TYPE_BOOL, "2", 1},
        {CVAR_TYPE_BOOL, "7", 1},
        {CVAR_TYPE_BOOL, "-1", 1},
        {CVAR_TYPE_BOOL, "0", 0},
        {CVAR_TYPE_BOOL, "false", 0},
        {CVAR_TYPE_BOOL, "yes", 0},
        {CVAR_TYPE_BOOL, "on", 0},
        {CVAR_TYPE_BOOL, "", 0},
    };
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("type ") + std::to_string(c.type) + " text '" + c.text + "'");
        std::string name = "parse." + std::to_string(i++);
        // A value no case expects, so a parse that fails to write the variable is noticed even
        // when the right answer is 0. It is put back before the set for the same reason.
        uint32_t bound = 0xDEADBEEF;
        ASSERT_TRUE(cvar_register(name.c_str(), c.type, "d", &bound, c.text));
        EXPECT_EQ(bound, c.bits);

        bound = 0xDEADBEEF;
        ASSERT_TRUE(cvar_set(name.c_str(), c.text));
        EXPECT_EQ(bound, c.bits);
    }
}

// A library may set a locale whose decimal point is a comma; cvar texts keep the point.
TEST_F(Cvar, FloatsAreReadWithAPointUnderACommaLocale)
{
    support::CommaNumericLocale locale;
    ASSERT_EQ(locale.error, "");
    float bound = -1.0f;
    ASSERT_TRUE(cvar_register("locale.f", CVAR_TYPE_FLOAT, "d", &bound, "0.5"));
    EXPECT_EQ(bound, 0.5f);
    const struct {
        const char *text;
        float value;
    } cases[] = {{"-2.25e1", -22.5f}, {"0.1", 0.1f}, {"1,5", 1.0f}};
    for (const auto &c : cases) {
        ASSERT_TRUE(cvar_set("locale.f", c.text));
        EXPECT_EQ(bound, c.value) << c.text;
    }
}

TEST_F(Cvar, WrappersFormatTheirDefaultsAndBindVariables)
{
    int32_t i = 0;
    uint32_t u = 0, b = 0;
    char *&s = bound_a;
    ASSERT_TRUE(cvar_register_int("w.int", "an int", &i, -42));
    ASSERT_TRUE(cvar_register_uint("w.uint", "a uint", &u, 4000000000u));
    // The wrapper turns the 3 into the text "true", as the log line below shows, so the bound
    // variable ends up as 1 and not 3.
    ASSERT_TRUE(cvar_register_bool("w.bool", "a bool", &b, 3));
    ASSERT_TRUE(cvar_register_string("w.str", "a string", &s, "hello"));
    EXPECT_EQ(i, -42);
    EXPECT_EQ(u, 4000000000u);
    EXPECT_EQ(b, 1u);
    EXPECT_STREQ(s, "hello");

    std::vector<LoggedLine> log = drain_log();
    EXPECT_EQ(count_logged(log, LOG_LEVEL_SPAM, "Registered cvar \"w.int\" (\"an int\") [default value: \"-42\"]"), 1);
    EXPECT_EQ(count_logged(log, LOG_LEVEL_SPAM, "Registered cvar \"w.bool\" (\"a bool\") [default value: \"true\"]"),
              1);

    CvarType type = 0;
    const char *desc = NULL;
    // For a bound cvar the returned pointer is the caller's own variable. For a string it is the
    // address of the char pointer, not of the text, hence the cast further down.
    EXPECT_EQ(cvar_get("w.uint", &type, &desc), &u);
    EXPECT_EQ(type, CVAR_TYPE_UINT);
    EXPECT_STREQ(desc, "a uint");
    EXPECT_EQ(cvar_get("w.str", NULL, NULL), (void *)&s);
}

TEST_F(Cvar, UnboundCvarKeepsItsOwnValue)
{
    // With no variable given, the registry supplies the storage and cvar_get is the way to reach
    // it.
    ASSERT_TRUE(cvar_register("own.float", CVAR_TYPE_FLOAT, "f", NULL, "1.5"));
    ASSERT_TRUE(cvar_register("own.str", CVAR_TYPE_STRING, "s", NULL, ""));
    float *f = (float *)cvar_get("own.float", NULL, NULL);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(*f, 1.5f);
    char **str = (char **)cvar_get("own.str", NULL, NULL);
    ASSERT_NE(str, nullptr);
    EXPECT_STREQ(*str, "");
    ASSERT_TRUE(cvar_set("own.str", "changed"));
    // str points at the registry's char pointer, so it sees the new text without a second lookup.
    // A copy of *str taken before the set could not be relied on in the same way.
    EXPECT_STREQ(*str, "changed");
}

TEST_F(Cvar, RefusesBadRegistrationsAndNullArguments)
{
    int32_t v = 0;
    // 0 and 6 lie just outside the range of valid types.
    EXPECT_FALSE(cvar_register("bad", 0, "d", &v, "1"));
    EXPECT_FALSE(cvar_register("bad", 6, "d", &v, "1"));
    EXPECT_FALSE(cvar_register(NULL, CVAR_TYPE_INT, "d", &v, "1"));
    EXPECT_FALSE(cvar_register("bad", CVAR_TYPE_INT, NULL, &v, "1"));
    EXPECT_FALSE(cvar_register("bad", CVAR_TYPE_INT, "d", &v, NULL));
    // None of the five refused calls may leave a cvar behind, not even one with part of its data.
    EXPECT_EQ(cvar_get("bad", NULL, NULL), nullptr);

    // A pending value survives a refused registration.
    ASSERT_TRUE(cvar_set("later", "9"));
    EXPECT_FALSE(cvar_register("later", 9, "d", &v, "1"));
    EXPECT_TRUE(cvar_is_pending("later"));

    EXPECT_FALSE(cvar_set(NULL, "1"));
    EXPECT_FALSE(cvar_set("nullvalue", NULL));
    EXPECT_FALSE(cvar_is_pending("nullvalue"));
    EXPECT_FALSE(cvar_lock(NULL));
    EXPECT_FALSE(cvar_unlock(NULL));
    EXPECT_EQ(cvar_islocked(NULL), 0u);

    // Both outputs start with recognisable junk, because a failed lookup has to overwrite them
    // with 0 and NULL and not leave them alone.
    CvarType type = 77;
    const char *desc = "x";
    EXPECT_EQ(cvar_get("never", &type, &desc), nullptr);
    EXPECT_EQ(type, 0u);
    EXPECT_EQ(desc, nullptr);
    EXPECT_EQ(cvar_get(NULL, &type, &desc), nullptr);
}

TEST_F(Cvar, PendingValueWinsOverDefaultAndIsConsumed)
{
    // Setting an unregistered name stores the text until somebody registers it. A second set
    // replaces the first, so three sets of two names leave two pending values.
    ASSERT_TRUE(cvar_set("log.like", "first"));
    ASSERT_TRUE(cvar_set("log.like", "second"));
    ASSERT_TRUE(cvar_set("other", "abc"));
    EXPECT_EQ(cvar_pending_count(), 2u);

    std::vector<LoggedLine> log = drain_log();
    EXPECT_EQ(count_logged(log, LOG_LEVEL_SPAM, "Marked unregistered cvar 'log.like' (value 'second') as pending."), 1);

    char *&s = bound_a;
    ASSERT_TRUE(cvar_register_string("log.like", "desc", &s, "default"));
    EXPECT_STREQ(s, "second");
    EXPECT_FALSE(cvar_is_pending("log.like"));
    log = drain_log();
    EXPECT_EQ(count_logged(log, LOG_LEVEL_SPAM, "Registered cvar \"log.like\" (\"desc\") [pending value: \"second\"]"),
              1);

    // The pending text wins even when it is no number.
    int32_t i = -1;
    // "abc" read as an int is 0. The default of 5 would appear if a pending text that cannot be
    // parsed were thrown away.
    ASSERT_TRUE(cvar_register_int("other", "desc", &i, 5));
    EXPECT_EQ(i, 0);
    EXPECT_EQ(cvar_pending_count(), 0u);
}

TEST_F(Cvar, LockedCvarRefusesSetsUntilUnlocked)
{
    // Locking needs a registered cvar, and the failed attempt leaves no trace for the registration
    // that follows.
    EXPECT_FALSE(cvar_lock("not.yet"));
    int32_t late = 0;
    ASSERT_TRUE(cvar_register_int("not.yet", "d", &late, 1));
    EXPECT_EQ(cvar_islocked("not.yet"), 0u); // a lock is never pending

    int32_t v = 0;
    ASSERT_TRUE(cvar_register_int("guarded", "d", &v, 3));
    ASSERT_TRUE(cvar_lock("guarded"));
    EXPECT_EQ(cvar_islocked("guarded"), 1u);
    // Drops the lines from registering and locking, so the counts below cover just the sets.
    drain_log();

    EXPECT_FALSE(cvar_set("guarded", "8"));
    EXPECT_EQ(v, 3);
    std::vector<LoggedLine> log = drain_log();
    EXPECT_EQ(count_logged(log, LOG_LEVEL_ERROR, "Refusing to set locked cvar 'guarded' to '8'"), 1);

    ASSERT_TRUE(cvar_unlock("guarded"));
    // The refused value was not kept for later: 8 arrives only because it is set again after the
    // unlock.
    EXPECT_TRUE(cvar_set("guarded", "8"));
    EXPECT_EQ(v, 8);
    log = drain_log();
    EXPECT_EQ(count_logged(log, LOG_LEVEL_SPAM, "Setting cvar 'guarded' to '8'."), 1);
}

TEST_F(Cvar, NewerRegistrationHidesOlderOne)
{
    // Registering a name twice succeeds. Lookups and sets then reach the newer entry, so the older
    // variable keeps its default of 1.
    int32_t older = 0, newer = 0;
    ASSERT_TRUE(cvar_register_int("twice", "old", &older, 1));
    ASSERT_TRUE(cvar_register_int("twice", "new", &newer, 2));
    ASSERT_TRUE(cvar_set("twice", "9"));
    EXPECT_EQ(newer, 9);
    EXPECT_EQ(older, 1);
    const char *desc = NULL;
    EXPECT_EQ(cvar_get("twice", NULL, &desc), &newer);
    EXPECT_STREQ(desc, "new");
}

TEST_F(Cvar, StringValuesAreOwnedAndClearedAtQuit)
{
    // A variable may start with an SDL-allocated string; the registry frees it
    // (the leak checker would report it otherwise).
    char *&s = bound_a;
    // It must come from SDL's allocator, because the registry releases it when it puts its own
    // string in the variable.
    s = SDL_strdup("caller's");
    ASSERT_TRUE(cvar_register_string("owned", "d", &s, "one"));
    EXPECT_STREQ(s, "one");
    ASSERT_TRUE(cvar_set("owned", "two"));
    ASSERT_TRUE(cvar_set("owned", "three"));
    EXPECT_STREQ(s, "three");
    ASSERT_TRUE(cvar_set("pending.only", "x"));
    // Called in the middle of the test to look at its effects: the bound pointer becomes NULL and
    // both registered and pending names are gone. TearDown then calls it again on an empty
    // registry.
    cvar_quit();
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(cvar_pending_count(), 0u);
    EXPECT_EQ(cvar_get("owned", NULL, NULL), nullptr);
}

TEST_F(Cvar, SafeStringReads)
{
    char *&s = bound_a;
    int32_t i = 0;
    ASSERT_TRUE(cvar_register_string("str", "d", &s, "abcdef"));
    ASSERT_TRUE(cvar_register_string("str.empty", "d", NULL, ""));
    ASSERT_TRUE(cvar_register_int("num", "d", &i, 1));

    char buf[16];
    EXPECT_TRUE(cvar_get_string_copy("str", buf, sizeof(buf)));
    EXPECT_STREQ(buf, "abcdef");
    // Four bytes hold "abc" and the terminator. A copy that had to be cut returns false but still
    // leaves a terminated string.
    char small[4];
    EXPECT_FALSE(cvar_get_string_copy("str", small, sizeof(small)));
    EXPECT_STREQ(small, "abc");
    EXPECT_TRUE(cvar_get_string_copy("str.empty", buf, sizeof(buf)));
    EXPECT_STREQ(buf, "");
    // A cvar of another type is refused and the buffer is emptied, so "abcdef" from the earlier
    // read cannot be mistaken for a result.
    EXPECT_FALSE(cvar_get_string_copy("num", buf, sizeof(buf)));
    EXPECT_STREQ(buf, "");
    EXPECT_FALSE(cvar_get_string_copy("missing", buf, sizeof(buf)));
    EXPECT_FALSE(cvar_get_string_copy("str", NULL, 0));

    char *dup = cvar_get_string_dup("str");
    ASSERT_NE(dup, nullptr);
    EXPECT_STREQ(dup, "abcdef");
    // The duplicate is separate memory that belongs to the caller, who releases it with SDL_free.
    EXPECT_NE(dup, s);
    SDL_free(dup);
    EXPECT_EQ(cvar_get_string_dup("num"), nullptr);
    EXPECT_EQ(cvar_get_string_dup("missing"), nullptr);

    // The registry mutex is recursive: its holder may still use the registry.
    cvar_mutex_lock();
    EXPECT_TRUE(cvar_lock("str"));
    EXPECT_STREQ(s, "abcdef");
    cvar_mutex_unlock();
}

// What the register callback was told, in order. The mutex is there because in the race test the
// callback can run on either of two threads.
struct Reported {
    std::mutex m;
    std::vector<std::string> names;
    std::vector<CvarType> types;
};

static void record_cb(void *data, const char *name, const char *description, CvarType type)
{
    Reported *r = (Reported *)data;
    std::lock_guard<std::mutex> g(r->m);
    r->names.push_back(name);
    r->types.push_back(type);
}

TEST_F(Cvar, RegisterCallbackReplaysNewestFirstThenFollows)
{
    int32_t a = 0, b = 0;
    ASSERT_TRUE(cvar_register_int("cb.a", "d", &a, 1));
    ASSERT_TRUE(cvar_register_string("cb.b", "d", NULL, ""));
    // The second cb.a hides the first from lookups, but the replay reports both: newest first,
    // that gives cb.a, cb.b, cb.a.
    ASSERT_TRUE(cvar_register_int("cb.a", "again", &b, 2));

    Reported r;
    // The replay has finished by the time this returns, so the names can be checked straight away.
    cvar_set_register_callback(record_cb, &r);
    EXPECT_EQ(r.names, (std::vector<std::string>{"cb.a", "cb.b", "cb.a"}));
    EXPECT_EQ(r.types, (std::vector<CvarType>{CVAR_TYPE_INT, CVAR_TYPE_STRING, CVAR_TYPE_INT}));

    ASSERT_TRUE(cvar_register("cb.c", CVAR_TYPE_FLOAT, "d", NULL, "1"));
    EXPECT_EQ(r.names.back(), "cb.c");
    EXPECT_EQ(r.names.size(), 4u);

    // A NULL callback ends the reporting, so the count stays at four after cb.d is registered.
    cvar_set_register_callback(NULL, NULL);
    ASSERT_TRUE(cvar_register("cb.d", CVAR_TYPE_FLOAT, "d", NULL, "1"));
    EXPECT_EQ(r.names.size(), 4u);
}

// The callback runs Ruby in the engine, which may read or register cvars from
// inside it: that must neither deadlock nor report anything twice.
static void reentrant_cb(void *data, const char *name, const char *description, CvarType type)
{
    Reported *r = (Reported *)data;
    {
        std::lock_guard<std::mutex> g(r->m);
        r->names.push_back(name);
    }
    EXPECT_NE(cvar_get(name, NULL, NULL), nullptr);
    std::string mirror = std::string("mirror.") + name;
    // Mirrors are not mirrored themselves, or each registration would start an endless chain. The
    // 7 is the length of "mirror.".
    if (SDL_strncmp(name, "mirror.", 7) != 0) {
        EXPECT_TRUE(cvar_register(mirror.c_str(), CVAR_TYPE_STRING, description, NULL, name));
        EXPECT_TRUE(cvar_set(mirror.c_str(), "touched"));
    }
}

TEST_F(Cvar, RegisterCallbackMayReenterTheRegistry)
{
    ASSERT_TRUE(cvar_register("re.a", CVAR_TYPE_INT, "d", NULL, "1"));
    Reported r;
    cvar_set_register_callback(reentrant_cb, &r);
    ASSERT_TRUE(cvar_register("re.b", CVAR_TYPE_INT, "d", NULL, "1"));
    // re.a comes from the replay and re.b from its own registration. In both cases the mirror
    // follows its original directly, because it is registered from inside the original's callback.
    EXPECT_EQ(r.names, (std::vector<std::string>{"re.a", "mirror.re.a", "re.b", "mirror.re.b"}));
    char buf[16];
    EXPECT_TRUE(cvar_get_string_copy("mirror.re.b", buf, sizeof(buf)));
    // The set made inside the callback took effect on a cvar registered moments before in that
    // same callback.
    EXPECT_STREQ(buf, "touched");
}

// One thread registers while another installs the callback: every cvar is
// reported exactly once, by the replay or by its own registration.
TEST_F(Cvar, CallbackInstalledDuringRegistrationsReportsEachOnce)
{
    const int n = 400;
    Reported r;
    std::atomic<int> registered{0};
    std::thread registrar([&] {
        for (int i = 0; i < n; i++) {
            std::string name = "race." + std::to_string(i);
            EXPECT_TRUE(cvar_register(name.c_str(), CVAR_TYPE_INT, "d", NULL, "1"));
            registered.fetch_add(1);
        }
    });
    // Waits for 100 of the 400 registrations, so the replay has something to report while the
    // other thread may still be adding more.
    while (registered.load() < n / 4) {
        std::this_thread::yield();
    }
    cvar_set_register_callback(record_cb, &r);
    // After the join no other thread can run the callback, so the names are read below without the
    // mutex.
    registrar.join();

    // 400 distinct names rule out a missed cvar, and a count of 1 for each rules out one reported
    // by both routes.
    std::map<std::string, int> seen;
    for (const std::string &name : r.names) {
        seen[name]++;
    }
    EXPECT_EQ((int)seen.size(), n);
    for (const auto &kv : seen) {
        EXPECT_EQ(kv.second, 1) << kv.first;
    }
}

// A job thread reads a string cvar while the simulation thread sets it from
// Ruby; the reader must never see a freed or half-written value.
TEST_F(Cvar, StringReadsAreSafeWhileAnotherThreadSets)
{
    char *&filename = bound_a;
    int32_t sleep_ms = 0;
    ASSERT_TRUE(cvar_register_string("stream.file", "d", &filename, "value-0"));
    ASSERT_TRUE(cvar_register_int("stream.sleep", "d", &sleep_ms, 0));

    const int sets = 20000;
    std::atomic<int> done{0};
    std::thread setter([&] {
        for (int i = 1; i <= sets; i++) {
            // Lengths vary so a reused or freed buffer would show.
            std::string v = "value-" + std::to_string(i) + std::string((size_t)(i % 37), 'x');
            // The results are ignored on purpose: once the main thread locks stream.file these
            // calls are refused, and the loop must still run to its end. The string goes first and
            // the int second, then done is updated.
            cvar_set("stream.file", v.c_str());
            cvar_set("stream.sleep", std::to_string(i).c_str());
            done.store(i);
        }
    });

    int32_t last_sleep = 0;
    int reads = 0;
    // Reads until the setter is halfway and at least 100 reads are done, so a slow reader still
    // gets a fair number in.
    while (done.load() < sets / 2 || reads < 100) {
        // The longest value is "value-" plus five digits and 36 x characters, 47 in all, so a
        // false result here cannot come from truncation.
        char buf[64];
        ASSERT_TRUE(cvar_get_string_copy("stream.file", buf, sizeof(buf)));
        ASSERT_EQ(strncmp(buf, "value-", 6), 0) << buf;
        char *dup = cvar_get_string_dup("stream.file");
        ASSERT_NE(dup, nullptr);
        ASSERT_EQ(strncmp(dup, "value-", 6), 0) << dup;
        SDL_free(dup);
        int32_t now = cvar_load_int(&sleep_ms);
        // The setter only counts upward, so a smaller number than the last one seen would mean a
        // torn or stale read.
        ASSERT_GE(now, last_sleep);
        last_sleep = now;
        reads++;
    }

    // As the recorder does: lock the cvar, after which the bound pointer holds
    // still and may be read directly while the setter's calls are refused.
    ASSERT_TRUE(cvar_lock("stream.file"));
    // Copies the text once and then compares the live pointer with it while the setter keeps
    // trying. A set that got past the lock would change the text or free it during the comparison.
    std::string locked_value = filename;
    while (done.load() < sets) {
        ASSERT_EQ(std::string(filename), locked_value);
    }
    setter.join();
    EXPECT_EQ(std::string(filename), locked_value);
    drain_log();
}

// Runs the file tests once per kind of game source, a folder and a zip archive, on top of the
// clean registry that Cvar provides.
class CvarFile : public Cvar, public ::testing::WithParamInterface<Source> {};

TEST_P(CvarFile, AppliesLinesAndReportsBadOnes)
{
    TempGame game;
    // The byte-order mark is a literal of its own because a hex escape takes as many hex digits as
    // follow: joined to "first", the f would be read as part of \xBF. The breaks mix CR LF, a lone
    // LF and a lone CR, and each must count as one line for the reported numbers to be right.
    game.write("metadata/cvars.txt",
               "\xEF\xBB\xBF"
               "first.cvar=1\r\n"                // line 1: behind a byte-order mark
               "# comment=9\r\n"                 // line 2
               "  ; other=1\r\n"                 // line 3
               "\r\n"                            // line 4
               "  spaced.name  =  a b = c  \r\n" // line 5
               "=novalue\r\n"                    // line 6: invalid
               "noequals\r"                      // line 7: invalid, ended by a lone CR
               "dup=1\n"                         // line 8
               "dup=2\r\n"                       // line 9
               "guarded=changed\r\n"             // line 10: locked
               "empty.value=\r\n"                // line 11
               "   \t\r\n"                       // line 12
               "last.line=end");                 // line 13: no final break
    MountedGame mount(game, GetParam());

    int32_t guarded = 4;
    ASSERT_TRUE(cvar_register_int("guarded", "d", &guarded, 4));
    ASSERT_TRUE(cvar_lock("guarded"));
    drain_log();

    load_cvars_from_file("metadata/cvars.txt");
    std::vector<LoggedLine> log = drain_log();

    const char *path = "metadata/cvars.txt";
    EXPECT_EQ(count_logged(log, LOG_LEVEL_DEBUG, "Loading cvars from file 'metadata/cvars.txt' ..."), 1);
    EXPECT_EQ(count_logged(log, LOG_LEVEL_WARN, std::string(path) + ": invalid data on line 6, ignored"), 1);
    EXPECT_EQ(count_logged(log, LOG_LEVEL_WARN, std::string(path) + ": invalid data on line 7, ignored"), 1);
    // The line is split at its first equals sign and both halves are trimmed. Later equals signs
    // and inner spaces belong to the value, so "a b = c" stays whole.
    EXPECT_EQ(
        count_logged(log, LOG_LEVEL_DEBUG, "File 'metadata/cvars.txt' line 5 setting cvar 'spaced.name' to 'a b = c'"),
        1);
    EXPECT_EQ(count_logged(log, LOG_LEVEL_DEBUG, "File 'metadata/cvars.txt' line 13 setting cvar 'last.line' to 'end'"),
              1);
    EXPECT_EQ(count_logged(log, LOG_LEVEL_ERROR, "Refusing to set locked cvar 'guarded' to 'changed'"), 1);
    EXPECT_EQ(count_logged(log, LOG_LEVEL_DEBUG, "File 'metadata/cvars.txt' complete"), 1);
    EXPECT_EQ(log.back().text, "File 'metadata/cvars.txt' complete");
    EXPECT_EQ(guarded, 4);

    // Comment lines set nothing; the rest wait as pending values.
    EXPECT_FALSE(cvar_is_pending("# comment"));
    EXPECT_FALSE(cvar_is_pending("; other"));
    EXPECT_FALSE(cvar_is_pending("other"));
    // The five are first.cvar, spaced.name, dup, empty.value and last.line. dup counts once
    // because its second line replaced the first, and guarded was already registered.
    EXPECT_EQ(cvar_pending_count(), 5u);
    struct Want {
        const char *name;
        const char *value;
    };
    for (const Want &w : {Want{"first.cvar", "1"}, Want{"spaced.name", "a b = c"}, Want{"dup", "2"},
                          Want{"empty.value", ""}, Want{"last.line", "end"}}) {
        ASSERT_TRUE(cvar_register_string(w.name, "d", NULL, "default")) << w.name;
        char buf[32];
        EXPECT_TRUE(cvar_get_string_copy(w.name, buf, sizeof(buf)));
        EXPECT_STREQ(buf, w.value) << w.name;
    }
}

TEST_P(CvarFile, LaterSourcesWin)
{
    TempGame game;
    // The names cover the possible overlaps. For instance, log.level goes from debug on the
    // command line to spam in the game's file and ends as warn from the user's file.
    game.write("metadata/cvars.txt", "renderer.vsync=true\nboth=game\nonly.game=game\nlog.level=spam\n");
    game.write("user_cvars.txt", "both=user\r\nlog.level=warn\r\n");
    MountedGame mount(game, GetParam());

    // The one cvar registered before the files are read, so its sets act on the variable at once
    // while the other names wait as pending. Its final 1 must come from the game file, as both the
    // default and the earlier set are false.
    uint32_t vsync = 0;
    ASSERT_TRUE(cvar_register_bool("renderer.vsync", "d", &vsync, 0));
    // As the command line's set does, before the files are read.
    ASSERT_TRUE(cvar_set("renderer.vsync", "false"));
    ASSERT_TRUE(cvar_set("both", "command line"));
    ASSERT_TRUE(cvar_set("cmdline.only", "command line"));
    ASSERT_TRUE(cvar_set("log.level", "debug"));

    // The order of these two calls decides the result: a later set replaces an earlier one, so the
    // user's file has to be loaded last.
    load_cvars_from_file("metadata/cvars.txt");
    load_cvars_from_file("user_cvars.txt");

    EXPECT_EQ(vsync, 1u);
    for (auto [name, want] : {std::pair<const char *, const char *>{"both", "user"},
                              {"only.game", "game"},
                              {"cmdline.only", "command line"},
                              {"log.level", "warn"}}) {
        ASSERT_TRUE(cvar_register_string(name, "d", NULL, "default"));
        char buf[32];
        ASSERT_TRUE(cvar_get_string_copy(name, buf, sizeof(buf)));
        EXPECT_STREQ(buf, want) << name;
    }
}

TEST_P(CvarFile, MissingFileIsSilent)
{
    TempGame game;
    // Gives the mounted game some content, so that the requested file is what is missing and not
    // the whole source.
    game.write("other.txt", "x=1\n");
    MountedGame mount(game, GetParam());
    load_cvars_from_file("user_cvars.txt");
    // Not even the line announcing the load may appear, so a game without this file leaves nothing
    // in the log.
    EXPECT_TRUE(drain_log().empty());
    EXPECT_EQ(cvar_pending_count(), 0u);
}

// source_name turns the parameter into the test name's suffix, so a failure shows which kind of
// source it came from.
INSTANTIATE_TEST_SUITE_P(Sources, CvarFile, ::testing::Values(Source::Folder, Source::Zip), source_name);
