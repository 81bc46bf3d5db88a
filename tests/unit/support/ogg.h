#pragma once
// The pages of an Ogg file, and their checksums made right again after a byte of a page was
// changed: libogg drops a page whose checksum is wrong, so the change would never reach the
// Vorbis decoder. For the unit tests' damaged files and the audio fuzz harness alike.
#include <stdint.h>
#include <string.h>

#include <utility>
#include <vector>

// The whole pages from the start: where each begins and how long it is. The walk stops at
// anything that is not a page, and at a page that runs past the end.
inline std::vector<std::pair<size_t, size_t>> ogg_pages(const std::vector<unsigned char> &b)
{
    std::vector<std::pair<size_t, size_t>> pages;
    size_t pos = 0;
    while (pos + 27 <= b.size() && memcmp(&b[pos], "OggS", 4) == 0) {
        const size_t segments = b[pos + 26];
        if (pos + 27 + segments > b.size()) break;
        size_t len = 27 + segments;
        for (size_t i = 0; i < segments; i++)
            len += b[pos + 27 + i];
        if (pos + len > b.size()) break;
        pages.push_back({pos, len});
        pos += len;
    }
    return pages;
}

// Ogg's page checksum: CRC-32, polynomial 0x04C11DB7, unreflected, no final xor.
inline uint32_t ogg_crc(const unsigned char *p, size_t n)
{
    static uint32_t table[256];
    if (!table[1]) {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i << 24;
            for (int k = 0; k < 8; k++)
                c = c & 0x80000000u ? (c << 1) ^ 0x04C11DB7u : c << 1;
            table[i] = c;
        }
    }
    uint32_t crc = 0;
    for (size_t i = 0; i < n; i++)
        crc = (crc << 8) ^ table[((crc >> 24) ^ p[i]) & 0xFF];
    return crc;
}

// Rewrites the checksum of every whole page from the start (taken over the page with its
// checksum field zeroed); the number of pages.
inline size_t ogg_fix_checksums(std::vector<unsigned char> &b)
{
    const auto pages = ogg_pages(b);
    for (const auto &[at, len] : pages) {
        memset(&b[at + 22], 0, 4);
        const uint32_t crc = ogg_crc(&b[at], len);
        for (int k = 0; k < 4; k++)
            b[at + 22 + (size_t)k] = (unsigned char)(crc >> (8 * k));
    }
    return pages.size();
}
