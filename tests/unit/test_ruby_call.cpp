// The boundary with Ruby: a raise is told apart from every value, is never let through host
// frames, and printing it can not raise again.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <SDL.h>
#include <mruby.h>
#include <mruby/class.h>
#include <mruby/compile.h>
#include <mruby/string.h>
#include <mruby/variable.h>

#include "core/ruby_call.h"
#include "support/interpreter.h"

namespace {

// Runs small Ruby snippets in a fresh mruby interpreter per test and checks what the ruby_call
// wrappers return, print and leave pending. The fixture sends SDL's log output into this vector,
// so a test can count and read the printed lines; a test that makes several calls clears it
// between them. Most calls go to one Ruby object, $probe, whose methods return a value, raise, or
// raise an exception that is hard to print. The last test covers class lookup, where a failure is
// reported through a replaceable handler.
std::vector<std::string> logged;

void keep_log(void *, int, SDL_LogPriority, const char *message) { logged.push_back(message); }

class RubyCall : public ::testing::Test {
protected:
    void SetUp() override
    {
        logged.clear();
        // The previous logger has to be read before it is replaced, because TearDown puts it back.
        SDL_LogGetOutputFunction(&before, &before_data);
        SDL_LogSetOutputFunction(keep_log, NULL);
        mrb = support::open_interpreter();
        // The three exception classes break inspect in different ways: it raises, returns an
        // object without the usual methods, or returns a number instead of a string.
        ruby(R"RUBY(
          class BadInspect < StandardError; def inspect; raise 'inspect raised'; end; end
          class ObjectInspect < StandardError; def inspect; BasicObject.new; end; end
          class NumberInspect < StandardError; def inspect; 5; end; end
          class Probe
            def ok; :fine; end
            def no; false; end
            def none; nil; end
            def boom; raise ArgumentError, 'boom'; end
            def bad; raise BadInspect; end
            def odd; raise ObjectInspect; end
          end
          $probe = Probe.new
        )RUBY");
        // The global $probe keeps the object reachable for Ruby's garbage collector while the test
        // holds only this C++ copy.
        probe = mrb_gv_get(mrb, mrb_intern_lit(mrb, "$probe"));
    }

    void TearDown() override
    {
        // Closed while keep_log is still installed, so anything logged during closing does not
        // reach the real logger.
        support::close_interpreter(mrb);
        SDL_LogSetOutputFunction(before, before_data);
        // Undoes the throwing handler that RequiredAndOptionalClasses installs, so it can not act
        // in a later test.
        ruby_set_startup_failure(NULL);
    }

    // For code that must not raise. The check is not fatal: a raise marks the test failed, but the
    // value is still returned.
    mrb_value ruby(const char *code)
    {
        mrb_value v = mrb_load_string(mrb, code);
        EXPECT_NO_PENDING_EXCEPTION(mrb) << code;
        return v;
    }

    RubyResult call(const char *name) { return ruby_call_named(mrb, probe, name, 0, NULL); }

    std::string text_of(const char *raise_code)
    {
        mrb_load_string(mrb, raise_code);
        EXPECT_NE(mrb->exc, nullptr);
        mrb_value exc = mrb_obj_value(mrb->exc);
        // Cleared before the text is made, so the check below sees only an exception that the
        // printing itself left behind.
        mrb->exc = NULL;
        mrb_value t = ruby_exception_text(mrb, exc);
        EXPECT_NO_PENDING_EXCEPTION(mrb);
        return std::string(RSTRING_PTR(t), RSTRING_LEN(t));
    }

