// The log: collection before and after the settings are known, levels and
// filters, the line format in the file and on stdout, the limited messages,
// and publishing from several threads.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <SDL.h>
#include <physfs.h>

#include "core/cvar.h"
#include "core/janitor.h"
#include "core/log.h"
#include "support/files.h"
#include "support/log.h"

namespace fs = std::filesystem;

namespace {

using Line = LoggedLine;

// A file that cannot be opened gives an empty vector, the same as an empty file, so tests that
// index the result check its size first.
std::vector<std::string> read_lines(const fs::path &p)
{
    // Binary mode keeps the bytes as written; getline removes only the newline.
    std::ifstream in(p, std::ios::binary);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
        out.push_back(line);
    }
    return out;
}

// Everything written to stdout while `fn` runs.
template <typename Fn> std::string capture_stdout(Fn fn)
{
    // Anything still buffered must go to the real stdout now, or it would end up in the capture
    // file.
    fflush(stdout);
    // mkstemp replaces the X's in place, so this has to be a writable array and not a string
    // literal. unlink and slurp then use the resulting name.
    char path[] = "/tmp/bramble_stdout_XXXXXX";
    const int fd = mkstemp(path);
    // Keeps a second descriptor for the real stdout, because dup2 closes descriptor 1 before it
    // points it at the temporary file.
    const int saved = dup(1);
    dup2(fd, 1);
    fn();
    // Flush while descriptor 1 is still the temporary file; text left in the stdio buffer would
    // otherwise appear on the real stdout and be absent from the result.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(fd);
    const std::string out = slurp(path);
    unlink(path);
    return out;
}

class Log : public ::testing::Test {
protected:
    fs::path dir;

    // PhysFS state is global to the process, so it is initialised once here and only the write
    // directory changes between tests.
    static void SetUpTestSuite()
    {
        if (!PHYSFS_isInit()) {
            ASSERT_TRUE(PHYSFS_init(NULL));
        }
    }

    void SetUp() override
    {
        char tmpl[] = "/tmp/bramble_log_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_TRUE(PHYSFS_setWriteDir(dir.c_str()));
        // A bare name such as "test.log" is opened as logs/test.log. FileThatCannotBeOpened shows
        // that a missing folder makes the open fail, so the folder has to exist before log_ready.
        ASSERT_TRUE(PHYSFS_mkdir("logs"));
        cvar_init();
    }

    void TearDown() override
    {
        // The log goes first because PHYSFS_setWriteDir refuses to change the directory while a
        // file in it is open for writing. Many tests have already called log_quit by now; a second
        // call does nothing harmful.
        log_quit();
        cvar_quit();
        janitor_quit();
        PHYSFS_setWriteDir(NULL);
        fs::remove_all(dir);
    }

    // log_init, the given settings (pending, as the cvar files would leave
    // them), log_ready; the opening lines are drained unless asked to keep.
    void start(const std::map<std::string, std::string> &settings, bool keep_opening = false)
    {
        ASSERT_TRUE(log_init());
        if (!keep_opening) {
            drain_log();
        }
        // No stdout unless a test asks for it, so the test's own output stays clean.
        if (!settings.count("log.stdout")) {
            cvar_set("log.stdout", "false");
        }
        if (!settings.count("log.filename")) {
            cvar_set("log.filename", "test.log");
        }
        for (const auto &kv : settings) {
            cvar_set(kv.first.c_str(), kv.second.c_str());
        }
        ASSERT_TRUE(log_ready());
    }

    // The default matches the "test.log" that start() sets when a test gives no log.filename.
    fs::path file(const std::string &name = "logs/test.log") { return dir / name; }
};

