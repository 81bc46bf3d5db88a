// XML through expat and JSON through cJSON, and their Ruby conversions.
#include "bindings/parse.h"

#include <limits.h>
#include <math.h>
#include <string.h>

#include <SDL.h>
#include <cjson/cJSON.h>
#include <expat.h>
#include <mruby/array.h>
#include <mruby/hash.h>
#include <mruby/string.h>

#include "bindings/ffi.h"
#include "core/fileutil.h"
#include "core/ruby_call.h"

// Parses XML and JSON text and builds Ruby values from either. For XML, parse_xml feeds expat,
// whose callbacks gather text in an XmlDriver and pass events to an XmlHandler; the builder
// functions are one such handler and grow a tree of Hashes. For JSON, cJSON makes a complete tree
// first and json_convert then copies it recursively. An XmlHandler callback that returns 0 cancels
// the parse, and its on_end runs last, after the parser is gone.
static const char XML_MSG_INCOMPLETE[] = "XML document is incomplete or malformed";
// The texts have static storage, so a handler's message may still point at one after the driver
// has been freed.
static const char XML_MSG_OOM[] = "Out of memory";
static const char XML_MSG_CANCELLED[] = "Cancelled";
static const char XML_MSG_STACK[] = "Stack overflow (too deeply nested tags or too long element/attribute name)";
static const char XML_MSG_REFERENCE[] = "Invalid character or entity reference (&whatever;)";
static const char XML_MSG_CLOSE_TAG[] = "Close tag does not match open tag (<Tag> .. </OtherTag>)";
static const char XML_MSG_SYNTAX[] = "Syntax error (unexpected byte)";

// The state of one parse.
struct XmlDriver {
    XmlHandler *handler;
    XML_Parser parser;
    char *text; // buffered characters of the pending event
    uint64_t text_capacity;
    uint64_t text_length;
    XmlHandlerCallback pending; // delivered with the buffer at the next flush
    // Grows by the name length plus 1 when an element opens and shrinks by the same amount when it
    // closes. It is compared with XML_NAME_STACK_BYTES, which limits nesting depth and name length
    // together.
    uint64_t names_open;        // bytes of open names, as a bounded tokenizer counts them
    const char *failure;        // set by a callback that stopped the parser
};

// Runs before the buffered text is flushed, so a content event reports the position of the markup
// that ended the text rather than where the text began.
static void xml_update_position(XmlDriver *d)
{
    XmlHandler *h = d->handler;
    h->line = (uint32_t)XML_GetCurrentLineNumber(d->parser);
    h->column = (uint32_t)XML_GetCurrentColumnNumber(d->parser);
    const XML_Index index = XML_GetCurrentByteIndex(d->parser);
    // Expat gives -1 when it has no position, which is reported as offset 0.
    h->offset = index < 0 ? 0 : (uint32_t)index;
}

static void xml_fail(XmlDriver *d, const char *message)
{
    // The first failure is kept, since later ones are usually consequences of it.
    if (!d->failure) {
        d->failure = message;
    }
    // Stops for good rather than pausing. Expat may still deliver a callback or so after this,
    // which is why the expat callbacks begin by checking xml_stopped.
    XML_StopParser(d->parser, XML_FALSE);
}

static int xml_stopped(XmlDriver *d) { return d->failure != NULL; }

static int xml_append(XmlDriver *d, const char *bytes, uint64_t n)
{
    // The handler reports lengths in 32 bits.
    if (n > UINT32_MAX || d->text_length + n + 8 > UINT32_MAX) {
        return 0;
    }
    const uint64_t needed = d->text_length + n + 8;
    if (needed > d->text_capacity) {
        // Doubled, so that a text delivered in many small pieces (an entity
        // expanded a million times) costs linear time, not quadratic.
        uint64_t capacity = d->text_capacity < 256 ? 256 : d->text_capacity * 2;
        if (capacity < needed) {
            capacity = needed;
        }
        if (capacity > UINT32_MAX) {
            capacity = UINT32_MAX;
        }
        char *grown = (char *)SDL_realloc(d->text, (size_t)capacity);
        if (!grown) {
            return 0;
        }
        d->text = grown;
        d->text_capacity = capacity;
    }
    memcpy(d->text + d->text_length, bytes, (size_t)n);
    d->text_length += n;
    d->text[d->text_length] = '\0';
    return 1;
}

