#include "core/ruby_call.h"

#include <stdio.h>
#include <stdlib.h>

#include <mruby/class.h>
#include <mruby/error.h>
#include <mruby/string.h>
#include <mruby/variable.h>

#include "core/log.h"

const char RUBY_UNPRINTABLE_EXCEPTION[] = "(an exception was raised and could not be inspected)";

static RubyResult raised_result(mrb_value exc)
{
    RubyResult r;
    r.value = mrb_nil_value();
    r.exc = mrb_exception_p(exc) ? exc : mrb_nil_value();
    r.raised = true;
    return r;
}

RubyResult ruby_protect(mrb_state *mrb, RubyBody body, void *data)
{
    if (mrb->exc) ruby_print_pending(mrb);
    mrb_bool error = FALSE;
    mrb_value v = mrb_protect_error(mrb, body, data, &error);
    if (error) return raised_result(v);
    // Some interpreter entries (loading code) store their exception instead of raising it.
    if (mrb->exc) {
        mrb_value exc = mrb_obj_value(mrb->exc);
        mrb->exc = NULL;
        mrb_gc_protect(mrb, exc);
        return raised_result(exc);
    }
    RubyResult r;
    r.value = v;
    r.exc = mrb_nil_value();
    r.raised = false;
    return r;
}

struct Call {
    mrb_value recv;
    mrb_sym name;
    mrb_int argc;
    const mrb_value *argv;
};

static mrb_value call_body(mrb_state *mrb, void *data)
{
    const Call *c = (const Call *)data;
    return mrb_funcall_argv(mrb, c->recv, c->name, c->argc, c->argv);
}

RubyResult ruby_call_protected(mrb_state *mrb, mrb_value recv, mrb_sym name, mrb_int argc, const mrb_value *argv)
{
    Call c = {recv, name, argc, argv};
    return ruby_protect(mrb, call_body, &c);
}

static RubyResult printed(mrb_state *mrb, RubyResult r)
{
    if (r.raised && !mrb_nil_p(r.exc)) ruby_print_exception(mrb, r.exc);
    return r;
}

RubyResult ruby_run(mrb_state *mrb, RubyBody body, void *data) { return printed(mrb, ruby_protect(mrb, body, data)); }

RubyResult ruby_call(mrb_state *mrb, mrb_value recv, mrb_sym name, mrb_int argc, const mrb_value *argv)
{
    return printed(mrb, ruby_call_protected(mrb, recv, name, argc, argv));
}

RubyResult ruby_call_named(mrb_state *mrb, mrb_value recv, const char *name, mrb_int argc, const mrb_value *argv)
{
    return ruby_call(mrb, recv, mrb_intern_cstr(mrb, name), argc, argv);
}

mrb_value ruby_send(mrb_state *mrb, mrb_value recv, mrb_sym name, mrb_int argc, const mrb_value *argv)
{
    return mrb_funcall_argv(mrb, recv, name, argc, argv);
}

mrb_value ruby_new_hash(mrb_state *mrb, struct RClass *c, mrb_int argc, const mrb_value *argv)
{
    mrb_value v = mrb_funcall_argv(mrb, mrb_obj_value(c), mrb_intern_lit(mrb, "new"), argc, argv);
    if (!mrb_hash_p(v)) mrb_raisef(mrb, E_TYPE_ERROR, "%C.new returned %T, not a Hash", c, v);
    return v;
}

// ---- Exception texts

static mrb_value inspect_body(mrb_state *mrb, void *data)
{
    // Only the String `inspect` gives: converting anything else could raise again.
    return mrb_funcall_argv(mrb, *(mrb_value *)data, mrb_intern_lit(mrb, "inspect"), 0, NULL);
}

mrb_value ruby_exception_text(mrb_state *mrb, mrb_value exc)
{
    struct RObject *pending = mrb->exc;
    mrb->exc = NULL;
    mrb_bool error = FALSE;
    mrb_value text = mrb_protect_error(mrb, inspect_body, &exc, &error);
    if (error || mrb->exc || !mrb_string_p(text)) text = mrb_str_new_cstr(mrb, RUBY_UNPRINTABLE_EXCEPTION);
    mrb->exc = pending;
    return text;
}

void ruby_print_exception(mrb_state *mrb, mrb_value exc)
{
    const int arena = mrb_gc_arena_save(mrb);
    mrb_value text = ruby_exception_text(mrb, exc);
    log_sdl("Engine", LOG_LEVEL_ERROR, "%.*s", (int)RSTRING_LEN(text), RSTRING_PTR(text));
    mrb_gc_arena_restore(mrb, arena);
}

int ruby_print_pending(mrb_state *mrb)
{
    if (!mrb || !mrb->exc) return 0;
    mrb_value exc = mrb_obj_value(mrb->exc);
    mrb->exc = NULL;
    ruby_print_exception(mrb, exc);
    return 1;
}

// ---- Required constants

[[noreturn]] static void default_startup_failure(const char *message)
{
    fprintf(stderr, "\n\nStartup failure!:\n%s\n\n", message);
    fflush(stderr);
    exit(1);
}

static RubyStartupFailure startup_failure = default_startup_failure;

void ruby_set_startup_failure(RubyStartupFailure handler)
{
    startup_failure = handler ? handler : default_startup_failure;
}

[[noreturn]] static void fail_startup(const char *format, const char *outer, const char *name)
{
    char full[200];
    if (outer)
        SDL_snprintf(full, sizeof(full), "%s::%s", outer, name);
    else
        SDL_snprintf(full, sizeof(full), "%s", name);
    char message[256];
    SDL_snprintf(message, sizeof(message), format, full);
    startup_failure(message);
    default_startup_failure(message); // a handler that returns still ends the start-up
}

struct RClass *ruby_required_class(mrb_state *mrb, struct RClass *outer, const char *name)
{
    struct RClass *where = outer ? outer : mrb->object_class;
    const char *outer_name = outer && outer != mrb->object_class ? mrb_class_name(mrb, outer) : NULL;
    const mrb_sym sym = mrb_intern_cstr(mrb, name);
    // Neither call below runs Ruby: no const_missing, no autoload.
    if (!mrb_const_defined_at(mrb, mrb_obj_value(where), sym)) {
        fail_startup("The framework does not define %s.", outer_name, name);
    }
    mrb_value v = mrb_const_get(mrb, mrb_obj_value(where), sym);
    if (mrb_type(v) != MRB_TT_MODULE && mrb_type(v) != MRB_TT_CLASS) {
        fail_startup("The framework's %s is not a class or module.", outer_name, name);
    }
    return mrb_class_ptr(v);
}

struct RClass *ruby_optional_class(mrb_state *mrb, struct RClass *outer, const char *name, enum mrb_vtype type)
{
    struct RClass *where = outer ? outer : mrb->object_class;
    const mrb_sym sym = mrb_intern_cstr(mrb, name);
    if (!mrb_const_defined_at(mrb, mrb_obj_value(where), sym)) return NULL;
    mrb_value v = mrb_const_get(mrb, mrb_obj_value(where), sym);
    if (mrb_type(v) != MRB_TT_MODULE && mrb_type(v) != MRB_TT_CLASS) return NULL;
    if (type != MRB_TT_FALSE && mrb_type(v) != type) return NULL;
    return mrb_class_ptr(v);
}
