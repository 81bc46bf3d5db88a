#pragma once
// Runs Ruby text for the FFI tests: the inspect text of its value, or
// "raise <Class>: <message>" when it raised.
#include <string>

#include <mruby.h>
#include <mruby/compile.h>
#include <mruby/string.h>

inline std::string ruby_eval(mrb_state *mrb, const std::string &code)
{
    mrb_value v = mrb_load_nstring(mrb, code.data(), code.size());
    if (mrb->exc) {
        mrb_value exc = mrb_obj_value(mrb->exc);
        mrb->exc = NULL;
        std::string msg = mrb_str_to_cstr(mrb, mrb_funcall(mrb, exc, "message", 0));
        return std::string("raise ") + mrb_obj_classname(mrb, exc) + ": " + msg;
    }
    return mrb_str_to_cstr(mrb, mrb_inspect(mrb, v));
}
