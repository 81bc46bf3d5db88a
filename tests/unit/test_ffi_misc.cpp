// FFI::Misc services, FFI::MRB and FFI::Compiler, called from Ruby as the
// script layer calls them.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <SDL.h>
#include <physfs.h>
#include <mruby.h>
#include <mruby/compile.h>
#include <mruby/string.h>

#include "bindings/ffi.h"
#include "bindings/ffi_misc.h"
#include "bindings/ffi_mrb.h"
#include "support/cvar.h"
#include "support/files.h"
#include "support/misc.h"
#include "bindings/controller.h"
#include "core/cvar.h"
#include "host/game.h"
#include "core/log.h"
#include "net/httpserver.h"
#include "render/font.h"
#include "render/render_context.h"
#include "render/render_frame.h"
#include "render/texture_cache.h"
#include "render/threadstream.h"
#include "render/window_requests.h"
#include "support/interpreter.h"
#include "support/oracle.h"

// The initializer runs before main, so GoogleTest knows the environment in time to set it up ahead
// of the first test and tear it down after the last. GoogleTest owns the object and deletes it;
// the pointer exists only to give the call a place to run.
static ::testing::Environment *const misc_env = ::testing::AddGlobalTestEnvironment(new CvarLogEnvironment);

namespace {

class Misc : public ::testing::Test {
protected:
    mrb_state *mrb = nullptr;
    void SetUp() override
    {
        ASSERT_TRUE(cvar_init());
        drain_log();
        mrb = support::open_game_interpreter();
        ASSERT_NE(mrb, nullptr);
        game_state.ffi_module = mrb_define_module(mrb, "FFI");
        ffi_game_state = &game_state;
        ffi_init_misc(&game_state);
        ffi_init_mrb(&game_state);
        ffi_init_compiler(&game_state);
        ruby("$misc = FFI::Misc.new; $mrb = FFI::MRB.new");
    }
    void TearDown() override
    {
        support::close_game_interpreter(mrb);
        cvar_quit();
        drain_log();
    }

