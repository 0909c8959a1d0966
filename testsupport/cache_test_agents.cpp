// The object caches' test agents.
#include "cache_test_agents.h"

#include <algorithm>
#include <cstring>

#include "kom_errors.h"

namespace kelptest {

std::string oidText(const DskObjectId& oid) {
    std::string text = std::to_string(oid.classId) + "." + std::to_string(oid.instId);
    if (oid.parClassId || oid.subLevel || oid.subId)
        text += "." + std::to_string(oid.parClassId) + "." + std::to_string(oid.subLevel) + "." +
                std::to_string(oid.subId);
    return text;
}

std::vector<uint8_t> testData(uint32_t length, uint32_t seed) {
    std::vector<uint8_t> data(length);
    for (uint32_t i = 0; i < length; ++i) data[i] = uint8_t(seed * 31 + i * 7 + (i >> 8));
    return data;
}

// ---- lock table ------------------------------------------------------------------------------

int TestLockTable::lock(ProcessAgent* pa, const DskObjectId& oid, uint8_t type,
                        DskObjectId* holder) {
    std::lock_guard<std::mutex> hold(_lock);
    std::vector<Holder>& holders = _locks[oidText(oid)];
    Holder* own = nullptr;
    for (Holder& h : holders) {
        if (h.pa == pa) {
            own = &h;
            continue;
        }
        const bool conflict = type == EXCLUSIVE_LOCK || h.type == EXCLUSIVE_LOCK ||
                              (type == RESERVED_LOCK && h.type == RESERVED_LOCK);
        if (conflict) {
            if (holder) *holder = DskObjectId{1, h.pa->processNumber, 0, 0, 0, 0};
            return KOM_ERR_OBJECT_LOCKED;
        }
    }
    if (own)
        own->type = std::max(own->type, type);
    else
        holders.push_back(Holder{pa, type});
    return 0;
}

uint8_t TestLockTable::held(ProcessAgent* pa, const DskObjectId& oid) {
    std::lock_guard<std::mutex> hold(_lock);
    auto it = _locks.find(oidText(oid));
    if (it == _locks.end()) return 0;
    for (const Holder& h : it->second)
        if (h.pa == pa) return h.type;
    return 0;
}

void TestLockTable::removeAll(ProcessAgent* pa) {
    std::lock_guard<std::mutex> hold(_lock);
    for (auto it = _locks.begin(); it != _locks.end();) {
        auto& holders = it->second;
        holders.erase(std::remove_if(holders.begin(), holders.end(),
                                     [&](const Holder& h) { return h.pa == pa; }),
                      holders.end());
        it = holders.empty() ? _locks.erase(it) : std::next(it);
    }
}

size_t TestLockTable::size() {
    std::lock_guard<std::mutex> hold(_lock);
    return _locks.size();
}

// ---- stand-ins of the class and schema agents ----------------------------------------------

int StandInClassAgent::readInstanceBuffer(const DskObjectId& oid, CacheBuffer*& buffer,
                                          ProcessAgent* pa, ObjectCacheMgr* cache) {
    if (readResult) return readResult;
    return cache->readObjectBuffer(oid, buffer, instanceSize, pa);
}

bool StandInClassAgent::getSubObjBit(const DskObjectId& subObject, const DskBuffer&) {
    return subObjectBits.count(oidText(subObject)) != 0;
}

ClassAgent* StandInSchemaAgent::findClassAgent(uint16_t classNo) {
    auto it = classes.find(classNo);
    return it == classes.end() ? nullptr : &it->second;
}

// ---- the memory server agent ----------------------------------------------------------------

MemoryServerAgent::MemoryServerAgent() = default;
MemoryServerAgent::~MemoryServerAgent() = default;

void MemoryServerAgent::script(const std::string& operation, int result) {
    std::lock_guard<std::mutex> hold(_lock);
    _scripts[operation].push_back(result);
}

int MemoryServerAgent::scripted(const std::string& operation) {
    auto it = _scripts.find(operation);
    if (it == _scripts.end() || it->second.empty()) return -1;
    int result = it->second.front();
    it->second.pop_front();
    return result;
}

std::vector<unsigned> MemoryServerAgent::groupCallSizes() {
    std::lock_guard<std::mutex> hold(_lock);
    return _groupSizes;
}

void MemoryServerAgent::storeObject(const DskObjectId& oid, uint32_t length, uint8_t seed) {
    storeImage(oid, testData(length - DskBuffer::OidSize, seed));
}

void MemoryServerAgent::storeImage(const DskObjectId& oid, const std::vector<uint8_t>& data) {
    const uint32_t length = DskBuffer::OidSize + uint32_t(data.size());
    std::vector<uint8_t> bytes(DskBuffer::OidOffset + length, 0);
    auto* image = reinterpret_cast<DskBuffer*>(bytes.data());
    image->length = length;
    image->oid = oid;
    if (image->oid.edition == 0) image->oid.edition = 1;
    image->flag = DskBuffer::IN_USE;
    if (!data.empty()) std::memcpy(image->data(), data.data(), data.size());
    std::lock_guard<std::mutex> hold(_lock);
    _store[oidText(oid)] = std::move(bytes);
}

std::vector<uint8_t> MemoryServerAgent::committedImage(const DskObjectId& oid) {
    std::lock_guard<std::mutex> hold(_lock);
    auto it = _store.find(oidText(oid));
    return it == _store.end() ? std::vector<uint8_t>() : it->second;
}

size_t MemoryServerAgent::committedCount() {
    std::lock_guard<std::mutex> hold(_lock);
    size_t n = 0;
    for (auto& [key, bytes] : _store)
        if (!bytes.empty()) ++n;
    return n;
}

const std::vector<uint8_t>* MemoryServerAgent::visible(ProcessAgent* pa, const std::string& key) {
    auto own = _pending.find(pa);
    if (own != _pending.end()) {
        auto it = own->second.find(key);
        if (it != own->second.end()) return it->second.empty() ? nullptr : &it->second;
    }
    auto it = _store.find(key);
    return it == _store.end() || it->second.empty() ? nullptr : &it->second;
}

// The caller holds _lock.
int MemoryServerAgent::read(ProcessAgent* pa, DskBuffer* image) {
    const std::vector<uint8_t>* stored = visible(pa, oidText(image->oid));
    if (!stored) return KOM_ERR_OBJECT_NOT_FOUND;
    const auto* found = reinterpret_cast<const DskBuffer*>(stored->data());
    if (isNewerEdition(image->oid.edition, found->oid.edition)) return KOM_ERR_DB_EDITION_INVALID;
    const bool block = image->isCollBlockImage();
    if (found->length != image->length) {
        if (!block) return KOM_ERR_DB_SIZE_MISMATCH;
        if (found->length > image->length) {
            image->length = found->length;
            return KOM_ERR_DB_BUFFER_TOO_SMALL;
        }
    }
    std::memcpy(image, found, stored->size());
    return 0;
}

int MemoryServerAgent::beginTransaction(ProcessAgent* pa, uint8_t, uint64_t& id) {
    std::lock_guard<std::mutex> hold(_lock);
    log.record("beginTransaction");
    id = uintptr_t(pa);
    _pending[pa];
    return 0;
}

int MemoryServerAgent::commitTransaction(ProcessAgent*, uint8_t) {
    std::lock_guard<std::mutex> hold(_lock);
    log.record("commitTransaction");
    int s = scripted("commitTransaction");
    return s >= 0 ? s : 0;
}

int MemoryServerAgent::endTransaction(ProcessAgent* pa, uint8_t) {
    std::lock_guard<std::mutex> hold(_lock);
    log.record("endTransaction");
    int s = scripted("endTransaction");
    if (s >= 0) return s;
    for (auto& [key, bytes] : _pending[pa]) _store[key] = bytes;
    _pending.erase(pa);
    return 0;
}

int MemoryServerAgent::abortTransaction(ProcessAgent* pa, uint8_t) {
    std::lock_guard<std::mutex> hold(_lock);
    log.record("abortTransaction");
    _pending.erase(pa);
    return 0;
}

int TestServerAgentBase::removeTransactionLocks(ProcessAgent* pa, uint8_t) {
    log.record("removeTransactionLocks");
    locks.removeAll(pa);
    return 0;
}

int TestServerAgentBase::removeLocks(ProcessAgent* pa, uint8_t, uint8_t, uint8_t, uint32_t) {
    log.record("removeLocks");
    locks.removeAll(pa);
    return 0;
}

int MemoryServerAgent::getObject(ProcessAgent* pa, DskBuffer* image, DskObjectId*) {
    std::lock_guard<std::mutex> hold(_lock);
    log.record("getObject(" + oidText(image->oid) + ")");
    int s = scripted("getObject");
    if (s >= 0) return s;
    return read(pa, image);
}

int MemoryServerAgent::getObjectGroup(ProcessAgent* pa, DskParam* list, DskObjectId*) {
    std::lock_guard<std::mutex> hold(_lock);
    const unsigned count = list->body.list.entries;
    _groupSizes.push_back(count);
    log.record("getObjectGroup(" + std::to_string(count) + ")");
    unsigned limit = groupPrefix && groupPrefix < count ? groupPrefix : count;
    for (unsigned i = 0; i < limit; ++i) {
        int rc = int(i) == groupFailAt ? groupFailure : read(pa, list->body.list.buffer[i]);
        if (rc) {
            list->body.list.entries = uint16_t(i);
            return rc;
        }
    }
    list->body.list.entries = uint16_t(limit);
    return 0;
}

int MemoryServerAgent::putObject(ProcessAgent* pa, DskBuffer* image) {
    std::lock_guard<std::mutex> hold(_lock);
    log.record("putObject(" + oidText(image->oid) + "," + std::to_string(image->flag) + ")");
    int s = scripted("putObject");
    if (s >= 0) return s;
    const std::string key = oidText(image->oid);
    auto& pending = _pending[pa];
    switch (image->flag) {
    case DskBuffer::CREATED:
    case DskBuffer::UPDATED: {
        std::vector<uint8_t> bytes(image->bytes(), image->bytes() + image->imageSize());
        reinterpret_cast<DskBuffer*>(bytes.data())->flag = DskBuffer::IN_USE;
        reinterpret_cast<DskBuffer*>(bytes.data())->cacheBits = 0;
        pending[key] = std::move(bytes);
        break;
    }
    case DskBuffer::DELETED:
        pending[key].clear();
        break;
    default:
        return KOM_ERR_INVALID_REQUEST;
    }
    image->cacheBits |= DskBuffer::WrittenBit;
    return 0;
}

int MemoryServerAgent::getEdition(ProcessAgent* pa, DskBuffer* image) {
    std::lock_guard<std::mutex> hold(_lock);
    const std::vector<uint8_t>* stored = visible(pa, oidText(image->oid));
    if (!stored) return KOM_ERR_OBJECT_NOT_FOUND;
    std::memcpy(image, stored->data(), DskBuffer::HeaderSize);
    return 0;
}

int MemoryServerAgent::lockObject(ProcessAgent* pa, DskBuffer* image, const LockRequest& request,
                                  uint8_t, uint8_t, DskObjectId* lockedBy, uint8_t& obtained,
                                  uint32_t) {
    {
        std::lock_guard<std::mutex> hold(_lock);
        log.record("lockObject(" + oidText(image->oid) + "," + std::to_string(request.type) + ")");
        int s = scripted("lockObject");
        if (s >= 0) return s;
    }
    if (int rc = locks.lock(pa, image->oid, request.type, lockedBy)) return rc;
    std::lock_guard<std::mutex> hold(_lock);
    int rc = read(pa, image);
    if (rc == 0) obtained = request.type;
    return rc;
}

int MemoryServerAgent::lockObjectGroup(ProcessAgent* pa, DskParam* list,
                                       const LockRequest& request, uint8_t lockLevels,
                                       uint8_t cacheSide, DskObjectId* lockedBy,
                                       uint8_t* obtained) {
    const unsigned count = list->body.list.entries;
    unsigned limit = count;
    {
        std::lock_guard<std::mutex> hold(_lock);
        _groupSizes.push_back(count);
        log.record("lockObjectGroup(" + std::to_string(count) + ")");
        if (groupPrefix && groupPrefix < count) limit = groupPrefix;
    }
    for (unsigned i = 0; i < limit; ++i) {
        int rc = int(i) == groupFailAt
                     ? groupFailure
                     : lockObject(pa, list->body.list.buffer[i], request, lockLevels, cacheSide,
                                  lockedBy, obtained[i], 0);
        if (rc) {
            list->body.list.entries = uint16_t(i);
            return rc;
        }
    }
    list->body.list.entries = uint16_t(limit);
    return 0;
}

int MemoryServerAgent::refreshLockedObject(ProcessAgent* pa, DskBuffer* image, uint8_t& held) {
    held = locks.held(pa, image->oid);
    if (held != EXCLUSIVE_LOCK) return 0;
    std::lock_guard<std::mutex> hold(_lock);
    return read(pa, image);
}

// ---- the test process ------------------------------------------------------------------------

TestCacheProcess::TestCacheProcess(ServerAgent& serverAgent, uint32_t number,
                                   SchemaAgent* schemaAgent)
    : server(serverAgent), schema(schemaAgent) {
    processNumber = number;
}

TestCacheProcess::~TestCacheProcess() = default;

int TestCacheProcess::fetchFromServerAgent(ObjectCacheMgr*, DskBuffer* image) {
    return server.getObject(this, image, &lockedByOid);
}

int TestCacheProcess::fetchGroupFromServerAgent(ObjectCacheMgr*, DskParam* list) {
    return server.getObjectGroup(this, list, &lockedByOid);
}

int TestCacheProcess::lockFromServerAgent(ObjectCacheMgr*, DskBuffer* image,
                                          const LockRequest& request, uint8_t& obtained) {
    return server.lockObject(this, image, request, lockLevels, 1, &lockedByOid, obtained, 0);
}

int TestCacheProcess::lockGroupFromServerAgent(ObjectCacheMgr*, DskParam* list,
                                               const LockRequest& request, uint8_t* obtained) {
    return server.lockObjectGroup(this, list, request, lockLevels, 1, &lockedByOid, obtained);
}

int TestCacheProcess::refreshFromServerAgent(ObjectCacheMgr*, DskBuffer* image, uint8_t& held) {
    return server.refreshLockedObject(this, image, held);
}

int TestCacheProcess::putToServerAgent(ObjectCacheMgr*, DskBuffer* image) {
    lastSentClassId = image->oid.classId;
    lastSentLength = image->length;
    return server.putObject(this, image);
}

int TestCacheProcess::getOwnerCacheBits(const DskObjectId& owner, uint16_t& bits) {
    if (isTransientOid(owner)) return 0;
    DskBuffer record{};
    record.oid = owner;
    record.length = DskBuffer::OidSize;
    if (int rc = server.getEdition(this, &record)) return rc;
    bits = uint16_t((record.repInfo & DskBuffer::VolatilityMask) >> 8);
    return 0;
}

bool TestCacheProcess::isLocking(const CacheBuffer* buffer) const {
    return _lockExceptions.count(buffer) != 0;
}

void TestCacheProcess::raiseLockException(CacheBuffer* buffer) {
    _lockExceptions.insert(buffer);
    lockedObjectBuffer = buffer;
    // The owner of a private copy changes its edition under the mutex.
    CacheMutexGuard guard(buffer->pCacheMgr->mutex());
    lockedObjectOid = buffer->getOid();
}

void TestCacheProcess::endLockException(CacheBuffer* buffer) {
    _lockExceptions.erase(buffer);
    if (lockedObjectBuffer == buffer) lockedObjectBuffer = nullptr;
    buffer->decrementIOCountForProcess(this);
    buffer->unnail(this);
}

int TestCacheProcess::begin(ObjectCacheMgr& cache) {
    uint64_t id = 0;
    if (int rc = server.beginTransaction(this, PERSISTENT_TRANSACTION, id)) return rc;
    cache.noteTransactionBegin(this);
    transactionState = 1;
    beganTransaction = 1;
    return 0;
}

int TestCacheProcess::commit(ObjectCacheMgr& cache) {
    cache.noteTransactionCommit(this);
    int rc = cache.endServerAgentTransaction(this, &server, nullptr, PERSISTENT_TRANSACTION);
    transactionState = 0;
    // The server holds none of the process's locks now: neither may the
    // cache.
    cache.releaseProcessBuffers(this);
    return rc;
}

int TestCacheProcess::abort(ObjectCacheMgr& cache) {
    cache.swapTransactionBuffers(this);
    int rc = server.abortTransaction(this, PERSISTENT_TRANSACTION);
    server.removeLocks(this, PERSISTENT_TRANSACTION, 0, 0, 1);
    cache.noteTransactionAbort(this);
    transactionState = 0;
    cache.releaseProcessBuffers(this);
    return rc;
}

int TestCacheProcess::create(ObjectCacheMgr& cache, const DskObjectId& oid,
                             const std::vector<uint8_t>& data) {
    CacheBuffer* buffer = nullptr;
    const uint32_t length = DskBuffer::OidSize + uint32_t(data.size());
    if (int rc = cache.createObjectBuffer(oid, buffer, length, this)) return rc;
    if (int rc = cache.beginBufferUpdate(this, buffer)) return rc;
    DskBuffer* image = buffer->getDskBuffer();
    image->markCreated();
    if (!data.empty()) std::memcpy(image->data(), data.data(), data.size());
    buffer->unnail(this);
    return 0;
}

int TestCacheProcess::update(ObjectCacheMgr& cache, const DskObjectId& oid,
                             const std::vector<uint8_t>& data) {
    CacheBuffer* buffer = nullptr;
    const uint32_t length = DskBuffer::OidSize + uint32_t(data.size());
    if (int rc = cache.getBufferExclusive(oid, buffer, length, this)) {
        if (rc == KOM_ERR_OBJECT_LOCKED && buffer) {
            raiseLockException(buffer);
            endLockException(buffer);
        }
        return rc;
    }
    if (!buffer->isDirtyBuffer()) {
        if (int rc = cache.beginBufferUpdate(this, buffer)) return rc;
    }
    DskBuffer* image = buffer->getDskBuffer();
    if (!image->isModified()) image->markUpdated();
    if (!data.empty()) std::memcpy(image->data(), data.data(), data.size());
    buffer->unnail(this);
    return 0;
}

int TestCacheProcess::remove(ObjectCacheMgr& cache, const DskObjectId& oid, uint32_t dataLength) {
    CacheBuffer* buffer = nullptr;
    if (int rc = cache.getBufferExclusive(oid, buffer, DskBuffer::OidSize + dataLength, this)) {
        if (rc == KOM_ERR_OBJECT_LOCKED && buffer) {
            raiseLockException(buffer);
            endLockException(buffer);
        }
        return rc;
    }
    if (!buffer->isDirtyBuffer()) {
        if (int rc = cache.beginBufferUpdate(this, buffer)) return rc;
    }
    buffer->getDskBuffer()->flag = DskBuffer::DELETED;
    buffer->unnail(this);
    return 0;
}

int TestCacheProcess::read(ObjectCacheMgr& cache, const DskObjectId& oid, uint32_t dataLength,
                           std::vector<uint8_t>& data) {
    CacheBuffer* buffer = nullptr;
    if (int rc = cache.readObjectBuffer(oid, buffer, DskBuffer::OidSize + dataLength, this)) {
        if (buffer) buffer->unnail(this);
        return rc;
    }
    const DskBuffer* image = buffer->getDskBuffer();
    data.assign(image->data(), image->data() + (image->length - DskBuffer::OidSize));
    buffer->unnail(this);
    return 0;
}

} // namespace kelptest
