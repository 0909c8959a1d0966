#include "journal/journal_recovery_service.h"

#include "base/db_names.h"
#include "base/engine_context.h"
#include "db_errors.h"
#include "file_services.h"
#include "journal/auditor.h"
#include "journal/write_journal.h"
#include "kelp_string.h"

namespace zev {

JournalRecoveryService::~JournalRecoveryService() = default;

int AuditorJournalRecovery::reopenCurrentJournal(uint32_t number, uint64_t createTime, bool) {
    char name[64];
    formatJournalFileName(number, name, false);
    KelpTextString path(_context.getJournalDirectory());
    if (!path.isEmpty() && path.tail() != '/') path += '/';
    path += name;
    if (kosFileAccess(path.c_string(), 0, false) != 0) {
        _context.getLog().logMessage("Transaction journal %s not found in %s", name,
                                     _context.getJournalDirectory());
        return DB_ERR_JOURNAL_MISSING;
    }
    int rc = _auditor.openJournal(number, false, true);
    if (rc != 0) {
        // A header that can't be taken over means a new journal.
        _auditor.closeJournal(true);
        return DB_ERR_JOURNAL_NOT_CURRENT;
    }
    WriteJournal* writer = _auditor.getWriteJournal();
    if (createTime != 0 && writer->getCreateTime() != createTime) {
        _context.getLog().logMessage(
            "Journal %s %s timestamp does not match control file:", name, "creation");
        _auditor.closeJournal(true);
        return DB_ERR_JOURNAL_NOT_CURRENT;
    }
    return 0;
}

} // namespace zev
