// ReorgMgr: the file reorganisation manager of a database. The database
// makes it when a reorganisation starts (also when one is replayed from the
// journal) and deletes it when the reorganisation ends
// (Database::startReorg, Database::endReorg).
//
// Contract:
// - A new manager holds no files, its counters are 0, its flags false, its
//   state 1 (before any file is processed) and its reorganisation LSN null.
// - addFile keeps the entries of a start-reorganisation record. The file
//   operations (process, synchronise, instantiate, validate, add maps)
//   answer 1068 while there is work for them: the reorganisation engine
//   that does that work is not part of this build. Validation with no file
//   processed has nothing to check (0).
// - Used on the recovery thread only; its mutex guards the file list for
//   readers on other threads.
#pragma once

#include <cstdint>

#include "containers.h"
#include "journal/journal_records.h"
#include "kom_lsn.h"
#include "komdb_heap.h"
#include "kos_export.h"
#include "synch.h"

namespace zev {

class Auditor;
class Database;
class DbUser;

class KOS_EXPORT ReorgMgr {
public:
    KOS_HEAP_OPERATORS(zev::heap())

    enum State : uint32_t { StateInitial = 1, StateAbort = 4, StateEnd = 5 };

    ReorgMgr(Database& database, Auditor* auditor);
    virtual ~ReorgMgr();
    ReorgMgr(const ReorgMgr&) = delete;
    ReorgMgr& operator=(const ReorgMgr&) = delete;

    Database& getDatabase() const { return _database; }
    Auditor* getAuditor() const { return _auditor; }
    uint32_t getState() const { return _state; }
    KomLSN getReorgLSN() const { return _reorgLSN; }

    // A file entry of a start-reorganisation record. 0, or 3018.
    int addFile(const ReorgFileEntry& entry);
    uint32_t getFileCount();
    ReorgFileEntry getFile(uint32_t index);

    // The operations a replay calls; 0 or an error number.
    virtual int validateFiles(DbUser* user);
    virtual int startAsynchronousReorg();
    virtual int processFiles();
    virtual int synchroniseFile(uint32_t fileNumber, uint32_t value1, uint32_t value2,
                                const KomLSN& lsn, bool tracker);
    virtual int waitForAsynchronousReorgs();
    virtual int instantiateFiles(DbUser* user, const KomLSN& lsn);
    // The five sections of one class entry of an add-maps record.
    virtual int addMaps(DbUser* user, const uint8_t* const sections[5],
                        const uint32_t lengths[5]);

private:
    Database& _database;
    Auditor* _auditor;
    ThreadMutex__ _mutex;
    Vector<ReorgFileEntry> _files;
    uint32_t _filesDone = 0;
    uint32_t _filesFailed = 0;
    bool _asynchronous = false;
    bool _stopping = false;
    uint32_t _state = StateInitial;
    KomLSN _reorgLSN;
};

} // namespace zev
