// Private parts of the locks: the synchronisation registry and the lock log.
#pragma once

#include <cstdint>

#include "synch.h"

class KomLog;

namespace kos_synch {

// Registers the lock: stores the next number of its kind in number (the
// lock's own number field) and enters the lock in the registry.
void registerLock(ThreadMutex__* mutex, int32_t& number);
void registerLock(GroupLock2__* lock, int32_t& number);
void unregisterLock(ThreadMutex__* mutex);
void unregisterLock(GroupLock2__* lock);

// The lock log "LockInfo" (LockInfo.log, full headers), made on first use
// and kept for the life of the process.
KomLog& lockLog();

// Writes "[<tag>:<name>] contended=<n>" to the lock log: an info line, or a
// trace line when trace is set. The text of ThreadMutex__ pads the name to
// 15 characters.
void writeContention(bool trace, bool padded, const char* tag, const char* name, uint32_t count);
// The trace line of a lock being destroyed, when its count is not 0.
void writeDestroyLine(bool padded, const char* tag, const char* name, uint32_t count);

// Assertion reports of this module name the source "synch".
[[noreturn]] void assertFail(const char* message, const char* expression, int line);

} // namespace kos_synch

#define KOS_SYNCH_ASSERT(expr, text)                                                               \
    ((expr) ? (void)0 : kos_synch::assertFail("Assertion failed", text, __LINE__))
#define KOS_SYNCH_PRECONDITION(expr, text)                                                         \
    ((expr) ? (void)0 : kos_synch::assertFail("Precondition contract violated", text, __LINE__))