// Delivers the pending event with the buffered text. `name`/`name_length`
// are the event's name (attribute or target), NULL for text.
static int xml_flush(XmlDriver *d, const char *name, uint32_t name_length)
{
    if (!d->pending) {
        return 1;
    }
    XmlHandler *h = d->handler;
    h->name = name;
    h->name_length = name_length;
    // Lent to the callback for the duration of the call. The next append writes over the same
    // buffer, so a handler has to copy what it wants to keep.
    h->data = d->text;
    h->data_length = (uint32_t)d->text_length;
    const int32_t keep_going = d->pending(h);
    h->name = NULL;
    h->name_length = 0;
    // Cleared before the result is examined, so a cancelled event is not delivered a second time.
    d->text_length = 0;
    d->pending = NULL;
    if (!keep_going) {
        xml_fail(d, XML_MSG_CANCELLED);
        return 0;
    }
    return 1;
}

static int xml_call(XmlDriver *d, XmlHandlerCallback cb)
{
    // An event without a callback counts as accepted, so a handler fills in just the ones it
    // needs.
    if (cb && !cb(d->handler)) {
        xml_fail(d, XML_MSG_CANCELLED);
        return 0;
    }
    return 1;
}

// A name-and-value event delivered at once (an attribute, an instruction):
// nothing at all when the value is empty.
static int xml_named_event(XmlDriver *d, XmlHandlerCallback cb, const char *name, const char *value)
{
    const size_t name_length = strlen(name);
    // The name is measured on top of the open elements but not added to names_open, because it is
    // finished with once this event has been delivered.
    if (d->names_open + name_length + 1 > XML_NAME_STACK_BYTES) {
        xml_fail(d, XML_MSG_STACK);
        return 0;
    }
    const size_t value_length = strlen(value);
    if (value_length == 0) {
        return 1;
    }
    d->pending = cb;
    if (!xml_append(d, value, value_length)) {
        // Clearing the pending event prevents a later flush from delivering a value that was never
        // stored.
        d->pending = NULL;
        xml_fail(d, XML_MSG_OOM);
        return 0;
    }
    return xml_flush(d, name, (uint32_t)name_length);
}

static void XMLCALL xml_start_element(void *user, const XML_Char *name, const XML_Char **atts)
{
    XmlDriver *d = (XmlDriver *)user;
    if (xml_stopped(d)) return;
    xml_update_position(d);
    // Text before the tag has to go out first to keep document order: in "a<b>", the handler sees
    // the content "a" before the start of b.
    if (!xml_flush(d, NULL, 0)) return;
    const size_t length = strlen(name);
    if (d->names_open + length + 1 > XML_NAME_STACK_BYTES) {
        xml_fail(d, XML_MSG_STACK);
        return;
    }
    // The name "item" adds 5 here, and xml_end_element takes the same 5 off again.
    d->names_open += length + 1;
    // Points at expat's own string, which is valid only during this callback.
    d->handler->data = name;
    d->handler->data_length = (uint32_t)length;
    if (!xml_call(d, d->handler->on_element_start)) return;
    // Defaulted attributes from a DTD follow the written ones; only the
    // written ones count.
    const int specified = XML_GetSpecifiedAttributeCount(d->parser);
    for (int i = 0; i + 1 < specified && atts[i]; i += 2) {
        if (!xml_named_event(d, d->handler->on_attribute, atts[i], atts[i + 1])) return;
    }
}

static void XMLCALL xml_end_element(void *user, const XML_Char *name)
{
    XmlDriver *d = (XmlDriver *)user;
    if (xml_stopped(d)) return;
    xml_update_position(d);
    // Text directly before the close tag still belongs to this element, so it is delivered before
    // the element is reported as ended.
    if (!xml_flush(d, NULL, 0)) return;
    const size_t length = strlen(name) + 1;
    d->names_open = d->names_open >= length ? d->names_open - length : 0;
    xml_call(d, d->handler->on_element_end);
}

static void XMLCALL xml_character_data(void *user, const XML_Char *s, int len)
{
    XmlDriver *d = (XmlDriver *)user;
    if (xml_stopped(d) || len <= 0) return;
    xml_update_position(d);
    // Expat may split one stretch of text at line ends, entities or chunk borders. The pieces are
    // joined here and delivered at the next tag or instruction, so "a&amp;b" arrives as one "a&b".
    // Comments have no callback, so text on both sides of one is joined as well.
    d->pending = d->handler->on_content;
    if (!xml_append(d, s, (uint64_t)len)) {
        d->pending = NULL;
        xml_fail(d, XML_MSG_OOM);
    }
}

