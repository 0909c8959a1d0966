// Private helpers shared by the process dump and the fault handler.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kelp_string.h"

namespace kos_fault {

// Copies memory of this process through the kernel: false, instead of a
// fault, when any of it is unreadable. Signal-safe.
bool readMemory(uintptr_t address, void* out, size_t length);

// The folder a [FaultHandling] directory setting names, with a final "/":
// a relative value lies below the parent of the running program's folder
// (a program in bin writes beside bin). Created with its missing parents
// when create is set; a folder that can't be made gives an empty text (the
// current directory).
KelpTextString resolveDirectory(const char* value, bool create);

// The kernel's core pattern (/proc/sys/kernel/core_pattern), without its
// line end; empty when unreadable.
KelpTextString corePattern();

// Whether a core of a process lands relative to its current directory.
inline bool patternIsRelative(const char* pattern) {
    return pattern[0] != '\0' && pattern[0] != '|' && pattern[0] != '/';
}

} // namespace kos_fault
