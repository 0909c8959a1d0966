// Writing the page cache back: the write-ahead preparation, the eviction
// sweep, the flushes the database asks for, and the two background threads
// "BackgroundWriter" and "BackgroundOverlay".
#include <algorithm>
#include <chrono>
#include <optional>

#include "base/crash_points.h"
#include "base/db_msg_log.h"
#include "base/engine_context.h"
#include "cache/cache_mgr.h"
#include "cache/double_write.h"
#include "db_errors.h"
#include "files/indexed_file.h"
#include "kos_assert.h"
#include "kos_config.h"
#include "kos_services.h"
#include "thread_manager.h"

namespace zev {

namespace {

struct BackgroundSettings {
    uint32_t flushTime;     // BgFlushTime, ms of one writer burst
    uint32_t flushInterval; // BgFlushInterval, ms between bursts
    uint32_t overlayWakeup; // OverlayWakeupInterval, ms between sweeps
};

const BackgroundSettings& backgroundSettings() {
    static const BackgroundSettings settings{
        getIniUIntegerParam("PersistentDb", "BgFlushTime", 32, 1, 60000),
        getIniUIntegerParam("PersistentDb", "BgFlushInterval", 2000, 100, 1200000),
        getIniUIntegerParam("PersistentDb", "OverlayWakeupInterval", 5000, 100, 1200000),
    };
    return settings;
}

// The longest update data a change of a record of that length journals at
// the buffer's audit position: a before-image delta's or collection-block
// delta's prefix, its old image and its new data with their entry heads.
uint32_t longestChangeData(uint32_t length) { return 2 * length + 128; }

uint64_t elapsedMs(std::chrono::steady_clock::time_point since) {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - since)
                        .count());
}

} // namespace

void CacheMgr::refreshStampPosition() {
    if (!_journal) return;
    KomLSN current = _journal->getCurrentJournalAddress();
    if (current.isNull()) return; // keep the last stamp: it must stay non-null
    ThreadMutexLock lock(_cacheMutex);
    _stampPosition = current;
}

void CacheMgr::_prepareForFlush(DbBuffer* b) {
    KOS_ASSERT_AT(b->isModified(), "pBuffer->isModified()", __FILE__);
    b->pin();
    while (b->isLatched())
        waitForBuffer(b);
    b->latch();
    b->clearFlag(DbBuffer::FlagModified);
    _modifiedCount.fetch_sub(1, std::memory_order_acq_rel);
    if (_journal && _journal->isAuditing()) {
        if (b->_recoveryLSN.isNull()) {
            log().logMessage("CacheMgr::_prepareForFlush called for buffer with recovery LSN = "
                             "(0,0)");
            logBuffer(b);
        } else if (b->_recoveryLSN < _minRecoveryLSN) {
            _minRecoveryLSN = b->_recoveryLSN;
        }
        // Write-ahead: the change's journal records reach the disk first.
        // The record at the audit position may be longer than the buffer
        // (a before-image delta holds the old image and the new data).
        KomLSN audit = b->getAuditLSN();
        if (!audit.isNull()) _journal->syncThrough(audit, longestChangeData(b->_length));
        b->_recoveryLSN = _stampPosition;
    }
    if (b->_writerId != 0) {
        int rc = _saveBufferState(b);
        if (rc) fatal("CacheMgr::_prepareForFlush failed to save buffer state", rc, __LINE__);
    }
}

int CacheMgr::writeBuffer(DbBuffer* b) {
    KOS_ASSERT_AT(b->isLatched(), "pBuffer->isLatched()", __FILE__);
    if (_writeAheadHook && _journal && _journal->isAuditing()) {
        KomLSN audit = b->getAuditLSN();
        if (!audit.isNull()) {
            KomLSN durable = _journal->getDurablePosition();
            if (!(durable > audit)) _writeAheadHook(_writeAheadContext, *b, audit, durable);
        }
    }
    IndexedFile* file = findFile(b->_address.fileNumber);
    crashPoint(crashpoint::FlushWrite); // crash tests
    int rc = file ? file->writeRecord(b->image(), b->_address.offset) : DB_ERR_FILE_NOT_OPEN;
    if (rc) {
        log().logMessage("Error %d flushing modified buffer to file", rc);
        logBuffer(b);
    }
    return rc;
}