TEST_F(Log, OpeningLines)
{
    ASSERT_TRUE(log_init());
    const std::vector<Line> lines = drain_log();
    ASSERT_EQ(lines.size(), 3u);
    for (const Line &l : lines) {
        EXPECT_EQ(l.level, LOG_LEVEL_UNFILTERED);
        EXPECT_EQ(l.subsystem, "Engine");
    }
    std::smatch m;
    const std::regex started(
        "Log started at ([1-9]\\d*)/([1-9]\\d?)/([1-9]\\d?) (0|[1-9]\\d?):(0|[1-9]\\d?):(0|[1-9]\\d?)");
    ASSERT_TRUE(std::regex_match(lines[0].text, m, started)) << lines[0].text;
    const time_t now = time(NULL);
    struct tm tm;
    localtime_r(&now, &tm);
    EXPECT_NEAR(std::stoi(m[1]), tm.tm_year + 1900, 1);
    EXPECT_LE(std::stoi(m[2]), 12);
    EXPECT_LE(std::stoi(m[5]), 59);
    EXPECT_LE(std::stoi(m[6]), 59);
    EXPECT_TRUE(std::regex_match(lines[1].text,
                                 std::regex("This copy of the engine is git hash [0-9a-f]{40}, built on "
                                            "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 1-3]\\d \\d{4}, "
                                            "at \\d\\d:\\d\\d:\\d\\d")))
        << lines[1].text;
    EXPECT_EQ(lines[2].text, std::string("Platform: ") + SDL_GetPlatform());
}

TEST_F(Log, LevelsFilterByMinimum)
{
    struct Case {
        const char *level;
        std::vector<std::string> kept;
    };
    const Case table[] = {
        {"spam", {"s", "d", "i", "w", "e", "u", "seven", "top", "past"}},
        {"debug", {"d", "i", "w", "e", "u", "seven", "top", "past"}},
        {"info", {"i", "w", "e", "u", "seven", "top", "past"}},
        {"warn", {"w", "e", "u", "seven", "top", "past"}},
        {"error", {"e", "u", "seven", "top", "past"}},
        {"unfiltered", {"u", "top", "past"}},
        {"nothing", {}},
    };
    for (const Case &c : table) {
        start({{"log.level", c.level}});
        log_spam("Engine", "s");
        log_debug("Engine", "d");
        log_info("Engine", "i");
        log_warn("Engine", "w");
        log_error("Engine", "e");
        log_unfiltered("Engine", "u");
        qor_log_write("Engine", 7, "seven");
        // Codes from "nothing" up count as unfiltered: nothing gets past "nothing".
        qor_log_write("Engine", LOG_LEVEL_NOTHING, "top");
        qor_log_write("Engine", 0xFFFFFFFFu, "past");
        EXPECT_EQ(drain_log_texts(), c.kept) << c.level;
        log_quit();
        const std::string written = slurp(file());
        EXPECT_EQ(written.find("Logging shutting down") != std::string::npos, std::string(c.level) != "nothing")
            << c.level;
        cvar_quit();
    }
}

TEST_F(Log, UnknownLevelFallsBackWithAnError)
{
    start({{"log.level", "Info"}}); // names are case-sensitive
    log_spam("Engine", "s");
    log_debug("Engine", "d");
    const std::vector<Line> lines = drain_log();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              (Line{LOG_LEVEL_ERROR, "Engine", "Cvar log.level value 'Info' is unknown. Defaulting to 'debug'."}));
    EXPECT_EQ(lines[1].text, "d");
}

TEST_F(Log, ProductionDefaults)
{
    uint32_t deployment = 0;
    ASSERT_TRUE(cvar_register_bool("game_metadata.deployment", "True if this is a production build", &deployment, 1));
    ASSERT_TRUE(log_init());
    drain_log();
    cvar_set("log.filename", "test.log");
    ASSERT_TRUE(log_ready());
    CvarType type = 0;
    uint32_t *out = (uint32_t *)cvar_get("log.stdout", &type, NULL);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(type, CVAR_TYPE_BOOL);
    EXPECT_EQ(*out, 0u);
    char level[32];
    ASSERT_TRUE(cvar_get_string_copy("log.level", level, sizeof(level)));
    EXPECT_STREQ(level, "info");
    log_debug("Engine", "d");
    log_info("Engine", "i");
    EXPECT_EQ(drain_log_texts(), (std::vector<std::string>{"i"}));

    log_quit();
    cvar_quit();
    ASSERT_TRUE(cvar_register_bool("game_metadata.deployment", "True if this is a production build", &deployment, 1));
    start({{"log.level", "loud"}});
    EXPECT_EQ(drain_log_texts(),
              (std::vector<std::string>{"Cvar log.level value 'loud' is unknown. Defaulting to 'info'."}));
}

