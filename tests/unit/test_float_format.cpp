// Float#to_s, sprintf's float formats, reading Floats back and Float-to-Integer
// conversion, against CRuby (tests/fixtures/math/floats.rb writes the table)
// and, for the digits of the formats, C's printf as Python reproduces it.
#include "support/locale.h"
#include "support/numeric.h"

#include <math.h>

#include <iterator>
#include <optional>

#include <mruby/array.h>
#include <mruby/numeric.h>
#include <mruby/variable.h>

namespace {

std::vector<std::string> split_tabs(const std::string &line)
{
    std::vector<std::string> cells;
    size_t start = 0;
    for (;;) {
        const size_t tab = line.find('\t', start);
        cells.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) return cells;
        start = tab + 1;
    }
}

double float_of_hex(const std::string &hex)
{
    const uint64_t bits = strtoull(hex.c_str(), NULL, 16);
    double d;
    memcpy(&d, &bits, sizeof d);
    return d;
}

bool same_bits(double a, double b) { return memcmp(&a, &b, sizeof a) == 0; }

const char *const kConversions[] = {"to_i", "to_int", "floor", "ceil", "round", "truncate"};

// Row per value: its bits, then the formats, to_s and the conversions as CRuby
// writes them, then the formats as C's printf writes them.
struct Table {
    std::vector<std::string> formats;
    std::vector<std::vector<std::string>> rows;
};

const Table &table()
{
    static Table t = [] {
        Table t;
        const std::vector<std::string> lines =
            run_lines("/usr/bin/ruby " + source_path("tests/fixtures/math/floats.rb") + " | /usr/bin/python3 " +
                      source_path("tests/fixtures/math/printf.py"));
        if (lines.empty()) return t;
        t.formats = split_tabs(lines[0]);
        t.formats.erase(t.formats.begin());
        for (size_t i = 1; i < lines.size(); i++)
            t.rows.push_back(split_tabs(lines[i]));
        return t;
    }();
    return t;
}

using FloatFormat = RubyTest;

class FloatTable : public RubyTest {
protected:
    void SetUp() override
    {
        RubyTest::SetUp();
        const Table &t = table();
        ASSERT_GT(t.rows.size(), 0u) << "CRuby wrote no table";
        const size_t cells = 1 + 2 * t.formats.size() + 1 + std::size(kConversions);
        // The values go in by their bits, so no reading of decimal text comes between.
        mrb_value floats = mrb_ary_new(mrb);
        for (const std::vector<std::string> &row : t.rows) {
            ASSERT_EQ(row.size(), cells) << row[0];
            mrb_ary_push(mrb, floats, mrb_float_value(mrb, float_of_hex(row[0])));
        }
        mrb_gv_set(mrb, mrb_intern_lit(mrb, "$floats"), floats);
        mrb_value formats = mrb_ary_new(mrb);
        for (const std::string &f : t.formats)
            mrb_ary_push(mrb, formats, mrb_str_new(mrb, f.data(), f.size()));
        mrb_gv_set(mrb, mrb_intern_lit(mrb, "$formats"), formats);
    }

    // The engine's cells for every value: one Array of Strings per value.
    std::vector<std::vector<std::string>> engine_rows(const std::string &per_value)
    {
        std::vector<std::vector<std::string>> out;
        mrb_value rows = eval("$floats.map { |f| " + per_value + " }");
        if (!mrb_array_p(rows)) return out;
        for (mrb_int i = 0; i < RARRAY_LEN(rows); i++) {
            mrb_value cells = RARRAY_PTR(rows)[i];
            std::vector<std::string> row;
            for (mrb_int j = 0; mrb_array_p(cells) && j < RARRAY_LEN(cells); j++) {
                mrb_value s = RARRAY_PTR(cells)[j];
                row.push_back(mrb_string_p(s) ? std::string(RSTRING_PTR(s), RSTRING_LEN(s)) : "?");
            }
            out.push_back(row);
        }
        return out;
    }