static void XMLCALL xml_processing_instruction(void *user, const XML_Char *target, const XML_Char *data)
{
    XmlDriver *d = (XmlDriver *)user;
    if (xml_stopped(d)) return;
    xml_update_position(d);
    if (!xml_flush(d, NULL, 0)) return;
    // An instruction without data has an empty value, and xml_named_event reports nothing for it.
    xml_named_event(d, d->handler->on_processing_instruction, target, data ? data : "");
}

// Expat's errors in the words of the event interface.
static const char *xml_error_message(enum XML_Error code)
{
    // Groups expat's codes by cause: memory, mismatched tags, bad references and input that ended
    // early. The rest are reported as a syntax error. A parse stopped by a callback does not get
    // here, since d->failure is used first.
    switch (code) {
    case XML_ERROR_NO_MEMORY: return XML_MSG_OOM;
    case XML_ERROR_TAG_MISMATCH: return XML_MSG_CLOSE_TAG;
    case XML_ERROR_UNDEFINED_ENTITY:
    case XML_ERROR_BAD_CHAR_REF:
    case XML_ERROR_RECURSIVE_ENTITY_REF:
    case XML_ERROR_ASYNC_ENTITY:
    case XML_ERROR_BINARY_ENTITY_REF:
    case XML_ERROR_ATTRIBUTE_EXTERNAL_ENTITY_REF:
    case XML_ERROR_ENTITY_DECLARED_IN_PE:
    case XML_ERROR_AMPLIFICATION_LIMIT_BREACH: return XML_MSG_REFERENCE;
    case XML_ERROR_NO_ELEMENTS:
    case XML_ERROR_UNCLOSED_TOKEN:
    case XML_ERROR_PARTIAL_CHAR:
    case XML_ERROR_UNCLOSED_CDATA_SECTION: return XML_MSG_INCOMPLETE;
    default: return XML_MSG_SYNTAX;
    }
}

// Thin wrappers because expat expects functions with its own calling convention, which SDL's
// allocators need not share.
static void *XMLCALL xml_sdl_malloc(size_t n) { return SDL_malloc(n); }
static void *XMLCALL xml_sdl_realloc(void *p, size_t n) { return SDL_realloc(p, n); }
static void XMLCALL xml_sdl_free(void *p) { SDL_free(p); }

// The common exit of parse_xml. It accepts a missing driver, parser or text buffer, so it serves
// early failures too. Everything is freed before on_end, which can therefore use status and
// message but not the buffered text.
static int xml_finish(XmlHandler *h, XmlDriver *d, const char *failure)
{
    if (d) {
        if (d->parser) XML_ParserFree(d->parser);
        SDL_free(d->text);
        SDL_free(d);
    }
    h->status = failure ? -1 : 1;
    h->message = failure;
    if (h->on_end) h->on_end(h);
    return failure ? 0 : 1;
}