    mrb_state *mrb = nullptr;
    mrb_value probe;
    SDL_LogOutputFunction before = NULL;
    void *before_data = NULL;
};

TEST_F(RubyCall, ExceptionTextsNeverRaise)
{
    // A named string, since the table keeps pointers into it through c_str().
    const std::string fallback = RUBY_UNPRINTABLE_EXCEPTION;
    struct Case {
        const char *raise_code, *text;
    } cases[] = {
        {"raise ArgumentError, 'plain'", "plain (ArgumentError)"},
        {"raise BadInspect", fallback.c_str()},
        {"raise ObjectInspect", fallback.c_str()},
        {"raise NumberInspect", fallback.c_str()},
    };
    for (const Case &c : cases)
        EXPECT_EQ(text_of(c.raise_code), c.text) << c.raise_code;
}

TEST_F(RubyCall, ARaiseIsNeverAnAnswer)
{
    // The rows no, none and boom are all untruthy; only raised tells the failed call from a real
    // false or nil.
    struct Case {
        const char *method;
        bool raised, truthy;
        const char *said; // a line printed, or NULL for none
    } cases[] = {
        {"ok", false, true, NULL},
        {"no", false, false, NULL},
        {"none", false, false, NULL},
        {"boom", true, false, "boom (ArgumentError)"},
        {"bad", true, false, RUBY_UNPRINTABLE_EXCEPTION},
        {"odd", true, false, RUBY_UNPRINTABLE_EXCEPTION},
        {"missing", true, false, "NoMethodError"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.method);
        logged.clear();
        const RubyResult r = call(c.method);
        EXPECT_EQ(r.raised, c.raised);
        EXPECT_EQ(ruby_truthy(r), c.truthy);
        EXPECT_NO_PENDING_EXCEPTION(mrb);
        if (c.raised) {
            EXPECT_TRUE(mrb_nil_p(r.value));
        }
        // Fatal, because logged[0] is read next and would not exist in an empty vector.
        ASSERT_EQ(logged.size(), c.said ? 1u : 0u);
        if (c.said) {
            EXPECT_NE(logged[0].find(c.said), std::string::npos) << logged[0];
        }
    }
    // The protected form leaves the printing to its caller.
    logged.clear();
    const RubyResult r = ruby_call_protected(mrb, probe, mrb_intern_lit(mrb, "boom"), 0, NULL);
    EXPECT_TRUE(r.raised);
    EXPECT_TRUE(mrb_exception_p(r.exc));
    EXPECT_TRUE(logged.empty());
}

TEST_F(RubyCall, AnExceptionLeftPendingIsPrintedBeforeTheNextCall)
{
    mrb_load_string(mrb, "raise 'left over'");
    ASSERT_NE(mrb->exc, nullptr);
    // The old exception must not count against this call: it is logged, then ok runs and returns
    // :fine with raised false.
    const RubyResult r = call("ok");
    EXPECT_FALSE(r.raised);
    EXPECT_EQ(mrb_symbol(r.value), mrb_intern_lit(mrb, "fine"));
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("left over"), std::string::npos);
    EXPECT_EQ(ruby_print_pending(mrb), 0);
}

// A host function Ruby called: the raise stops at the host's call, so the host's own frames
// run to their end, and the Ruby caller sees no exception.
TEST_F(RubyCall, HostFunctionsCalledFromRubyAreNotUnwound)
{
    // Static because a lambda passed as a C function pointer can not capture; reset below since it
    // outlives one run of the test.
    static int cleaned;
    cleaned = 0;
    mrb_define_method(
        mrb, mrb->kernel_module, "host_calls",
        [](mrb_state *m, mrb_value) {
            mrb_value recv;
            mrb_get_args(m, "o", &recv);
            const RubyResult r = ruby_call(m, recv, mrb_intern_lit(m, "boom"), 0, NULL);
            // Reached only if ruby_call returns normally; a raise jumping over this frame would
            // leave the count at 0.
            cleaned++;
            return mrb_bool_value(r.raised);
        },
        MRB_ARGS_REQ(1));
    EXPECT_TRUE(mrb_test(ruby("host_calls($probe)")));
    EXPECT_EQ(cleaned, 1);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("boom (ArgumentError)"), std::string::npos);
}

TEST_F(RubyCall, RequiredAndOptionalClasses)
{
    ruby("module YEW; class Present; end; Five = 5; end; module Mixin; end");
    struct RClass *yew = ruby_required_class(mrb, NULL, "YEW");
    ASSERT_NE(yew, nullptr);
    EXPECT_EQ(ruby_required_class(mrb, yew, "Present"), mrb_class_get_under(mrb, yew, "Present"));

    // Throwing leaves the failed lookup at once and brings its message to the catch below.
    ruby_set_startup_failure([](const char *message) { throw std::runtime_error(message); });
    struct Case {
        const char *name, *message;
    } failures[] = {
        {"Missing", "The framework does not define YEW::Missing."},
        {"Five", "The framework's YEW::Five is not a class or module."},
    };
    for (const Case &c : failures) {
        try {
            ruby_required_class(mrb, yew, c.name);
            ADD_FAILURE() << c.name << " was found";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }

    EXPECT_NE(ruby_optional_class(mrb, yew, "Present", MRB_TT_CLASS), nullptr);
    EXPECT_EQ(ruby_optional_class(mrb, yew, "Present", MRB_TT_MODULE), nullptr);
    // MRB_TT_FALSE asks for no particular kind: the module Mixin is found with it below, but the
    // number Five is still refused.
    EXPECT_EQ(ruby_optional_class(mrb, yew, "Five", MRB_TT_FALSE), nullptr);
    EXPECT_EQ(ruby_optional_class(mrb, yew, "Mixin", MRB_TT_FALSE), nullptr); // not under YEW
    EXPECT_NE(ruby_optional_class(mrb, NULL, "Mixin", MRB_TT_FALSE), nullptr);
    EXPECT_NO_PENDING_EXCEPTION(mrb);
}

} // namespace
