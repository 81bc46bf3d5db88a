// The native-extension loader with a real library built beside the tests
// (fixtures/native/linux-amd64/sample_ext.so), its two entry points, and
// the helper table.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <SDL.h>
#include <physfs.h>
#include <mruby.h>
#include <mruby/compile.h>
#include <mruby/data.h>
#include <mruby/string.h>

#include "bindings/ffi.h"
#include "bindings/ffi_misc.h"
#include "support/cvar.h"
#include "support/misc.h"
#include "bindings/native_ext.h"
#include "host/tick.h"
#include "render/threadstream.h"
#include "support/interpreter.h"

// Drives the native-extension loader from Ruby: a library is copied into a temporary game, the
// game is mounted, and $misc.yew_dlopen opens the library and runs its entry points, the lookup
// one before the table one. The sample library keeps a record of those calls, which the tests read
// back through the Ruby methods it defines. The path taken by the loader is checked through its
// "Engine" log lines, so the log is drained before the step under test. Other tests compare the
// helper table slot by slot and, with the library already loaded, call the helpers through it.
static ::testing::Environment *const native_env = ::testing::AddGlobalTestEnvironment(new CvarLogEnvironment);

namespace {

std::string sample_library()
{
    // The environment variable takes precedence over the folder of the test program. SDL's base
    // path already ends in a separator, and Linux reads the doubled slash as one.
    const char *build = getenv("BRAMBLEOAK_BUILD_DIR");
    std::string dir = build ? build : SDL_GetBasePath();
    return dir + "/fixtures/native/linux-amd64/sample_ext.so";
}

// Each game gets its own copy of the library, so the system loads it afresh.
void put_library(const TempGame &game, const std::string &from, const std::string &name)
{
    // The copy may get any name, which lets one fixture library appear under several. The dot
    // joins the suffix at compile time, so the suffix macro has to be a string literal.
    std::filesystem::path to = game.root / "native" / NATIVE_PLATFORM_FOLDER / (name + "." NATIVE_LIBRARY_SUFFIX);
    // copy_file does not create missing folders, so the parent has to exist first.
    std::filesystem::create_directories(to.parent_path());
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

// Reading drains the whole log: lines of other subsystems are thrown away, and a second call
// returns only what was logged since. A test that needs other subsystems has to call drain_log
// itself.
std::vector<std::string> engine_lines()
{
    std::vector<std::string> out;
    for (const LoggedLine &l : drain_log()) {
        if (l.subsystem == "Engine") out.push_back(l.text);
    }
    return out;
}

class NativeExt : public ::testing::Test {
protected:
    mrb_state *mrb = nullptr;
    void SetUp() override
    {
        ASSERT_TRUE(std::filesystem::exists(sample_library())) << sample_library();
        mrb = support::open_game_interpreter();
        ASSERT_NE(mrb, nullptr);
        game_state.ffi_module = mrb_define_module(mrb, "FFI");
        ffi_game_state = &game_state;
        ffi_init_misc(&game_state);
        ruby("$misc = FFI::Misc.new");
        drain_log();
    }
    void TearDown() override
    {
        support::close_game_interpreter(mrb);
        PHYSFS_setWriteDir(NULL);
        drain_log();
    }
    std::string ruby(const std::string &code) { return ruby_eval(mrb, code); }
};

// The table in its documented order, with the functions each entry must be.
struct Entry {
    const char *name;
    // Kept as void * because that is the form cext_api_lookup results are compared in.
    void *fn;
};
// The order matters: the tests match entry i with slot i of CExtensionApi, so a helper added to
// that struct needs its row at the same position here.
const std::vector<Entry> &documented_table()
{
    static const std::vector<Entry> table = {
        {"mrb_raise", (void *)&mrb_raise},
        {"mrb_raisef", (void *)&mrb_raisef},
        {"mrb_module_get", (void *)&mrb_module_get},
        {"mrb_module_get_under", (void *)&mrb_module_get_under},
        {"mrb_define_module_under", (void *)&mrb_define_module_under},
        {"mrb_class_get_under", (void *)&mrb_class_get_under},
        {"mrb_define_class_under", (void *)&mrb_define_class_under},
        {"mrb_define_module_function", (void *)&mrb_define_module_function},
        {"mrb_define_method", (void *)&mrb_define_method},
        {"mrb_define_class_method", (void *)&mrb_define_class_method},
        {"mrb_get_args", (void *)&mrb_get_args},
        {"mrb_str_new_cstr", (void *)&mrb_str_new_cstr},
        {"mrb_data_object_alloc", (void *)&mrb_data_object_alloc},
        {"qor_free_foreign_object", (void *)&qor_free_foreign_object},
        {"qor_typecheck_float", (void *)&qor_typecheck_float},
        {"qor_typecheck_int", (void *)&qor_typecheck_int},
        {"qor_typecheck_bool", (void *)&qor_typecheck_bool},
        {"qor_float_value", (void *)&qor_float_value},
        {"qor_getruntime_error", (void *)&qor_getruntime_error},
        {"qor_getargument_error", (void *)&qor_getargument_error},
        {"qor_typecheck_aggregate", (void *)&qor_typecheck_aggregate},
        {"qor_upload_pixel_array", (void *)&qor_upload_pixel_array},
        {"qor_load_image", (void *)&qor_load_image},
        {"qor_free_image", (void *)&qor_free_image},
        {"qor_log_write", (void *)&qor_log_write},
    };
    return table;
}

TEST(CExtensionApiTable, EntriesInOrderAndTheLookupAgrees)
{
    CExtensionApi api;
    // Zeroed first so that a slot cext_api_fill leaves out is seen as null, not as leftover stack
    // contents.
    memset(&api, 0, sizeof(api));
    cext_api_fill(&api);
    // Checks that the struct is exactly 25 pointers wide, which is what lets the copy below treat
    // it as an array.
    ASSERT_EQ(sizeof(api), 25 * sizeof(void *));
    void *slots[25];
    memcpy(slots, &api, sizeof(slots));
    const auto &table = documented_table();
    for (size_t i = 0; i < table.size(); i++) {
        EXPECT_EQ(slots[i], table[i].fn) << "entry " << i + 1 << " " << table[i].name;
        EXPECT_EQ(cext_api_lookup(table[i].name), table[i].fn) << table[i].name;
    }
    // The lookup needs an exact match: a real mruby function outside the table, another case, a
    // missing last letter, a trailing space and an empty name must all give null.
    for (const char *outside : {"mrb_funcall", "QOR_LOG_WRITE", "qor_log_writ", "qor_log_write ", "", "dlopenfile"}) {
        EXPECT_EQ(cext_api_lookup(outside), nullptr) << outside;
    }
    EXPECT_EQ(cext_api_lookup(NULL), nullptr);
}

TEST(ForeignObjects, OnlyOwnedBlocksOfKindOneAreReleasedWithTheRecord)
{
    // Kinds and flags that must leave the block alone: the block is freed
    // here afterwards, so a wrong release shows as a double free under the
    // address sanitizer.
    for (auto [kind, owned] : {std::pair<uint32_t, uint32_t>{2, 1}, {1, 0}, {0, 1}}) {
        void *block = malloc(16);
        // The record comes from malloc because qor_free_foreign_object takes it over; nothing here
        // frees or touches it after the call.
        ForeignObject *fo = (ForeignObject *)malloc(sizeof(ForeignObject));
        *fo = {kind, block, owned};
        qor_free_foreign_object(nullptr, fo);
        // Writing to the block before freeing it makes a wrong release show up as a use after free
        // too.
        memset(block, 0, 16);
        free(block);
    }
    // Kind 1 with the owned flag is the combination that releases the block. Neither the block nor
    // the record is freed here, so a missed release would be a leak.
    ForeignObject *fo = (ForeignObject *)malloc(sizeof(ForeignObject));
    *fo = {1, malloc(16), 1};
    qor_free_foreign_object(nullptr, fo);
    // A null record must be accepted without a crash.
    qor_free_foreign_object(nullptr, nullptr);
}

TEST_F(NativeExt, LoadedInPlaceFromAFolderBothEntryPointsInOrder)
{
    TempGame game;
    put_library(game, sample_library(), "sample_ext");
    MountedGame mounted(game, Source::Folder);
    EXPECT_EQ(ruby("$misc.yew_dlopen('sample_ext')"), "nil");
    // The lookup first (it answers for names in the table only), then the table.
    EXPECT_EQ(ruby("FFI::Sample.calls"), "\"lookup+log-funcall;api;\"");
    // The same record read through methods defined in different places: on FFI, on a nested
    // module, and on an instance of the class.
    EXPECT_EQ(ruby("FFI.sample_calls"), "\"lookup+log-funcall;api;\"");
    EXPECT_EQ(ruby("FFI::Sample::Helpers.calls"), "\"lookup+log-funcall;api;\"");
    EXPECT_EQ(ruby("FFI::Sample.new.hello"), "\"lookup+log-funcall;api;\"");

    const std::string real = (game.root / "native" / NATIVE_PLATFORM_FOLDER / "sample_ext.so").string();
    // The lines are taken once into a variable because reading them empties the log.
    std::vector<std::string> lines = engine_lines();
    const std::vector<std::string> expected_start = {
        "dlopenfile native/" NATIVE_PLATFORM_FOLDER "/sample_ext",
        "fname_with_extension native/" NATIVE_PLATFORM_FOLDER "/sample_ext.so",
        "dlopenfile_internal native/" NATIVE_PLATFORM_FOLDER "/sample_ext.so",
        "PHYSFS_getRealDir is " + game.root.string(),
        "load_shared_object " + std::filesystem::canonical(real).string(),
    };
    // Has to be fatal, since the next line takes five elements from the vector.
    ASSERT_GE(lines.size(), expected_start.size());
    // Only the start is compared, so the loader may log further lines after loading.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5), expected_start);
    // Loaded where it lies: nothing was copied.
    EXPECT_TRUE(std::filesystem::exists(real));

    // The table the library was handed is the host's one, filled in order.
    SharedObjectHandle *lib = dlopenfile("native/" NATIVE_PLATFORM_FOLDER "/sample_ext");
    // The library is opened a second time from C++. The system returns the instance already in
    // memory, so the pointers it saved during yew_dlopen can still be read.
    ASSERT_NE(lib, nullptr);
    auto saved_api = (const CExtensionApi *(*)(void))dlsymfile(lib, "sample_saved_api");
    auto saved_lookup = (CExtensionLookup(*)(void))dlsymfile(lib, "sample_saved_lookup");
    ASSERT_NE(saved_api, nullptr);
    // Compares addresses, so handing the library a copy of the table would fail even with equal
    // contents.
    EXPECT_EQ(saved_api(), &c_extension_api);
    EXPECT_EQ(saved_lookup(), &cext_api_lookup);
    void *slots[25];
    memcpy(slots, saved_api(), sizeof(slots));
    for (size_t i = 0; i < 25; i++)
        EXPECT_EQ(slots[i], documented_table()[i].fn) << i;

    // Loading again hands back the same library, whose entry points run again.
    drain_log();
    // The record now holds both passes because the library was not reloaded and its variables kept
    // their contents.
    EXPECT_EQ(ruby("$misc.yew_dlopen('sample_ext'); FFI::Sample.calls"),
              "\"lookup+log-funcall;api;lookup+log-funcall;api;\"");
    bool from_library = false;
    // Uses drain_log directly, since engine_lines would drop lines whose subsystem is "Sample".
    for (const LoggedLine &l : drain_log()) {
        from_library |= l.subsystem == "Sample" && l.text == "registered through the lookup";
    }
    EXPECT_TRUE(from_library);
}

TEST_F(NativeExt, FromAnArchiveAPrivateCopyIsLoadedAndRemoved)
{
    TempGame game, write_dir;
    put_library(game, sample_library(), "sample_ext");
    MountedGame mounted(game, Source::Zip);
    ASSERT_TRUE(PHYSFS_setWriteDir(write_dir.root.c_str()));
    EXPECT_EQ(ruby("$misc.yew_dlopen('sample_ext')"), "nil");
    EXPECT_EQ(ruby("FFI::Sample.calls"), "\"lookup+log-funcall;api;\"");

    std::string loaded;
    for (const std::string &l : engine_lines()) {
        // rfind with position 0 matches at the start of the string only. What follows the prefix
        // is the path that was really loaded.
        if (l.rfind("load_shared_object ", 0) == 0) loaded = l.substr(strlen("load_shared_object "));
    }
    ASSERT_FALSE(loaded.empty());
    const std::filesystem::path copy(loaded);
    // obj-<seconds>-0.so, the first try, in a folder of its own.
    const std::string file = copy.filename().string();
    EXPECT_EQ(file.rfind("obj-", 0), 0u) << file;
    // For a name such as obj-1700000000-0.so the last five characters are "-0.so", so the number
    // of the try is checked without knowing the seconds.
    EXPECT_EQ(file.substr(file.size() - 5), "-0.so") << file;
    EXPECT_EQ(copy.parent_path().filename().string().rfind("brambleoak-sharedobjs-", 0), 0u) << loaded;
    // On Linux a mapped library stays usable after its file is unlinked, so the copy can be
    // removed while the Ruby methods still point into it.
    EXPECT_FALSE(std::filesystem::exists(copy));
    EXPECT_FALSE(std::filesystem::exists(copy.parent_path()));
    // Native code never passes through the write directory.
    EXPECT_TRUE(std::filesystem::is_empty(write_dir.root));
}

TEST_F(NativeExt, NotLoadedFromTheWriteDirectory)
{
    TempGame write_dir;
    put_library(write_dir, sample_library(), "sample_ext");
    ASSERT_TRUE(PHYSFS_setWriteDir(write_dir.root.c_str()));
    // The write directory itself is mounted as the game, so the library can be found and has to be
    // turned down because of where it lies.
    MountedGame mounted(write_dir, Source::Folder);
    EXPECT_EQ(ruby("$misc.yew_dlopen('sample_ext')"), "nil");
    // The sample library defines this constant when it registers, so its absence shows that no
    // entry point did so.
    EXPECT_EQ(ruby("FFI.const_defined?(:Sample)"), "false");
    std::vector<std::string> lines = engine_lines();
    bool refused = false;
    for (const std::string &l : lines)
        refused |= l.find("write directory") != std::string::npos;
    EXPECT_TRUE(refused);
}

TEST_F(NativeExt, MissingLibraryLogsAndReturnsNil)
{
    EXPECT_EQ(ruby("$misc.yew_dlopen('nowhere')"), "nil");
    // The "dlsymfile" and "lib was NULL!" pair appears twice because both entry points are still
    // looked up with a null library. The whole list is compared, so one extra log line fails the
    // test.
    const std::vector<std::string> expected = {
        "dlopenfile native/" NATIVE_PLATFORM_FOLDER "/nowhere",
        "fname_with_extension native/" NATIVE_PLATFORM_FOLDER "/nowhere.so",
        "dlopenfile_internal native/" NATIVE_PLATFORM_FOLDER "/nowhere.so",
        "PHYSFS_getRealDir is (null)",
        "dlopenfile dlopenfile was NULL!",
        "dlsymfile",
        "lib was NULL!",
        "dlsymfile",
        "lib was NULL!",
    };
    EXPECT_EQ(engine_lines(), expected);
    // A Symbol is not converted to a String. Only the start of the error text is checked, not the
    // rest of the message.
    EXPECT_EQ(ruby("$misc.yew_dlopen(:sym)").rfind("raise TypeError", 0), 0u);
    EXPECT_EQ(ruby("$misc.yew_dlopen(nil)").rfind("raise TypeError", 0), 0u);
}

TEST_F(NativeExt, ARaiseInAnEntryPointReachesTheCaller)
{
    TempGame game;
    put_library(game, sample_library(), "raiser");
    MountedGame mounted(game, Source::Folder);
    // Set before the load because the library registers during yew_dlopen, and removed right after
    // it so that later tests in this process do not raise.
    setenv("SAMPLE_EXT_RAISE", "1", 1);
    const std::string r = ruby("$misc.yew_dlopen('raiser')");
    unsetenv("SAMPLE_EXT_RAISE");
    EXPECT_EQ(r, "raise ArgumentError: refused to register");
    // The lookup entry point had run first.
    EXPECT_EQ(ruby("FFI.sample_calls"), "\"lookup+log-funcall;api;\"");
}

TEST_F(NativeExt, LibraryWithoutEntryPointsOrNotLoadable)
{
    TempGame game;
    // zlib is a valid shared library without the two entry points: it has to load, and finding
    // neither of them must end in nil, not in an error.
    put_library(game, "/usr/lib/x86_64-linux-gnu/libz.so.1", "plain");
    game.write("native/" NATIVE_PLATFORM_FOLDER "/broken.so", "not a library");
    MountedGame mounted(game, Source::Folder);
    EXPECT_EQ(ruby("$misc.yew_dlopen('plain')"), "nil");
    bool loaded = false;
    for (const std::string &l : engine_lines())
        loaded |= l.rfind("load_shared_object ", 0) == 0;
    EXPECT_TRUE(loaded);
    EXPECT_EQ(ruby("$misc.yew_dlopen('broken')"), "nil");
    // The earlier engine_lines call emptied the log, so these lines belong to the broken library
    // alone.
    std::vector<std::string> lines = engine_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "dlopenfile dlopenfile was NULL!"), lines.end());
}