    // The result comes back as inspected text: a string keeps its quotes, nil reads "nil", and an
    // exception reads "raise " followed by its class and message. Tests for exceptions therefore
    // use rfind(prefix, 0) == 0, which is true only when the text begins with the prefix.
    std::string ruby(const std::string &code) { return ruby_eval(mrb, code); }
};

// ---- cvars

TEST_F(Misc, CvarRegisterMapsTypeNamesExactly)
{
    // Type names are case-sensitive: 'Int' is refused although 'int' is accepted below. The
    // refusal returns false, logs one error and leaves the name unregistered, so reading it gives
    // nil.
    EXPECT_EQ(ruby("$misc.cvar_register('t.big', 'help', 'Int', '3')"), "false");
    auto lines = drain_log();
    EXPECT_EQ(count_logged(lines, LOG_LEVEL_ERROR,
                           "Can't register cvar 't.big' with unknown type 'Int' (try 'string', 'int', 'uint', "
                           "'float', or 'bool')."),
              1);
    EXPECT_EQ(ruby("$misc.cvar_get('t.big')"), "nil");

    // expected is the inspected Ruby value, which also shows its type: "hello" has quotes, -5 and
    // true do not. 4294967295 is the largest 32-bit unsigned value and would read -1 if it passed
    // through a signed 32-bit integer.
    struct Case {
        const char *type, *value, *expected;
    } cases[] = {
        {"string", "hello", "\"hello\""},     {"string", "", "\"\""},  {"int", "-5", "-5"},
        {"uint", "4294967295", "4294967295"}, {"float", "0.5", "0.5"}, {"bool", "true", "true"},
        {"bool", "false", "false"},
    };
    int n = 0;
    for (const Case &c : cases) {
        // The counter gives the seven cases the names t.v0 to t.v6, so none meets a cvar left by
        // the case before it.
        std::string name = "t.v" + std::to_string(n++);
        EXPECT_EQ(ruby("$misc.cvar_register('" + name + "', 'h', '" + c.type + "', '" + c.value + "')"), "true")
            << c.type;
        EXPECT_EQ(ruby("$misc.cvar_get('" + name + "')"), c.expected) << c.type << " " << c.value;
    }
}

// The mirror into $cvars runs under the registration: when it cannot be written (a frozen
// $cvars, a YEWCvar.new that raises) that is printed, and the registration still stands.
TEST_F(Misc, RegistrationFromRubyStandsWhenTheMirrorCannotBeWritten)
{
    // The classes were defined in SetUp, so from here on game_state only serves the register
    // callback, which receives a pointer to it and needs the interpreter in mrb.
    memset(&game_state, 0, sizeof(game_state));
    game_state.mrb = mrb;
    // With a constructor that takes any arguments, YEWCvar.new succeeds in the first round, where
    // only the frozen hash can fail. The second round turns this around: the hash is writable and
    // the constructor raises.
    ruby("class YEWCvar; def initialize(*parts); end; end");
    cvar_set_register_callback(game_cvar_registered, &game_state);
    const char *mirrors[] = {"$cvars = {}.freeze",
                             "$cvars = {}; class YEWCvar; def initialize(*a); raise 'no'; end; end"};
    int n = 0;
    for (const char *mirror : mirrors) {
        SCOPED_TRACE(mirror);
        ruby(mirror);
        const std::string name = "t.mirror" + std::to_string(n++);
        EXPECT_EQ(ruby("$misc.cvar_register('" + name + "', 'h', 'int', '7')"), "true");
        EXPECT_EQ(ruby("$misc.cvar_get('" + name + "')"), "7");
        // An exception left pending in the interpreter would surface in some later, unrelated
        // call, so the failed mirror must have cleared its own.
        EXPECT_EQ(mrb->exc, nullptr);
    }
    // The callback is process-wide and outlives the fixture. Left in place, a registration in a
    // later test would reach an interpreter that TearDown has closed.
    cvar_set_register_callback(NULL, NULL);
    memset(&game_state, 0, sizeof(game_state));
}

// Follows one name through its states: unknown, pending, registered, changed and locked. The steps
// build on each other, so their order matters.
TEST_F(Misc, CvarGetSetAndLockOfUnregisteredNames)
{
    EXPECT_EQ(ruby("$misc.cvar_get('t.later')"), "nil");
    EXPECT_EQ(ruby("$misc.cvar_islocked('t.later')"), "false");
    // Held pending and applied at registration.
    EXPECT_EQ(ruby("$misc.cvar_set('t.later', '42')"), "true");
    // The default '7' loses to the '42' set earlier, so a value set before its cvar exists is not
    // overwritten by the registration.
    EXPECT_EQ(ruby("$misc.cvar_register('t.later', 'h', 'int', '7')"), "true");
    EXPECT_EQ(ruby("$misc.cvar_get('t.later')"), "42");
    EXPECT_EQ(ruby("$misc.cvar_set('t.later', '43')"), "true");
    EXPECT_EQ(ruby("$misc.cvar_get('t.later')"), "43");
    // The lock is taken from C++ because the Ruby class offers cvar_islocked but no method to
    // lock. Afterwards a set returns false and the old value 43 stays.
    ASSERT_TRUE(cvar_lock("t.later"));
    EXPECT_EQ(ruby("$misc.cvar_islocked('t.later')"), "true");
    EXPECT_EQ(ruby("$misc.cvar_set('t.later', '44')"), "false");
    EXPECT_EQ(ruby("$misc.cvar_get('t.later')"), "43");
    EXPECT_EQ(ruby("$misc.cvar_get(7)").rfind("raise TypeError", 0), 0u);
}

// A NUL inside a name would otherwise reach the cvar named by the part before it.
TEST_F(Misc, CvarNamesWithANulAreRefused)
{
    ASSERT_EQ(ruby("$misc.cvar_register('t.i', 'h', 'int', '5')"), "true");
    const char *calls[] = {
        "$misc.cvar_set(\"t.i\\0zzz\", '77')",
        "$misc.cvar_get(\"t.i\\0zzz\")",
        "$misc.cvar_islocked(\"t.i\\0zzz\")",
        "$misc.cvar_register(\"t.i\\0zzz\", 'h', 'int', '77')",
        "$misc.cvar_register('t.j', 'h', \"int\\0zzz\", '77')",
    };
    for (const char *call : calls) {
        EXPECT_EQ(ruby(call).rfind("raise ArgumentError", 0), 0u) << call;
    }
    EXPECT_EQ(ruby("$misc.cvar_get('t.i')"), "5");
    EXPECT_EQ(ruby("$misc.cvar_get('t.j')"), "nil");
    EXPECT_EQ(ruby("$misc.cvar_set('t.i', \"6\\0junk\")"), "true");
    EXPECT_EQ(ruby("$misc.cvar_get('t.i')"), "6");
}

// ---- log

TEST_F(Misc, LogWritesUnformattedEntriesUnderGameByDefault)
{
    ruby("$misc.log(nil, 2, 'hello %s %d')");
    ruby("$misc.log('Mine', 4, nil)");
    std::vector<LoggedLine> lines = drain_log();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, LOG_LEVEL_INFO);
    EXPECT_EQ(lines[0].subsystem, "Game");
    EXPECT_EQ(lines[0].text, "hello %s %d");
    EXPECT_EQ(lines[1].subsystem, "Mine");
    EXPECT_EQ(lines[1].text, "(null)");
    EXPECT_EQ(ruby("$misc.log(:sym, 2, 'x')").rfind("raise TypeError", 0), 0u);
}