int parse_xml(const char *text, uint64_t length, XmlHandler *h)
{
    if (!h) return 0;
    h->status = 0;
    h->message = NULL;
    h->line = h->column = h->offset = 0;
    h->data = h->name = NULL;
    h->data_length = h->name_length = 0;
    // Asked before anything is allocated. Even a refusal here ends in on_end, so a handler can
    // rely on that call for its cleanup.
    if (h->on_start && !h->on_start(h)) {
        return xml_finish(h, NULL, XML_MSG_CANCELLED);
    }
    // Zeroed memory gives an empty buffer, no pending event and no failure, which is the state the
    // callbacks expect at the start.
    XmlDriver *d = (XmlDriver *)SDL_calloc(1, sizeof(XmlDriver));
    if (!d) return xml_finish(h, NULL, XML_MSG_OOM);
    d->handler = h;
    if (length == 0 || !text) return xml_finish(h, d, XML_MSG_INCOMPLETE);

    static const XML_Memory_Handling_Suite memory = {xml_sdl_malloc, xml_sdl_realloc, xml_sdl_free};
    d->parser = XML_ParserCreate_MM(NULL, &memory, NULL);
    if (!d->parser) return xml_finish(h, d, XML_MSG_OOM);
    // Never reach outside the document: no external DTD or parameter entities.
    XML_SetParamEntityParsing(d->parser, XML_PARAM_ENTITY_PARSING_NEVER);
    // The callbacks cast this pointer back to the driver, so it has to be set before the first
    // bytes are fed.
    XML_SetUserData(d->parser, d);
    XML_SetElementHandler(d->parser, xml_start_element, xml_end_element);
    XML_SetCharacterDataHandler(d->parser, xml_character_data);
    XML_SetProcessingInstructionHandler(d->parser, xml_processing_instruction);

    // The bytes first, then the end of the document, which tells an
    // incomplete document apart from a wrong one.
    uint64_t fed = 0;
    while (fed < length) {
        const uint64_t left = length - fed;
        // XML_Parse takes an int length, so large input goes in pieces of at most 1073741823
        // bytes. A text of 3000000000 bytes is fed as two full pieces and one of 852516354.
        const int chunk = left > (uint64_t)(INT_MAX / 2) ? INT_MAX / 2 : (int)left;
        if (XML_Parse(d->parser, text + fed, chunk, XML_FALSE) != XML_STATUS_OK) {
            xml_update_position(d);
            // A callback's own reason comes first, because expat itself would just report that the
            // parse was aborted.
            const char *failure = d->failure ? d->failure : xml_error_message(XML_GetErrorCode(d->parser));
            return xml_finish(h, d, failure);
        }
        fed += (uint64_t)chunk;
    }
    if (XML_Parse(d->parser, NULL, 0, XML_TRUE) != XML_STATUS_OK) {
        xml_update_position(d);
        const char *failure = d->failure ? d->failure : xml_error_message(XML_GetErrorCode(d->parser));
        return xml_finish(h, d, failure);
    }
    // Text after the root can only be white space; nothing is left pending.
    if (!xml_flush(d, NULL, 0)) return xml_finish(h, d, d->failure);
    return xml_finish(h, d, NULL);
}

int parse_xml_file(const char *path, XmlHandler *h)
{
    if (!h) return 0;
    uint64_t length = 0;
    char *text = (char *)loadfile(path, &length);
    // Neither on_start nor on_end runs when the file cannot be read. The builder's result then
    // simply stays nil from builder_init.
    if (!text) {
        h->status = -1;
        h->message = "Couldn't load file";
        return 0;
    }
    const int ok = parse_xml(text, length, h);
    SDL_free(text);
    return ok;
}

// ---- The Ruby document

struct FfiXmlBuilder {
    mrb_value result;  // the document Hash
    mrb_value current; // the element whose children are being filled
    mrb_value stack;   // the enclosing elements
    mrb_state *mrb;
    int strip;
    mrb_value keep; // holds result and stack for the garbage collector
};

static mrb_value sym_value(mrb_state *mrb, const char *name) { return mrb_symbol_value(mrb_intern_cstr(mrb, name)); }

// Works for the document and for elements, which are created with a children Array. Content and
// instruction nodes have none.
static mrb_value node_children(mrb_state *mrb, mrb_value node)
{
    return mrb_hash_get(mrb, node, sym_value(mrb, "children"));
}

static mrb_value new_node(mrb_state *mrb, const char *type)
{
    mrb_value node = mrb_hash_new(mrb);
    mrb_hash_set(mrb, node, sym_value(mrb, "type"), sym_value(mrb, type));
    return node;
}

// Runs one builder step with Ruby errors caught: a raise must not unwind
// through expat. A step that raised is printed and stops the parse.
static int32_t builder_step(XmlHandler *h, mrb_value (*body)(mrb_state *, void *))
{
    FfiXmlBuilder *b = (FfiXmlBuilder *)h->user;
    const int arena = mrb_gc_arena_save(b->mrb);
    // A raised error becomes a 0 for the event layer, which ends the parse as cancelled and leads
    // builder_end to discard the tree.
    const bool failed = ruby_run(b->mrb, body, h).raised;
    // Drops the step's temporaries. New nodes survive because they already hang in the tree, which
    // is reachable through keep.
    mrb_gc_arena_restore(b->mrb, arena);
    return failed ? 0 : 1;
}

