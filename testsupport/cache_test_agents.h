// Test agents of the object caches: a process that carries the cache fields
// and sends its fetch, lock and put calls to a server agent; a server agent
// that keeps committed images in memory with a small lock table (answering
// 1027) and results that a test can script; and stand-ins for the class and
// schema agents that the caches ask about a sub-object's owner. The process
// and server agents of their own subsystems replace them.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cache/object_cache_mgr.h"
#include "fake_kernel_agents.h"
#include "process_agent.h"
#include "schema_agent.h"
#include "server_agent.h"

namespace kelptest {

// The identifier as the test agents record it: "classId.instId" (with
// ".parClassId.subLevel.subId" for a sub-object or block).
std::string oidText(const DskObjectId& oid);

// A lock table shared by the test server agents: shared locks go together,
// a reserved lock admits shared ones, an exclusive lock admits none.
class TestLockTable {
public:
    // 0 and the lock recorded, or 1027 with the holder's process number in
    // holder.instId.
    int lock(ProcessAgent* pa, const DskObjectId& oid, uint8_t type, DskObjectId* holder);
    // The lock type the process holds (0 when none).
    uint8_t held(ProcessAgent* pa, const DskObjectId& oid);
    void removeAll(ProcessAgent* pa);
    size_t size();

private:
    struct Holder {
        ProcessAgent* pa;
        uint8_t type;
    };
    std::mutex _lock;
    std::map<std::string, std::vector<Holder>> _locks;
};

// The class agent of an owner class: reads the owner through the cache
// (readObjectBuffer, with the owner size it was given) and answers the
// sub-object bits it was told.
class StandInClassAgent : public ClassAgent {
public:
    uint32_t instanceSize = 64; // the owner's image length
    std::set<std::string> subObjectBits; // oidText of sub-objects whose bit is set
    int readResult = 0;                  // answered instead of reading when not 0
    int readInstanceBuffer(const DskObjectId& oid, CacheBuffer*& buffer, ProcessAgent* pa,
                           ObjectCacheMgr* cache) override;
    bool getSubObjBit(const DskObjectId& subObject, const DskBuffer& owner) override;
};

class StandInSchemaAgent : public SchemaAgent {
public:
    std::map<uint16_t, StandInClassAgent> classes;
    ClassAgent* findClassAgent(uint16_t classNo) override;
};

// What the test server agents share: the calls they were sent, a lock
// table, and lock removal that records the call and drops the process's
// locks.
class TestServerAgentBase : public ServerAgent {
public:
    CallLog log;
    TestLockTable locks;

    int removeTransactionLocks(ProcessAgent* pa, uint8_t transient) override;
    int removeLocks(ProcessAgent* pa, uint8_t transient, uint8_t duration, uint8_t level,
                    uint32_t mode) override;
};

// A server agent over images in memory. Committed images live in the store;
// a process's puts wait in its transaction until commitTransaction and
// endTransaction publish them (abortTransaction drops them); the process's
// own reads see them.
class MemoryServerAgent : public TestServerAgentBase {
public:
    MemoryServerAgent();
    ~MemoryServerAgent() override;

    // Results answered once, in turn, by the next calls of an operation
    // ("getObject", "lockObject", "putObject", "endTransaction", ...)
    // instead of their work. Guarded by the agent's own lock.
    void script(const std::string& operation, int result);
    // A group call processes at most this many entries (0: all).
    unsigned groupPrefix = 0;
    // A group call fails with groupFailure at this entry (-1: none).
    int groupFailAt = -1;
    int groupFailure = 0;
    // The entry counts the group calls were sent with.
    std::vector<unsigned> groupCallSizes();

    // Puts an image into the store as committed (length: identifier and
    // data; the data filled from seed).
    void storeObject(const DskObjectId& oid, uint32_t length, uint8_t seed);
    // The same with the given data bytes (length: identifier and data).
    void storeImage(const DskObjectId& oid, const std::vector<uint8_t>& data);
    // The committed image, or an empty vector.
    std::vector<uint8_t> committedImage(const DskObjectId& oid);
    size_t committedCount();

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
    // A scripted result for the operation, or -1.
    int scripted(const std::string& operation);
    // The image visible to the process (its own uncommitted one first);
    // null when none.
    const std::vector<uint8_t>* visible(ProcessAgent* pa, const std::string& key);
    int read(ProcessAgent* pa, DskBuffer* image);

    std::mutex _lock;
    std::map<std::string, std::deque<int>> _scripts;
    std::map<std::string, std::vector<uint8_t>> _store; // committed; empty: deleted
    std::map<ProcessAgent*, std::map<std::string, std::vector<uint8_t>>> _pending;
    std::vector<unsigned> _groupSizes;
};

// A process of the tests: the cache fields of the base, and the routing of
// the cache's fetch, lock and put calls to one server agent.
class TestCacheProcess : public ProcessAgent {
public:
    TestCacheProcess(ServerAgent& server, uint32_t number, SchemaAgent* schema = nullptr);
    ~TestCacheProcess() override;

    ServerAgent& server;
    SchemaAgent* schema;

    bool isLocal() const override { return true; }
    int fetchFromServerAgent(ObjectCacheMgr* cache, DskBuffer* image) override;
    int fetchGroupFromServerAgent(ObjectCacheMgr* cache, DskParam* list) override;
    int lockFromServerAgent(ObjectCacheMgr* cache, DskBuffer* image, const LockRequest& request,
                            uint8_t& obtained) override;
    int lockGroupFromServerAgent(ObjectCacheMgr* cache, DskParam* list,
                                 const LockRequest& request, uint8_t* obtained) override;
    int refreshFromServerAgent(ObjectCacheMgr* cache, DskBuffer* image, uint8_t& held) override;
    int putToServerAgent(ObjectCacheMgr* cache, DskBuffer* image) override;
    int getOwnerCacheBits(const DskObjectId& owner, uint16_t& bits) override;
    bool isLocking(const CacheBuffer* buffer) const override;
    SchemaAgent* getSchemaAgent() override { return schema; }

    // ---- the lock exception after 1027 -------------------------------------------
    // The process holds the buffer in a lock exception; ending it lowers
    // the IO count the failed request left raised and drops the nail.
    void raiseLockException(CacheBuffer* buffer);
    void endLockException(CacheBuffer* buffer);

    // ---- transactions through the cache --------------------------------------------
    int begin(ObjectCacheMgr& cache);
    // The cache ends the server-agent transaction; the cached locks of the
    // process are released after commit and abort (the locks are gone).
    int commit(ObjectCacheMgr& cache);
    int abort(ObjectCacheMgr& cache);

    // ---- objects (inside a transaction) ---------------------------------------------
    // A new object whose data is the bytes.
    int create(ObjectCacheMgr& cache, const DskObjectId& oid, const std::vector<uint8_t>& data);
    // Replaces the data (same length) under an exclusive lock.
    int update(ObjectCacheMgr& cache, const DskObjectId& oid, const std::vector<uint8_t>& data);
    // Deletes the object (its data length given).
    int remove(ObjectCacheMgr& cache, const DskObjectId& oid, uint32_t dataLength);
    // Reads the object's data (of the given length) without a lock.
    int read(ObjectCacheMgr& cache, const DskObjectId& oid, uint32_t dataLength,
             std::vector<uint8_t>& data);

private:
    std::set<const CacheBuffer*> _lockExceptions;
};

// Data bytes of an object of the tests: length bytes from a seed.
std::vector<uint8_t> testData(uint32_t length, uint32_t seed);

} // namespace kelptest
