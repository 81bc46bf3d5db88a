#pragma once
// Where a test finds the source tree and the build directory. ctest sets
// both; a test binary run by hand finds the source tree from this file's own
// path and takes its own directory as the build directory.
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace support {

inline std::string env_or(const char *name, const std::string &fallback)
{
    const char *v = getenv(name);
    return v && *v ? v : fallback;
}

inline std::string source_dir()
{
    const std::string here = __FILE__;
    const size_t at = here.rfind("/tests/unit/");
    return env_or("BRAMBLEOAK_SOURCE_DIR", at == std::string::npos ? "." : here.substr(0, at));
}

// A path in the source tree, such as "tests/fixtures/images/make_images.py".
inline std::string source_path(const std::string &relative) { return source_dir() + "/" + relative; }

inline std::string build_dir()
{
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string dir = ".";
    if (n > 0) {
        exe[n] = 0;
        dir = exe;
        dir = dir.substr(0, dir.rfind('/'));
    }
    return env_or("BRAMBLEOAK_BUILD_DIR", dir);
}

} // namespace support
