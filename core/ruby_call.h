#pragma once
// The one way the host calls into Ruby. A raise never unwinds past the
// checked and protected calls, never reaches the interpreter's abort(), and is
// never read as an answer; an exception's text is made under protection, so
// printing one can not raise a second time. Only ruby_send and ruby_new_hash
// let a raise go on, for the places where that is safe.
#include <mruby.h>

// What a call gave back. When it raised, `value` is nil and `exc` holds the
// exception, no longer pending.
struct RubyResult {
    mrb_value value;
    mrb_value exc;
    bool raised;
};

typedef mrb_value (*RubyBody)(mrb_state *mrb, void *data);

// Printed for an exception whose `inspect` raises or gives no String.
extern const char RUBY_UNPRINTABLE_EXCEPTION[];

// Runs body(mrb, data) under protection. A raise, or an exception the body
// leaves pending, is taken out of the interpreter and returned, unprinted,
// for callers that decide what to report. An exception pending on entry
// belongs to an earlier call and is printed and cleared first.
RubyResult ruby_protect(mrb_state *mrb, RubyBody body, void *data);
// recv.name(*argv) the same way.
RubyResult ruby_call_protected(mrb_state *mrb, mrb_value recv, mrb_sym name, mrb_int argc, const mrb_value *argv);

// The checked forms: as above, with a raise printed and cleared.
RubyResult ruby_run(mrb_state *mrb, RubyBody body, void *data);
RubyResult ruby_call(mrb_state *mrb, mrb_value recv, mrb_sym name, mrb_int argc, const mrb_value *argv);
RubyResult ruby_call_named(mrb_state *mrb, mrb_value recv, const char *name, mrb_int argc, const mrb_value *argv);

// recv.name(*argv) unprotected: a raise goes to the nearest protection. Only
// inside a body that ruby_protect or ruby_run runs, or in a native method
// whose frames own nothing, where it goes to the Ruby caller.
mrb_value ruby_send(mrb_state *mrb, mrb_value recv, mrb_sym name, mrb_int argc, const mrb_value *argv);

// c.new(*argv) where the host goes on to write the result as a Hash: a
// redefined `new` that gives anything else raises TypeError. Raises like
// ruby_send.
mrb_value ruby_new_hash(mrb_state *mrb, struct RClass *c, mrb_int argc, const mrb_value *argv);

// True only for a call that returned a truthy value: a raise is "no".
static inline bool ruby_truthy(const RubyResult &r) { return !r.raised && mrb_test(r.value); }

// An exception's `inspect` text as a new String; the fixed text above when
// `inspect` raises or does not give a String. Never raises.
mrb_value ruby_exception_text(mrb_state *mrb, mrb_value exc);
// Writes an exception's text to SDL's log, and to the log file at error level.
void ruby_print_exception(mrb_state *mrb, mrb_value exc);
// Prints and clears the pending exception; 1 when there was one.
int ruby_print_pending(mrb_state *mrb);

// A class or module the framework must define, `name` under `outer` (Object
// when NULL), looked up without raising. When it is missing or is neither,
// the start-up fails with "The framework does not define %s." (the handler
// set below, else the message on standard error and exit status 1).
struct RClass *ruby_required_class(mrb_state *mrb, struct RClass *outer, const char *name);
// The same lookup for a class or module the host can do without: NULL when
// it is missing or is neither, or when `type` (MRB_TT_CLASS or MRB_TT_MODULE;
// MRB_TT_FALSE for either) does not match.
struct RClass *ruby_optional_class(mrb_state *mrb, struct RClass *outer, const char *name, enum mrb_vtype type);
typedef void (*RubyStartupFailure)(const char *message);
void ruby_set_startup_failure(RubyStartupFailure handler);
