// XML and JSON: the event driver over expat, and the Ruby values checked
// against what Python's xml.etree and json make of the same documents.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <SDL.h>
#include <physfs.h>
#include <mruby.h>
#include <mruby/array.h>
#include <mruby/compile.h>
#include <mruby/hash.h>
#include <mruby/string.h>
#include <mruby/variable.h>

#include "bindings/ffi.h"
#include "bindings/ffi_misc.h"
#include "bindings/parse.h"
#include "support/misc.h"
#include "support/interpreter.h"
#include "support/oracle.h"

namespace {

// Reduces parse results to flat text that can be compared exactly: Ruby values become canonical
// strings, matched against the rows printed by a Python script, and callbacks of the event driver
// are logged as strings in a list. The Parse fixture opens an interpreter for each test and
// registers the FFI module on it, then parses either through the C functions or by evaluating Ruby
// code. The XmlDriver tests need no interpreter: they fill an XmlHandler whose user pointer leads
// back to a Recorder, then check the event order, return value, status and message. Documents
// travel as hex, so tabs and newlines inside them can't split a row.
std::string hex_of(const char *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        // The unsigned cast keeps the index within 0 to 15; where char is signed, a byte of 0x80
        // or above would otherwise index before the table. 'Z' (0x5A) comes out as "5a".
        out += digits[(unsigned char)p[i] >> 4];
        out += digits[(unsigned char)p[i] & 15];
    }
    return out;
}

std::string bytes_of_hex(const std::string &hex)
{
    std::string out;
    // Two digits make one byte, so "3c61" gives "<a". An odd last digit is dropped by the i + 1
    // bound, and an empty string gives an empty document.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += (char)std::stoi(hex.substr(i, 2), nullptr, 16);
    return out;
}

// The canonical text the reference script writes (see its header).
std::string canon(mrb_state *mrb, mrb_value v)
{
    // Prefixes keep the types apart in the text: integer 1 is "i1", float 1.0 is "f1" and string
    // "1" is "s31", so a value of the wrong type can't compare equal.
    if (mrb_nil_p(v)) return "nil";
    if (mrb_true_p(v)) return "true";
    if (mrb_false_p(v)) return "false";
    if (mrb_integer_p(v)) return "i" + std::to_string((long long)mrb_integer(v));
    if (mrb_float_p(v)) {
        char buf[64];
        // Seventeen significant digits tell any two doubles apart, so this comparison is exact:
        // 2.5 prints as "f2.5", 0.1 as "f0.10000000000000001".
        snprintf(buf, sizeof(buf), "f%.17g", mrb_float(v));
        return buf;
    }
    // Taking the length from the Ruby string keeps bytes after an embedded NUL in the comparison.
    if (mrb_string_p(v)) return "s" + hex_of(RSTRING_PTR(v), (size_t)RSTRING_LEN(v));
    if (mrb_symbol_p(v)) return std::string(":") + mrb_sym_name(mrb, mrb_symbol(v));
    if (mrb_array_p(v)) {
        std::string out = "[";
        for (mrb_int i = 0; i < RARRAY_LEN(v); i++) {
            if (i) out += ",";
            out += canon(mrb, RARRAY_PTR(v)[i]);
        }
        return out + "]";
    }
    if (mrb_hash_p(v)) {
        // An mruby Hash lists its keys in insertion order, so the text also checks that members
        // arrive in document order.
        mrb_value keys = mrb_hash_keys(mrb, v);
        std::string out = "{";
        for (mrb_int i = 0; i < RARRAY_LEN(keys); i++) {
            if (i) out += ",";
            mrb_value k = RARRAY_PTR(keys)[i];
            out += canon(mrb, k) + "=>" + canon(mrb, mrb_hash_get(mrb, v, k));
        }
        return out + "}";
    }
    // A value of some other type still gives text, which then mismatches any expectation built
    // from the forms above.
    return "?";
}

// Runs the script in the given mode and returns one row per output line, split at tabs. The
// meaning of the fields depends on the mode: three for "xml", two for "json".
std::vector<std::vector<std::string>> reference(const char *mode)
{
    std::vector<std::vector<std::string>> rows;
    int status = 0;
    const std::string out = support::run_python("tests/fixtures/misc/parse_reference.py", mode, &status);
    // No failure is recorded here; the callers' minimum row counts are what stop a test that got
    // no rows.
    if (status == -1) return rows;
    for (const std::string &line : support::output_lines(out)) {
        std::vector<std::string> fields;
        size_t start = 0, tab;
        while ((tab = line.find('\t', start)) != std::string::npos) {
            fields.push_back(line.substr(start, tab - start));
            start = tab + 1;
        }
        // Whatever follows the last tab is a field too, even when empty, so two tabs always make
        // three fields.
        fields.push_back(line.substr(start));
        rows.push_back(fields);
    }
    // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value.
    // The rows read so far are still handed back.
    EXPECT_EQ(status, 0) << mode;
    return rows;
}