TEST_F(Log, DevelopmentDefaultsAndRegisteredCvars)
{
    ASSERT_TRUE(log_init());
    drain_log();
    cvar_set("log.stdout", "false");
    ASSERT_TRUE(log_ready());
    struct Want {
        const char *name;
        CvarType type;
        const char *description;
    };
    const Want table[] = {
        {"log.filename", CVAR_TYPE_STRING, "filename to write log data to"},
        {"log.level", CVAR_TYPE_STRING,
         "One of [spam, debug, info, warn, error, unfiltered, nothing]. Filter out everything less than."},
        {"log.filter_subsystems", CVAR_TYPE_STRING, "Comma-separated list of subsystems to ignore logging for"},
        {"log.stdout", CVAR_TYPE_BOOL, "True if we should write logs to stdout"},
        {"log.timing", CVAR_TYPE_BOOL, "True if we should include the timing in the log output"},
        {"log.level_char", CVAR_TYPE_BOOL, "True if we should include the logging level character in the log output"},
        {"log.subsystem", CVAR_TYPE_BOOL, "True if we should include the subsystem name in the log output"},
        {"log.stdout_color", CVAR_TYPE_BOOL, "True if we should colorize logs sent to stdout"},
    };
    for (const Want &w : table) {
        CvarType type = 0;
        const char *description = NULL;
        ASSERT_NE(cvar_get(w.name, &type, &description), nullptr) << w.name;
        EXPECT_EQ(type, w.type) << w.name;
        EXPECT_STREQ(description, w.description);
        EXPECT_EQ(cvar_islocked(w.name), w.type == CVAR_TYPE_STRING ? 1u : 0u) << w.name;
    }
    char value[64];
    ASSERT_TRUE(cvar_get_string_copy("log.level", value, sizeof(value)));
    EXPECT_STREQ(value, "debug");
    // No game id registered: no default file name.
    ASSERT_TRUE(cvar_get_string_copy("log.filename", value, sizeof(value)));
    EXPECT_STREQ(value, "");
    EXPECT_EQ(*(uint32_t *)cvar_get("log.stdout_color", NULL, NULL), isatty(1) ? 1u : 0u);
    EXPECT_EQ(*(uint32_t *)cvar_get("log.timing", NULL, NULL), 1u);
    EXPECT_EQ(cvar_set("log.level", "spam"), 0);
}

TEST_F(Log, EntriesBeforeReady)
{
    ASSERT_TRUE(log_init());
    drain_log();
    log_spam("Engine", "early spam");
    log_info("Engine", "early info");
    cvar_set("log.level", "spam");
    cvar_set("log.stdout", "false");
    ASSERT_TRUE(log_ready());
    EXPECT_EQ(drain_log_texts(), (std::vector<std::string>{"early info"}));
    log_quit();
    cvar_quit();

    ASSERT_TRUE(log_init());
    drain_log();
    log_info("Engine", "early info");
    log_warn("Engine", "early warn");
    log_info("Game", "early game info");
    cvar_set("log.level", "warn");
    cvar_set("log.stdout", "false");
    ASSERT_TRUE(log_ready());
    log_info("Engine", "late info");
    log_warn("Engine", "late warn");
    EXPECT_EQ(drain_log_texts(), (std::vector<std::string>{"early warn", "late warn"}));
}

TEST_F(Log, FilterList)
{
    start({{"log.filter_subsystems", " game ,,Render"}, {"log.level", "spam"}});
    for (const char *sub : {"Game", "game", "GAME", "Render", "render", "Engine", "RenderStream", "gam"}) {
        log_info(sub, "from %s", sub);
    }
    EXPECT_EQ(drain_log_texts(), (std::vector<std::string>{"from Engine", "from RenderStream", "from gam"}));

    // Entries collected before the filters were known are filtered too.
    log_quit();
    cvar_quit();
    ASSERT_TRUE(log_init());
    drain_log();
    log_info("HTTP", "early");
    log_info("Audio", "kept");
    cvar_set("log.filter_subsystems", "http, , ");
    cvar_set("log.stdout", "false");
    ASSERT_TRUE(log_ready());
    EXPECT_EQ(drain_log_texts(), (std::vector<std::string>{"kept"}));
}