static int32_t builder_start(XmlHandler *h)
{
    FfiXmlBuilder *b = (FfiXmlBuilder *)h->user;
    mrb_state *mrb = b->mrb;
    // The document is itself an element, with a nil name, and the real root becomes one of its
    // children. Instructions outside the root have a place to go this way.
    b->result = new_node(mrb, "element");
    mrb_hash_set(mrb, b->result, sym_value(mrb, "name"), mrb_nil_value());
    mrb_hash_set(mrb, b->result, sym_value(mrb, "children"), mrb_ary_new(mrb));
    b->current = b->result;
    b->stack = mrb_ary_new(mrb);
    mrb_ary_push(mrb, b->stack, b->result);
    mrb_ary_push(mrb, b->keep, b->result);
    // The C++ struct is invisible to the garbage collector, so both objects are also referenced
    // from the keep Array made in builder_init.
    mrb_ary_push(mrb, b->keep, b->stack);
    return 1;
}

static mrb_value builder_element_start_body(mrb_state *mrb, void *user)
{
    XmlHandler *h = (XmlHandler *)user;
    FfiXmlBuilder *b = (FfiXmlBuilder *)h->user;
    mrb_value element = new_node(mrb, "element");
    mrb_hash_set(mrb, element, sym_value(mrb, "name"), mrb_str_new(mrb, h->data, h->data_length));
    mrb_hash_set(mrb, element, sym_value(mrb, "children"), mrb_ary_new(mrb));
    // Attached to its parent while current still refers to that parent, which also makes the
    // element reachable. The parent is then saved on the stack before current moves on.
    mrb_ary_push(mrb, node_children(mrb, b->current), element);
    mrb_ary_push(mrb, b->stack, b->current);
    b->current = element;
    return mrb_nil_value();
}

static int32_t builder_element_start(XmlHandler *h) { return builder_step(h, builder_element_start_body); }

static int32_t builder_element_end(XmlHandler *h)
{
    FfiXmlBuilder *b = (FfiXmlBuilder *)h->user;
    // Returns to the element that was current before the matching start. For <a><b/></a>, the end
    // of b pops a, and the end of a pops the document.
    b->current = mrb_ary_pop(b->mrb, b->stack);
    return 1;
}

static mrb_value builder_content_body(mrb_state *mrb, void *user)
{
    XmlHandler *h = (XmlHandler *)user;
    FfiXmlBuilder *b = (FfiXmlBuilder *)h->user;
    mrb_value text = mrb_str_new(mrb, h->data, h->data_length);
    // Each printed on a raise, and the text kept: a raise does not answer "empty".
    if (b->strip) ruby_call_named(mrb, text, "strip!", 0, NULL);
    // With strip set, text made up of blanks has just shrunk to "" and gets no node. Without
    // strip, the line breaks and indentation between tags are kept as content nodes.
    if (ruby_truthy(ruby_call_named(mrb, text, "empty?", 0, NULL))) return mrb_nil_value();
    mrb_value node = new_node(mrb, "content");
    mrb_hash_set(mrb, node, sym_value(mrb, "data"), text);
    mrb_ary_push(mrb, node_children(mrb, b->current), node);
    return mrb_nil_value();
}

static int32_t builder_content(XmlHandler *h) { return builder_step(h, builder_content_body); }

static mrb_value builder_attribute_body(mrb_state *mrb, void *user)
{
    XmlHandler *h = (XmlHandler *)user;
    FfiXmlBuilder *b = (FfiXmlBuilder *)h->user;
    const mrb_value key = sym_value(mrb, "attributes");
    mrb_value attributes = mrb_hash_get(mrb, b->current, key);
    // The Hash is made at the first attribute, so an element without attributes has no :attributes
    // key at all. The node's own keys are Symbols, but attribute names and values are Strings.
    if (!mrb_hash_p(attributes)) {
        attributes = mrb_hash_new(mrb);
        mrb_hash_set(mrb, b->current, key, attributes);
    }
    mrb_hash_set(mrb, attributes, mrb_str_new(mrb, h->name, h->name_length), mrb_str_new(mrb, h->data, h->data_length));
    return mrb_nil_value();
}

static int32_t builder_attribute(XmlHandler *h) { return builder_step(h, builder_attribute_body); }