class Parse : public ::testing::Test {
protected:
    mrb_state *mrb = nullptr;
    void SetUp() override
    {
        mrb = support::open_game_interpreter();
        ASSERT_NE(mrb, nullptr);
        game_state.ffi_module = mrb_define_module(mrb, "FFI");
        ffi_game_state = &game_state;
        ffi_init_misc(&game_state);
    }
    void TearDown() override { support::close_game_interpreter(mrb); }

    std::string ruby(const std::string &code) { return ruby_eval(mrb, code); }
};

TEST_F(Parse, XmlDocumentsMatchPythonsElementTree)
{
    auto rows = reference("xml");
    // Without a minimum, an empty reference would skip the loop and the test would pass having
    // compared nothing.
    ASSERT_GT(rows.size(), 40u);
    for (const auto &row : rows) {
        ASSERT_EQ(row.size(), 3u);
        const std::string doc = bytes_of_hex(row[0]);
        // Objects made from C stay in the GC arena until it is restored. Restoring once per row
        // keeps the arena from growing, and must come after canon has read the value.
        const int ai = mrb_gc_arena_save(mrb);
        // Fields are the document in hex, the strip flag ("1" for on) and the expected canonical
        // text.
        mrb_value v = parse_xml_to_ruby(mrb, doc.data(), doc.size(), row[1] == "1");
        EXPECT_EQ(canon(mrb, v), row[2]) << "document: " << doc << "\nstrip: " << row[1];
        mrb_gc_arena_restore(mrb, ai);
    }
}

TEST_F(Parse, JsonDocumentsMatchPythonsJson)
{
    auto rows = reference("json");
    ASSERT_GT(rows.size(), 20u);
    for (const auto &row : rows) {
        ASSERT_EQ(row.size(), 2u);
        const std::string doc = bytes_of_hex(row[0]);
        const int ai = mrb_gc_arena_save(mrb);
        // JSON is passed as a C string, without a length, whereas the XML call above gets data and
        // size.
        EXPECT_EQ(canon(mrb, parse_json_to_ruby(mrb, doc.c_str())), row[1]) << "document: " << doc;
        mrb_gc_arena_restore(mrb, ai);
    }
}