TEST_F(Log, NullSubsystemAndText)
{
    start({});
    qor_log_write(NULL, LOG_LEVEL_INFO, NULL);
    log_info(NULL, "%s", "formatted");
    const std::vector<Line> lines = drain_log();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], (Line{LOG_LEVEL_INFO, "???", "(null)"}));
    EXPECT_EQ(lines[1], (Line{LOG_LEVEL_INFO, "???", "formatted"}));
}

TEST_F(Log, PhysfsErrorText)
{
    start({});
    EXPECT_EQ(PHYSFS_openRead("definitely/not/here"), nullptr);
    log_physfs_error("Could not open %s", "it");
    const std::vector<Line> lines = drain_log();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], (Line{LOG_LEVEL_ERROR, "Engine",
                              std::string("Could not open it (") + PHYSFS_getErrorByCode(PHYSFS_ERR_NOT_FOUND) + ")"}));
}

TEST_F(Log, LineFormatInFileAndOnStdout)
{
    start({{"log.stdout", "true"}, {"log.stdout_color", "false"}});
    LogEntry e3 = {7, 1234567890, (char *)"Odd", (char *)"seven", NULL};
    LogEntry e2 = {LOG_LEVEL_INFO, 83400, (char *)"Engine", (char *)"Hello", &e3};
    LogEntry e1 = {LOG_LEVEL_ERROR, 5000, (char *)"Game", (char *)"text", &e2};

    struct Case {
        const char *level_char, *timing, *subsystem;
        std::vector<std::string> lines;
    };
    const Case table[] = {
        {"true", "true", "true", {"! 000005 [Game] text", "- 000083 [Engine] Hello", "? 1234567 [Odd] seven"}},
        {"false", "false", "false", {"text", "Hello", "seven"}},
        {"true", "false", "false", {"! text", "- Hello", "? seven"}},
        {"false", "true", "false", {"000005 text", "000083 Hello", "1234567 seven"}},
        {"false", "false", "true", {"[Game] text", "[Engine] Hello", "[Odd] seven"}},
    };
    std::vector<std::string> all;
    for (const Case &c : table) {
        cvar_set("log.level_char", c.level_char);
        cvar_set("log.timing", c.timing);
        cvar_set("log.subsystem", c.subsystem);
        const std::string out = capture_stdout([&] { log_publish(&e1); });
        std::string want;
        for (const std::string &l : c.lines) {
            want += l + "\n";
            all.push_back(l);
        }
        EXPECT_EQ(out, want);
    }
    drain_log();
    cvar_set("log.stdout", "false");
    log_quit();
    std::vector<std::string> written = read_lines(file());
    ASSERT_EQ(written.size(), all.size() + 1);
    EXPECT_TRUE(std::regex_match(written.back(), std::regex("\\[Engine\\] Logging shutting down")));
    written.pop_back();
    EXPECT_EQ(written, all);
}

// Text its writer printed already reaches the file, in order with the other lines, but not
// standard output a second time.
TEST_F(Log, PrintedEntriesGoToTheFileOnly)
{
    start({{"log.stdout", "true"}, {"log.stdout_color", "false"}, {"log.timing", "false"}});
    log_info("Engine", "before");
    log_write_printed("Game", LOG_LEVEL_ERROR, "* EXCEPTION: boom\n  app/main.rb:2:in tick");
    log_info("Engine", "after");
    const std::string out = capture_stdout([] {
        LogEntry *l = log_get_entries();
        log_publish(l);
        log_free_entries(l);
    });
    EXPECT_EQ(out, "- [Engine] before\n- [Engine] after\n");
    cvar_set("log.stdout", "false");
    log_quit();
    const std::vector<std::string> written = read_lines(file());
    ASSERT_GE(written.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(written.begin(), written.begin() + 4),
              (std::vector<std::string>{"- [Engine] before", "! [Game] * EXCEPTION: boom", "  app/main.rb:2:in tick",
                                        "- [Engine] after"}));
}