    // Compares the engine's cells with the table's columns from `first`; reports the first mismatches.
    void expect_columns(const std::vector<std::vector<std::string>> &got, size_t first,
                        const std::vector<std::string> &names, bool printf_digits)
    {
        const Table &t = table();
        ASSERT_EQ(got.size(), t.rows.size());
        int reported = 0;
        for (size_t i = 0; i < t.rows.size(); i++) {
            const std::vector<std::string> &row = t.rows[i];
            ASSERT_EQ(got[i].size(), names.size()) << row[0];
            for (size_t c = 0; c < names.size(); c++) {
                std::string want = row[first + c];
                // Where CRuby's sprintf misrounds a near-halfway value, C's printf decides.
                if (printf_digits) {
                    const std::string &c_text = row[t.formats.size() + 2 + std::size(kConversions) + c];
                    if (!c_text.empty()) want = c_text;
                }
                if (got[i][c] != want && reported++ < 25) {
                    ADD_FAILURE() << names[c] << " of " << row[t.formats.size() + 1] << " (bits " << row[0]
                                  << "): want \"" << want << "\", got \"" << got[i][c] << "\"";
                }
            }
        }
        EXPECT_EQ(reported, 0) << "cells that differ";
    }
};

TEST_F(FloatTable, FormatsMatchCRubyWithCsDigits)
{
    expect_columns(engine_rows("$formats.map { |fmt| fmt % f }"), 1, table().formats, true);
}

TEST_F(FloatTable, ToSMatchesCRubyAndReadsBackExactly)
{
    const Table &t = table();
    const size_t to_s = t.formats.size() + 1;
    expect_columns(engine_rows("[f.to_s]"), to_s, {"to_s"}, false);

    // The engine's own text read back by Float(), String#to_f and the compiler.
    mrb_value back = eval("$floats.map { |f| s = f.to_s; f.finite? ? [Float(s), s.to_f, eval(s)] : [] }");
    ASSERT_TRUE(mrb_array_p(back));
    ASSERT_EQ((size_t)RARRAY_LEN(back), t.rows.size());
    int reported = 0;
    for (size_t i = 0; i < t.rows.size(); i++) {
        const double want = float_of_hex(t.rows[i][0]);
        if (isnan(want) || isinf(want)) continue;
        mrb_value three = RARRAY_PTR(back)[i];
        for (int k = 0; k < 3; k++) {
            mrb_value v = mrb_ary_ref(mrb, three, k);
            if ((!mrb_float_p(v) || !same_bits(mrb_float(v), want)) && reported++ < 25) {
                ADD_FAILURE() << "reading " << t.rows[i][to_s] << " back by "
                              << (k == 0   ? "Float()"
                                  : k == 1 ? "to_f"
                                           : "eval")
                              << " gave " << show(v);
            }
        }
    }

    // CRuby's texts as literals of one program, negative ones through the compiler's negation.
    std::string program = "[";
    std::vector<double> literals;
    for (const std::vector<std::string> &row : t.rows) {
        const double want = float_of_hex(row[0]);
        if (isnan(want) || isinf(want)) continue;
        program += row[to_s] + ",\n";
        literals.push_back(want);
    }
    mrb_value read = eval(program + "]");
    ASSERT_TRUE(mrb_array_p(read));
    ASSERT_EQ((size_t)RARRAY_LEN(read), literals.size());
    for (size_t i = 0; i < literals.size(); i++) {
        mrb_value v = RARRAY_PTR(read)[i];
        if ((!mrb_float_p(v) || !same_bits(mrb_float(v), literals[i])) && reported++ < 25) {
            ADD_FAILURE() << "literal " << i << " read as " << show(v);
        }
    }
    EXPECT_EQ(reported, 0);
}