int CacheMgr::syncDoubleWrittenFiles() {
    for (uint16_t n : _doubleWrite->touchedFiles())
        if (IndexedFile* file = findFile(n))
            if (int rc = file->commit(); rc != 0) return rc;
    return 0;
}

int CacheMgr::writeBatch(const FlushList& list, uint32_t& written) {
    written = 0;
    DoubleWrite* dw = _doubleWrite;
    std::optional<ThreadMutexLock> hold;
    if (dw) {
        // The images reach the side file, synced, before any in-place
        // write, so a write torn by a power cut can be rewritten whole.
        hold.emplace(dw->lock());
        if (dw->pastThreshold()) {
            int rc = syncDoubleWrittenFiles();
            if (rc == 0) rc = dw->reset();
            if (rc) return rc;
        }
        std::vector<DoubleWrite::Image> images;
        uint64_t bytes = 0;
        // The records of these pages are durable (write-ahead): the
        // journal's durable position is restart recovery's evidence.
        KomLSN durable =
            _journal && _journal->isAuditing() ? _journal->getDurablePosition() : KomLSN();
        if (!durable.isNull()) ++durable.offset; // every byte before it
        auto append = [&] {
            int rc = dw->append(images, durable);
            if (rc) log().logMessage("Error %d writing %s", rc, DoubleWrite::FileName);
            images.clear();
            bytes = 0;
            return rc;
        };
        for (DbBuffer* b : list) {
            IndexedFile* file = findFile(b->_address.fileNumber);
            if (!file) continue; // writeBuffer reports it
            uint8_t* image = static_cast<uint8_t*>(b->image());
            file->sealRecord(image);
            const uint32_t length = recordLength(image);
            if (!images.empty() && bytes + length > DoubleWrite::BatchTarget)
                if (int rc = append(); rc != 0) return rc;
            images.push_back({b->_address.fileNumber, b->_address.offset, image, length});
            bytes += length;
        }
        if (int rc = append(); rc != 0) return rc;
    }
    for (DbBuffer* b : list) {
        if (int rc = writeBuffer(b); rc != 0) return rc;
        ++written;
    }
    return 0;
}

int CacheMgr::writeList(FlushList& list, const char* fatalOperation, uint32_t& written) {
    int rc = writeBatch(list, written);
    if (rc && !_owner) fatal(fatalOperation, rc, __LINE__);
    return rc;
}

void CacheMgr::setDoubleWrite(DoubleWrite* dw) {
    ThreadMutexLock lock(_cacheMutex);
    _doubleWrite = dw;
}

int CacheMgr::forgetDoubleWrites(uint16_t fileNumber) {
    DoubleWrite* dw = _doubleWrite;
    if (!dw) return 0;
    ThreadMutexLock hold(dw->lock());
    if (!dw->touchedFiles().count(fileNumber)) return 0;
    int rc = syncDoubleWrittenFiles();
    return rc ? rc : dw->reset();
}

void CacheMgr::releaseList(FlushList& list) {
    for (DbBuffer* b : list) {
        b->unlatch();
        b->unpin();
    }
    list.clear();
}