static mrb_value builder_pi_body(mrb_state *mrb, void *user)
{
    XmlHandler *h = (XmlHandler *)user;
    FfiXmlBuilder *b = (FfiXmlBuilder *)h->user;
    mrb_value node = new_node(mrb, "pi");
    mrb_hash_set(mrb, node, sym_value(mrb, "name"), mrb_str_new(mrb, h->name, h->name_length));
    mrb_hash_set(mrb, node, sym_value(mrb, "data"), mrb_str_new(mrb, h->data, h->data_length));
    mrb_ary_push(mrb, node_children(mrb, b->current), node);
    return mrb_nil_value();
}

static int32_t builder_pi(XmlHandler *h) { return builder_step(h, builder_pi_body); }

static void builder_end(XmlHandler *h)
{
    FfiXmlBuilder *b = (FfiXmlBuilder *)h->user;
    b->current = mrb_nil_value();
    b->stack = mrb_nil_value();
    // A failed parse gives nil rather than the part of the tree built so far.
    if (h->message) b->result = mrb_nil_value();
}

static void builder_init(XmlHandler *h, FfiXmlBuilder *b, mrb_state *mrb, int strip)
{
    // Clears the callbacks and status first, since the assignments below would otherwise be wiped.
    // The handler keeps a pointer to b, so b has to live until the parse is over.
    memset(h, 0, sizeof(*h));
    b->result = b->current = b->stack = mrb_nil_value();
    b->mrb = mrb;
    b->strip = strip;
    b->keep = mrb_ary_new(mrb);
    h->user = b;
    h->on_start = builder_start;
    h->on_end = builder_end;
    h->on_element_start = builder_element_start;
    h->on_content = builder_content;
    h->on_attribute = builder_attribute;
    h->on_element_end = builder_element_end;
    h->on_processing_instruction = builder_pi;
}

mrb_value parse_xml_to_ruby(mrb_state *mrb, const char *text, uint64_t length, int strip)
{
    XmlHandler h;
    FfiXmlBuilder b;
    builder_init(&h, &b, mrb, strip);
    // The return value is not needed: builder_end has already made the result nil if the parse
    // failed.
    parse_xml(text, length, &h);
    return b.result;
}

mrb_value parse_xml_m(mrb_state *mrb, mrb_value self)
{
    const char *text;
    mrb_int length;
    mrb_bool strip;
    mrb_get_args(mrb, "sb", &text, &length, &strip);
    return parse_xml_to_ruby(mrb, text, (uint64_t)length, strip);
}

mrb_value parse_xml_file_m(mrb_state *mrb, mrb_value self)
{
    mrb_value path_v;
    mrb_bool strip;
    mrb_get_args(mrb, "Sb", &path_v, &strip);
    char *path = ffi_text_arg(mrb, path_v);
    XmlHandler h;
    FfiXmlBuilder b;
    builder_init(&h, &b, mrb, strip);
    parse_xml_file(path, &h);
    // The path is an allocated copy and is not needed after the parse. The document stays in
    // b.result.
    mrb_free(mrb, path);
    return b.result;
}

// ---- JSON

static void *json_sdl_malloc(size_t n) { return SDL_malloc(n); }
static void json_sdl_free(void *p) { SDL_free(p); }

void parse_json_init(void)
{
    static SDL_atomic_t done;
    static SDL_SpinLock lock;
    // The quick check avoids the lock once the hooks are set. The second check, under the lock,
    // keeps a thread that was waiting from installing them again, and the flag is raised last so
    // that no thread sees it before the hooks are in place.
    if (SDL_AtomicGet(&done)) return;
    SDL_AtomicLock(&lock);
    if (!SDL_AtomicGet(&done)) {
        cJSON_Hooks hooks = {json_sdl_malloc, json_sdl_free};
        cJSON_InitHooks(&hooks);
        SDL_AtomicSet(&done, 1);
    }
    SDL_AtomicUnlock(&lock);
}

// Frees the tree however the conversion ends (a Ruby raise unwinds as a C++ exception).
struct JsonTree {
    cJSON *root;
    ~JsonTree() { cJSON_Delete(root); }
};

// JSON has one number type, so 3.0 becomes the Integer 3, while 2.5 and 1e30 become Floats. The
// upper bound is exclusive because 2^63 does not fit into int64_t. cJSON has already stored the
// value as a double, so 9007199254740993 arrives as 9007199254740992.
static mrb_value json_number(mrb_state *mrb, double d)
{
    // Integral and within int64_t: [-2^63, 2^63).
    if (d >= -9223372036854775808.0 && d < 9223372036854775808.0 && d == trunc(d)) {
        return mrb_int_value(mrb, (mrb_int)(int64_t)d);
    }
    return mrb_float_value(mrb, d);
}

