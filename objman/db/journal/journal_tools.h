// Journal tools: the dump, the verification and the rate analysis of closed
// (or crashed) journal files, each reading with a journal reader of its own
// (no open database needed) and writing a plain-text report beside the
// journals:
//   dumpJournalFile        every record as a line      "db%.10u.dmp"
//   verifyJournalFile      the record chain checked    "db%.10u.scan"
//   analyzeJournalingRates volume and transaction      "journalingrates.jra",
//                          starts per interval         "journalingrates.csv"
// (the log layer lower-cases report file names). A report of the same path
// is deleted before it is created.
//
// Report directories: a report is written only into a directory that lies
// (after "..", symbolic links and relative parts are resolved) inside one of
// the configured journal and archive directories (setJournalReportDirectories,
// else the absolute JournalRootDirectory and JournalArchiveDirectory of
// [PersistentDb]). Any other directory is refused with 3045 before the
// journal is opened, and the refusal is logged to the engine log.
//
// Read settings: JournalReadBlockSize (4096 to 524288, default 131072) and
// JournalReadBuffers (2 to 10, default 3) of [PersistentDb], read at each
// tool start, clamped, never written back. Dump settings: tranId and images
// of [dbutil], read at each dump.
//
// Process-wide state, unguarded: the image switch, the image text and the
// selected transaction id. Dumps, and other users of logJournalRecord, must
// not run at the same time in one process.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "db_status.h"
#include "kelp_string.h"
#include "kos_export.h"

namespace zev {

class AuditRecord;
class DbMsgLog;
class ReadJournal;

// The directories that may receive reports (either may be null or empty).
// Kept process-wide; replaces the ini file's directories once set.
KOS_EXPORT void setJournalReportDirectories(const char* journalDirectory,
                                            const char* archiveDirectory);

// Writes every record of journal `number` in `directory` to its ".dmp"
// report. 0; 3051 stopped by the callback; 3018 no report log; 3045 a
// directory outside the configured ones; the reader's open or read error
// (3065 or 3135 at a truncated record).
KOS_EXPORT int dumpJournalFile(DbStatusCallback callback, const KelpTextString& directory,
                               uint32_t number, uint32_t& errorCount);

// Checks the record chain of journal `number` into its ".scan" report. 0;
// 3130 the journal does not end properly; 3051; 3018; 3045; an open or
// read error (3098 for a damaged record; a torn tail is reported in the
// report and is not an error of the call).
KOS_EXPORT int verifyJournalFile(DbStatusCallback callback, const KelpTextString& directory,
                                 uint32_t number, uint32_t& errorCount);

// Journal volume and transaction begins per `interval` minutes (0: 1) over
// journals first to last. The result of the last journal handled: 0, 3051,
// an open or read error (3036 for a missing journal); 3045 as above.
// errorCount is 0 after each journal analysed.
KOS_EXPORT int analyzeJournalingRates(DbStatusCallback callback, const KelpTextString& directory,
                                      uint32_t first, uint32_t last, uint32_t interval,
                                      uint32_t& errorCount);

// Writes the record's line (time of day of `time`, " (", the record's text)
// to log, then the image text when the image switch is on, and empties the
// image text. The record must be whole.
KOS_EXPORT void logJournalRecord(DbMsgLog& log, const AuditRecord* record, uint64_t time);

// Writes text into the process-wide image text in lines of at most 144
// characters, each prefixed by two tabs.
KOS_EXPORT void writeImageLines(const std::string& text);

// A reader (made here, on the engine heap) with the read settings, opened
// quietly and without prompting on journal `number` of `directory` (a
// directory with its final separator); 3097 counts as success. reader is
// null when it could not be made (3018); on another error it is left to the
// caller to close and delete.
KOS_EXPORT int openJournalForReading(const KelpTextString& directory, uint32_t number,
                                     ReadJournal*& reader);

// The read settings of [PersistentDb].
KOS_EXPORT void readJournalReadSettings(uint32_t& blockSize, uint32_t& buffers);

// The image switch (records logged with their images) and the transaction
// whose records a dump writes with images (0: none selected).
KOS_EXPORT void setJournalImageSwitch(bool on);
KOS_EXPORT bool getJournalImageSwitch();
KOS_EXPORT uint64_t getJournalImageTranId();

} // namespace zev
