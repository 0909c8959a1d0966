// A server agent of the tests over the real database agent (zev::DbAgent):
// each process signs on as a database user; reads, edition records, puts,
// the transaction's commit, end and abort go to the database; a small lock
// table answers 1027 for conflicting locks. Every call the caches make is
// recorded ("commitTransaction", "putObject(c.i,state)", "endTransaction",
// "removeTransactionLocks", ...).
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "cache_test_agents.h"
#include "db_agent.h"

namespace kelptest {

class DbServerAgent : public TestServerAgentBase {
public:
    // Images whose file number is 0 go to fileNumber, the database file
    // fileName in the database directory, which signOn opens.
    DbServerAgent(DbAgentInterface& database, uint16_t fileNumber, const char* fileName);
    ~DbServerAgent() override;

    // Signs the process on as a database user (and off).
    int signOn(ProcessAgent* pa, const char* userName);
    int signOff(ProcessAgent* pa);

    int beginTransaction(ProcessAgent* pa, uint8_t type, uint64_t& id) override;
    int commitTransaction(ProcessAgent* pa, uint8_t type) override;
    int endTransaction(ProcessAgent* pa, uint8_t type) override;
    int abortTransaction(ProcessAgent* pa, uint8_t type) override;
    int getObject(ProcessAgent* pa, DskBuffer* image, DskObjectId* lockedBy) override;
    int getObjectGroup(ProcessAgent* pa, DskParam* list, DskObjectId* lockedBy) override;
    int putObject(ProcessAgent* pa, DskBuffer* image) override;
    int getEdition(ProcessAgent* pa, DskBuffer* image) override;
    int lockObject(ProcessAgent* pa, DskBuffer* image, const LockRequest& request,
                   uint8_t lockLevels, uint8_t cacheSide, DskObjectId* lockedBy,
                   uint8_t& obtained, uint32_t requestFlags) override;
    int lockObjectGroup(ProcessAgent* pa, DskParam* list, const LockRequest& request,
                        uint8_t lockLevels, uint8_t cacheSide, DskObjectId* lockedBy,
                        uint8_t* obtained) override;
    int refreshLockedObject(ProcessAgent* pa, DskBuffer* image, uint8_t& held) override;

private:
    DskHandle handleOf(ProcessAgent* pa);
    void fileOf(DskBuffer* image) {
        if (image->file == 0) image->file = _file;
    }

    DbAgentInterface& _db;
    uint16_t _file;
    std::string _fileName;
    std::mutex _lock;
    std::map<ProcessAgent*, DskHandle> _handles;
};

} // namespace kelptest