int CacheMgr::_getSpace(FlushList& list, int64_t amount, uint32_t& scanned, uint32_t& freed,
                        uint32_t& written, bool release) {
    DbBuffer* b = _pLRUBottom;
    while (b && amount > 0) {
        ++scanned;
        DbBuffer* next = b->_pLRUPrior;
        if (!b->isPinned() && !b->isDead() && !b->isLatched()) {
            amount -= int64_t(b->_length) + DbBuffer::AccountingOverhead;
            if (b->isModified()) {
                _prepareForFlush(b);
                b->setFlag(DbBuffer::FlagDead);
                if (list.empty()) ++_activeFlushers;
                list.push_back(b);
            } else {
                freeBuffer(b);
                ++freed;
            }
        }
        b = next;
    }
    if (list.empty()) return 0;
    if (release) _cacheMutex.relinquish();
    uint32_t batch = 0;
    int error = writeBatch(list, batch);
    written += batch;
    if (error && !_owner) fatal("BM: _getSpace flush", error, __LINE__);
    if (release) _cacheMutex.acquire();
    KOS_ASSERT_AT(_activeFlushers > 0, "_activeFlushers > 0", __FILE__);
    --_activeFlushers;
    uint32_t index = 0;
    for (DbBuffer* w : list) {
        bool wasWritten = index++ < batch;
        w->unlatch();
        w->unpin();
        if (!wasWritten) {
            // Not on disk: keep the change rather than lose it.
            w->clearFlag(DbBuffer::FlagDead);
            markModified(w);
            continue;
        }
        // A lookup meanwhile cleared the dead mark and keeps the buffer.
        if (w->isDead() && !w->isPinned() && !w->isLatched() && !w->isModified()) {
            freeBuffer(w);
            ++freed;
        } else {
            w->clearFlag(DbBuffer::FlagDead);
        }
    }
    list.clear();
    return error;
}

void CacheMgr::waitForFlushers(const char* line) {
    int lastSeen = 0;
    for (;;) {
        uint32_t active;
        {
            ThreadMutexLock lock(_cacheMutex);
            active = _activeFlushers;
        }
        if (active == 0) return;
        if (int(active) != lastSeen) log().logMessage(line, int(active));
        lastSeen = int(active);
        kosSleep(5);
    }
}

int CacheMgr::flushAll() {
    // A pinned buffer may be in the middle of a change: it is left for a
    // later round, taken once its holder lets it go.
    for (uint32_t round = 0;; ++round) {
        refreshStampPosition();
        FlushList list;
        uint32_t written = 0;
        uint32_t held = 0;
        int rc = 0;
        {
            ThreadMutexLock lock(_cacheMutex);
            for (DbBuffer* b = _pLRUTop; b;) {
                if (b->isModified()) {
                    if (b->isPinned()) {
                        ++held;
                    } else {
                        b->clearFlag(DbBuffer::FlagDead);
                        _prepareForFlush(b);
                        if (list.empty()) ++_activeFlushers;
                        list.push_back(b);
                    }
                }
                b = b->_pLRUNext;
            }
            if (!list.empty()) {
                _cacheMutex.relinquish();
                rc = writeList(list, "BM: flush all buffers", written);
                _cacheMutex.acquire();
                --_activeFlushers;
                for (uint32_t i = written; i < list.size(); ++i)
                    markModified(list[i]);
                releaseList(list);
            }
        }
        if (rc) return rc;
        if (held == 0) break;
        if (list.empty() && round > 0) kosSleep(1);
    }
    waitForFlushers("Flush ALL Buffers waiting for %d active flushers");
    return 0;
}

