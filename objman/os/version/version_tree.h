// The version resource of a library, built at compile time: a resource
// tree in the platform's resource-directory layout (type 16, name 1,
// language 1033) whose data entry points, by an offset from the tree's
// start, at a version block holding the fixed file information. The
// generated source of each library (cmake/KelpVersion.cmake) exports it as
// "__rsrc", where the module version reader looks for it. Every number is
// little-endian.
#pragma once

#include <cstdint>

#include "kos_export.h"

struct KosVersionTree {
    // Three directories of one entry (24 bytes each), the data entry (16)
    // and the version block (92).
    static constexpr unsigned Size = 3 * 24 + 16 + 92;
    alignas(8) unsigned char bytes[Size];
};

constexpr KosVersionTree kosMakeVersionTree(uint16_t major, uint16_t minor, uint16_t build,
                                            uint16_t fourth) {
    KosVersionTree tree{};
    unsigned char* b = tree.bytes;
    auto put16 = [b](unsigned at, uint32_t v) {
        b[at] = uint8_t(v);
        b[at + 1] = uint8_t(v >> 8);
    };
    auto put32 = [b](unsigned at, uint32_t v) {
        for (unsigned i = 0; i < 4; ++i)
            b[at + i] = uint8_t(v >> (8 * i));
    };
    constexpr unsigned typeDir = 0, nameDir = 24, languageDir = 48, dataEntry = 72, block = 88;
    // Each directory: 12 bytes of header, the named and numbered counts, one
    // entry (id, offset; the top bit marks a subdirectory).
    put16(typeDir + 14, 1);
    put32(typeDir + 16, 16);
    put32(typeDir + 20, 0x80000000u | nameDir);
    put16(nameDir + 14, 1);
    put32(nameDir + 16, 1);
    put32(nameDir + 20, 0x80000000u | languageDir);
    put16(languageDir + 14, 1);
    put32(languageDir + 16, 1033);
    put32(languageDir + 20, dataEntry);
    // Data entry: offset of the data from the tree's start, size, code page.
    put32(dataEntry, block);
    put32(dataEntry + 4, 92);
    put32(dataEntry + 8, 1200);
    // Version block: total length, value length, type, the key in UTF-16
    // with its nul, padding to 4, then the fixed file information.
    put16(block, 92);
    put16(block + 2, 52);
    put16(block + 4, 0);
    const char key[] = "VS_VERSION_INFO";
    for (unsigned i = 0; i < sizeof key; ++i)
        put16(block + 6 + 2 * i, uint8_t(key[i]));
    constexpr unsigned fixed = block + 40;
    put32(fixed, 0xFEEF04BDu);                       // signature
    put32(fixed + 4, 0x00010000u);                   // structure version
    put32(fixed + 8, uint32_t(major) << 16 | minor); // file version
    put32(fixed + 12, uint32_t(build) << 16 | fourth);
    put32(fixed + 16, uint32_t(major) << 16 | minor); // product version
    put32(fixed + 20, uint32_t(build) << 16 | fourth);
    put32(fixed + 24, 0x3F); // flags mask
    put32(fixed + 36, 2);    // file type: a library
    return tree;
}

#define KELP_VERSION_RESOURCE(major, minor, build, fourth)                                         \
    extern "C" KOS_EXPORT __attribute__((used)) const KosVersionTree __rsrc =                      \
        kosMakeVersionTree(major, minor, build, fourth);
