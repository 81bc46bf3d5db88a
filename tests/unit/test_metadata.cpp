// Game metadata: the locked game_metadata.* cvars, the metadata file read
// through PhysicsFS (folder and ZIP), and the marker files.
#include <utime.h>

#include <SDL.h>

#include "core/metadata.h"
#include "support/cvar.h"

// Checks that the game's metadata starts from a table of locked defaults and is then changed by a
// metadata file and by marker files. Each test starts with freshly registered cvars, writes its
// files to a temporary game, mounts that, runs the loader, and compares the C variables behind the
// cvars and the captured log. The log is shared and emptied by reading it, so it has to be drained
// before a step whose messages are counted. Initialising this static adds the logging environment
// before the tests run; GoogleTest owns the object and deletes it.
static ::testing::Environment *const metadata_env = ::testing::AddGlobalTestEnvironment(new CvarLogEnvironment);

class Metadata : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Cvars are global to the process, so whatever an earlier test left is removed before
        // registering again.
        cvar_quit();
        ASSERT_TRUE(register_metadata_cvars());
        // Drops what registration logged, so that a test sees only the lines it causes.
        drain_log();
    }
    void TearDown() override { cvar_quit(); }
};

// Building a std::string from a null pointer is undefined, so null becomes a visible text that an
// EXPECT_EQ can print.
static std::string str(const char *s) { return s ? s : "(null)"; }

TEST_F(Metadata, RegistersNineteenLockedCvarsWithDefaults)
{
    for (const MetadataCvarRow &row : game_metadata_cvar_table) {
        SCOPED_TRACE(row.name);
        CvarType type = 0;
        const char *help = NULL;
        // Compares addresses: the cvar must be backed by the very C variable named in its table
        // row, which is why the tests below can read the variables directly.
        EXPECT_EQ(cvar_get(row.name, &type, &help), row.storage);
        EXPECT_EQ(type, row.type);
        EXPECT_STREQ(help, row.help);
        EXPECT_EQ(cvar_islocked(row.name), 1u);
    }
    // What an unconfigured game runs as.
    EXPECT_EQ(str(cvar_game_metadata_devid), "brambleoak");
    EXPECT_EQ(str(cvar_game_metadata_devtitle), "Brambleoak LLC");
    EXPECT_EQ(str(cvar_game_metadata_gameid), "hello-SDL");
    EXPECT_EQ(str(cvar_game_metadata_gametitle),
              "Update metadata/game_metadata.txt in your mygame directory to change this title.");
    EXPECT_EQ(str(cvar_game_metadata_version), "1.0");
    EXPECT_EQ(str(cvar_game_metadata_icon), "metadata/icon.png");
    EXPECT_EQ(str(cvar_game_metadata_readme), "");
    EXPECT_EQ(str(cvar_game_metadata_packageid), "");
    EXPECT_EQ(str(cvar_game_metadata_orientation), "landscape");
    EXPECT_EQ(str(cvar_game_metadata_sprites_directory), "sprites");
    EXPECT_EQ(cvar_game_metadata_allscreen_max_scale, 100);
    EXPECT_EQ(cvar_game_metadata_deployment, 0);
    EXPECT_EQ(cvar_game_metadata_hd, 0);
    // The index is a position in the table, so inserting or moving a row before it makes this
    // check read another cvar's help.
    EXPECT_STREQ(game_metadata_cvar_table[12].help,
                 "True if letter boxing should be removed (allowing rendering outside of the 16:9 safe area). "
                 "hd=true must be set for allscreen to be respected.");
}

TEST_F(Metadata, CommandLineSetOfMetadataIsRefused)
{
    EXPECT_FALSE(cvar_set("game_metadata.hd", "true"));
    // The refusal has to leave the value alone as well as log one error.
    EXPECT_EQ(cvar_game_metadata_hd, 0);
    EXPECT_EQ(count_logged(drain_log(), LOG_LEVEL_ERROR, "Refusing to set locked cvar 'game_metadata.hd' to 'true'"),
              1);
}

// Joins the cvar setup with a Source parameter, so each TEST_P body below runs once from a folder
// and once from a ZIP.
class MetadataFile : public Metadata, public ::testing::WithParamInterface<Source> {};