// A level out of the log's range takes the nearest real level instead of wrapping around 32 bits.
TEST_F(Misc, LogLevelsOutOfRangeAreClamped)
{
    const struct {
        const char *level;
        LogLevel logged;
    } cases[] = {
        {"-1", LOG_LEVEL_SPAM},
        {"-(2**40)", LOG_LEVEL_SPAM},
        {"3", LOG_LEVEL_WARN},
        {"7", 7},
        {"0x7FFFFFFE", LOG_LEVEL_UNFILTERED},
        {"0x7FFFFFFF", LOG_LEVEL_UNFILTERED},
        {"2**31", LOG_LEVEL_UNFILTERED},
        {"2**32 + 3", LOG_LEVEL_UNFILTERED},
        {"2**62", LOG_LEVEL_UNFILTERED},
    };
    for (const auto &c : cases) {
        ruby(std::string("$misc.log('Game', ") + c.level + ", 'x')");
        std::vector<LoggedLine> lines = drain_log();
        ASSERT_EQ(lines.size(), 1u) << c.level;
        EXPECT_EQ(lines[0].level, c.logged) << c.level;
    }
}

TEST_F(Misc, EveryMethodOfTheClassIsDefined)
{
    const char *names[] = {
        "calcstringbox",
        "calcspritebox",
        "getclipboard",
        "close_raw_joystick",
        "add_controller_config",
        "convert_rawjoystick_to_controller",
        "parse_xml_file",
        "parse_xml",
        "parse_json_file",
        "parse_json",
        "set_window_title",
        "http_get",
        "http_head",
        "http_post",
        "http_post_body",
        "http_put",
        "http_respond",
        "yew_dlopen",
        "get_local_ip_address",
        "device_size",
        "httpserver_init",
        "log",
        "__log_printed__",
        "cvar_register",
        "cvar_get",
        "cvar_set",
        "cvar_islocked",
    };
    std::string list = "[";
    for (const char *n : names)
        list += std::string(list.size() > 1 ? ", " : "") + ":" + n;
    list += "]";
    EXPECT_EQ(ruby("FFI::Misc.instance_methods(false).sort == " + list + ".sort"), "true")
        << ruby("FFI::Misc.instance_methods(false).sort");
    EXPECT_EQ(ruby("[FFI::MRB.instance_methods(false).sort, FFI::Compiler.instance_methods(false)]"),
              "[[:eval, :parse], [:dump_codegen]]");
}

TEST_F(Misc, DeviceSizeIsAnEmptyArray)
{
    EXPECT_EQ(ruby("$misc.device_size"), "[]");
    EXPECT_EQ(ruby("$misc.device_size[0]"), "nil");
    // The address depends on the machine, so only its form is checked: nil, or a quoted string
    // with at least one character between the quotes.
    const std::string ip = ruby("$misc.get_local_ip_address");
    EXPECT_TRUE(ip == "nil" || (ip.size() > 2 && ip.front() == '"')) << ip;
}

// Cut to 16 bits, each of these would open the server on some other port.
TEST_F(Misc, HttpserverInitRefusesPortsOutOfRange)
{
    for (const char *port : {"65536", "65536 + 9123", "-1", "2**62"}) {
        const std::string r = ruby(std::string("$misc.httpserver_init(") + port + ")");
        EXPECT_EQ(r.rfind("raise RangeError", 0), 0u) << port << ": " << r;
        EXPECT_NE(r.find("port must be within 0..65535"), std::string::npos) << r;
        EXPECT_EQ(httpserver_bound_port(), 0) << port;
        httpserver_quit();
    }
}

// ---- FFI::MRB and FFI::Compiler

