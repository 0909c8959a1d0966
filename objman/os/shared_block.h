// Named blocks of shared memory for the locks shared between processes.
//
// A block lives in a POSIX shared-memory object "/<name>" created with mode
// 0600. Open-file-description locks on the object count its users: byte 0
// is held exclusively to initialise or remove the block, byte 1 is held
// shared by every open block. The last user to close removes the name; a
// process that dies drops its locks with its descriptors, so a name whose
// users all died is stale: a later create takes it over as new, and a later
// attach removes it and finds nothing.
#pragma once

#include <cstddef>

namespace kos_shared {

enum class OpenMode {
    OpenOrCreate, // open the block, creating it when absent
    CreateNew,    // create it; EEXIST when it is in use
    OpenExisting, // open it; ENOENT when nobody uses it
};

// Called with the block's guard held: fresh means the block is new (zeroed)
// and must be initialised; otherwise the callback checks or completes an
// existing block. Returns 0 or an error number, which fails the open.
using PrepareBlock = int (*)(void* block, bool fresh, void* context);

struct SharedBlock {
    int fd = -1;
    void* address = nullptr;
    size_t size = 0; // length of the mapping
};

// Builds "/<prefix>-<uid>-<name>" in out: the user's own name space;
// characters a shared-memory name cannot hold, and the escape character
// itself, are written as %XX. False when the result would be too long.
bool osNameFor(const char* prefix, const char* name, char (&out)[256]);

// osName is the object name with its leading '/'. A size of 0 opens an
// existing block at its own size (EINVAL when that is 0). Returns 0 or an
// errno value; on failure nothing stays open.
int openBlock(const char* osName, size_t size, OpenMode mode, PrepareBlock prepare, void* context,
              SharedBlock& block);

// Unmaps and closes the block; the last user removes the name. Returns 0 or
// the errno value of the close.
int closeBlock(const char* osName, size_t size, SharedBlock& block);

} // namespace kos_shared