int CacheMgr::flushFile(uint16_t fileNumber, bool purge) {
    refreshStampPosition();
    FlushList list;
    uint32_t written = 0;
    ThreadMutexLock lock(_cacheMutex);
    for (DbBuffer* b = _pLRUTop; b;) {
        DbBuffer* next = b->_pLRUNext;
        if (b->_address.fileNumber == fileNumber) {
            if (b->isModified() && !purge && b->isPinned()) {
                // Being changed: a later flush takes it.
            } else if (b->isModified()) {
                KOS_ASSERT_AT(!purge || b->_writerId == 0,
                              "implication(purge, pBuffer->getUpdater() == 0)", __FILE__);
                KOS_ASSERT_AT(!purge || !b->isPinned(), "implication(purge, !pBuffer->isPinned())",
                              __FILE__);
                _prepareForFlush(b);
                if (list.empty()) ++_activeFlushers;
                list.push_back(b);
                next = b->_pLRUNext;
            } else if (purge && !b->isDead()) {
                KOS_ASSERT_AT(!b->isPinned(), "!pBuffer->isPinned()", __FILE__);
                if (!b->isLatched()) freeBuffer(b);
            }
        }
        b = next;
    }
    if (list.empty()) return 0;
    _cacheMutex.relinquish();
    writeList(list, "BM: flush file buffers", written);
    _cacheMutex.acquire();
    --_activeFlushers;
    for (DbBuffer* b : list) {
        b->unlatch();
        b->unpin();
        if (purge && !b->isDead() && !b->isPinned() && !b->isLatched() && !b->isModified())
            freeBuffer(b);
    }
    list.clear();
    return 0;
}

int CacheMgr::discardFile(uint16_t fileNumber) {
    ThreadMutexLock lock(_cacheMutex);
    for (uint32_t i = 0; i < _bucketCount; ++i) {
        for (DbBuffer* b = _hashTable[i]; b;) {
            DbBuffer* next = b->_pHashNext;
            if (b->_address.fileNumber == fileNumber) {
                if (b->isModified() || b->_writerId != 0) {
                    if (b->_writerId != 0) {
                        ThreadMutexLock tranLock(_tranListMutex);
                        unlinkFromTransaction(b);
                    }
                    if (b->isModified()) _modifiedCount.fetch_sub(1, std::memory_order_acq_rel);
                    b->clearFlag(DbBuffer::FlagModified | DbBuffer::FlagOverflowed);
                }
                // A buffer still held by a caller stays until it is released.
                if (!b->isDead() && !b->isPinned() && !b->isLatched()) freeBuffer(b);
            }
            b = next;
        }
    }
    return 0;
}

void CacheMgr::_clearCache() {
    ThreadMutexLock lock(_cacheMutex);
    ++_activeFlushers;
    for (DbBuffer* b = _pLRUTop; b;) {
        if (b->isPinned() || b->isLatched()) {
            b = b->_pLRUNext;
            continue;
        }
        if (b->isModified()) {
            _prepareForFlush(b);
            uint32_t written = 0;
            int rc = writeBatch(FlushList{b}, written);
            if (rc) fatal("BM: _clearCache() flush", rc, __LINE__);
            b->unlatch();
            b->unpin();
        }
        DbBuffer* next = b->_pLRUNext;
        if (!b->isPinned() && !b->isLatched()) freeBuffer(b);
        b = next;
    }
    --_activeFlushers;
}

int CacheMgr::checkpointFlush(KomLSN& minRecoveryLSN) {
    KomLSN held;
    return checkpointFlush(minRecoveryLSN, held);
}

int CacheMgr::checkpointFlush(KomLSN& minRecoveryLSN, KomLSN& heldRecoveryLSN) {
    refreshStampPosition();
    FlushList list;
    uint32_t written = 0;
    heldRecoveryLSN = KomLSN();
    {
        ThreadMutexLock lock(_cacheMutex);
        for (DbBuffer* b = _pLRUTop; b;) {
            if (b->isPinned() && (b->isModified() || b->isChangeTaken())) {
                // Being changed: it stays modified (or is not yet), and
                // recovery must start no later than its first unwritten
                // change, whose record may precede the checkpoint's.
                if (!b->_recoveryLSN.isNull() &&
                    (heldRecoveryLSN.isNull() || b->_recoveryLSN < heldRecoveryLSN))
                    heldRecoveryLSN = b->_recoveryLSN;
            } else if (b->isModified()) {
                _prepareForFlush(b);
                if (list.empty()) ++_activeFlushers;
                list.push_back(b);
            }
            b = b->_pLRUNext;
        }
        minRecoveryLSN = _minRecoveryLSN;
        _minRecoveryLSN = KomLSN::greatest();
        if (!list.empty()) {
            _cacheMutex.relinquish();
            writeList(list, "BM: checkpoint flush", written);
            _cacheMutex.acquire();
            --_activeFlushers;
            releaseList(list);
        }
    }
    waitForFlushers("Checkpoint flush waiting for %d active flushers");
    return 0;
}