TEST_F(Log, ColourOnStdoutOnlyAndOnlyForKnownLevels)
{
    start({{"log.stdout", "true"}, {"log.stdout_color", "true"}, {"log.timing", "false"}});
    const struct {
        LogLevel level;
        int colour;
        char ch;
    } table[] = {
        {LOG_LEVEL_SPAM, 90, '.'},
        {LOG_LEVEL_DEBUG, 92, '?'},
        {LOG_LEVEL_INFO, 97, '-'},
        {LOG_LEVEL_WARN, 93, '#'},
        {LOG_LEVEL_ERROR, 91, '!'},
        {LOG_LEVEL_UNFILTERED, 96, '*'},
        {7, 0, '?'},
        {LOG_LEVEL_NOTHING, 0, '?'},
    };
    std::string want_out, want_file;
    for (const auto &row : table) {
        LogEntry e = {row.level, 0, (char *)"Engine", (char *)"hi", NULL};
        const std::string out = capture_stdout([&] { log_publish(&e); });
        const std::string line = std::string(1, row.ch) + " [Engine] hi";
        const std::string expected =
            row.colour ? "\x1b[" + std::to_string(row.colour) + "m" + line + "\x1b[m\n" : line + "\n";
        EXPECT_EQ(out, expected) << row.level;
        want_file += line + "\n";
    }
    drain_log();
    cvar_set("log.stdout", "false");
    log_quit();
    const std::string written = slurp(file());
    EXPECT_EQ(written.find('\x1b'), std::string::npos);
    EXPECT_EQ(written.substr(0, want_file.size()), want_file);
}

TEST_F(Log, FileNames)
{
    std::string gameid = "";
    char *gameid_var = NULL;
    ASSERT_TRUE(cvar_register_string("game_metadata.gameid", "Game ID (simple identifier)", &gameid_var, "mygameid"));
    ASSERT_TRUE(log_init());
    cvar_set("log.stdout", "false");
    ASSERT_TRUE(log_ready());
    log_quit();
    EXPECT_TRUE(fs::exists(dir / "logs/mygameid.log"));
    EXPECT_EQ(read_lines(dir / "logs/mygameid.log").size(), 4u); // three opening lines and the closing one
    cvar_quit();

    ASSERT_TRUE(PHYSFS_mkdir("out"));
    start({{"log.filename", "out/mine.txt"}});
    log_quit();
    EXPECT_TRUE(fs::exists(dir / "out/mine.txt"));
    EXPECT_FALSE(fs::exists(dir / "logs/out"));
    cvar_quit();

    // An empty name: no file at all, and the log still works.
    start({{"log.filename", ""}});
    log_info("Engine", "still here");
    EXPECT_EQ(drain_log_texts(), (std::vector<std::string>{"still here"}));
}

TEST_F(Log, FileThatCannotBeOpened)
{
    start({{"log.filename", "missing_folder/x.log"},
           {"log.stdout", "true"},
           {"log.stdout_color", "false"},
           {"log.timing", "false"}});
    const std::vector<Line> lines = drain_log();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, LOG_LEVEL_ERROR);
    EXPECT_TRUE(std::regex_match(lines[0].text, std::regex("Failed to open logfile 'missing_folder/x.log' \\(.+\\)")))
        << lines[0].text;
    EXPECT_EQ(lines[1], (Line{LOG_LEVEL_ERROR, "Engine",
                              "Continuing on without log file, hoping this log info is going elsewhere, too."}));
    log_info("Engine", "to stdout");
    const std::string out = capture_stdout([] {
        LogEntry *l = log_get_entries();
        log_publish(l);
        log_free_entries(l);
    });
    EXPECT_EQ(out, "- [Engine] to stdout\n");
}