TEST_F(FloatTable, ConversionsMatchCRubyOrRaiseOutsideTheIntegerRange)
{
    std::string calls = "%i(";
    for (const char *m : kConversions)
        calls += std::string(m) + " ";
    calls += ").map { |m| begin; f.send(m).to_s; rescue RangeError => e; e.class.to_s; end }";
    const std::vector<std::string> names(std::begin(kConversions), std::end(kConversions));
    expect_columns(engine_rows(calls), table().formats.size() + 2, names, false);
}

TEST_F(FloatFormat, NearHalfwayValuesRoundFromTheExactDouble)
{
    // CRuby gives 0.02, 0.02, 0.2 for the first three; each double lies on the other side.
    struct Case {
        const char *code;
        const char *text;
    } cases[] = {
        {"'%.2f' % 0.015", "\"0.01\""}, {"'%.2f' % 0.025", "\"0.03\""},
        {"'%.1f' % 0.15", "\"0.1\""},   {"'%.2f' % 0.125", "\"0.12\""}, // an exact tie goes to even
        {"'%.0f' % 2.5", "\"2\""},      {"'%.2f' % 1e25", "\"10000000000000000905969664.00\""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(eval_show(c.code), c.text) << c.code;
}

TEST_F(FloatFormat, ConversionErrorsNameTheValue)
{
    const ErrorCase cases[] = {
        {"1e22.to_i", "RangeError: number (1.0e+22) too big for integer"},
        {"(-1e22).to_int", "RangeError: number (-1.0e+22) too big for integer"},
        {"(2.0**63).floor", "RangeError: number (9.223372036854776e+18) too big for integer"},
        {"1e300.round(-2)", "RangeError: number (1.0e+300) too big for integer"},
        {"1e300.ceil(-3)", "RangeError"},
        {"Float::NAN.truncate", "FloatDomainError: NaN"},
        {"Float::INFINITY.round", "FloatDomainError: Infinity"},
        {"(-Float::INFINITY).to_int", "FloatDomainError: -Infinity"},
    };
    expect_errors(cases);
    // With digits after the point the answer stays a Float, so nothing is out of range.
    EXPECT_EQ(eval_show("[1e300.round(2), 1e300.floor(1), Float::INFINITY.round(1), (-(2.0**63)).to_i]"),
              "[1.0e+300, 1.0e+300, Infinity, -9223372036854775808]");
}

// Floats under a locale whose decimal point is a comma.
class CommaLocale : public RubyTest {
protected:
    void SetUp() override
    {
        RubyTest::SetUp();
        locale.emplace();
        ASSERT_EQ(locale->error, "");
    }
    void TearDown() override
    {
        locale.reset();
        RubyTest::TearDown();
    }
    std::optional<support::CommaNumericLocale> locale;
};

TEST_F(CommaLocale, FloatsArePrintedAndReadWithAPoint)
{
    struct Case {
        const char *code, *shown;
    } cases[] = {
        {"0.1", "0.1"},
        {"-2.5e-3", "-0.0025"},
        {"'0.1'.to_f", "0.1"},
        {"Float('2.75')", "2.75"},
        {"1.5.to_s", "\"1.5\""},
        {"0.1 + 0.2", "0.30000000000000004"},
        {"1e-7", "1.0e-07"},
        {"123456789.125", "123456789.125"},
        {"format('%.2f %g %e %08.3f', 1.5, 2.5, 0.125, -3.14159)", "\"1.50 2.5 1.250000e-01 -003.142\""},
        {"'%s' % 1.25", "\"1.25\""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(eval_show(c.code), c.shown) << c.code;
}

TEST_F(FloatFormat, FloatToStrOfTheNonFiniteIsFloatToS)
{
    const double values[] = {INFINITY, -INFINITY, NAN};
    for (double v : values) {
        mrb_value f = mrb_float_value(mrb, v);
        EXPECT_EQ(show(mrb_float_to_str(mrb, f, NULL)), show(mrb_funcall(mrb, f, "to_s", 0))) << v;
    }
    EXPECT_EQ(show(mrb_float_to_str(mrb, mrb_float_value(mrb, -0.0), NULL)), "\"-0.0\"");
}

} // namespace