class SampleLoaded : public NativeExt {
protected:
    TempGame game;
    // A pointer, because mounting has to wait until SetUp has placed the library and the image in
    // the game.
    MountedGame *mounted = nullptr;
    void SetUp() override
    {
        NativeExt::SetUp();
        put_library(game, sample_library(), "sample_ext");
        // Makes an image 16 wide and 8 high whose red value is 200, the numbers the image test
        // reads back.
        std::string cmd = "/usr/bin/python3 -c \"from PIL import Image; Image.new('RGBA', (16, 8), (200, 1, 2, "
                          "255)).save('" +
                          (game.root / "box.png").string() + "')\"";
        // Python with Pillow has to be available: any other exit status ends SetUp before the
        // mount.
        ASSERT_EQ(system(cmd.c_str()), 0);
        mounted = new MountedGame(game, Source::Folder);
        ASSERT_EQ(ruby("$misc.yew_dlopen('sample_ext'); FFI::Sample.calls"), "\"lookup+log-funcall;api;\"");
    }
    void TearDown() override
    {
        // Undone in reverse order of SetUp. GoogleTest calls TearDown even after a fatal failure
        // in SetUp; the pointer is then still null and delete does nothing.
        delete mounted;
        NativeExt::TearDown();
    }
};

TEST_F(SampleLoaded, TypeChecksNameTheTypeTheyGot)
{
    struct Case {
        // The call is appended to "FFI::Sample.", and expected is either the inspected result or
        // the error as text.
        const char *call, *expected;
    } cases[] = {
        {"check_bool(nil)", "true"},
        {"check_bool(false)", "true"},
        {"check_bool(true)", "true"},
        {"check_bool(1)", "raise TypeError: wrong argument type Fixnum (expected true or false)"},
        {"check_bool(:x)", "raise TypeError: wrong argument type Symbol (expected true or false)"},
        {"check_bool('s')", "raise TypeError: wrong argument type String (expected true or false)"},
        {"check_bool(1.5)", "raise TypeError: wrong argument type Float (expected true or false)"},
        {"check_int(2)", "true"},
        {"check_float(2.5)", "true"},
        // Same struct name, another data type: accepted.
        {"check_thing(FFI::Sample.make(1))", "true"},
        {"check_thing(FFI::Sample.make(0))",
         "raise TypeError: wrong argument type FFI::Sample::Thing (expected FFI::Sample::Thing)"},
        {"check_thing(nil)", "raise TypeError: wrong argument type nil (expected FFI::Sample::Thing)"},
        {"check_thing(false)", "raise TypeError: wrong argument type false (expected FFI::Sample::Thing)"},
        {"check_thing(3)", "raise TypeError: wrong argument type Fixnum (expected FFI::Sample::Thing)"},
        {"check_thing([])", "raise TypeError: wrong argument type Array (expected FFI::Sample::Thing)"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ruby(std::string("FFI::Sample.") + c.call), c.expected) << c.call;
    }
    // Neither check converts between the number types: 2.5 is no int and 2 is no float.
    EXPECT_EQ(ruby("FFI::Sample.check_int(2.5)").rfind("raise TypeError", 0), 0u);
    EXPECT_EQ(ruby("FFI::Sample.check_float(2)").rfind("raise TypeError", 0), 0u);
}

