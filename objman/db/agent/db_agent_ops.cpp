// What the database agent's utility operations need of the database: control
// record fields by number, the user-forced journal switch, the configuration
// audit records and the range of journals present.
#include <cstdlib>
#include <cstring>

#include "database/database.h"
#include "db_errors.h"
#include "file_services.h"
#include "files/control_file.h"
#include "journal/auditor.h"
#include "journal/journal_records.h"

namespace zev {

int Database::updateFileControlRecField(uint16_t fileNumber, int field1, int field2,
                                        const char* text1, const char* text2, uint64_t value1,
                                        uint64_t value2) {
    if (!_controlFile) return DB_ERR_FILE_NOT_OPEN;
    if (field1 < 0 || field2 < 0) return DB_ERR_INVALID_CONTROL_FIELD;
    return _controlFile->updateControlRecordFields(fileNumber, uint32_t(field1), uint32_t(field2),
                                                   text1, text2, value1, value2);
}

int Database::getFileControlRecField(uint16_t fileNumber, int field1, int field2,
                                     KelpTextString& text1, KelpTextString& text2,
                                     uint64_t& value1, uint64_t& value2) {
    if (!_controlFile) return DB_ERR_FILE_NOT_OPEN;
    if (field1 < 0 || field2 < 0) return DB_ERR_INVALID_CONTROL_FIELD;
    return _controlFile->getControlRecordFields(fileNumber, uint32_t(field1), uint32_t(field2),
                                                text1, text2, value1, value2);
}

int Database::closeCurrentJournal() {
    if (getDatabaseRole() == DB_Secondary) return DB_ERR_SDS_WRONG_ROLE;
    if (getAccessMode() == DbModeArchive) return DB_ERR_ARCHIVE_MODE;
    return switchJournal(SwitchUserForced, 0);
}

namespace {

// The checks shared by the two audit records; 0 when the record may be
// written.
int checkCustomAudit(Database& db, const char* what) {
    if (db.getDatabaseRole() == DB_Secondary) {
        db.getLog().logMessage("Auditing not permitted on a secondary database");
        return DB_ERR_SDS_WRONG_ROLE;
    }
    if (!db.isAuditorOn()) {
        db.getLog().logMessage("%s not possible: database auditing disabled", what);
        return DB_ERR_RECOVERY_OR_REORG_ACTIVE;
    }
    ControlFile* control = db.getControlFile();
    if (control && control->getHeader().u8(ControlHeader::OffReorgStatus) != 0) {
        SdsLog.logMessage("%s not possible: database reorganisation in progress", what);
        return DB_ERR_RECOVERY_OR_REORG_ACTIVE;
    }
    return 0;
}

int writeCustomAudit(Database& db, uint8_t subtype, const char* what, const char* libraryName,
                     const char* entryName, uint32_t length, const void* data) {
    if (length != 0 && !data) return DB_ERR_WRONG_FORMAT;
    if (int result = checkCustomAudit(db, what)) return result;
    db.getAuditor()->auditCustomData(subtype, libraryName ? libraryName : "",
                                     entryName ? entryName : "", data, length);
    return 0;
}

} // namespace

int Database::auditParasiticData(const char* libraryName, const char* entryName, uint32_t length,
                                 const void* data) {
    return writeCustomAudit(*this, CUSTOM_PARASITIC_DATA, "Audit Parasitic Data", libraryName,
                            entryName, length, data);
}

int Database::auditVersionCheck(const char* libraryName, const char* entryName, uint32_t length,
                                const void* data) {
    return writeCustomAudit(*this, CUSTOM_VERSION_CHECK, "Audit Version Check", libraryName,
                            entryName, length, data);
}

int Database::getJournalNumberRange(uint32_t& lowest, uint32_t& highest) {
    lowest = highest = 0;
    const char* directory = getJournalDirectory();
    if (!directory || !*directory) return 0;
    KelpTextString pattern(directory);
    pattern += "db*.log";
    KosFileSearchInfo info;
    for (bool found = kosFileFindFirst(pattern.c_string(), info); found;
         found = kosFileFindNext(info)) {
        // "db" + ten digits + ".log", nothing else.
        const char* name = info.fileName.c_string();
        if (info.isDirectory || std::strlen(name) != 16 || std::strcmp(name + 12, ".log") != 0)
            continue;
        uint64_t number = 0;
        bool digits = true;
        for (int i = 2; i < 12; ++i) {
            if (name[i] < '0' || name[i] > '9') {
                digits = false;
                break;
            }
            number = number * 10 + uint64_t(name[i] - '0');
        }
        if (!digits || number == 0 || number > 0xFFFFFFFFu) continue;
        if (lowest == 0 || number < lowest) lowest = uint32_t(number);
        if (number > highest) highest = uint32_t(number);
    }
    kosFileFindClose(info);
    return 0;
}

} // namespace zev
