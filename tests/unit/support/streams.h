#pragma once
// Expected stream bytes produced by Python's struct module
// (tests/fixtures/streams/golden.py), keyed by case name.

#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include "render/threadstream.h"
#include "support/oracle.h"

inline std::map<std::string, std::vector<uint8_t>> load_stream_golden()
{
    std::map<std::string, std::vector<uint8_t>> out;
    FILE *p = popen(support::python_command("tests/fixtures/streams/golden.py").c_str(), "r");
    if (!p) return out;
    char name[128];
    static char hex[1 << 16];
    while (fscanf(p, "%127s %65535s", name, hex) == 2) {
        std::vector<uint8_t> bytes;
        for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
            unsigned v;
            sscanf(hex + i, "%2x", &v);
            bytes.push_back((uint8_t)v);
        }
        out[name] = bytes;
    }
    pclose(p);
    return out;
}

inline std::vector<uint8_t> stream_bytes(const ThreadStream *s)
{
    return std::vector<uint8_t>(s->data, s->data + s->length);
}
