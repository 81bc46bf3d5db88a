#pragma once
// An interpreter of its own for each test, the framework's sources loaded from the
// work tree, and the Python reference models in tests/fixtures/math/model.py.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <mruby.h>
#include <mruby/compile.h>
#include <mruby/string.h>
#include <mruby/variable.h>

#include "host/game.h"
#include "support/interpreter.h"
#include "support/oracle.h"
#include "support/paths.h"

using support::source_path;

// Runs a reference program; one element per output line.
static inline std::vector<std::string> run_lines(const std::string &cmd)
{
    return support::output_lines(support::run_command(cmd));
}

// Runs a reference model; one output line per element.
static inline std::vector<std::string> run_model(const std::string &args)
{
    return run_lines("/usr/bin/python3 " + source_path("tests/fixtures/math/model.py") + " " + args);
}

static inline std::vector<std::string> split_words(const std::string &line)
{
    std::vector<std::string> words;
    std::istringstream in(line);
    std::string w;
    while (in >> w)
        words.push_back(w);
    return words;
}

class RubyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mrb = support::open_interpreter();
        ASSERT_NE(mrb, nullptr);
        memset(&gs, 0, sizeof(gs));
        gs.mrb = mrb;
        gs.hash_class = mrb->hash_class;
        gs.array_class = mrb->array_class;
    }
    void TearDown() override { support::close_interpreter(mrb); }

    // Evaluates Ruby code; an exception fails the test with its text.
    mrb_value eval(const std::string &code)
    {
        mrb_value v = mrb_load_nstring(mrb, code.data(), code.size());
        if (mrb->exc) {
            ADD_FAILURE() << "Ruby raised: " << pending_error() << "\nin: " << code;
            return mrb_nil_value();
        }
        return v;
    }

    // The exception the code raises, as "Class: message", or "" when it raises none.
    std::string error_of(const std::string &code)
    {
        mrb_load_nstring(mrb, code.data(), code.size());
        return mrb->exc ? pending_error() : std::string();
    }

    struct ErrorCase {
        const char *code;
        const char *error; // the start of "Class: message"
    };
    template <size_t N> void expect_errors(const ErrorCase (&cases)[N])
    {
        for (const ErrorCase &c : cases) {
            const std::string err = error_of(c.code);
            EXPECT_EQ(err.compare(0, strlen(c.error), c.error), 0) << c.code << " raised: " << err;
        }
    }

    std::string pending_error()
    {
        mrb_value exc = mrb_obj_value(mrb->exc);
        mrb->exc = NULL;
        // Nothing else holds it now; the calls below may collect garbage.
        mrb_gc_protect(mrb, exc);
        mrb_value cls = mrb_class_path(mrb, mrb_obj_class(mrb, exc));
        mrb_value msg = mrb_funcall(mrb, exc, "message", 0);
        mrb->exc = NULL;
        std::string text = mrb_string_p(cls) ? std::string(RSTRING_PTR(cls), RSTRING_LEN(cls)) : "?";
        if (mrb_string_p(msg)) text += ": " + std::string(RSTRING_PTR(msg), RSTRING_LEN(msg));
        return text;
    }

    // `inspect` of a value, for comparisons.
    std::string show(mrb_value v)
    {
        mrb_value s = mrb_inspect(mrb, v);
        return std::string(RSTRING_PTR(s), RSTRING_LEN(s));
    }

    std::string eval_show(const std::string &code) { return show(eval(code)); }

    void load_source(const std::string &relative)
    {
        std::ifstream in(source_path(relative));
        ASSERT_TRUE(in.good()) << relative;
        std::stringstream text;
        text << in.rdbuf();
        mrbc_context *cxt = mrbc_context_new(mrb);
        mrbc_filename(mrb, cxt, relative.c_str());
        const std::string code = text.str();
        mrb_load_nstring_cxt(mrb, code.data(), code.size(), cxt);
        mrbc_context_free(mrb, cxt);
        ASSERT_NO_PENDING_EXCEPTION(mrb) << relative;
    }

    mrb_value constant(const char *path) { return eval(path); }

    mrb_state *mrb = nullptr;
    GameState gs;
};
