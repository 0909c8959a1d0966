// Helpers shared by the recovery passes (restart, roll-forward): journal
// file names and paths, journal times as local text, the text fields of
// records, the place an embedded-file record names, and the read journals
// they open.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kelp_string.h"

namespace zev {

class AuditRecord;
class Database;
class ReadJournal;

namespace recovery {

constexpr uint64_t TicksPerMinute = 600000000ULL; // OS time units (100 ns)

KelpTextString journalFileName(uint32_t number, bool compressed = false);
// `fileName` in `directory` (a separator added when missing).
KelpTextString inDirectory(const char* directory, const char* fileName);
bool fileExists(const char* path);
// A record timestamp (UTC) as local time by a journal's UTC bias, and back.
uint64_t toLocal(uint64_t utc, int utcBias);
uint64_t toUtc(uint64_t local, int utcBias);
// "yyyy/mm/dd hh:mm:ss" (with millis: ".mmm" after it) of a local OS time.
const char* formatLocal(uint64_t local, char* out, size_t size, bool millis = false);
// The zero-ended text at p when it ends before `end`; else null.
const char* plainText(const uint8_t* p, const uint8_t* end);
// The file an embedded-file record names: its directory "<logroot>..."
// (below the journal root, the parent of the current journal directory) or
// relative to the database directory. Absolute directories, ".." and names
// that are not plain file names are 3045 with `why` set. makeDirectories:
// missing directories on the way are made.
int embeddedTarget(Database& db, const char* directory, const char* name, bool makeDirectories,
                   KelpTextString& target, const char*& why);
// The file an embedded-file record (a chunk, or the digest when `chunk` is
// false) names, through embeddedTarget; `after` is where the record goes on
// behind its two texts, `trailing` the bytes it must still hold there.
// 3065 when the texts do not fit the record; 3045 (logged) when the place
// is refused.
int embeddedFileOf(Database& db, const AuditRecord* record, bool chunk, uint32_t trailing,
                   KelpTextString& target, const uint8_t*& after);
// A read journal of the database in its current journal directory (3097, a
// converted header, is success); out is null on failure.
int openReadJournal(Database& db, uint32_t number, ReadJournal*& out);

} // namespace recovery
} // namespace zev
