// Writing buffers and ending the server-agent transaction: the commit
// protocol the cache drives (commit, the transaction's images, the ends at
// the remote and the own server agent, the release of the buffers), the
// abort on every failure, and the small operations that take a buffer out
// of a transaction and delete or retire it.
#include "cache/object_cache_mgr.h"
#include "kernel_log.h"
#include "kos_assert.h"
#include "process_agent.h"


int ObjectCacheMgr::endServerAgentTransaction(ProcessAgent* pa, ServerAgent* agent,
                                              ServerAgent* remote, uint8_t type) {
    KomLog& log = kernelLog();
    const bool transient = type == TRANSIENT_TRANSACTION;
    // A transient transaction may fail only because the remote server has
    // gone; a persistent one returns every error to the caller.
    auto checkDisconnected = [&](int result) {
        if (transient)
            KOS_ASSERT_AT(result == KOM_ERR_REMOTE_DISCONNECTED,
                          "result == SR_REMOTE_DISCONNECTED", __FILE__);
    };
    auto abortAll = [&](bool withRemote, uint8_t abortType) {
        swapTransactionBuffers(pa);
        agent->abortTransaction(pa, abortType);
        if (withRemote && abortType == TRANSIENT_TRANSACTION && remote)
            remote->abortTransaction(pa, TRANSIENT_TRANSACTION);
        agent->removeLocks(pa, abortType, 0, 0, 1);
    };

    pa->status = ProcessAgent::SENDING;
    int result = agent->commitTransaction(pa, type);
    if (result) {
        pa->status = ProcessAgent::WAITING;
        log.log("end endServerAgentTransaction, commitTransaction result=%d", result);
        checkDisconnected(result);
        abortAll(true, type);
        return result;
    }
    result = sendTransactionBuffers(agent, pa);
    pa->status = ProcessAgent::WAITING;
    if (result) {
        log.log("end endServerAgentTransaction, sendTransactionBuffers result=%d", result);
        checkDisconnected(result);
        abortAll(true, type);
        return result;
    }
    if (transient && pa->sharedTransientStubReleased && !pa->isLocal()) {
        result = agent->sendUpdatedSharedTransientOverflowObjects(pa);
        if (result) {
            log.log("end endServerAgentTransaction, sendUpdatedSharedTransientOverflowObjects "
                    "result=%d",
                    result);
            KOS_ASSERT_AT(result == KOM_ERR_REMOTE_DISCONNECTED, "result == SR_REMOTE_DISCONNECTED",
                          __FILE__);
            abortAll(true, TRANSIENT_TRANSACTION);
            return result;
        }
    }
    if (transient && remote) {
        result = remote->endTransaction(pa, type);
        if (result) {
            log.log("end endServerAgentTransaction, pRemoteServerAgent->endTransaction result=%d",
                    result);
            KOS_ASSERT_AT(result == KOM_ERR_REMOTE_DISCONNECTED, "result == SR_REMOTE_DISCONNECTED",
                          __FILE__);
            abortAll(false, type);
            return result;
        }
    }
    result = agent->endTransaction(pa, type);
    if (result) {
        log.log("end endServerAgentTransaction, pServerAgent->endTransaction result=%d", result);
        checkDisconnected(result);
        abortAll(false, type);
        return result;
    }
    result = releaseTransactionBuffers(pa);
    if (result && transient) checkDisconnected(result);
    agent->removeTransactionLocks(pa, type);
    return result;
}

// ---- writing one buffer -----------------------------------------------------------------------

int ObjectCacheMgr::putBufferForProcess(CacheBuffer* buffer, ProcessAgent* pa) {
    return pa->putToServerAgent(this, buffer->getDskBuffer());
}

int ObjectCacheMgr::putBufferTo(ServerAgent* agent, CacheBuffer* buffer, ProcessAgent* pa) {
    return pa->serverPutObject(agent, buffer->getDskBuffer());
}

int ObjectCacheMgr::putBufferCounted(ServerAgent* agent, CacheBuffer* buffer, ProcessAgent* pa,
                                     CacheMutexGuard& guard) {
    ++writeStartCount;
    pa->cacheWriteStartCount = writeStartCount;
    guard.release();
    int result = pa->serverPutObject(agent, buffer->getDskBuffer());
    guard.acquire();
    ++writeStopCount;
    pa->cacheWriteStopCount = writeStopCount;
    return result;
}

