// PersistentCacheMgr: the node's one cache of persistent object images. On
// top of ObjectCacheMgr it keeps each process's uncommitted updates: every
// persistent buffer a process updates becomes private to it and joins its
// transaction list (threaded through the buffers' process links, anchored in
// the process agent: base the newest, tail the oldest). A buffer that must
// leave the cache during the transaction is written to the process's server
// agent early and a 14-byte stub stays in its place; at the end of the
// server-agent transaction the remaining images are sent, oldest first, and
// the buffers go back to the shared pool as current images (or are
// deleted).
#pragma once

#include "cache/object_cache_mgr.h"
#include "kos_export.h"

class KOS_EXPORT PersistentCacheMgr : public ObjectCacheMgr {
public:
    // sizeLimit: the node's ObjectCacheSizeLimit in bytes.
    PersistentCacheMgr(NodeAgent* node, uint32_t sizeLimit);
    ~PersistentCacheMgr() override;

    bool isPersistent() const override { return true; }
    // The persistent cache's counters change under the cache mutex.
    void lockCounters() override {}
    void unlockCounters() override {}

    int addToTransaction(CacheBuffer* buffer, ProcessAgent* pa) override;
    int removeFromTransaction(CacheBuffer* buffer, ProcessAgent* pa) override;
    int checkReadResult(int result, CacheBuffer*, DskBuffer*, ProcessAgent*) override {
        return result;
    }
    int checkBlockReadResult(int result, CacheBuffer*, DskBuffer*, ProcessAgent*) override {
        return result;
    }
    int checkLockResult(int result, CacheBuffer*, DskBuffer*, ProcessAgent*) override {
        return result;
    }
    int swapBuffer(CacheBuffer*& buffer, ProcessAgent* requester, bool force, bool& keep,
                   bool& swapped) override;
    ProcessAgent* replaceBaseBuffer(ProcessAgent* pa, CacheBuffer* from, CacheBuffer* to) override;
    ProcessAgent* replaceTailBuffer(ProcessAgent* pa, CacheBuffer* from, CacheBuffer* to) override;
    int sendTransactionBuffers(ServerAgent* agent, ProcessAgent* pa) override;
    int releaseTransactionBuffers(ProcessAgent* pa) override;
    int swapTransactionBuffers(ProcessAgent* pa) override;
    int addToTransactionWaiting(ProcessAgent* pa, CacheBuffer* buffer) override;
    int beginBufferUpdate(ProcessAgent* pa, CacheBuffer* buffer) override;
    int releaseModifiedBuffer(CacheBuffer* buffer, ProcessAgent* pa,
                              CacheMutexGuard& guard) override;
    int noteTransactionBegin(ProcessAgent* pa) override;
    int noteTransactionCommit(ProcessAgent* pa) override;
    int noteTransactionAbort(ProcessAgent* pa) override;

    // Whether the process's transaction list holds a buffer of the class.
    bool hasTransactionBufferOfClass(ProcessAgent* pa, uint16_t classNo);

private:
    // Counts a transaction notice and clears the process's overflow and
    // released-stub flags, under the cache mutex.
    int countTransactionNotice(ProcessAgent* pa, uint32_t& counter);
    // The early write of a modified private buffer (swap or release):
    // counted, the overflow flag set, the public copy marked superseded.
    int writeEarly(CacheBuffer* buffer, ProcessAgent* pa);
};
