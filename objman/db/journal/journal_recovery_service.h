// What the journal start asks of the recovery manager when it reopens the
// current journal, and the plain form for an engine without one.
#pragma once

#include <cstdint>

#include "komdb_heap.h"
#include "kos_export.h"

namespace zev {

class Auditor;
class EngineContext;

// What the journal start asks of the recovery manager.
class KOS_EXPORT JournalRecoveryService {
public:
    virtual ~JournalRecoveryService();
    virtual int initialise() = 0;
    // Reopens the current journal for writing, identified by its number and
    // the create time the control file records (0: any). 0: the journal is
    // open in the auditor; 3097: a new journal is needed; 3125: the journal
    // is missing and a switch is needed (notPrimary tells that the control
    // file's role is other than primary).
    virtual int reopenCurrentJournal(uint32_t number, uint64_t createTime, bool notPrimary) = 0;
    // Lets go of the named journal (after the start left it for a new one).
    virtual void releaseJournal(uint32_t number) = 0;
};

// The recovery manager's reopen for an engine without one of its own: opens
// the journal file through the auditor's writer in the current journal
// directory. A missing file gives 3125; a file whose create time is not the
// recorded one, or whose header can't be used, 3097.
class KOS_EXPORT AuditorJournalRecovery : public JournalRecoveryService {
public:
    KOS_HEAP_OPERATORS(zev::heap())
    AuditorJournalRecovery(EngineContext& context, Auditor& auditor)
        : _context(context), _auditor(auditor) {}
    int initialise() override { return 0; }
    int reopenCurrentJournal(uint32_t number, uint64_t createTime, bool notPrimary) override;
    void releaseJournal(uint32_t) override {}

private:
    EngineContext& _context;
    Auditor& _auditor;
};

} // namespace zev
