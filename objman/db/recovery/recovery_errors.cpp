// Journal catalogue: the journal error reports, the journal image check and
// the copy of a corrupt journal.
#include "recovery/journal_catalogue.h"

#include <sstream>

#include "base/db_names.h"
#include "database/database.h"
#include "db_errors.h"
#include "file_services.h"
#include "files/db_record.h"
#include "journal/journal_formatter.h"
#include "journal/read_journal.h"
#include "message_text.h"

namespace zev {

namespace {

constexpr uint64_t TicksPerMinute = 600000000ull; // 100-ns units

KelpTextString messageText(int error) {
    char text[KomMessageTextSize];
    komGetMessageText(error, text, sizeof text);
    return KelpTextString(text);
}

KelpTextString journalNameOf(uint32_t number) {
    char name[JournalFileNameSize + 8];
    formatJournalFileName(number, name, false);
    return KelpTextString(name);
}

} // namespace

void JournalCatalogue::_logJournalLine(const KomLSN* lsn) {
    if (lsn)
        _database.getLog().logMessage("*** Journal: %s", journalNameOf(lsn->number).c_string());
    else
        _database.getLog().logMessage("*** Current journal: %s", _currentJournalName.c_string());
}

// The record's line, its timestamp in the local time of its journal.
void JournalCatalogue::_logRecord(const AuditRecord* record) {
    if (!record) return;
    int bias = 0;
    if (ReadJournal* journal = findJournal(record->getThisLSN()))
        if (journal->isOpen()) bias = journal->getUTCBias();
    uint64_t local = record->getTimestamp() - uint64_t(int64_t(bias)) * TicksPerMinute;
    char timeOfDay[TimeTextSize];
    formatTimeOfDay(local, timeOfDay);
    std::ostringstream line;
    line << timeOfDay << " (";
    formatAuditRecord(record, line);
    _database.getLog().logMessage("%s", line.str().c_str());
}

void JournalCatalogue::fatalAuditError(int error, uint32_t offset, int line, const KomLSN* lsn) {
    _database.getLog().logMessage("*** FATAL *** audit error - %s (%d) @ journal offset %d, "
                                  "line: %d",
                                  messageText(error).c_string(), error, int(offset), line);
    _logJournalLine(lsn);
    _fatalJournalError.store(true);
}

void JournalCatalogue::fatalAuditSequenceError(uint32_t offset, int line, const KomLSN* lsn) {
    _database.getLog().logMessage("*** FATAL *** audit sequence error @ journal offset %d, "
                                  "line: %d",
                                  int(offset), line);
    _logJournalLine(lsn);
    _fatalJournalError.store(true);
}

int JournalCatalogue::auditVersionError(int error, uint32_t offset, int line, const char* reason) {
    DbMsgLog& log = _database.getLog();
    log.logMessage("Audit Error - %s (%d) @ journal offset %d, line: %d",
                   messageText(error).c_string(), error, int(offset), line);
    // No user interface here: the text goes to the log only.
    log.logMessage("This is not the most current version of recovery journal %s\n%s @ offset %d\n",
                   _currentJournalName.c_string(), reason ? reason : "", int(offset));
    return DB_ERR_JOURNAL_NOT_CURRENT;
}

void JournalCatalogue::recoveryError(bool redo, int error, const char* filePath,
                                const AuditRecord* record) {
    DbMsgLog& log = _database.getLog();
    const bool secondary = _database.getDatabaseRole() == DB_Secondary;
    const char* kind = secondary ? "Replay" : "Recovery";
    const char* step = redo ? "REDO" : "UNDO";
    log.logMessage("*** %s %s error %d in %s: '%s' ***", kind, step, error,
                   _fatalJournalError.load() ? "journal" : "file", messageText(error).c_string());
    if (filePath && *filePath && !secondary)
        log.logMessage("*** Db file: %s cannot be recovered ***", filePath);
    else
        log.logMessage("*** %s %s failed ***", kind, step);
    log.logMessage("*** Processing audit record:");
    if (!record) return;
    _logRecord(record);
    int bias = 0;
    if (ReadJournal* journal = findJournal(record->getThisLSN()))
        if (journal->isOpen()) bias = journal->getUTCBias();
    _errorTime = record->getTimestamp() - uint64_t(int64_t(bias)) * TicksPerMinute;
}

void JournalCatalogue::wrongRecord(uint32_t offset, int line, const AuditRecord* record) {
    DbMsgLog& log = _database.getLog();
    log.logMessage("*** wrong audit record @ offset %d, line: %d", int(offset), line);
    KelpTextString name = record ? journalNameOf(record->getThisLSN().number) : _currentJournalName;
    log.logMessage("*** journal: %s", name.c_string());
    log.logMessage("*** found audit record:");
    _logRecord(record);
}

void JournalCatalogue::replayError(int error, uint32_t offset, const AuditRecord* record) {
    DbMsgLog& log = _database.getLog();
    log.logMessage("*** Audit replay error : %s(%d) @%d ***", messageText(error).c_string(), error,
                   int(offset));
    KelpTextString name = record ? journalNameOf(record->getThisLSN().number) : _currentJournalName;
    log.logMessage("*** journal: %s", name.c_string());
    log.logMessage("*** Processing audit record:");
    _logRecord(record);
}

int JournalCatalogue::checkJournalImage(const char* step, const uint8_t* image, uint32_t length) {
    // The image's tag must give the length the record holds before its
    // trailer is looked at.
    int rc = DB_ERR_RECORD_CHECKSUM;
    if (image && length >= RecordOverhead && recordLength(image) == length)
        rc = verifyImageChecksum(image);
    else
        _database.getLog().logMessage("*** Invalid or missing checksum in %s image ***",
                                      recordTypeName(image && length ? image[0] : 0));
    if (rc != 0) {
        _database.getLog().logMessage("*** [%s] encountered checksum error in journal audit "
                                      "image ***",
                                      step ? step : "");
        _fatalJournalError.store(true);
    }
    return rc;
}

int JournalCatalogue::saveCorruptJournal(uint32_t number) {
    KelpTextString path(_database.getJournalDirectory());
    path += journalNameOf(number);
    KelpTextString saved = path;
    saved += ".bad";
    int rc = kosFileCopy(path.c_string(), saved.c_string(), false);
    if (rc == 0) rc = JournalFile::syncDirectoryOf(saved.c_string());
    if (rc == 0)
        _database.getLog().logMessage("Corrupt journal %s saved as: %s", path.c_string(),
                                      saved.c_string());
    else
        _database.getLog().logMessage("*** Error saving corrupt journal %s as %s", path.c_string(),
                                      saved.c_string());
    return rc;
}

} // namespace zev