void CacheMgr::addAuditRead(const KomLSN& position) {
    auto at = std::lower_bound(_auditReads.begin(), _auditReads.end(), position);
    if (at != _auditReads.end() && *at == position) return;
    _auditReads.insert(at, position);
}

void CacheMgr::removeAuditRead(const KomLSN& position) {
    auto at = std::lower_bound(_auditReads.begin(), _auditReads.end(), position);
    if (at != _auditReads.end() && *at == position) _auditReads.erase(at);
}

void CacheMgr::minAuditReadPosition(KomLSN& position) {
    ThreadMutexLock lock(_cacheMutex);
    position = _auditReads.empty() ? KomLSN::greatest() : _auditReads.front();
}

uint32_t CacheMgr::checkRecoveryScope(uint32_t journalLimit, bool all) {
    ThreadMutexLock lock(_cacheMutex);
    uint32_t modifiedCount = 0;
    uint32_t reported = 0;
    for (DbBuffer* b = _pLRUTop; b; b = b->_pLRUNext) {
        if (b->_address.fileNumber == LockFileNumber || !b->isModified()) continue;
        if (all) {
            log().logMessage("***checkRecoveryScope found modified buffer");
            logBuffer(b);
            ++modifiedCount;
            ++reported;
        } else if (journalLimit == 0 || b->_recoveryLSN.number >= journalLimit) {
            log().logMessage("***checkRecoveryScope found buffer _recoveryLSN error");
            logBuffer(b);
            ++reported;
        }
    }
    if (all) KOS_ASSERT_AT(modifiedCount == 0, "modifiedCount == 0", __FILE__);
    return reported;
}

uint32_t CacheMgr::backgroundWriterPass() {
    uint32_t modified = uint32_t(std::max(0, getModifiedCount()));
    uint32_t buffers;
    {
        ThreadMutexLock lock(_cacheMutex);
        buffers = _bufferCount;
    }
    if (uint64_t(modified) * 10 <= buffers) return 0;
    uint32_t batch = std::min(BackgroundBatch, modified);
    uint32_t total = 0;
    ThreadMutexLock burst(_writerBurstMutex);
    auto start = std::chrono::steady_clock::now();
    do {
        refreshStampPosition();
        FlushList list;
        uint32_t written = 0;
        ThreadMutexLock lock(_cacheMutex);
        for (DbBuffer* b = _pLRUBottom; b && list.size() < batch;) {
            if (b->isModified() && !b->isDead() && !b->isPinned()) {
                _prepareForFlush(b);
                if (list.empty()) ++_activeFlushers;
                list.push_back(b);
            }
            b = b->_pLRUPrior;
        }
        if (!list.empty()) {
            _cacheMutex.relinquish();
            writeList(list, "BM: background flush", written);
            _cacheMutex.acquire();
            --_activeFlushers;
            for (uint32_t i = written; i < list.size(); ++i)
                markModified(list[i]);
            releaseList(list);
            total += written;
            _stats.backgroundWritten += written;
        }
    } while (elapsedMs(start) < backgroundSettings().flushTime);
    return total;
}

uint32_t CacheMgr::overlaySweepPass() {
    ThreadMutexLock lock(_cacheMutex);
    uint64_t room = _sizeLimit > _bytesInUse ? _sizeLimit - _bytesInUse : 0;
    if (room >= _overlayGoal) return 0;
    int64_t amount = int64_t(_overlayGoal + _bytesInUse - _sizeLimit);
    FlushList list;
    uint32_t scanned = 0, freed = 0, written = 0;
    _getSpace(list, amount, scanned, freed, written, true);
    _stats.backgroundFreed += freed;
    _stats.backgroundWritten += written;
    return freed;
}