TEST_F(SampleLoaded, ValuesErrorsAndImages)
{
    // Ruby Floats are immutable, so a value made by the library has to report itself frozen as
    // well.
    EXPECT_EQ(ruby("v = FFI::Sample.half(3.0); [v, v.class, v.frozen?]"), "[1.5, Float, true]");
    EXPECT_EQ(ruby("FFI::Sample.fail('argument')"), "raise ArgumentError: bad argument");
    EXPECT_EQ(ruby("FFI::Sample.fail('here')"), "raise RuntimeError: failed: here");
    // Width and height, then the red value of box.png. A missing image gives nil instead of an
    // exception.
    EXPECT_EQ(ruby("FFI::Sample.image('box.png')"), "\"16x8 200\"");
    EXPECT_EQ(ruby("FFI::Sample.image('none.png')"), "nil");
}

TEST_F(SampleLoaded, PixelUploadsGoIntoTheSceneBeingWritten)
{
    // The stream system has to be started before a stream is allocated and is shut down only after
    // that stream is freed.
    ASSERT_EQ(threadstream_init(), 1);
    // No scene: nothing happens.
    current_scene_stream = NULL;
    EXPECT_EQ(ruby("FFI::Sample.upload('px', 2, 1, 7)"), "nil");

    ThreadStream *scene = threadstream_allocate();
    ASSERT_NE(scene, nullptr);
    current_scene_stream = scene;
    ruby("FFI::Sample.upload('px', 2, 1, 7); FFI::Sample.upload('px', 2, 1, 9)");
    // Remembered so that the two uploads that follow, with a width of 0 and a height of -1, can be
    // shown to write nothing.
    const uint64_t written = scene->length;
    ruby("FFI::Sample.upload('px', 0, 4, 1); FFI::Sample.upload('px', 3, -1, 1)");
    EXPECT_EQ(scene->length, written);
    // Cleared before the stream is read back, so that no global pointer remains to the scene freed
    // below.
    current_scene_stream = NULL;

    // Both uploads use the name "px", and both must be there in call order: the second does not
    // replace the first.
    for (int fill : {7, 9}) {
        // The unpack calls have to follow the order of the record: this number, the name, width,
        // height, then the pixels. Reading out of order would take one field for another.
        EXPECT_EQ(threadstream_unpack_int(scene), 13u);
        uint32_t n = 0;
        EXPECT_STREQ(threadstream_unpack_string(scene, &n), "px");
        EXPECT_EQ(threadstream_unpack_int(scene), 2u);
        EXPECT_EQ(threadstream_unpack_int(scene), 1u);
        const char *px = threadstream_unpack_buffer(scene, &n);
        // Two by one pixels at four bytes each make 8 bytes. A wrong count is fatal, so the loop
        // below never runs past the buffer.
        ASSERT_EQ(n, 8u);
        for (uint32_t i = 0; i < n; i++)
            EXPECT_EQ((unsigned char)px[i], fill);
    }
    // Being at the end after two records confirms that the skipped uploads left nothing behind.
    EXPECT_TRUE(threadstream_eos(scene));
    EXPECT_EQ(scene->failed, 0u);
    threadstream_free(scene);
    threadstream_quit();
}

} // namespace
