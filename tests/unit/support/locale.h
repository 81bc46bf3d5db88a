#pragma once
// A German locale, whose decimal point is a comma, made by glibc's localedef
// from Debian's locale sources into a folder of its own and set for
// LC_NUMERIC, as a library might set it. Undone when it goes out of scope.
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "support/oracle.h"

namespace support {

class CommaNumericLocale {
public:
    CommaNumericLocale()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "locale.XXXXXX").string();
        if (!mkdtemp(&tmpl[0])) {
            error = "no temporary folder for the locale";
            return;
        }
        dir = tmpl;
        int status = 0;
        run_command("localedef -i de_DE -f UTF-8 " + dir + "/de_DE.UTF-8 2>&1", &status);
        if (status != 0) {
            error = "localedef could not make de_DE.UTF-8 (Debian's locales package)";
            return;
        }
        setenv("LOCPATH", dir.c_str(), 1);
        if (!setlocale(LC_NUMERIC, "de_DE.UTF-8")) {
            error = "de_DE.UTF-8 could not be set for LC_NUMERIC";
            return;
        }
        char text[16];
        snprintf(text, sizeof text, "%.1f", 1.5);
        if (std::string(text) != "1,5") error = "the locale does not write a decimal comma";
    }
    ~CommaNumericLocale()
    {
        setlocale(LC_NUMERIC, "C");
        unsetenv("LOCPATH");
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
    CommaNumericLocale(const CommaNumericLocale &) = delete;
    CommaNumericLocale &operator=(const CommaNumericLocale &) = delete;

    // Empty once the locale is in force; else why it is not.
    std::string error;

private:
    std::string dir;
};

} // namespace support