TEST_F(Log, ShortWriteGivesUpOnTheFileAndSaysWhy)
{
    // A file-size limit makes the write come up short, as a full disk would, and once the file
    // is at the limit the write fails with the system's error.
    const struct {
        rlim_t limit;
        const char *why;
    } cases[] = {
        {100, "no space left"},
        {0, "File too large"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        start({{"log.filename", "small.log"}, {"log.timing", "false"}});
        drain_log();
        struct rlimit saved;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = saved;
        small.rlim_cur = c.limit;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        for (int i = 0; i < 10; i++) {
            log_info("Engine", "line %d of the log that will not fit", i);
        }
        LogEntry *l = log_get_entries();
        log_publish(l);
        log_free_entries(l);
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, SIG_DFL);

        const std::vector<Line> lines = drain_log();
        ASSERT_EQ(lines.size(), 1u) << "reported once, then the file is forgotten";
        EXPECT_EQ(lines[0].level, LOG_LEVEL_ERROR);
        EXPECT_EQ(lines[0].text,
                  std::string("Failed to write log file! Giving up on further logging to this file. (") + c.why + ")");
        log_info("Engine", "after");
        log_quit();
        const std::string written = slurp(file("logs/small.log"));
        EXPECT_LE(written.size(), (size_t)c.limit);
        EXPECT_EQ(written.find("after"), std::string::npos);
        cvar_quit();
        cvar_init();
    }
}

TEST_F(Log, LimitedMessages)
{
    start({});
    int32_t counter = 0;
    for (int i = 1; i <= 31; i++) {
        log_limited(&counter, "Render", LOG_LEVEL_WARN, "message %d", i);
    }
    const std::vector<Line> lines = drain_log();
    ASSERT_EQ(lines.size(), 31u);
    for (int i = 0; i < 30; i++) {
        EXPECT_EQ(lines[i], (Line{LOG_LEVEL_WARN, "Render", "message " + std::to_string(i + 1)}));
    }
    EXPECT_EQ(lines[30], (Line{LOG_LEVEL_WARN, "Render", "(Too many logs entries like this, not logging it again.)"}));
    EXPECT_EQ(counter, 30);

    // Filtered by level: nothing appears but the count still runs out.
    int32_t quiet = 0;
    for (int i = 0; i < 40; i++) {
        log_limited(&quiet, "Render", LOG_LEVEL_SPAM, "quiet");
    }
    EXPECT_TRUE(drain_log().empty());
    EXPECT_EQ(quiet, 30);
}

TEST_F(Log, LimitedNoticeStaysAdjacentUnderContention)
{
    start({});
    std::atomic<bool> stop{false};
    std::vector<std::thread> noise;
    for (int t = 0; t < 3; t++) {
        noise.emplace_back([&, t] {
            while (!stop.load()) {
                log_info("Noise", "noise %d", t);
            }
        });
    }
    int32_t counter = 0;
    for (int i = 1; i <= 40; i++) {
        log_limited(&counter, "Engine", LOG_LEVEL_ERROR, "limited %d", i);
    }
    stop = true;
    for (auto &t : noise) {
        t.join();
    }
    const std::vector<Line> lines = drain_log();
    int limited = 0;
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i].subsystem != "Engine") {
            continue;
        }
        limited++;
        if (lines[i].text == "limited 30") {
            ASSERT_LT(i + 1, lines.size());
            EXPECT_EQ(lines[i + 1].text, "(Too many logs entries like this, not logging it again.)");
        }
    }
    EXPECT_EQ(limited, 31);
}