// What the interpreter's own compiler says about a source when checking it.
std::vector<std::string> mrbc_errors(const std::string &source)
{
    const char *mrbc = getenv("BRAMBLEOAK_MRBC");
    if (!mrbc) return {};
    // Named for this process: other builds' test runs share the temporary directory.
    const std::string path =
        (std::filesystem::temp_directory_path() / ("ffi-misc-check-" + std::to_string(getpid()) + ".rb")).string();
    // The stream is a temporary, destroyed at the end of this statement, so the source is flushed
    // and closed before the compiler opens it.
    std::ofstream(path, std::ios::binary) << source;
    const std::string out = support::run_command(std::string(mrbc) + " -c " + path + " 2>&1");
    std::vector<std::string> lines;
    // The parser's text ends each error with a line break, as the compiler's does.
    for (const std::string &line : support::output_lines(out))
        if (line.rfind(path + ":", 0) == 0) lines.push_back("line " + line.substr(path.size() + 1) + "\n");
    std::filesystem::remove(path);
    return lines;
}

TEST_F(Misc, ParseListsTheSameErrorsAsTheCompiler)
{
    if (!getenv("BRAMBLEOAK_MRBC")) GTEST_SKIP() << "BRAMBLEOAK_MRBC is not set";
    // Twelve one-line methods, each with a duplicate parameter name, give one error per line. That
    // is two more than the parser keeps, so the cut at ten is compared too.
    std::string twelve;
    for (int i = 1; i <= 12; i++)
        twelve += "def f" + std::to_string(i) + "(a, a); end\n";
    const std::string sources[] = {"def x\n", "x = 1 +",     "a = ?", "def f(a, a); end; def g(b, b); end",
                                   twelve,    "\x01\x01\x01"};
    for (const std::string &src : sources) {
        std::vector<std::string> expected = mrbc_errors(src);
        // An empty list would mean that the compiler did not run or found nothing wrong, and there
        // would be nothing to compare the parser with.
        ASSERT_FALSE(expected.empty()) << src;
        // The parser keeps ten.
        if (expected.size() > 10) expected.resize(10);
        std::string joined;
        for (const std::string &l : expected)
            joined += l;
        // Called directly instead of through $mrb.parse, so the sources, control bytes included,
        // need no escaping into a Ruby literal. The result is read by its stored length, so a
        // stray NUL inside or after the text would show as a difference.
        mrb_value r = ffi_mrb_syntax_check(mrb, src.c_str());
        ASSERT_TRUE(mrb_string_p(r));
        EXPECT_EQ(std::string(RSTRING_PTR(r), (size_t)RSTRING_LEN(r)), joined) << src;
    }
}

TEST_F(Misc, ParseResultShapes)
{
    EXPECT_EQ(ruby("$mrb.parse('')"), "\"Syntax OK\"");
    EXPECT_EQ(ruby("$mrb.parse('def ok; 1; end')"), "\"Syntax OK\"");
    // One unterminated block: one line, ending in a line feed, no NUL.
    EXPECT_EQ(ruby("r = $mrb.parse(\"foo do\\n\"); [r.start_with?('line '), r.end_with?(\"\\n\"), "
                   "r.count(\"\\n\"), r.include?(\"\\0\")]"),
              "[true, true, 1, false]");
    // Text after a NUL is not looked at.
    EXPECT_EQ(ruby("$mrb.parse(\"1\\0 def\")"), "\"Syntax OK\"");
    EXPECT_EQ(ruby("$mrb.parse(nil)").rfind("raise TypeError", 0), 0u);
    // The doubled backslash leaves \n for Ruby to turn into a line feed inside its double-quoted
    // literal. The literal is closed in the call below, which counts line feeds: twelve errors
    // found, ten reported.
    std::string twelve = "$mrb.parse(\"";
    for (int i = 1; i <= 12; i++)
        twelve += "def f" + std::to_string(i) + "(a, a); end\\n";
    EXPECT_EQ(ruby(twelve + "\").count(\"\\n\")"), "10");
}

TEST_F(Misc, EvalRunsAtTheTopLevelAndPassesExceptionsOn)
{
    // A def yields a symbol in Ruby, yet eval returns nil: the value of the evaluated text is
    // dropped. Results must travel through globals, as $seen, $inner and $after do below, or
    // through definitions like this one, which the next ruby() call can use.
    EXPECT_EQ(ruby("$mrb.eval('def from_eval(x); x * 2; end')"), "nil");
    EXPECT_EQ(ruby("from_eval(21)"), "42");
    EXPECT_EQ(ruby("$mrb.eval('$seen = self.to_s'); $seen"), "\"main\"");
    // The very exception object raised by the text.
    EXPECT_EQ(ruby("$e = ArgumentError.new('mine'); begin; $mrb.eval('raise $e'); rescue => r; r.equal?($e); end"),
              "true");
    // The syntax error surfaces as a Ruby exception whose message starts with the line, so a
    // script can rescue it like any other.
    EXPECT_EQ(ruby("$mrb.eval('1 +')").rfind("raise SyntaxError: line 1", 0), 0u) << ruby("$mrb.eval('1 +')");
    EXPECT_EQ(ruby("$mrb.eval(:code)").rfind("raise TypeError", 0), 0u);
    // Evaluated code may call back into the bindings.
    EXPECT_EQ(ruby("$mrb.eval('$inner = FFI::MRB.new.parse(\"x\")'); $inner"), "\"Syntax OK\"");
    // Still usable after a failure.
    EXPECT_EQ(ruby("$mrb.eval('$after = 5'); $after"), "5");
}