// Returns 1 with *out set, or 0 with *out untouched, so the value may be used only after a 1. A
// JSON null is a success that yields nil.
static int json_convert(mrb_state *mrb, const cJSON *item, mrb_value *out)
{
    if (cJSON_IsInvalid(item)) {
        printf("JSON: INVALID TYPE!\n");
        return 0;
    }
    if (cJSON_IsFalse(item)) {
        *out = mrb_false_value();
        return 1;
    }
    if (cJSON_IsTrue(item)) {
        *out = mrb_true_value();
        return 1;
    }
    if (cJSON_IsNull(item)) {
        *out = mrb_nil_value();
        return 1;
    }
    if (cJSON_IsNumber(item)) {
        *out = json_number(mrb, item->valuedouble);
        return 1;
    }
    if (cJSON_IsString(item) || cJSON_IsRaw(item)) {
        *out = mrb_str_new_cstr(mrb, item->valuestring ? item->valuestring : "");
        return 1;
    }
    if (cJSON_IsArray(item)) {
        mrb_value array = mrb_ary_new(mrb);
        // Saved after the Array was made, so restoring it for each child frees that child's
        // temporaries but leaves the Array protected. The child's value is held by the Array by
        // then.
        const int arena = mrb_gc_arena_save(mrb);
        for (const cJSON *child = item->child; child; child = child->next) {
            mrb_value v;
            // A child that cannot be converted is left out, and the rest of the Array moves up.
            if (json_convert(mrb, child, &v)) mrb_ary_push(mrb, array, v);
            mrb_gc_arena_restore(mrb, arena);
        }
        *out = array;
        return 1;
    }
    if (cJSON_IsObject(item)) {
        mrb_value hash = mrb_hash_new(mrb);
        const int arena = mrb_gc_arena_save(mrb);
        for (const cJSON *child = item->child; child; child = child->next) {
            mrb_value v;
            if (json_convert(mrb, child, &v)) {
                // Keys become Strings, not Symbols. If a key occurs twice in the text, the later
                // value replaces the earlier one.
                mrb_hash_set(mrb, hash, mrb_str_new_cstr(mrb, child->string ? child->string : ""), v);
            }
            mrb_gc_arena_restore(mrb, arena);
        }
        *out = hash;
        return 1;
    }
    printf("JSON: UNKNOWN TYPE!\n");
    return 0;
}

mrb_value parse_json_to_ruby(mrb_state *mrb, const char *text)
{
    // The hooks have to be in place before cJSON allocates, so that the tree is freed by the
    // matching function.
    parse_json_init();
    // The last argument lets text follow the first complete value, so {"a":1} with trailing words
    // still parses.
    JsonTree tree = {cJSON_ParseWithOpts(text, NULL, 0)};
    // Text that does not parse gives nil, which a caller cannot tell from the valid document null.
    if (!tree.root) return mrb_nil_value();
    mrb_value result;
    if (!json_convert(mrb, tree.root, &result)) return mrb_nil_value();
    return result;
}

mrb_value parse_json_m(mrb_state *mrb, mrb_value self)
{
    mrb_value text_v;
    mrb_get_args(mrb, "S", &text_v);
    char *text = ffi_text_arg(mrb, text_v);
    // The copy is freed whatever the conversion does.
    struct Guard {
        mrb_state *mrb;
        char *p;
        ~Guard() { mrb_free(mrb, p); }
    } guard = {mrb, text};
    return parse_json_to_ruby(mrb, text);
}

mrb_value parse_json_file_m(mrb_state *mrb, mrb_value self)
{
    mrb_value path_v;
    mrb_get_args(mrb, "S", &path_v);
    char *path = ffi_text_arg(mrb, path_v);
    // No length is requested, so the text is handed on as a C string and parsing relies on its
    // terminator. A file that cannot be loaded gives nil.
    char *text = (char *)loadfile(path, NULL);
    mrb_free(mrb, path);
    if (!text) return mrb_nil_value();
    struct Guard {
        char *p;
        ~Guard() { SDL_free(p); }
    } guard = {text};
    return parse_json_to_ruby(mrb, text);
}
