// The journal as a service of the engine: what the database's worker jobs
// (journal switches, the spare journal, checkpoints) need of the journal's
// owner, the auditor. The database holds one registered service, not owned.
#pragma once

#include <cstdint>

#include "kos_export.h"

namespace zev {

// Reasons of a journal switch.
enum JournalSwitchReason : uint32_t {
    SwitchInterval = 0,
    SwitchSize = 1,
    SwitchForced = 2,
    SwitchUserForced = 3,
};

// What the database's journal jobs need of the journal's owner (the
// auditor): registered with Database::setJournalService, not owned. Until
// one is registered, journal switches and spare-journal jobs do nothing.
// Called on the worker thread (and by forced switches on the caller's); the
// switch operations under the database's journal-switch lock.
class KOS_EXPORT DbJournalService {
public:
    virtual ~DbJournalService() = default;
    // Whether a journal writer exists (journalling is on).
    virtual bool hasJournalWriter() = 0;
    virtual uint32_t currentJournalNumber() = 0;
    // The current journal's logical end of file, in bytes.
    virtual uint64_t currentJournalSize() = 0;
    // The current journal's file name.
    virtual const char* currentJournalName() = 0;
    // Ends the current journal with a switch record and continues in the
    // next; truncate cuts the old file after its trailer. 0 or the error
    // (the database ends the process on an error).
    virtual int switchJournal(bool truncate) = 0;
    // Prepares the spare journal file; failures are the service's to log.
    virtual void createSpareJournal() = 0;
    // A checkpoint's journal records: the checkpoint-begin record before
    // the cache flush, the checkpoint end (live transactions, synced) after
    // the files are committed. Failures end the process inside the service.
    virtual void checkpointBegin() {}
    virtual void checkpointEnd() {}
};

} // namespace zev