int ObjectCacheMgr::putBuffer(CacheBuffer* buffer, ProcessAgent* pa) {
    DskBuffer* image = buffer->getDskBuffer();
    // Writes the image as the given state, then puts the state back.
    auto writeAs = [&](uint8_t state) {
        const uint8_t kept = image->flag;
        image->flag = state;
        int rc = putBufferForProcess(buffer, pa);
        image->flag = kept;
        return rc;
    };
    int result = 0;
    if (isPersistent()) {
        result = putBufferForProcess(buffer, pa);
    } else {
        KOS_ASSERT_AT(!buffer->isShared() ||
                          (buffer->isModified() && pa->transientTransactionState),
                      "!pBuffer->isShared() || pBuffer->isModified() && "
                      "pProcessAgt->transientTransactionState",
                      __FILE__);
        const bool writtenBefore = image->hasBeenWritten();
        if (!writtenBefore) {
            assignSharedTransientFile(image, pa);
            image->cacheBits = uint16_t(image->cacheBits & ~DskBuffer::WrittenBit);
        }
        if (image->isDeleted() && (buffer->isShared() || buffer->isReplica())) {
            if (writtenBefore) {
                result = putBufferForProcess(buffer, pa);
                if (result != 0 && result != KOM_ERR_OBJECT_NOT_FOUND) return result;
            }
            const uint32_t edition = image->oid.edition;
            image->flag = DskBuffer::CREATED;
            image->oid.edition = 0;
            result = putBufferForProcess(buffer, pa);
            image->oid.edition = edition;
            image->flag = DskBuffer::DELETED;
        } else if (writtenBefore) {
            result = putBufferForProcess(buffer, pa);
        } else if (image->isUpdated()) {
            KOS_ASSERT(!image->hasBeenWritten());
            result = writeAs(DskBuffer::CREATED);
            if (result == KOM_ERR_DB_ENTRY_EXISTS) result = putBufferForProcess(buffer, pa);
        } else {
            result = putBufferForProcess(buffer, pa);
        }
        if ((buffer->isReplica() || !pa->isLocal()) && pa->methodTransactionLevel > 0)
            pa->methodTransientOverflow = 1;
    }
    if (!isTransientOid(image->oid)) return result;
    switch (result) {
    case KOM_ERR_OBJECT_NOT_FOUND:
        if (image->isUpdated()) return writeAs(DskBuffer::CREATED);
        if (image->isDeleted()) {
            if (!image->hasBeenWritten() ||
                (image->oid.classId == NullClassId && image->length == DskBuffer::OidSize))
                return 0;
        }
        return result;
    case KOM_ERR_DB_ENTRY_EXISTS:
        if (image->isCreated()) return writeAs(DskBuffer::UPDATED);
        return result;
    default:
        return result;
    }
}

// ---- taking buffers out ------------------------------------------------------------------------

int ObjectCacheMgr::discardTransactionBuffer(CacheBuffer* buffer, ProcessAgent* pa) {
    CacheMutexGuard guard(_mutex);
    removeFromTransaction(buffer, pa);
    if (!buffer->isNailed()) return deleteBuffer(buffer, pa, false);
    retireBuffer(buffer, pa);
    return 0;
}

int ObjectCacheMgr::discardTransactionBufferLocked(CacheBuffer* buffer, ProcessAgent* pa) {
    CacheMutexGuard guard(_mutex);
    return discardTransactionBuffer(buffer, pa);
}

int ObjectCacheMgr::discardBuffer(CacheBuffer* buffer, ProcessAgent* pa) {
    CacheMutexGuard guard(_mutex);
    KOS_ASSERT_AT(buffer->pProcNext == nullptr && buffer->pProcPrior == nullptr,
                  "pBuffer->pProcNext == 0 && pBuffer->pProcPrior == 0", __FILE__);
    if (!buffer->isNailed()) return deleteBuffer(buffer, pa, false);
    retireBuffer(buffer, pa);
    return 0;
}

void ObjectCacheMgr::dropBuffer(CacheBuffer* buffer) {
    CacheMutexGuard guard(_mutex);
    if (buffer->nailCount) --buffer->nailCount;
    if (buffer->isDeadBuffer() && !buffer->isNailed()) deleteBuffer(buffer, nullptr, false);
}