// Producers on several threads, a tick-like thread handing each batch to the
// job pool: every line arrives, in each producer's order, whole.
TEST_F(Log, PublishingThroughTheJobPool)
{
    for (int cpus : {2, 8}) {
        ASSERT_TRUE(janitor_init_with_cpu_count(cpus));
        start({{"log.timing", "false"}, {"log.level_char", "false"}});
        const int producers = 4, per = 300;
        std::atomic<int> finished{0};
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; p++) {
            threads.emplace_back([&, p] {
                for (int i = 0; i < per; i++) {
                    // The temporary string for the name dies when this call returns, long before
                    // the entry is published, so the test depends on the log keeping its own copy.
                    log_info(("P" + std::to_string(p)).c_str(), "message %d", i);
                }
                finished++;
            });
        }
        std::thread tick([&] {
            for (;;) {
                // Read before the entries are taken: if all producers had finished by then, the
                // batch that follows holds their last lines. Read afterwards, the flag could
                // become true after the list was taken and leave lines behind.
                const bool last = finished.load() == producers;
                log_queue_publish(log_get_entries());
                if (last) {
                    break;
                }
                SDL_Delay(1);
            }
        });
        // The main thread drains the pool when it has no workers.
        while (finished.load() < producers) {
            janitor_tick();
            SDL_Delay(1);
        }
        for (auto &t : threads) {
            t.join();
        }
        tick.join();
        // The pool has to finish its queued batches while the log file is still open, so it stops
        // before the log does.
        janitor_quit();
        log_quit();

        const std::vector<std::string> lines = read_lines(file());
        std::vector<int> next(producers, 0);
        const std::regex shape("\\[P(\\d)\\] message (\\d+)");
        int seen = 0;
        for (const std::string &line : lines) {
            std::smatch m;
            if (!std::regex_match(line, m, shape)) {
                continue;
            }
            const int p = std::stoi(m[1]);
            // next[p] is the number expected next from producer p: after "[P2] message 41" it is
            // 42. A lost, repeated or swapped line shows up here, whichever way the producers are
            // interleaved.
            EXPECT_EQ(std::stoi(m[2]), next[p]) << "producer " << p;
            next[p] = std::stoi(m[2]) + 1;
            seen++;
        }
        EXPECT_EQ(seen, producers * per) << cpus;
        EXPECT_EQ(lines.back(), "[Engine] Logging shutting down");
        cvar_quit();
        cvar_init();
        // The second round uses the same file name and must count only its own 1200 lines.
        fs::remove(file());
    }
}

// The refused-job fallback publishes on its own thread while a worker may be
// publishing too: they take turns, so no line is torn or lost.
TEST_F(Log, FallbackPublishingTakesTurnsWithTheWorker)
{
    ASSERT_TRUE(janitor_init_with_cpu_count(8));
    start({{"log.timing", "false"}, {"log.level_char", "false"}, {"log.subsystem", "false"}});
    const int per = 400;
    auto producer_and_publisher = [&](bool through_pool) {
        for (int i = 0; i < per; i++) {
            // The 200 extra characters make each line long, which gives two writers more chance to
            // overlap if they do not take turns.
            log_info("X", "%s %d %s", through_pool ? "pool" : "direct", i, std::string(200, 'x').c_str());
            if (i % 10 == 0) {
                LogEntry *l = log_get_entries();
                if (through_pool) {
                    // log_queue_publish takes over the list, so it is not freed here; after
                    // log_publish the caller still owns it.
                    log_queue_publish(l);
                } else {
                    log_publish(l); // what the tick does when the pool refuses
                    log_free_entries(l);
                }
            }
        }
    };
    std::thread a(producer_and_publisher, true);
    std::thread b(producer_and_publisher, false);
    a.join();
    b.join();
    janitor_quit();
    log_quit();
    const std::vector<std::string> lines = read_lines(file());
    const std::regex shape("(pool|direct) \\d+ x{200}");
    int good = 0;
    for (const std::string &line : lines) {
        if (std::regex_match(line, shape)) {
            good++;
        } else {
            EXPECT_TRUE(line == "Logging shutting down") << "torn line: " << line.substr(0, 80);
        }
    }
    EXPECT_EQ(good, 2 * per);
}

TEST_F(Log, RefusedJobPublishesOnTheCallingThread)
{
    // No pool at all: every hand-over is refused.
    start({{"log.timing", "false"}, {"log.level_char", "false"}});
    log_info("Engine", "first batch");
    EXPECT_EQ(log_queue_publish(log_get_entries()), 0);
    const std::vector<Line> complaint = drain_log();
    ASSERT_EQ(complaint.size(), 1u);
    EXPECT_EQ(
        complaint[0],
        (Line{LOG_LEVEL_ERROR, "Engine",
              "Failed to start janitor job to publish logs, have to do it immediately on the simulation thread..."}));
    EXPECT_EQ(log_queue_publish(NULL), 1);
    log_quit();
    const std::vector<std::string> lines = read_lines(file());
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[Engine] first batch");
}