TEST_P(MetadataFile, ReadsAFullFile)
{
    TempGame game;
    game.write("metadata/game_metadata.txt",
               "\xEF\xBB\xBF"
               "devid=acme\r\n"                // line 1
               "# a comment line\r\n"          // line 2
               "devtitle = Acme Games Ltd\r\n" // line 3
               "GameID=rocket\r\n"             // line 4: keys ignore case
               "gametitle=Rocket Run\r\n"      // line 5
               "version=0.9\r\n"               // line 6
               "version=1.2.3\r\n"             // line 7: the later line wins
               "this line is broken\r\n"       // line 8
               "deployment=true\r\n"           // line 9: not a file key
               "vrmode=1\r\n"                  // line 10: always forced to 0
               "hd=true\r\n"                   // line 11
               "allscreen_max_scale=150\r\n"   // line 12
               "Orientation=portrait\r\n"      // line 13
               "\r\n");
    MountedGame mount(game, GetParam());

    EXPECT_EQ(load_metadata("metadata/game_metadata.txt"), 1);
    std::vector<LoggedLine> log = drain_log();
    EXPECT_EQ(count_logged(log, LOG_LEVEL_WARN, "Invalid metadata on line 8, ignored"), 1);
    EXPECT_EQ(count_logged(log, LOG_LEVEL_WARN, "Unknown game metadata key 'deployment', ignoring"), 1);
    for (const LoggedLine &l : log) {
        EXPECT_NE(l.level, LOG_LEVEL_ERROR) << l.text;
    }

    EXPECT_EQ(str(cvar_game_metadata_devid), "acme");
    EXPECT_EQ(str(cvar_game_metadata_devtitle), "Acme Games Ltd");
    EXPECT_EQ(str(cvar_game_metadata_gameid), "rocket");
    EXPECT_EQ(str(cvar_game_metadata_gametitle), "Rocket Run");
    EXPECT_EQ(str(cvar_game_metadata_version), "1.2.3");
    EXPECT_EQ(str(cvar_game_metadata_orientation), "portrait");
    EXPECT_EQ(str(cvar_game_metadata_packageid), "org.acme.rocket");
    EXPECT_EQ(cvar_game_metadata_deployment, 0);
    EXPECT_EQ(cvar_game_metadata_vrmode, 0);
    EXPECT_EQ(cvar_game_metadata_hd, 1);
    EXPECT_EQ(cvar_game_metadata_allscreen_max_scale, 150);
    for (const MetadataCvarRow &row : game_metadata_cvar_table) {
        EXPECT_EQ(cvar_islocked(row.name), 1u) << row.name;
    }
}

