#pragma once
// Interpreters for the tests that run Ruby: a fresh one, bare or installed
// as the game state's, the framework image loaded into it, code run to the
// inspect text of its answer, and the check that no exception is left pending
// after a call.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include <mruby.h>
#include <mruby/compile.h>
#include <mruby/irep.h>
#include <mruby/string.h>

#include "core/game_state.h"
#include "core/ruby_call.h"

extern "C" const uint8_t main_ruby[];

namespace support {

// A fresh interpreter for code that is handed one and never looks at game_state.
inline mrb_state *open_interpreter() { return mrb_open(); }

inline void close_interpreter(mrb_state *mrb)
{
    if (mrb) mrb_close(mrb);
}

// A fresh interpreter as the one game_state names, the rest of the record zeroed.
inline mrb_state *open_game_interpreter()
{
    mrb_state *mrb = open_interpreter();
    memset(&game_state, 0, sizeof(game_state));
    game_state.mrb = mrb;
    return mrb;
}

// Closes it and leaves the record as a fresh process has it.
inline void close_game_interpreter(mrb_state *mrb)
{
    close_interpreter(mrb);
    memset(&game_state, 0, sizeof(game_state));
}

// Takes the pending exception out of the interpreter: its inspect text, or ""
// when none was pending. The text is made under protection, so an exception
// whose inspect raises fails the check instead of aborting the test binary.
inline std::string take_pending_exception(mrb_state *mrb)
{
    if (!mrb || !mrb->exc) return std::string();
    mrb_value exc = mrb_obj_value(mrb->exc);
    mrb->exc = NULL;
    mrb_value text = ruby_exception_text(mrb, exc);
    return std::string(RSTRING_PTR(text), (size_t)RSTRING_LEN(text));
}

// Runs the code: the inspect text of what it returns, or of the exception it raised (made as
// take_pending_exception makes it).
inline std::string run_text(mrb_state *mrb, const std::string &code)
{
    mrb_value v = mrb_load_nstring(mrb, code.data(), code.size());
    if (mrb->exc) return take_pending_exception(mrb);
    mrb_value text = mrb_inspect(mrb, v);
    return std::string(RSTRING_PTR(text), (size_t)RSTRING_LEN(text));
}

// The framework image, as the executable runs it at start-up.
inline void load_framework_image(mrb_state *mrb) { mrb_load_irep(mrb, main_ruby); }

} // namespace support

// Fails when an exception is left pending, naming it, and clears it.
#define EXPECT_NO_PENDING_EXCEPTION(mrb) EXPECT_EQ(support::take_pending_exception(mrb), "")
#define ASSERT_NO_PENDING_EXCEPTION(mrb) ASSERT_EQ(support::take_pending_exception(mrb), "")
