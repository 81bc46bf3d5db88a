#pragma once
// The engine's log as the tests read it: every entry logged since the last drain, and the
// searches the tests make over them.
#include <ostream>
#include <string>
#include <vector>

#include "core/log.h"

struct LoggedLine {
    LogLevel level;
    std::string subsystem;
    std::string text;
    bool operator==(const LoggedLine &o) const
    {
        return level == o.level && subsystem == o.subsystem && text == o.text;
    }
};

inline std::ostream &operator<<(std::ostream &os, const LoggedLine &l)
{
    return os << "{" << l.level << ", " << l.subsystem << ", " << l.text << "}";
}

// Takes the entries logged since the last call out of the log, oldest first.
inline std::vector<LoggedLine> drain_log()
{
    std::vector<LoggedLine> lines;
    LogEntry *list = log_get_entries();
    for (LogEntry *e = list; e; e = e->next)
        lines.push_back({e->level, e->subsystem, e->text});
    log_free_entries(list);
    return lines;
}

// The texts of the lines, of one subsystem's only when it is named.
inline std::vector<std::string> logged_texts(const std::vector<LoggedLine> &lines, const char *subsystem = nullptr)
{
    std::vector<std::string> out;
    for (const LoggedLine &l : lines)
        if (!subsystem || l.subsystem == subsystem) out.push_back(l.text);
    return out;
}

// The texts drained, of one subsystem's only when it is named.
inline std::vector<std::string> drain_log_texts(const char *subsystem = nullptr)
{
    return logged_texts(drain_log(), subsystem);
}

// Whether some text holds `needle`.
inline bool log_has(const std::vector<std::string> &texts, const std::string &needle)
{
    for (const std::string &t : texts)
        if (t.find(needle) != std::string::npos) return true;
    return false;
}