TEST_P(MetadataFile, MissingRequiredKeysKeepDefaults)
{
    struct Case {
        const char *label;
        const char *text;
        const char *gametitle;
        const char *missing;
    };
    const char *untitled = "Update metadata/game_metadata.txt in your mygame directory to change this title.";
    const Case cases[] = {
        {"only_title", "gametitle=Just A Title\n", "Just A Title", "devid, devtitle, gameid, version"},
        {"empty", "", untitled, "devid, devtitle, gameid, gametitle, version"},
        {"comments_only", "# devid=x\n; gameid=y\n", untitled, "devid, devtitle, gameid, gametitle, version"},
        {"some", "devid=brambleoak\nDevTitle=Brambleoak LLC\nversion=1.0\n", untitled, "gameid, gametitle"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        TempGame game;
        game.write("metadata/game_metadata.txt", c.text);
        MountedGame mount(game, GetParam());
        EXPECT_EQ(load_metadata("metadata/game_metadata.txt"), 0);
        EXPECT_EQ(count_logged(drain_log(), LOG_LEVEL_ERROR,
                               std::string("Metadata file does not have all required fields! Missing: ") + c.missing),
                  1);
        EXPECT_EQ(str(cvar_game_metadata_gametitle), c.gametitle);
        EXPECT_EQ(str(cvar_game_metadata_devid), "brambleoak");
        EXPECT_EQ(str(cvar_game_metadata_devtitle), "Brambleoak LLC");
        EXPECT_EQ(str(cvar_game_metadata_gameid), "hello-SDL");
        EXPECT_EQ(str(cvar_game_metadata_version), "1.0");
        EXPECT_EQ(str(cvar_game_metadata_packageid), "org.brambleoak.hello-SDL");
        EXPECT_EQ(cvar_islocked("game_metadata.gametitle"), 1u);
    }
}

TEST_P(MetadataFile, ExplicitPackageIdIsKept)
{
    TempGame game;
    game.write("metadata/game_metadata.txt",
               "devid=a\ndevtitle=A\ngameid=g\ngametitle=G\nversion=2\npackageid=com.example.game\n");
    MountedGame mount(game, GetParam());
    EXPECT_EQ(load_metadata("metadata/game_metadata.txt"), 1);
    // Without the explicit key the derived value would have been org.a.g.
    EXPECT_EQ(str(cvar_game_metadata_packageid), "com.example.game");
}

// A second read starts again from the defaults; an unreadable file changes
// nothing and says nothing.
TEST_P(MetadataFile, RereadResetsAndMissingFileKeepsValues)
{
    TempGame game;
    game.write("metadata/game_metadata.txt", "devid=a\ndevtitle=A\ngameid=g\ngametitle=G\nversion=2\nhd=true\n");
    game.write("metadata/second.txt", "devid=b\ndevtitle=B\ngameid=h\ngametitle=H\nversion=3\n");
    MountedGame mount(game, GetParam());
    ASSERT_EQ(load_metadata("metadata/game_metadata.txt"), 1);
    ASSERT_EQ(cvar_game_metadata_hd, 1);
    ASSERT_EQ(load_metadata("metadata/second.txt"), 1);
    // The second file does not mention hd, so the true from the first one must not survive.
    EXPECT_EQ(cvar_game_metadata_hd, 0);
    EXPECT_EQ(str(cvar_game_metadata_packageid), "org.b.h");
    // Empties the log so that the check for silence below covers the load of the absent file
    // alone.
    drain_log();

    EXPECT_EQ(load_metadata("metadata/absent.txt"), 0);
    EXPECT_TRUE(drain_log().empty());
    EXPECT_EQ(str(cvar_game_metadata_gameid), "h");
    EXPECT_EQ(cvar_islocked("game_metadata.gameid"), 1u);
}

// source_name supplies the suffix of each test name, which tells the folder run from the ZIP run
// in the output.
INSTANTIATE_TEST_SUITE_P(Sources, MetadataFile, ::testing::Values(Source::Folder, Source::Zip), source_name);

TEST_F(Metadata, MarkerFiles)
{
    struct Case {
        const char *label;
        bool production_marker;
        bool hotload_marker;
        bool epoch_mtime; // marker present but dated 1970-01-01 00:00:00
        // Handed to metadata_apply_markers; in the table, 1 turns deployment on even without a
        // marker file.
        int production_option;
        int32_t deployment;
        int32_t remote_hotload;
    };
    // The two markers act independently, as "both" shows. In the last row the production marker
    // exists but has modification time 0, and it counts as absent.
    const Case cases[] = {
        {"none", false, false, false, 0, 0, 0},        {"production", true, false, false, 0, 1, 0},
        {"option_only", false, false, false, 1, 1, 0}, {"hotload", false, true, false, 0, 0, 1},
        {"both", true, true, false, 0, 1, 1},          {"production_dated_zero", true, false, true, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // All the cases run inside one test, so the cvars are registered anew here; otherwise a 1
        // from one row could carry over into the next.
        cvar_quit();
        ASSERT_TRUE(register_metadata_cvars());
        TempGame game;
        if (c.production_marker) {
            std::filesystem::path p = game.write(METADATA_PRODUCTION_MARKER, ""); // empty still counts
            if (c.epoch_mtime) {
                // The two fields are access time and modification time, in seconds since 1970.
                struct utimbuf times = {0, 0};
                ASSERT_EQ(utime(p.c_str(), &times), 0);
            }
        }
        if (c.hotload_marker) {
            game.write(METADATA_REMOTE_HOTLOAD_MARKER, "192.168.1.20");
        }
        game.write("metadata/game_metadata.txt", "devid=a\ndevtitle=A\ngameid=g\ngametitle=G\nversion=2\n");
        MountedGame mount(game, Source::Folder);
        load_metadata("metadata/game_metadata.txt");
        // Applied after the load, because loading starts again from defaults, and while the game
        // is still mounted.
        metadata_apply_markers(c.production_option);
        EXPECT_EQ(cvar_game_metadata_deployment, c.deployment);
        EXPECT_EQ(cvar_game_metadata_remote_hotload, c.remote_hotload);
        EXPECT_EQ(cvar_islocked("game_metadata.deployment"), 1u);
        EXPECT_EQ(cvar_islocked("game_metadata.remote_hotload"), 1u);
    }
}