TEST_F(Parse, JsonTextAfterTheFirstValueIsIgnored)
{
    // Expected strings are in canon's hex form: s61 is "a" and s78 is "x".
    struct Case {
        const char *doc, *expected;
    } cases[] = {
        {"[1] trailing", "[i1]"},
        {"{\"a\":true}{\"b\":false}", "{s61=>true}"},
        {"42abc", "i42"},
        {"  \"x\"  ,", "s78"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(canon(mrb, parse_json_to_ruby(mrb, c.doc)), c.expected) << c.doc;
    }
}

TEST_F(Parse, DeepJsonIsRefusedNotRecursedInto)
{
    // The brackets balance, 5000 opened and 5000 closed, so nil can only come from the depth and
    // not from bad syntax.
    std::string deep(5000, '[');
    deep += std::string(5000, ']');
    EXPECT_EQ(canon(mrb, parse_json_to_ruby(mrb, deep.c_str())), "nil");
}

TEST_F(Parse, RubyMethodsTakeTheirArgumentsAsDocumented)
{
    EXPECT_EQ(ruby("FFI::Misc.new.parse_json('{\"k\": [1, 2.5, null]}')"), "{\"k\"=>[1, 2.5, nil]}");
    // The text is taken up to its first NUL byte.
    EXPECT_EQ(ruby("FFI::Misc.new.parse_json(\"[1]\\0garbage\")"), "[1]");
    // With the NUL in front, the text is empty, which gives nil and not an exception.
    EXPECT_EQ(ruby("FFI::Misc.new.parse_json(\"\\0[1]\")"), "nil");
    // The document itself is an element with a nil name, and the root tag is its first child. That
    // is why other tests begin with [:children][0].
    EXPECT_EQ(ruby("FFI::Misc.new.parse_xml('<a>x</a>', false)"),
              "{:type=>:element, :name=>nil, :children=>[{:type=>:element, :name=>\"a\", :children=>"
              "[{:type=>:content, :data=>\"x\"}]}]}");
    // XML is taken with its length: a NUL inside it is an error, not an end.
    EXPECT_EQ(ruby("FFI::Misc.new.parse_xml(\"<a/>\\0\", true)"), "nil");
    EXPECT_EQ(ruby("FFI::Misc.new.parse_xml('<a>', true)"), "nil");
    // strip is read for its truthiness.
    EXPECT_EQ(ruby("FFI::Misc.new.parse_xml('<a> </a>', nil)[:children][0][:children].size"), "1");
    // 1 is truthy, so the blank text is stripped and dropped, leaving no child; with nil above it
    // stays as one child.
    EXPECT_EQ(ruby("FFI::Misc.new.parse_xml('<a> </a>', 1)[:children][0][:children].size"), "0");
    // A wrong argument type must raise TypeError, unlike malformed input, which returns nil. The
    // rescue names only TypeError, so another exception or a normal return gives different text.
    for (const char *bad :
         {"FFI::Misc.new.parse_json(1)", "FFI::Misc.new.parse_json(nil)", "FFI::Misc.new.parse_xml(:a, true)",
          "FFI::Misc.new.parse_json_file(2)", "FFI::Misc.new.parse_xml_file(nil, true)"}) {
        EXPECT_EQ(ruby((std::string("begin; ") + bad + "; :no_error; rescue TypeError; :type_error; end").c_str()),
                  ":type_error")
            << bad;
    }
}

TEST_F(Parse, LargeDocumentSurvivesGarbageCollection)
{
    // Enough nodes that the collector runs while the tree is being built.
    std::string doc = "<root>";
    for (int i = 0; i < 20000; i++)
        doc += "<item n=\"" + std::to_string(i) + "\">text " + std::to_string(i) + "</item>";
    doc += "</root>";
    mrb_value v = parse_xml_to_ruby(mrb, doc.data(), doc.size(), 1);
    // A full collection right after the parse would free any node not reachable from the tree or
    // otherwise protected.
    mrb_full_gc(mrb);
    ASSERT_TRUE(mrb_hash_p(v));
    // The global makes the tree reachable from Ruby code and keeps it alive through the
    // evaluations that follow.
    mrb_gv_set(mrb, mrb_intern_lit(mrb, "$doc"), v);
    EXPECT_EQ(ruby("$doc[:children][0][:children].size"), "20000");
    // Index 19999 is the last item, numbered from 0, so this also shows that no node was lost or
    // reordered.
    EXPECT_EQ(ruby("$doc[:children][0][:children][19999][:attributes]"), "{\"n\"=>\"19999\"}");
    EXPECT_EQ(ruby("$doc[:children][0][:children][12345][:children][0][:data]"), "\"text 12345\"");
}

TEST_F(Parse, RaiseInsideAConversionCallbackDoesNotCrossExpat)
{
    // A broken String#strip! raises inside the content callback: the parse
    // goes on with the text unstripped.
    ruby("class String; def strip!; raise 'broken strip'; end; end");
    EXPECT_EQ(ruby("FFI::Misc.new.parse_xml('<a> x </a>', true)[:children][0][:children]"),
              "[{:type=>:content, :data=>\" x \"}]");
}

TEST_F(Parse, FilesAreReadThroughTheSandboxedFileSystem)
{
    // The process id keeps test runs going on at the same time out of each other's directory.
    const std::string dir = std::filesystem::temp_directory_path() / ("parse-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir + "/data");
    // Each temporary stream is closed at the end of its statement, so the content is on disk
    // before the parser opens the file.
    std::ofstream(dir + "/data/doc.json") << "{\"n\": 3}";
    std::ofstream(dir + "/data/doc.xml") << "<?xml version=\"1.0\"?>\n<doc a=\"b\">\n  <x/>\n</doc>\n";
    std::ofstream(dir + "/data/bad.xml") << "<doc>";
    ASSERT_NE(PHYSFS_init(NULL), 0);
    ASSERT_NE(PHYSFS_mount(dir.c_str(), NULL, 0), 0);
    EXPECT_EQ(ruby("FFI::Misc.new.parse_json_file('data/doc.json')"), "{\"n\"=>3}");
    EXPECT_EQ(ruby("FFI::Misc.new.parse_json_file('data/none.json')"), "nil");
    // Stripping removes the line breaks and indentation around <x/>, leaving it as the only child
    // of doc.
    EXPECT_EQ(ruby("FFI::Misc.new.parse_xml_file('data/doc.xml', true)[:children][0][:children]"),
              "[{:type=>:element, :name=>\"x\", :children=>[]}]");
    // A malformed file and a missing one look the same to Ruby: both give nil.
    EXPECT_EQ(ruby("FFI::Misc.new.parse_xml_file('data/bad.xml', true)"), "nil");
    EXPECT_EQ(ruby("FFI::Misc.new.parse_xml_file('data/none.xml', true)"), "nil");
    // PhysFS is shut down first, so the directory is no longer mounted when it is removed.
    PHYSFS_deinit();
    std::filesystem::remove_all(dir);
}

// ---- The event driver itself

struct Recorder {
    std::vector<std::string> events;
    // Numbers start at 0 with "start", so -1 matches no event.
    int cancel_at = -1; // the event number whose callback returns 0
    // Kept apart from events so tests can check how often on_end ran without it showing up in the
    // event list.
    int ends = 0;
};

// Logs one event and returns the callback's answer: 1 to go on, 0 to cancel. Attributes and
// processing instructions read "attr x=1" and "pi app=go", other kinds "open a".
int32_t record(XmlHandler *h, const char *kind)
{
    Recorder *r = (Recorder *)h->user;
    std::string e = kind;
    if (h->name && (e == "attr" || e == "pi"))
        e += " " + std::string(h->name, h->name_length) + "=";
    else
        e += " ";
    // Name and data are read by their lengths, so no terminating NUL is relied on.
    e += std::string(h->data, h->data_length);
    r->events.push_back(e);
    // The event just pushed has index size - 1; with cancel_at = 1 the second event is the one
    // that returns 0.
    return (int)r->events.size() - 1 == r->cancel_at ? 0 : 1;
}

void recording_handler(XmlHandler *h, Recorder *r)
{
    // Clearing the struct nulls each callback not assigned below and resets status and message.
    memset(h, 0, sizeof(*h));
    h->user = r;
    // Lambdas without captures convert to plain function pointers, so the Recorder has to be
    // reached through user. This one always returns 1: cancel_at can't stop event 0.
    h->on_start = [](XmlHandler *h) -> int32_t {
        ((Recorder *)h->user)->events.push_back("start");
        return 1;
    };
    h->on_end = [](XmlHandler *h) { ((Recorder *)h->user)->ends++; };
    h->on_element_start = [](XmlHandler *h) { return record(h, "open"); };
    h->on_content = [](XmlHandler *h) { return record(h, "text"); };
    h->on_attribute = [](XmlHandler *h) { return record(h, "attr"); };
    h->on_element_end = [](XmlHandler *h) -> int32_t {
        Recorder *r = (Recorder *)h->user;
        r->events.push_back("close");
        return (int)r->events.size() - 1 == r->cancel_at ? 0 : 1;
    };
    h->on_processing_instruction = [](XmlHandler *h) { return record(h, "pi"); };
}

// Reinstalls all callbacks before parsing. A test that replaces one must call recording_handler
// itself and then parse_xml directly.
int run(const std::string &doc, Recorder *r, XmlHandler *h)
{
    recording_handler(h, r);
    return parse_xml(doc.data(), doc.size(), h);
}

TEST(XmlDriver, EventsInDocumentOrderWithTextBufferedUntilMarkup)
{
    Recorder r;
    XmlHandler h;
    const std::string doc = "<?xml version='1.0'?><?app go?><a x='1' e='' y='2'>one<!--c-->two<![CDATA[&]]>"
                            "<b/>&#x263A;</a>";
    ASSERT_EQ(run(doc, &r, &h), 1);
    // The XML declaration and the empty attribute e produce no event. The comment doesn't split
    // the text, and the CDATA "&" joins it, giving "onetwo&" when <b/> arrives. The reference
    // &#x263A; arrives as the UTF-8 bytes E2 98 BA.
    const std::vector<std::string> expected = {
        "start",        "pi app=go", "open a", "attr x=1",          "attr y=2",
        "text onetwo&", "open b",    "close",  "text \xE2\x98\xBA", "close",
    };
    EXPECT_EQ(r.events, expected);
    EXPECT_EQ(r.ends, 1);
    EXPECT_EQ(h.status, 1);
    EXPECT_EQ(h.message, nullptr);
}

TEST(XmlDriver, OnlyAttributesWrittenInTheDocumentAreDelivered)
{
    Recorder r;
    XmlHandler h;
    // The DTD gives d a default value, yet only w, which is written in the tag, may be reported.
    ASSERT_EQ(run("<!DOCTYPE a [<!ATTLIST a d CDATA 'dflt'>]><a w='1'/>", &r, &h), 1);
    EXPECT_EQ(r.events, (std::vector<std::string>{"start", "open a", "attr w=1", "close"}));
}

TEST(XmlDriver, ExternalEntitiesAreNeverLoaded)
{
    const std::string secret = std::filesystem::temp_directory_path() / "xml-driver-secret.txt";
    std::ofstream(secret) << "SECRET";
    Recorder r;
    XmlHandler h;
    const std::string doc = "<!DOCTYPE a [<!ENTITY s SYSTEM 'file://" + secret + "'>]><a>&s;</a>";
    // The return value is left open on purpose of the check: what counts is that the file's text
    // shows up in no event.
    run(doc, &r, &h);
    for (const std::string &e : r.events)
        EXPECT_EQ(e.find("SECRET"), std::string::npos) << e;
    std::filesystem::remove(secret);
}

TEST(XmlDriver, FailuresCarryTheirMessageAndStillEnd)
{
    struct Case {
        std::string doc;
        const char *message;
    } cases[] = {
        {"", "XML document is incomplete or malformed"},
        {"<a>", "XML document is incomplete or malformed"},
        {"<a><b>", "XML document is incomplete or malformed"},
        {"   ", "XML document is incomplete or malformed"},
        {"<a></b>", "Close tag does not match open tag (<Tag> .. </OtherTag>)"},
        {"<a>&bogus;</a>", "Invalid character or entity reference (&whatever;)"},
        {"<a>&#0;</a>", "Invalid character or entity reference (&whatever;)"},
        {"<a/><b/>", "Syntax error (unexpected byte)"},
        {"<a <b/>", "Syntax error (unexpected byte)"},
        {"hello", "Syntax error (unexpected byte)"},
        {"<a/>junk", "Syntax error (unexpected byte)"},
        {"<a x='1' x='2'/>", "Syntax error (unexpected byte)"},
    };
    for (const Case &c : cases) {
        Recorder r;
        XmlHandler h;
        // Each failure has the same shape: 0 returned, status -1, a message set and on_end called
        // exactly once.
        EXPECT_EQ(run(c.doc, &r, &h), 0) << c.doc;
        EXPECT_EQ(h.status, -1) << c.doc;
        ASSERT_NE(h.message, nullptr) << c.doc;
        EXPECT_STREQ(h.message, c.message) << c.doc;
        EXPECT_EQ(r.ends, 1) << c.doc;
    }
}

TEST(XmlDriver, DeepNestingAndLongNamesOverflowTheNameStack)
{
    // These tags are never closed, so getting the overflow message instead of the "incomplete" one
    // shows that the parse stopped before the end of input.
    std::string deep;
    for (int i = 0; i < 5000; i++)
        deep += "<a>";
    // A single name as long as the whole stack is refused as well, for elements and attributes
    // alike.
    std::string long_name = "<" + std::string(XML_NAME_STACK_BYTES, 'n') + "/>";
    std::string long_attr = "<a " + std::string(XML_NAME_STACK_BYTES, 'n') + "='1'/>";
    for (const std::string &doc : {deep, long_name, long_attr}) {
        Recorder r;
        XmlHandler h;
        EXPECT_EQ(run(doc, &r, &h), 0);
        ASSERT_NE(h.message, nullptr);
        EXPECT_STREQ(h.message, "Stack overflow (too deeply nested tags or too long element/attribute name)");
        EXPECT_EQ(r.ends, 1);
    }
    // Just under the limit is fine: 4095 open names of one byte each.
    std::string fits;
    for (int i = 0; i < 4095; i++)
        fits += "<a>";
    for (int i = 0; i < 4095; i++)
        fits += "</a>";
    Recorder r;
    XmlHandler h;
    EXPECT_EQ(run(fits, &r, &h), 1) << (h.message ? h.message : "");
}

TEST(XmlDriver, ACallbackReturningZeroCancels)
{
    // Cancel at each event in turn: the parse stops right there.
    const std::string doc = "<a x='1'>t<?p q?></a>";
    // The events are start (0), open a (1), attr x=1 (2), text t (3), pi p=q (4) and close (5), so
    // the loop covers each one after start.
    for (int at = 1; at <= 5; at++) {
        Recorder r;
        r.cancel_at = at;
        XmlHandler h;
        EXPECT_EQ(run(doc, &r, &h), 0) << at;
        // Event number at is logged and nothing after it: cancelling at 3 leaves four events.
        EXPECT_EQ((int)r.events.size(), at + 1) << at;
        ASSERT_NE(h.message, nullptr);
        EXPECT_STREQ(h.message, "Cancelled");
        EXPECT_EQ(r.ends, 1);
    }
    Recorder r;
    XmlHandler h;
    recording_handler(&h, &r);
    // Replaced after recording_handler, which would overwrite it. It logs nothing, so the list
    // stays empty, but on_end still runs.
    h.on_start = [](XmlHandler *) -> int32_t { return 0; };
    EXPECT_EQ(parse_xml("<a/>", 4, &h), 0);
    EXPECT_STREQ(h.message, "Cancelled");
    EXPECT_TRUE(r.events.empty());
    EXPECT_EQ(r.ends, 1);
}

TEST(XmlDriver, NullCallbacksNullHandlerAndMissingFile)
{
    XmlHandler h;
    memset(&h, 0, sizeof(h));
    // All callbacks are null here and the parse still succeeds; 21 is the document's length in
    // bytes.
    EXPECT_EQ(parse_xml("<a b='c'>d<?e f?></a>", 21, &h), 1);
    EXPECT_EQ(parse_xml("<a/>", 4, NULL), 0);

    ASSERT_NE(PHYSFS_init(NULL), 0);
    Recorder r;
    recording_handler(&h, &r);
    EXPECT_EQ(parse_xml_file("no/such/file.xml", &h), 0);
    EXPECT_EQ(h.status, -1);
    EXPECT_STREQ(h.message, "Couldn't load file");
    EXPECT_TRUE(r.events.empty());
    // A file that can't be loaded never starts a parse, so on_end isn't called, unlike in the
    // syntax failures above.
    EXPECT_EQ(r.ends, 0);
    PHYSFS_deinit();
}

std::atomic<int> reallocs_seen;
SDL_realloc_func sdl_realloc;

void *counting_realloc(void *p, size_t n)
{
    reallocs_seen++;
    return sdl_realloc(p, n);
}

// A text of a megabyte arriving in a million small pieces grows its buffer
// a few dozen times, not once per few hundred bytes.
TEST(XmlDriver, ALongTextGrowsItsBufferGeometrically)
{
    std::string doc = "<a>";
    for (int i = 0; i < 500000; i++)
        doc += "x&amp;";
    doc += "</a>";
    Recorder r;
    XmlHandler h;
    recording_handler(&h, &r);
    static uint32_t text_length;
    h.on_content = [](XmlHandler *h) -> int32_t {
        text_length = h->data_length;
        return 1;
    };
    SDL_malloc_func m;
    SDL_calloc_func c;
    SDL_free_func f;
    SDL_GetMemoryFunctions(&m, &c, &sdl_realloc, &f);
    ASSERT_EQ(SDL_SetMemoryFunctions(m, c, counting_realloc, f), 0);
    reallocs_seen = 0;
    const int ok = parse_xml(doc.data(), doc.size(), &h);
    SDL_SetMemoryFunctions(m, c, sdl_realloc, f);
    ASSERT_EQ(ok, 1) << (h.message ? h.message : "");
    EXPECT_EQ(text_length, 1000000u);
    EXPECT_LT(reallocs_seen.load(), 100);
}

TEST(XmlDriver, PositionFollowsTheDocument)
{
    Recorder r;
    XmlHandler h;
    recording_handler(&h, &r);
    // Static because a lambda without captures can't use an ordinary local variable.
    static uint32_t line_at_b;
    h.on_element_start = [](XmlHandler *h) -> int32_t {
        if (h->data_length == 1 && h->data[0] == 'b') line_at_b = h->line;
        return 1;
    };
    const std::string doc = "<a>\n\n  <b/>\n</a>";
    ASSERT_EQ(parse_xml(doc.data(), doc.size(), &h), 1);
    EXPECT_EQ(line_at_b, 3u);
    // <b/> occupies bytes 7 to 10, so once the parse is over the offset must have reached at least
    // its last byte.
    EXPECT_GE(h.offset, 10u);
}

} // namespace