TEST_F(Log, WritesDuringAndAfterQuitAreDropped)
{
    start({});
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            int32_t counter = 0;
            while (!stop.load()) {
                log_info("Late", "after quit?");
                qor_log_write("Late", LOG_LEVEL_ERROR, "raw");
                log_limited(&counter, "Late", LOG_LEVEL_ERROR, "limited");
            }
        });
    }
    // The two delays give the writers time to log both before and after log_quit, so the shutdown
    // happens in the middle of their calls.
    SDL_Delay(5);
    log_quit();
    SDL_Delay(5);
    stop = true;
    for (auto &t : threads) {
        t.join();
    }
    // Nothing may be collected once the log has quit, whichever of the three logging calls was
    // used.
    EXPECT_EQ(log_get_entries(), nullptr);
    log_info("Late", "dropped");
    EXPECT_EQ(log_get_entries(), nullptr);
    const std::vector<std::string> lines = read_lines(file());
    ASSERT_FALSE(lines.empty());
    // The last line may come from a writer or be the closing line, but it must be complete, with
    // level character, six-digit time and subsystem.
    EXPECT_TRUE(std::regex_match(lines.back(), std::regex(". \\d{6} \\[(Late|Engine)\\] .*")));
}

TEST_F(Log, EmergencyQuitBeforeReadyStillWritesTheFile)
{
    ASSERT_TRUE(log_init());
    log_error("Engine", "something broke early");
    cvar_set("log.filename", "emergency.log");
    cvar_set("log.stdout", "false");
    // log_ready was never called, so the emergency path has to read the pending settings and open
    // the file itself.
    log_emergency_quit();
    const std::vector<std::string> lines = read_lines(dir / "logs/emergency.log");
    // Three opening lines, the early error at index 3, and the closing line.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("\\* \\d{6} \\[Engine\\] Log started at .*")));
    EXPECT_TRUE(std::regex_match(lines[3], std::regex("! \\d{6} \\[Engine\\] something broke early")));
    EXPECT_TRUE(std::regex_match(lines[4], std::regex("\\* \\d{6} \\[Engine\\] Logging shutting down")));
}

TEST_F(Log, NothingBeforeInit)
{
    log_info("Engine", "too early");
    qor_log_write("Engine", LOG_LEVEL_ERROR, "too early");
    // Entries logged before log_init are dropped, not kept for later.
    EXPECT_EQ(log_get_entries(), nullptr);
    log_quit(); // harmless
}

// Driven by the terminal test, which runs this under a pty and under a pipe.
TEST(LogProbe, Terminal)
{
    // Without this variable the test skips itself, so an ordinary run of the suite is not
    // affected.
    const char *probe_dir = getenv("BRAMBLE_LOG_PROBE_DIR");
    if (!probe_dir) {
        GTEST_SKIP() << "run by test_log_tty.py";
    }
    if (!PHYSFS_isInit()) {
        ASSERT_TRUE(PHYSFS_init(NULL));
    }
    ASSERT_TRUE(PHYSFS_setWriteDir(probe_dir));
    ASSERT_TRUE(PHYSFS_mkdir("logs"));
    ASSERT_TRUE(log_init());
    // log.stdout and log.stdout_color are deliberately not set: their defaults are used, and the
    // colour default depends on whether stdout is a terminal. The settings must still come before
    // log_ready.
    cvar_set("log.filename", "probe.log");
    cvar_set("log.level", "spam");
    cvar_set("log.timing", "false");
    ASSERT_TRUE(log_ready());
    log_spam("Probe", "spam line");
    log_debug("Probe", "debug line");
    log_info("Probe", "info line");
    log_warn("Probe", "warn line");
    log_error("Probe", "error line");
    log_unfiltered("Probe", "unfiltered line");
    // None of the entries are drained, so log_quit publishes them together with the opening lines.
    qor_log_write("Probe", 7, "odd line");
    fflush(stdout);
    log_quit();
    cvar_quit();
}

} // namespace