TEST_F(Misc, DumpCodegenPrintsTheRoutinesAndReturnsNil)
{
    // The listing goes to the process's stdout and not into the return value, so it has to be
    // captured around the call.
    testing::internal::CaptureStdout();
    const std::string r = ruby("FFI::Compiler.new.dump_codegen('def f; [1].map { |x| x }; end; f')");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, "nil");
    // The top level, the method and the block: three routine listings.
    size_t count = 0;
    // Each routine listing holds the marker once, so its occurrences count the routines. Searching
    // on from at + 1 steps past the match just found; from at itself the loop would never end.
    for (size_t at = out.find("irep 0x"); at != std::string::npos; at = out.find("irep 0x", at + 1))
        count++;
    EXPECT_EQ(count, 3u) << out;
    // Both streams are captured: stdout to show that no listing is printed for broken source,
    // stderr only to keep any complaint about it out of the test output.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(ruby("FFI::Compiler.new.dump_codegen('def')"), "nil");
    const std::string bad_out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(bad_out.find("irep 0x"), std::string::npos);
}

// ---- Controllers and the clipboard

class MiscVideo : public Misc {
protected:
    // A scratch folder made for each test. gs.base_dir points into this path's own buffer, so dir
    // must not be reassigned while ffi_game_state is set.
    std::filesystem::path dir;
    GameState gs{};
    void SetUp() override
    {
        Misc::SetUp();
        // SDL reads the hint when the video subsystem starts, so it has to be set before the next
        // line. The dummy driver needs no display.
        SDL_SetHint(SDL_HINT_VIDEODRIVER, "dummy");
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
        std::string tmpl = (std::filesystem::temp_directory_path() / "ffimisc.XXXXXX").string();
        ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
        dir = tmpl;
        gs.base_dir = (char *)dir.c_str();
        ffi_game_state = &gs;
    }
    void TearDown() override
    {
        // The bindings must let go of gs before its folder is deleted and the fixture, which holds
        // gs, is destroyed.
        ffi_game_state = nullptr;
        std::filesystem::remove_all(dir);
        SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER);
        Misc::TearDown();
    }
};

TEST_F(MiscVideo, ClipboardText)
{
    ASSERT_EQ(SDL_SetClipboardText(""), 0);
    EXPECT_EQ(ruby("$misc.getclipboard"), "\"\"");
    ASSERT_EQ(SDL_SetClipboardText("copied \xC3\xA9"), 0);
    // The two bytes C3 A9 are one accented letter in UTF-8. They must come through unchanged; this
    // interpreter's inspect writes them as hex escapes.
    EXPECT_EQ(ruby("$misc.getclipboard"), "\"copied \\xc3\\xa9\"");
}

TEST_F(MiscVideo, RawJoystickBecomesAControllerOnceMapped)
{
    const int index = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_UNKNOWN, 2, 4, 0);
    ASSERT_GE(index, 0) << SDL_GetError();
    ASSERT_FALSE(SDL_IsGameController(index));
    SDL_Joystick *raw = SDL_JoystickOpen(index);
    ASSERT_NE(raw, nullptr);
    const SDL_JoystickID id = SDL_JoystickInstanceID(raw);
    char guid[33];
    SDL_JoystickGetGUIDString(SDL_JoystickGetGUID(raw), guid, sizeof(guid));
    // Mapping lines name the device without the GUID's CRC field.
    memset(guid + 4, '0', 4);
    const std::string mapping = std::string(guid) + ",Test Pad,a:b0,b:b1,x:b2,y:b3,leftx:a0,lefty:a1,";

    ruby("$misc.add_controller_config('" + mapping + "')");
    ruby("$misc.add_controller_config('" + mapping + "')");
    // SDL took the mapping, and the file holds it twice, one line each.
    char *known = SDL_GameControllerMappingForGUID(SDL_JoystickGetGUID(raw));
    ASSERT_NE(known, nullptr);
    EXPECT_NE(std::string(known).find("Test Pad"), std::string::npos);
    SDL_free(known);
    EXPECT_EQ(slurp(dir / FFI_MISC_USER_MAPPINGS_FILE), mapping + "\n" + mapping + "\n");

    EXPECT_EQ(ruby("$misc.convert_rawjoystick_to_controller(" + std::to_string(id) + ")"), "nil");
    ASSERT_NE(player_controllers[0], nullptr);
    EXPECT_EQ(SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(player_controllers[0])), id);
    // An id nobody holds does nothing.
    EXPECT_EQ(ruby("$misc.convert_rawjoystick_to_controller(987654)"), "nil");
    EXPECT_EQ(ruby("$misc.close_raw_joystick(987654)"), "nil");

    SDL_GameControllerClose(player_controllers[0]);
    player_controllers[0] = nullptr;
    SDL_JoystickDetachVirtual(index);
}

