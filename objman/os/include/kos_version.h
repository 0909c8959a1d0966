// Module version information. Every library of the system carries a version
// resource (a resource tree in the layout of the platform's resource
// directories, exported under the symbol "__rsrc") and exports
// DllGetVersion, which reads the four-part file version from its own file.
// The build adds both to each library made with kelp_library
// (cmake/KelpVersion.cmake). kelpModuleVersion gives the version of any
// library by name.
//
// The reader understands ELF files that carry the tree behind "__rsrc" (32-
// and 64-bit, either byte order) and PE images with a resource section. It
// never trusts the file: every offset, count and size read from it is
// checked against the file's size before use, and a file that does not
// check out has no version. Any thread may ask; nothing is shared.
#pragma once

#include <cstdint>

#include "kos_export.h"

// The version record of DllGetVersion: all fields 32 bits, in this order.
struct DllVersionInfo {
    uint32_t size; // the caller's record size, at least 20
    uint32_t majorVersion;
    uint32_t minorVersion;
    uint32_t buildNumber;
    uint32_t platformId; // the fourth number of the file version
};
static_assert(sizeof(DllVersionInfo) == 20, "DllVersionInfo is 20 bytes");

// Fills the four numbers from the calling library's own file and returns 0;
// -1 for a null record or a size below 20 (the record is left alone). A
// file without a version gives zeros; when the library's own path can't be
// had, this build's version. Each library defines its own.
KOS_EXTERN_C int DllGetVersion(DllVersionInfo* info);

// The version of a library: first asks the library itself (loaded by name
// through DllDesc, its DllGetVersion called with a zeroed record of size
// 20), else reads the file exactly as named (a name without a directory is
// taken relative to the current directory). 0 with the four numbers filled,
// or 1 when no version was found (the outputs are then untouched).
KOS_EXTERN_C int kelpModuleVersion(const char* libraryName, uint32_t* major, uint32_t* minor,
                                   uint32_t* build, uint32_t* fourth);

// The four numbers of a version.
struct KosModuleVersion {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t build = 0;
    uint32_t fourth = 0;
};

// The reader on a file (opened for shared reading, mapped read-only) or on
// bytes in memory: true with the numbers when a version was found.
KOS_EXPORT bool kosReadModuleVersion(const char* path, KosModuleVersion& version);
KOS_EXPORT bool kosParseModuleVersion(const void* image, uint64_t size, KosModuleVersion& version);

// This build's version, given at configuration time.
KOS_EXPORT KosModuleVersion kosBuildVersion();
