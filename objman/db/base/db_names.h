// Texts of the engine's coded values for log messages, journal record texts
// and file names. Pure functions: no state, no locks; an unknown value gives
// the table's default text. The name functions return constant texts; the
// formatters write into the caller's buffer or string and return it.
#pragma once

#include <cstdint>

#include "kelp_string.h"
#include "kos_export.h"

namespace zev {

// Room the formatters need, terminator included.
inline constexpr uint32_t JournalFileNameSize = 17; // "db0000000042.log"
inline constexpr uint32_t TimeTextSize = 18;        // "hhhh:mm:ss.uuuuuu"

// ".bin" for file numbers 21 to 30, ".dat" for all others.
KOS_EXPORT const char* dbFileExtension(uint16_t fileNumber);
// Database modes: 0 "Shared" ... 5 "Upgrade", 9 "Default", else "Unknown".
KOS_EXPORT const char* databaseModeName(uint16_t mode);
// Database usages: 0 "Update" ... 4 "Update(No Locks)", else "Unknown".
KOS_EXPORT const char* databaseUsageName(uint16_t usage);
// Object states: 1 "committed(prior edition)", 2 "committed", 3 "created",
// 4 "updated", 5 "deleted", 6 "recreated", else "committed".
KOS_EXPORT const char* objectStateName(uint32_t state);
// Takeover kinds: 1 "Conditional", 2 "Forced", 3 "Wait", 4 "Hostile".
KOS_EXPORT const char* takeoverKindName(uint32_t kind);
// File statuses: 0 "closed" ... 8 "unvalidated", else "Unknown".
KOS_EXPORT const char* fileStatusName(uint32_t status);
// Control-file flags: 0 "null", 0xAA "unmapped", 0xCC "deleted", 0xF0
// "new", 0xFE "assigned", 0xFF "unassigned", else "Unknown".
KOS_EXPORT const char* controlFileFlagName(int32_t flag);
// Stop-tracking reasons 1 to 5 by name, others "User reason: %d".
KOS_EXPORT KelpTextString& formatStopTrackingReason(KelpTextString& text, uint32_t reason);
// Subroles: 1 "All", 2 "Native", 3 "Relational", else "unknown".
KOS_EXPORT const char* databaseSubroleName(int32_t subrole);
// Replication actions: 1 "SuppressDeletes", else "unknown".
KOS_EXPORT const char* rpsActionName(int32_t action);

// A duration in milliseconds as "hh:mm:ss.uuuuuu" (hours not wrapped, up to
// 1193; the fraction holds the milliseconds as microseconds). buffer:
// TimeTextSize bytes.
KOS_EXPORT char* formatElapsedTime(uint32_t milliseconds, char* buffer);
// The time of day of an OS time (100-ns units) as "hh:mm:ss.uuuuuu".
// buffer: TimeTextSize bytes.
KOS_EXPORT char* formatTimeOfDay(uint64_t time, char* buffer);

// A packed version: v >> 28, (v >> 24) & 0xF, (v >> 12) & 0xFFF, v & 0xFFF.
struct VersionParts {
    uint32_t first;
    uint32_t second;
    uint32_t third;
    uint32_t fourth;
};
KOS_EXPORT VersionParts splitVersion(uint32_t version);
// "%d.%d.%d.%d" of the four parts, assigned to text.
KOS_EXPORT KelpTextString& formatVersion(KelpTextString& text, uint32_t version);

// "db" and the journal number with at least ten digits.
KOS_EXPORT char* formatJournalBaseName(uint32_t journalNumber, char* buffer);
// The base name and ".log", or ".lo_" when compressed.
// buffer: JournalFileNameSize bytes.
KOS_EXPORT char* formatJournalFileName(uint32_t journalNumber, char* buffer, bool compressed);

} // namespace zev