TEST_F(MiscVideo, CloseRawJoystick)
{
    const int index = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_UNKNOWN, 1, 1, 0);
    ASSERT_GE(index, 0) << SDL_GetError();
    SDL_Joystick *raw = SDL_JoystickOpen(index);
    ASSERT_NE(raw, nullptr);
    const SDL_JoystickID id = SDL_JoystickInstanceID(raw);
    EXPECT_EQ(ruby("$misc.close_raw_joystick(" + std::to_string(id) + ")"), "nil");
    // SDL looks up instance ids among open joysticks, so null here shows that the single handle
    // opened above was closed. raw must not be used after this.
    EXPECT_EQ(SDL_JoystickFromInstanceID(id), nullptr);
    SDL_JoystickDetachVirtual(index);
}

// ---- Measuring, on a real render context

class MiscMeasure : public MiscVideo {
protected:
    RenderContext *ctx = nullptr;
    void SetUp() override
    {
        MiscVideo::SetUp();
        // Set before the render context is created, so that drawing needs no graphics hardware.
        SDL_SetHint(SDL_HINT_RENDER_DRIVER, "software");
        const char *build = getenv("BRAMBLEOAK_BUILD_DIR");
        // Fonts come from the build folder when the variable is set, otherwise from beside the
        // executable. TearDown works out the same path again to unmount it, so the two expressions
        // must stay alike.
        std::string fonts = build ? build : SDL_GetBasePath();
        ASSERT_NE(PHYSFS_mount(fonts.c_str(), NULL, 1), 0);
        ASSERT_NE(PHYSFS_mount(dir.c_str(), NULL, 1), 0);
        // Width and height differ on purpose: a measurement that swapped them would give [8, 16].
        std::string cmd = "/usr/bin/python3 -c \"from PIL import Image; Image.new('RGBA', (16, 8)).save('" +
                          (dir / "box.png").string() + "')\"";
        ASSERT_EQ(system(cmd.c_str()), 0);
        ASSERT_EQ(threadstream_init(), 1);
        ctx = render_context_new();
        ASSERT_NE(ctx, nullptr) << SDL_GetError();
        ffi_render_context = ctx;
    }
    void TearDown() override
    {
        ffi_render_context = nullptr;
        // GoogleTest runs TearDown even when an assertion in SetUp failed, so ctx may still be
        // null. The stream is shut down after the context, the reverse of SetUp.
        if (ctx) render_context_delete(ctx);
        threadstream_quit();
        const char *build = getenv("BRAMBLEOAK_BUILD_DIR");
        PHYSFS_unmount(build ? build : SDL_GetBasePath());
        PHYSFS_unmount(dir.c_str());
        MiscVideo::TearDown();
    }
    std::pair<float, float> measure(const char *text, int32_t px)
    {
        // Negative starting values make an output that was never written stand out, since no real
        // size is below zero.
        float w = -1, h = -1;
        fontatlas_calcstringrect(ctx->default_font, text, px, &w, &h);
        return {w, h};
    }
    std::string floats(std::pair<float, float> wh)
    {
        char buf[128];
        // The floats are formatted by the interpreter's own inspect, so they have the same digits
        // as the array text that ruby() returns. A printf format could round differently and fail
        // on equal values.
        snprintf(buf, sizeof(buf), "[%s, %s]", mrb_str_to_cstr(mrb, mrb_inspect(mrb, mrb_float_value(mrb, wh.first))),
                 mrb_str_to_cstr(mrb, mrb_inspect(mrb, mrb_float_value(mrb, wh.second))));
        return buf;
    }
};

