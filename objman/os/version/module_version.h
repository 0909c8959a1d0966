// The module version reader, built into every library (an object library
// of its own, so that each library reads its own file and needs nothing
// else). Everything here is hidden: each library has a private copy.
#pragma once

#include <cstdint>

#include "kos_version.h"

namespace kosversion {

// Parses a module image (ELF with "__rsrc", or PE) held in memory; true when
// a version was found. Reads nothing outside [image, image + size).
bool parseImage(const unsigned char* image, uint64_t size, KosModuleVersion& version);

// Opens the file for shared reading, maps it read-only and parses it.
bool readFile(const char* path, KosModuleVersion& version);

// This build's own version (the fallback of DllGetVersion).
KosModuleVersion buildVersion();

} // namespace kosversion
