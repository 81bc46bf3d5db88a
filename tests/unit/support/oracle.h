#pragma once
// Runs the programs the tests compare against: shell commands and the Python
// oracles under tests/fixtures/, with the interpreter that has Debian's
// modules (Pillow, fontTools) whatever python3 comes first on PATH.
#include <stdio.h>

#include <string>
#include <vector>

#include "support/paths.h"

namespace support {

// A command's standard output; its exit status (as pclose gives it) in *status.
inline std::string run_command(const std::string &command, int *status = nullptr)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p) {
        if (status) *status = -1;
        return out;
    }
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    const int rc = pclose(p);
    if (status) *status = rc;
    return out;
}

// The output split into lines, without their line breaks; a last line
// without one counts.
inline std::vector<std::string> output_lines(const std::string &out)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        lines.push_back(out.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The command line that runs a Python script of the source tree with `args`.
inline std::string python_command(const std::string &script, const std::string &args = "")
{
    return "/usr/bin/python3 " + source_path(script) + (args.empty() ? "" : " " + args);
}

inline std::string run_python(const std::string &script, const std::string &args = "", int *status = nullptr)
{
    return run_command(python_command(script, args), status);
}

} // namespace support
