// FFI::MRB and FFI::Compiler: the interpreter itself, for the script layer.
#include "bindings/ffi_mrb.h"

#include <stdio.h>
#include <string.h>

#include <SDL.h>
#include <mruby/compile.h>
#include <mruby/proc.h>
#include <mruby/string.h>

#include "bindings/ffi.h"
#include "core/game_state.h"

// Gives scripts methods to run Ruby text, to check its syntax and to print its compiled form. The
// init functions need gs->mrb and gs->ffi_module to be set already, and they store the classes
// they define in gs. A handler keeps what it must free in a CompileScope on its stack, so a raise
// releases it too. Errors leave in three ways: eval raises them again for its caller, parse
// returns them as a string, and dump_codegen clears them and returns nil.
extern "C" void mrb_codedump_all(mrb_state *mrb, struct RProc *proc);

namespace {

// The compile context and parser of one call, released however it ends
// (a Ruby raise unwinds as a C++ exception).
struct CompileScope {
    mrb_state *mrb;
    mrbc_context *cxt;
    mrb_parser_state *parser;
    char *text;
    ~CompileScope()
    {
        // A raise can end the scope while it is half filled, so pointers that are still NULL are
        // skipped.
        if (parser) mrb_parser_free(parser);
        if (cxt) mrbc_context_free(mrb, cxt);
        if (text) mrb_free(mrb, text);
    }
};

} // namespace

static mrb_value ffi_mrb_eval_m(mrb_state *mrb, mrb_value self)
{
    mrb_value code;
    mrb_get_args(mrb, "S", &code);
    // The parser field stays NULL here because mrb_load_nstring_cxt frees the parser it makes.
    CompileScope scope = {mrb, mrbc_context_new(mrb), NULL, NULL};
    // Errors become the SyntaxError's message instead of going to stderr.
    scope.cxt->capture_errors = TRUE;
    const int arena = mrb_gc_arena_save(mrb);
    mrb_load_nstring_cxt(mrb, RSTRING_PTR(code), (size_t)RSTRING_LEN(code), scope.cxt);
    mrb_gc_arena_restore(mrb, arena);
    if (mrb->exc) {
        mrb_value exc = mrb_obj_value(mrb->exc);
        // Clearing mrb->exc takes away the root that kept the exception alive after the arena
        // restore, so it goes into the arena before the raise can allocate.
        mrb->exc = NULL;
        mrb_gc_protect(mrb, exc);
        mrb_exc_raise(mrb, exc);
    }
    return mrb_nil_value();
}

mrb_value ffi_mrb_syntax_check(mrb_state *mrb, const char *code)
{
    // The text field stays NULL, so the caller still owns code, which must end in a NUL.
    CompileScope scope = {mrb, mrbc_context_new(mrb), NULL, NULL};
    scope.cxt->capture_errors = TRUE;
    scope.parser = mrb_parse_string(mrb, code, scope.cxt);
    if (!scope.parser) mrb_raise(mrb, E_RUNTIME_ERROR, "Out of memory");
    if (scope.parser->nerr == 0) return mrb_str_new_lit(mrb, "Syntax OK");

    char text[FFI_MRB_PARSE_TEXT_BYTES];
    text[0] = '\0';
    const size_t kept = SDL_arraysize(scope.parser->error_buffer);
    // nerr counts errors beyond those stored: with 12 errors and room for 10, the loop reads 10.
    const size_t count = scope.parser->nerr < kept ? scope.parser->nerr : kept;
    for (size_t i = 0; i < count; i++) {
        const mrb_parser_message &m = scope.parser->error_buffer[i];
        if (!m.message) continue;
        char line[FFI_MRB_PARSE_LINE_BYTES];
        SDL_snprintf(line, sizeof(line), "line %d:%d: %s\n", (int)m.lineno, m.column, m.message);
        // Appending relies on the NUL written above and stops at 2999 characters, so later errors
        // are cut off.
        SDL_strlcat(text, line, sizeof(text));
    }
    return mrb_str_new_cstr(mrb, text);
}

static mrb_value ffi_mrb_parse_m(mrb_state *mrb, mrb_value self)
{
    mrb_value code;
    mrb_get_args(mrb, "S", &code);
    CompileScope scope = {mrb, NULL, NULL, ffi_text_arg(mrb, code)};
    return ffi_mrb_syntax_check(mrb, scope.text);
}

static mrb_value ffi_compiler_dump_codegen_m(mrb_state *mrb, mrb_value self)
{
    mrb_value code;
    mrb_get_args(mrb, "S", &code);
    CompileScope scope = {mrb, NULL, NULL, ffi_text_arg(mrb, code)};
    // The context is made once the scope owns the text, so a raise from this allocation still
    // frees the text.
    scope.cxt = mrbc_context_new(mrb);
    // With this option the parser prints the syntax tree (or its errors).
    scope.cxt->dump_result = TRUE;
    const int arena = mrb_gc_arena_save(mrb);
    scope.parser = mrb_parse_nstring(mrb, scope.text, strlen(scope.text), scope.cxt);
    // Only a tree without errors may reach the code generator.
    if (scope.parser && scope.parser->tree && scope.parser->nerr == 0) {
        struct RProc *proc = mrb_generate_code(mrb, scope.parser);
        if (proc) mrb_codedump_all(mrb, proc);
    }
    fflush(stdout);
    mrb_gc_arena_restore(mrb, arena);
    if (mrb->exc) {
        // A failed code generation leaves its error here; the tool reports by printing only.
        mrb->exc = NULL;
    }
    return mrb_nil_value();
}

void ffi_init_mrb(GameState *gs)
{
    mrb_state *mrb = gs->mrb;
    struct RClass *mrb_class = mrb_define_class_under(mrb, gs->ffi_module, "MRB", mrb->object_class);
    gs->ffi_mrb_class = mrb_class;
    int arena = mrb_gc_arena_save(mrb);
    mrb_define_method(mrb, mrb_class, "eval", ffi_mrb_eval_m, MRB_ARGS_REQ(1));
    mrb_gc_arena_restore(mrb, arena);
    arena = mrb_gc_arena_save(mrb);
    mrb_define_method(mrb, mrb_class, "parse", ffi_mrb_parse_m, MRB_ARGS_REQ(1));
    mrb_gc_arena_restore(mrb, arena);
}

void ffi_init_compiler(GameState *gs)
{
    mrb_state *mrb = gs->mrb;
    struct RClass *compiler_class = mrb_define_class_under(mrb, gs->ffi_module, "Compiler", mrb->object_class);
    gs->ffi_compiler_class = compiler_class;
    const int arena = mrb_gc_arena_save(mrb);
    mrb_define_method(mrb, compiler_class, "dump_codegen", ffi_compiler_dump_codegen_m, MRB_ARGS_REQ(1));
    mrb_gc_arena_restore(mrb, arena);
}