void CacheMgr::_backgroundFlush() {
    const BackgroundSettings& settings = backgroundSettings();
    log().infoMessage("BOT <Bg Flush>");
    while (_writerRunning.load(std::memory_order_acquire)) {
        backgroundWriterPass();
        if (!_writerRunning.load(std::memory_order_acquire)) break;
        _wakeup.wait(settings.flushInterval);
    }
    log().infoMessage("EOT <Bg Flush>");
}

void CacheMgr::_doBufferSweep() {
    const BackgroundSettings& settings = backgroundSettings();
    log().infoMessage("BOT <Buffer Overlay>");
    while (_overlayRunning.load(std::memory_order_acquire)) {
        overlaySweepPass();
        if (!_overlayRunning.load(std::memory_order_acquire)) break;
        _wakeup.wait(settings.overlayWakeup);
    }
    log().infoMessage("EOT <Buffer Overlay>");
}

uint32_t CacheMgr::backgroundWriterMain(void* cache) {
    static_cast<CacheMgr*>(cache)->_backgroundFlush();
    return 0;
}

uint32_t CacheMgr::overlaySweepMain(void* cache) {
    static_cast<CacheMgr*>(cache)->_doBufferSweep();
    return 0;
}

int CacheMgr::startThreads() {
    if (_threadsStarted) return 0;
    _wakeup.reset();
    _writerRunning.store(true, std::memory_order_release);
    _overlayRunning.store(true, std::memory_order_release);
    _overlayThread = ThreadManager::createThread("BackgroundOverlay", overlaySweepMain, this, true,
                                                 false, ThreadPriorityNormal, ThreadStack128K);
    if (_overlayThread)
        _writerThread =
            ThreadManager::createThread("BackgroundWriter", backgroundWriterMain, this, true, false,
                                        ThreadPriorityNormal, ThreadStack128K);
    _threadsStarted = true;
    if (!_overlayThread || !_writerThread) {
        stopThreads();
        return DB_ERR_NO_MEMORY;
    }
    return 0;
}

void CacheMgr::stopThreads() {
    if (!_threadsStarted) return;
    _overlayRunning.store(false, std::memory_order_release);
    _writerRunning.store(false, std::memory_order_release);
    _wakeup.release();
    if (_overlayThread && !_overlayThread->waitForEndThread(180000))
        log().logMessage("CacheMgr: %s did not end", "BackgroundOverlay");
    if (_writerThread && !_writerThread->waitForEndThread(180000))
        log().logMessage("CacheMgr: %s did not end", "BackgroundWriter");
    _overlayThread = _writerThread = nullptr;
    _threadsStarted = false;
    _wakeup.reset();
}

void CacheMgr::shutdown(bool check) {
    stopThreads();
    ThreadMutexLock lock(_cacheMutex);
    if (check) KOS_ASSERT_AT(_activeFlushers == 0, "_activeFlushers == 0", __FILE__);
    for (DbBuffer* b = _pLRUBottom; b;) {
        DbBuffer* next = b->_pLRUPrior;
        if (check) {
            if (b->isPinned()) {
                log().logMessage("Found pinned buffer:");
                logBuffer(b);
            }
            if (b->isLatched()) {
                log().logMessage("Found latched buffer:");
                logBuffer(b);
            }
        } else {
            if (b->_writerId != 0) {
                ThreadMutexLock tranLock(_tranListMutex);
                unlinkFromTransaction(b);
            }
            if (b->isModified()) _modifiedCount.fetch_sub(1, std::memory_order_acq_rel);
            b->_flags = 0;
        }
        freeBuffer(b);
        b = next;
    }
}

} // namespace zev
