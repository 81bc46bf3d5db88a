#pragma once
// XML and JSON for the script layer.
//
// parse_xml is an event driver over expat: one callback per element start,
// attribute, run of text, processing instruction and element end, through a
// handler record any host code can use. Text is buffered until the next
// markup event (a comment does not split it, references arrive decoded);
// attributes come in document order, only those written in the document,
// each at its end and only when its value is not empty. External entities
// are never loaded.
#include <stdint.h>

#include <mruby.h>

struct XmlHandler;
typedef int32_t (*XmlHandlerCallback)(XmlHandler *handler);

struct XmlHandler {
    int32_t status;      // 0 while parsing, 1 after success, -1 after failure
    const char *message; // NULL after success, else why it failed
    uint32_t line;       // position of the last event
    uint32_t column;     // byte offset within that line
    uint32_t offset;     // bytes read so far
    const char *data;    // text of the current event (not NUL-terminated)
    uint32_t data_length;
    const char *name; // name belonging to the current event
    uint32_t name_length;
    void *user;
    XmlHandlerCallback on_start;         // before the first byte; 0 cancels
    void (*on_end)(XmlHandler *handler); // once, after success or failure
    XmlHandlerCallback on_element_start; // data = element name
    XmlHandlerCallback on_content;       // data = a run of character data
    XmlHandlerCallback on_attribute;     // name = attribute name, data = value
    XmlHandlerCallback on_element_end;
    XmlHandlerCallback on_processing_instruction; // name = target, data = content
};

// Bytes of element, attribute and instruction names that may be open at once
// (each counted with one terminating byte); deeper documents fail.
enum { XML_NAME_STACK_BYTES = 8192 };

// 1 after success, 0 after failure or cancel (status and message say which);
// on_end has run in every case except a NULL handler.
int parse_xml(const char *text, uint64_t length, XmlHandler *handler);
// The same over a file of the sandboxed file system.
int parse_xml_file(const char *path, XmlHandler *handler);

// Points cJSON at SDL's allocator, once for the process (before any tree is
// made, so none is ever freed by the other allocator).
void parse_json_init(void);

// The Ruby conversions behind FFI::Misc: the document Hash, the JSON value,
// or nil for malformed input.
mrb_value parse_xml_to_ruby(mrb_state *mrb, const char *text, uint64_t length, int strip);
mrb_value parse_json_to_ruby(mrb_state *mrb, const char *text);

// FFI::Misc#parse_xml, #parse_xml_file, #parse_json, #parse_json_file.
mrb_value parse_xml_m(mrb_state *mrb, mrb_value self);
mrb_value parse_xml_file_m(mrb_state *mrb, mrb_value self);
mrb_value parse_json_m(mrb_state *mrb, mrb_value self);
mrb_value parse_json_file_m(mrb_state *mrb, mrb_value self);
