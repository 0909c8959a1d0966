// The object state manager: saved states of uncommitted changes in the
// object-state index, the spill lists on temporary files, and its bindings
// to the page cache and the journal.
#include "database/object_state_mgr.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "base/db_msg_log.h"
#include "database/database.h"
#include "db_errors.h"
#include "file_services.h"
#include "files/indexed_file.h"
#include "journal/transaction_table.h"
#include "kos_assert.h"
#include "kos_file.h"
#include "oid_formatter.h"
#include "recovery/recovery_mgr.h"

namespace zev {

namespace {

constexpr uint64_t NoPage = ~uint64_t(0);
constexpr int ErrNotFound = 4;

} // namespace

// One temporary file and one page in memory.
struct ObjectStateMgr::Store {
    KOS_HEAP_OPERATORS(zev::heap())

    ~Store() {
        if (file) {
            if (file->isOpen()) file->close();
            delete file;
        }
    }

    uint32_t count() const { return le::getU32(page); }
    void setCount(uint32_t n) { le::putU32(page, n); }
    void clearPage() { std::memset(page, 0, sizeof page); }

    int writePage(uint64_t offset) {
        return BaseFile::mapIOError(file->write(page, offset, PageSize));
    }
    int readPage(uint64_t offset) {
        return BaseFile::mapIOError(file->read(page, offset, unsigned(PageSize)));
    }

    // A full page goes to the end of the file first.
    int append(const uint8_t* entry) {
        const uint32_t n = count();
        if (n >= perPage) {
            if (int rc = writePage(endOffset)) return rc;
            endOffset += PageSize;
            clearPage();
            return append(entry);
        }
        std::memcpy(page + 4 + n * entrySize, entry, entrySize);
        setCount(n + 1);
        dirty = 1;
        return 0;
    }

    // Before reading back: the partial page joins the file's pages; a list
    // that never filled a page stays in memory only.
    int flush() {
        if (endOffset > 0 && count() > 0) {
            if (int rc = writePage(endOffset)) return rc;
            endOffset += PageSize;
            clearPage();
        }
        dirty = 0;
        return 0;
    }

    int rewind() {
        if (dirty) {
            if (int rc = flush()) return rc;
        }
        if (endOffset > 0) {
            if (int rc = readPage(0)) return rc;
        }
        pageOffset = NoPage;
        readPosition = 0;
        return 0;
    }

    int nextPage(uint8_t*& out, bool& more) {
        out = page;
        if (pageOffset == NoPage) {
            pageOffset = 0;
            more = true;
            return 0;
        }
        pageOffset += PageSize;
        more = pageOffset < endOffset;
        if (!more) return 0;
        return readPage(pageOffset);
    }

    int nextEntry(const uint8_t*& entry, bool& have) {
        uint8_t* unused = nullptr;
        bool more = true;
        if (pageOffset == NoPage) {
            if (int rc = nextPage(unused, more)) return rc;
            readPosition = 0;
        }
        while (readPosition >= count()) {
            if (int rc = nextPage(unused, more)) return rc;
            if (!more) {
                have = false;
                return 0;
            }
            readPosition = 0;
        }
        entry = page + 4 + readPosition * entrySize;
        ++readPosition;
        have = true;
        return 0;
    }

    int savePage() {
        if (pageOffset != NoPage && pageOffset < endOffset) return writePage(pageOffset);
        return 0;
    }

    // Empty and free for the next handle; the file is cut to nothing.
    int release() {
        endOffset = 0;
        pageOffset = NoPage;
        readPosition = 0;
        dirty = 0;
        clearPage();
        return BaseFile::mapIOError(file->reset());
    }