TEST_F(MiscMeasure, TextIsMeasuredAtTwentyTwoPlusTwiceTheSizeEnum)
{
    // The size is 22 + 2 * n: 0 gives 22, 2 gives 26 and -1 gives 20. Negative values are accepted
    // and not clamped.
    EXPECT_EQ(ffi_misc_text_pixel_size(0), 22);
    EXPECT_EQ(ffi_misc_text_pixel_size(1), 24);
    EXPECT_EQ(ffi_misc_text_pixel_size(-1), 20);
    EXPECT_EQ(ruby("$misc.calcstringbox('Hello', 0, 'font.ttf')"), floats(measure("Hello", 22)));
    EXPECT_EQ(ruby("$misc.calcstringbox('Hello', 2, 'font.ttf')"), floats(measure("Hello", 26)));
    EXPECT_EQ(ruby("$misc.calcstringbox('Hello', -1, 'font.ttf')"), floats(measure("Hello", 20)));
    // Guards the comparisons above: if both sizes measured alike, they would pass even with the
    // size argument ignored.
    EXPECT_NE(measure("Hello", 22), measure("Hello", 26));
    EXPECT_EQ(ruby("$misc.calcstringbox('', 0, 'font.ttf')[0]"), "0.0");
    // A font that cannot be had is measured with the default font.
    EXPECT_EQ(ruby("$misc.calcstringbox('Hello', 0, 'fonts/none.ttf')"), floats(measure("Hello", 22)));
    EXPECT_EQ(ruby("$misc.calcstringbox('Hello', 0, nil)").rfind("raise TypeError", 0), 0u);
    // Without a render context text measures as zero instead of raising. TearDown deletes the
    // context through ctx, so clearing this pointer loses nothing.
    ffi_render_context = nullptr;
    EXPECT_EQ(ruby("$misc.calcstringbox('Hello', 0, 'font.ttf')"), "[0.0, 0.0]");
}

TEST_F(MiscMeasure, SpriteSizesComeFromTheFileOrTheFallback)
{
    EXPECT_EQ(ruby("$misc.calcspritebox('box.png')"), "[16, 8]");
    EXPECT_EQ(ruby("$misc.calcspritebox('missing.png')"), "[256, 256]");
    ffi_render_context = nullptr;
    EXPECT_EQ(ruby("$misc.calcspritebox('box.png')"), "nil");
}

// PNGs with a valid 16 x 8 header whose data cannot be decoded, written by
// Python's zlib and struct: calcspritebox answers what will be drawn, the
// fallback, from the first call on, as it does once the render thread has
// tried; a good file written in its place is measured again.
TEST_F(MiscMeasure, ASpriteThatCannotBeDecodedMeasuresAsTheFallbackFromTheStart)
{
    const std::string script = R"PY(
import struct, sys, zlib
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
def png(idat):
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 16, 8, 8, 6, 0, 0, 0)) +
            chunk(b'IDAT', idat) + chunk(b'IEND', b''))
good = zlib.compress(b''.join(b'\x00' + b'\x80' * 64 for _ in range(8)))
out = sys.argv[1]
open(out + '/garbage.png', 'wb').write(png(bytes(range(7, 250, 3)) * 4))
open(out + '/short.png', 'wb').write(png(zlib.compress(b'\x00' + b'\x80' * 64)))  # one row of eight
open(out + '/badfilter.png', 'wb').write(png(zlib.compress(b'\x09' * (65 * 8))))
open(out + '/good.png', 'wb').write(png(good))
)PY";
    std::ofstream(dir / "craft.py") << script;
    ASSERT_EQ(system(("/usr/bin/python3 '" + (dir / "craft.py").string() + "' '" + dir.string() + "'").c_str()), 0);
    EXPECT_EQ(ruby("$misc.calcspritebox('good.png')"), "[16, 8]");

    for (const char *name : {"garbage.png", "short.png", "badfilter.png"}) {
        SCOPED_TRACE(name);
        const std::string call = std::string("$misc.calcspritebox('") + name + "')";
        EXPECT_EQ(ruby(call), "[256, 256]");
        EXPECT_EQ(ruby(call), "[256, 256]"); // later ticks, never drawn
        SDL_LockMutex(ctx->render_lock);
        EXPECT_EQ(lookup_texture(ctx, name).texture, ctx->fallback_texture);
        SDL_UnlockMutex(ctx->render_lock);
        EXPECT_EQ(ruby(call), "[256, 256]");
    }

    // Made good (another size): measured anew, before any draw.
    std::filesystem::copy_file(dir / "good.png", dir / "garbage.png",
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(ruby("$misc.calcspritebox('garbage.png')"), "[16, 8]");
    std::filesystem::copy_file(dir / "good.png", dir / "never.png");
    const std::string good = slurp(dir / "good.png");
    std::ofstream(dir / "cut.png", std::ios::binary) << good.substr(0, 40); // the data cut off
    EXPECT_EQ(ruby("$misc.calcspritebox('cut.png')"), "[256, 256]");
    std::ofstream(dir / "cut.png", std::ios::binary) << good;
    EXPECT_EQ(ruby("$misc.calcspritebox('cut.png')"), "[16, 8]");

    // Beyond what the renderer takes, it is drawn as the fallback too.
    ctx->max_texture_width = 8;
    EXPECT_EQ(ruby("$misc.calcspritebox('never.png')"), "[256, 256]");
}

