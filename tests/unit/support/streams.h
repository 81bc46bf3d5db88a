/*
 * Runs a Python script whose output alternates a case name and its bytes in hex, and copies a
 * ThreadStream's written bytes into the same vector type, so a test can compare the two directly.
 */
#pragma once
// Expected stream bytes produced by Python's struct module
// (tests/fixtures/streams/golden.py), keyed by case name.

#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "render/threadstream.h"
#include "support/oracle.h"

inline std::map<std::string, std::vector<uint8_t>> load_stream_golden()
{
    std::map<std::string, std::vector<uint8_t>> out;
    std::istringstream lines(support::run_python("tests/fixtures/streams/golden.py"));
    std::string name, hex;
    while (lines >> name >> hex) {
        std::vector<uint8_t> bytes;
        // "0aff" becomes 0x0a, 0xff; an odd last digit is dropped.
        for (size_t i = 0; i + 1 < hex.size(); i += 2) {
            unsigned v;
            sscanf(hex.c_str() + i, "%2x", &v);
            bytes.push_back((uint8_t)v);
        }
        out[name] = bytes;
    }
    return out;
}

inline std::vector<uint8_t> stream_bytes(const ThreadStream *s)
{
    return std::vector<uint8_t>(s->data, s->data + s->length);
}