    KOSRandomFile* file = nullptr;
    KelpTextString path;
    uint64_t endOffset = 0;
    uint8_t inUse = 0;
    uint32_t readPosition = 0;
    uint64_t pageOffset = NoPage;
    uint8_t dirty = 0;
    uint32_t entrySize = 0;
    uint32_t perPage = 0;
    uint8_t page[PageSize] = {};
};

static_assert(4 + ObjectStateMgr::UpdateEntriesPerPage * ObjectStateMgr::UpdateEntrySize <=
              ObjectStateMgr::PageSize);
static_assert(4 + (ObjectStateMgr::UpdateEntriesPerPage + 1) * ObjectStateMgr::UpdateEntrySize >
              ObjectStateMgr::PageSize);
static_assert(4 + ObjectStateMgr::AuditEntriesPerPage * ObjectStateMgr::AuditEntrySize ==
              ObjectStateMgr::PageSize);

ObjectStateMgr::ObjectStateMgr(Database* database, TransactionSerials* serials)
    : _database(database), _serials(serials) {}

ObjectStateMgr::~ObjectStateMgr() { close(); }

DbMsgLog& ObjectStateMgr::log() { return _database ? _database->getLog() : ZevLog; }

// ---- Life cycle

int ObjectStateMgr::open(const char* directory, const char* fileName) {
    KOS_PRECONDITION(_file == nullptr);
    _directory = directory ? directory : "";
    kosNormaliseDirectory(_directory);
    try {
        _user = new DbUser("ObjectStateMgr", 0, 0);
        _cache = new CacheMgr(_database, nullptr);
        _file = new IndexedFile(_database, ObjectStateIndex::FileNumber);
    } catch (const std::bad_alloc&) {
        close();
        return DB_ERR_NO_MEMORY;
    }
    int rc = _file->open(_directory.c_string(), fileName, BaseFile::AccessTemporary,
                         BaseFile::OpenNoPrompts);
    if (rc == 0) rc = _file->create(FileGrowth, FileGrowth, ObjectStateIndex::LoadFactor, false);
    if (rc == 0) rc = _cache->initialise(_file, CacheSize, 0);
    if (rc == 0) rc = _index.attach(_file, _cache);
    if (rc != 0) {
        close();
        return rc;
    }
    _stateCount = 0;
    _user->beginActiveOperation();
    return 0;
}

int ObjectStateMgr::close() {
    int result = 0;
    if (_user) _user->endActiveOperation();
    // The states die with the file: its blocks are dropped, never written.
    delete _cache;
    _cache = nullptr;
    if (_file) {
        result = _file->close();
        delete _file;
        _file = nullptr;
    }
    delete _user;
    _user = nullptr;
    std::lock_guard<std::mutex> guard(_storeMutex);
    for (std::vector<Store*>* pool : {&_updateStores, &_auditStores}) {
        for (Store* store : *pool) {
            if (store->file && store->file->isOpen()) {
                int rc = BaseFile::mapIOError(store->file->close());
                if (result == 0) result = rc;
            }
            delete store;
        }
        pool->clear();
    }
    _stateCount = 0;
    return result;
}

int ObjectStateMgr::reset() {
    if (!_file) return DB_ERR_FILE_NOT_OPEN;
    _cache->discardFile(ObjectStateIndex::FileNumber);
    int rc = _file->reset();
    if (rc == 0) rc = _index.attach(_file, _cache);
    _stateCount = 0;
    return rc;
}

// ---- States

int ObjectStateMgr::saveUpdateState(Handle handle, const DskObjectId& oid,
                                    Transaction* transaction, uint32_t state,
                                    const KomLSN& beforeImage) {
    return saveUpdateStateBySerial(handle, oid, transaction ? transaction->getSerial() : 0, state,
                                   beforeImage);
}

int ObjectStateMgr::saveUpdateStateBySerial(Handle handle, const DskObjectId& oid,
                                            uint32_t serial, uint32_t state,
                                            const KomLSN& beforeImage) {
    KOS_PRECONDITION(handle != OSM_InvalidHandle);
    if (!_file) return DB_ERR_FILE_NOT_OPEN;
    ObjectStateData data;
    data.state = state;
    data.tranSerial = serial;
    data.beforeImage = beforeImage;
    int rc = _index.atPut(_user, oid, data);
    if (rc == DB_ERR_ENTRY_EXISTS) return 0; // the state saved first stays
    if (rc != 0) return rc;
    ++_stateCount;
    uint8_t entry[UpdateEntrySize] = {};
    le::putU32(entry, state);
    putObjectStateKey(entry + UpdateEntryKeyAt, oid);
    rc = appendUpdate(handle, entry);
    if (rc != 0) {
        // Unlisted, it would outlive its transaction.
        if (_index.removeKey(_user, oid) == 0) --_stateCount;
    }
    return rc;
}

int ObjectStateMgr::saveUpdateState(const DskObjectId& oid, uint32_t state) {
    if (!_file) return DB_ERR_FILE_NOT_OPEN;
    ObjectStateData data;
    data.state = state;
    int rc = _index.atPut(_user, oid, data);
    if (rc == 0) ++_stateCount;
    return rc;
}

int ObjectStateMgr::findFirst(const DskObjectId& oid, uint32_t& state) {
    if (!_file) return DB_ERR_FILE_NOT_OPEN;
    ObjectStateData data;
    int rc = _index.atGet(_user, oid, data);
    if (rc == 0) state = data.state;
    return rc;
}

int ObjectStateMgr::update(const DskObjectId& oid, uint32_t state) {
    if (!_file) return DB_ERR_FILE_NOT_OPEN;
    ObjectStateData data;
    data.state = state;
    return _index.replace(_user, oid, data);
}

int ObjectStateMgr::findSavedStateBySerial(const DskObjectId& oid, uint32_t& serial,
                                           uint32_t& state, KomLSN& beforeImage) {
    if (!_file) return DB_ERR_FILE_NOT_OPEN;
    DskObjectId first = oid;
    first.edition = 1;
    ObjectStateList list;
    uint8_t more = 0;
    int rc = _index.getList(_user, first, 1, list, more);
    if (rc != 0) return rc;
    if (list.entries == 0) return ErrNotFound;
    KOS_ASSERT_AT(list.entries == 1, "osList.entries == 1", __FILE__);
    uint8_t wanted[ObjectStateIndexEntry::KeySize];
    putObjectStateKey(wanted, oid);
    // The next object's state is not this one's.
    if (std::memcmp(list.keys[0].bytes, wanted, 10) != 0) return ErrNotFound;
    ObjectStateData data = getObjectStateData(list.data[0].bytes);
    serial = data.tranSerial;
    state = data.state;
    beforeImage = data.beforeImage;
    return 0;
}

int ObjectStateMgr::findSavedState(const DskObjectId& oid, Transaction*& transaction,
                                   uint32_t& state, KomLSN& beforeImage) {
    uint32_t serial = 0;
    int rc = findSavedStateBySerial(oid, serial, state, beforeImage);
    if (rc != 0) return rc;
    transaction = serial != 0 && _serials ? _serials->find(serial) : nullptr;
    return 0;
}

int ObjectStateMgr::removeUpdateStates(Handle handle) {
    KOS_PRECONDITION(handle != OSM_InvalidHandle);
    if (!_file) return DB_ERR_FILE_NOT_OPEN;
    Store& store = *handle;
    if (int rc = store.flush()) return rc;
    if (int rc = store.rewind()) return rc;
    int result = 0;
    for (;;) {
        const uint8_t* entry = nullptr;
        bool have = false;
        if (int rc = store.nextEntry(entry, have)) return rc;
        if (!have) break;
        const DskObjectId oid = getObjectStateKey(entry + UpdateEntryKeyAt);
        int rc = _index.removeKey(_user, oid);
        if (rc == 0) {
            // Only states that were there: a reset may have dropped them.
            --_stateCount;
        } else if (rc == ErrNotFound) {
            OidFormatter formatter;
            log().logMessage("OSM entry: %s not found", formatter.formatOid(oid));
            result = DB_ERR_STATE_NOT_FOUND;
        } else {
            log().logFailureAt("OSM", "removeKey", rc, "ObjectStateMgr::removeUpdateStates",
                               __LINE__);
            if (result == 0) result = rc;
        }
    }
    int rc = releaseHandle(handle);
    return result != 0 ? result : rc;
}

// ---- Stores

int ObjectStateMgr::allocateStore(std::vector<Store*>& pool, const char* nameFormat,
                                  uint32_t entrySize, uint32_t perPage, Handle& handle) {
    handle = OSM_InvalidHandle;
    std::lock_guard<std::mutex> guard(_storeMutex);
    for (Store* store : pool) {
        if (!store->inUse) {
            store->inUse = 1;
            handle = store;
            return 0;
        }
    }
    Store* store = nullptr;
    try {
        store = new Store;
        store->file = new KOSRandomFile;
        pool.push_back(store);
    } catch (const std::bad_alloc&) {
        delete store;
        return DB_ERR_NO_MEMORY;
    }
    store->inUse = 1;
    store->entrySize = entrySize;
    store->perPage = perPage;
    char name[48];
    std::snprintf(name, sizeof name, nameFormat, int(pool.size() - 1));
    store->path = _directory;
    store->path += name;
    int rc = BaseFile::mapIOError(store->file->open(store->path.c_string(), KOSFile::ModeReadWrite,
                                                    KOSFile::ShareRead, KOSFile::AccessTemporary,
                                                    KOSFile::OpenQuiet));
    if (rc != 0) {
        log().logFailureAt("OSM", store->path.c_string(), rc, "ObjectStateMgr::allocateStore",
                           __LINE__);
        pool.pop_back();
        delete store;
        return rc;
    }
    handle = store;
    return 0;
}

int ObjectStateMgr::allocateHandle(Handle& handle) {
    return allocateStore(_updateStores, "osm!oulstore[%d]", UpdateEntrySize, UpdateEntriesPerPage,
                         handle);
}

int ObjectStateMgr::allocateAuditListHandle(Handle& handle) {
    return allocateStore(_auditStores, "osm!arlstore[%d]", AuditEntrySize, AuditEntriesPerPage,
                         handle);
}

int ObjectStateMgr::appendUpdate(Handle handle, const uint8_t* entry) {
    KOS_PRECONDITION(handle != OSM_InvalidHandle);
    return handle->append(entry);
}

int ObjectStateMgr::appendAuditRecord(Handle handle, const uint8_t* entry) {
    KOS_PRECONDITION(handle != OSM_InvalidHandle);
    return handle->append(entry);
}

int ObjectStateMgr::rewindUpdateList(Handle handle) {
    KOS_PRECONDITION(handle != OSM_InvalidHandle);
    return handle->rewind();
}

int ObjectStateMgr::rewindAuditList(Handle handle) {
    KOS_PRECONDITION(handle != OSM_InvalidHandle);
    return handle->rewind();
}

int ObjectStateMgr::nextUpdateList(Handle handle, uint8_t*& page, bool& more) {
    KOS_PRECONDITION(handle != OSM_InvalidHandle);
    return handle->nextPage(page, more);
}

int ObjectStateMgr::nextAuditList(Handle handle, uint8_t*& page, bool& more) {
    KOS_PRECONDITION(handle != OSM_InvalidHandle);
    return handle->nextPage(page, more);
}

int ObjectStateMgr::saveUpdateList(Handle handle) {
    KOS_PRECONDITION(handle != OSM_InvalidHandle);
    return handle->savePage();
}

int ObjectStateMgr::releaseHandle(Handle handle) {
    KOS_PRECONDITION(handle != OSM_InvalidHandle);
    int rc = handle->release();
    std::lock_guard<std::mutex> guard(_storeMutex);
    handle->inUse = 0;
    return rc;
}

int ObjectStateMgr::releaseAuditListHandle(Handle handle) { return releaseHandle(handle); }

uint32_t ObjectStateMgr::getUpdateStoreCount() {
    std::lock_guard<std::mutex> guard(_storeMutex);
    return uint32_t(_updateStores.size());
}

uint32_t ObjectStateMgr::getAuditStoreCount() {
    std::lock_guard<std::mutex> guard(_storeMutex);
    return uint32_t(_auditStores.size());
}

const char* ObjectStateMgr::storeFileName(Handle handle) {
    KOS_PRECONDITION(handle != OSM_InvalidHandle);
    return handle->path.c_string();
}

uint64_t ObjectStateMgr::storeEndOffset(Handle handle) {
    KOS_PRECONDITION(handle != OSM_InvalidHandle);
    return handle->endOffset;
}

// ---- The page cache's binding

int ObjectStateCacheBinding::allocateHandle(uint64_t transactionId, uint64_t& handle) {
    handle = 0;
    uint32_t serial = _serials.serialOf(transactionId);
    const bool bare = serial == 0;
    if (bare) {
        if (int rc = _serials.assignId(transactionId, serial)) return rc;
    }
    ObjectStateMgr::Handle store = OSM_InvalidHandle;
    int rc = _manager.allocateHandle(store);
    if (rc == 0 && bare) {
        try {
            std::lock_guard<std::mutex> guard(_bareLock);
            _bareIds[reinterpret_cast<uint64_t>(store)] = transactionId;
        } catch (const std::bad_alloc&) {
            _manager.releaseHandle(store);
            rc = DB_ERR_NO_MEMORY;
        }
    }
    if (rc != 0) {
        if (bare) _serials.releaseId(transactionId);
        return rc;
    }
    handle = reinterpret_cast<uint64_t>(store);
    return 0;
}

int ObjectStateCacheBinding::saveUpdateState(uint64_t handle, const DskObjectId& oid,
                                             uint64_t transactionId, uint8_t state,
                                             const KomLSN& auditLSN) {
    uint32_t serial = _serials.serialOf(transactionId);
    if (serial == 0) {
        // Registered at allocateHandle; only a bare id released meanwhile
        // lands here.
        if (int rc = _serials.assignId(transactionId, serial)) return rc;
        try {
            std::lock_guard<std::mutex> guard(_bareLock);
            _bareIds[handle] = transactionId;
        } catch (const std::bad_alloc&) {
            _serials.releaseId(transactionId);
            return DB_ERR_NO_MEMORY;
        }
    }
    return _manager.saveUpdateStateBySerial(reinterpret_cast<ObjectStateMgr::Handle>(handle), oid,
                                            serial, state, auditLSN);
}

int ObjectStateCacheBinding::findSavedState(const DskObjectId& oid, SavedObjectState& saved) {
    uint32_t serial = 0;
    uint32_t state = 0;
    KomLSN position;
    int rc = _manager.findSavedStateBySerial(oid, serial, state, position);
    if (rc != 0) return rc;
    saved.transactionId = serial ? _serials.idOf(serial) : 0;
    saved.state = uint8_t(state);
    saved.auditLSN = position;
    return 0;
}

int ObjectStateCacheBinding::removeUpdateStates(uint64_t handle) {
    int rc = _manager.removeUpdateStates(reinterpret_cast<ObjectStateMgr::Handle>(handle));
    uint64_t bareId = 0;
    {
        std::lock_guard<std::mutex> guard(_bareLock);
        auto it = _bareIds.find(handle);
        if (it != _bareIds.end()) {
            bareId = it->second;
            _bareIds.erase(it);
        }
    }
    if (bareId != 0) _serials.releaseId(bareId);
    return rc;
}

// ---- Committed images from the journal

int JournalImageSource::getAuditedObjectImage(const KomLSN& position, uint32_t length,
                                              std::vector<uint8_t>& image) {
    RecoveryMgr* recovery = _database.getRecoveryMgr();
    if (!recovery) return DB_ERR_NOT_IN_TRANSACTION;
    DirectBuffer* buffer = CacheMgr::getThreadDirectBuffer();
    if (!buffer) return DB_ERR_NO_MEMORY;
    KomLSN lsn = position;
    uint64_t tranId = 0;
    uint32_t imageLength = length;
    const uint8_t* bytes = nullptr;
    int rc = recovery->getAuditedObjectImage(lsn, tranId, imageLength, buffer, bytes);
    if (rc != 0) return rc;
    if (!bytes) return DB_ERR_NOT_IN_TRANSACTION;
    try {
        image.assign(bytes, bytes + imageLength);
    } catch (const std::bad_alloc&) {
        return DB_ERR_NO_MEMORY;
    }
    return 0;
}

} // namespace zev