TEST_F(MiscMeasure, MeasuringOnTheSimulationThreadWhileTheRenderThreadDraws)
{
    // Ruby runs on its own thread, as the simulation does, while this one
    // uses the renderer, the texture cache and the glyph cache as a frame would.
    std::atomic<bool> done{false};
    // Written by the simulation thread alone and read here only after join, so they need no lock.
    std::string text_result, sprite_result;
    std::thread sim([&] {
        for (int i = 0; i < 200; i++) {
            // Values created from C stay in the interpreter's arena, and so stay alive, until it
            // is restored. Without this they would pile up over the 200 rounds.
            const int ai = mrb_gc_arena_save(mrb);
            // 7 and 5 share no factor, so the rounds go through 35 pairs of text and size, at 22
            // to 30 pixels.
            text_result = ruby("$misc.calcstringbox('Measure " + std::to_string(i % 7) + "', " + std::to_string(i % 5) +
                               ", 'font.ttf')");
            sprite_result = ruby("$misc.calcspritebox('box.png')");
            mrb_gc_arena_restore(mrb, ai);
        }
        done = true;
    });
    uint32_t cp = 'A';
    while (!done) {
        SDL_LockMutex(ctx->render_lock);
        lookup_texture(ctx, "box.png");
        // cp % 5 gives the same five pixel sizes that the other thread measures, so both threads
        // keep meeting in the same part of the glyph cache. 'A' is 65 and starts at 22.
        fontatlas_getglyph(ctx->default_font, cp, 22 + 2 * (int32_t)(cp % 5));
        SDL_UnlockMutex(ctx->render_lock);
        cp = cp == 'z' ? 'A' : cp + 1;
    }
    sim.join();
    EXPECT_EQ(sprite_result, "[16, 8]");
    // Checks only that the last measurement returned an array; an exception would begin with
    // "raise".
    EXPECT_EQ(text_result.front(), '[');
}

TEST_F(MiscMeasure, WindowTitleIsSetByTheRenderThreadsNextFrame)
{
    window_requests_init(); // this thread draws
    EXPECT_EQ(ruby("$misc.set_window_title('My Game')"), "nil");
    // The setter only leaves a request behind; drawing one frame on this thread carries it out, so
    // the title can be checked right after.
    draw_iteration(ctx);
    EXPECT_STREQ(SDL_GetWindowTitle(ctx->window), "My Game");
}

TEST_F(MiscMeasure, ClipboardAskedFromAnotherThreadIsAnsweredByTheFrame)
{
    ASSERT_EQ(SDL_SetClipboardText("copied text"), 0) << SDL_GetError();
    window_requests_init(); // this thread draws
    struct Asker {
        static int run(void *out)
        {
            // Publishes the pointer atomically, since the drawing thread polls it while this one
            // is running.
            SDL_AtomicSetPtr((void **)out, window_request_clipboard_text());
            return 0;
        }
    };
    char *answer = NULL;
    SDL_Thread *t = SDL_CreateThread(Asker::run, "asker", &answer);
    // Frames until the asker has its answer (it gives up after half a second).
    for (int i = 0; i < 200 && !SDL_AtomicGetPtr((void **)&answer); i++) {
        draw_iteration(ctx);
        // 200 rounds of at least 5 ms make a second or more, longer than the asker waits, so the
        // loop does not stop drawing while an answer is still possible.
        SDL_Delay(5);
    }
    // Joined before the assertion, which would return from the test while the thread could still
    // write to answer on this stack.
    SDL_WaitThread(t, NULL);
    ASSERT_NE(answer, nullptr);
    EXPECT_STREQ(answer, "copied text");
    SDL_free(answer);
}

} // namespace
