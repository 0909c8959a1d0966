// The server agent of the tests over the real database agent.
#include "db_server_agent.h"

#include "db_user.h"
#include "kom_errors.h"

namespace kelptest {

DbServerAgent::DbServerAgent(DbAgentInterface& database, uint16_t fileNumber,
                             const char* fileName)
    : _db(database), _file(fileNumber), _fileName(fileName) {}

DbServerAgent::~DbServerAgent() = default;

DskHandle DbServerAgent::handleOf(ProcessAgent* pa) {
    std::lock_guard<std::mutex> hold(_lock);
    return _handles[pa];
}

int DbServerAgent::signOn(ProcessAgent* pa, const char* userName) {
    DskHandle handle;
    if (int rc = _db.userSignOn(handle, userName, zev::DbModeShared, zev::DbUsageUpdate, false))
        return rc;
    int32_t time = 0;
    if (int rc = _db.openFile(handle, _file, _fileName.c_str(), "", 0, time)) return rc;
    std::lock_guard<std::mutex> hold(_lock);
    _handles[pa] = handle;
    return 0;
}

int DbServerAgent::signOff(ProcessAgent* pa) {
    DskHandle handle = handleOf(pa);
    locks.removeAll(pa);
    {
        std::lock_guard<std::mutex> hold(_lock);
        _handles.erase(pa);
    }
    return _db.userSignOff(handle);
}

int DbServerAgent::beginTransaction(ProcessAgent* pa, uint8_t, uint64_t& id) {
    log.record("beginTransaction");
    return _db.beginTransaction(handleOf(pa), false, id);
}

int DbServerAgent::commitTransaction(ProcessAgent* pa, uint8_t) {
    log.record("commitTransaction");
    return _db.commitTransaction(handleOf(pa));
}

int DbServerAgent::endTransaction(ProcessAgent* pa, uint8_t) {
    log.record("endTransaction");
    return _db.endTransaction(handleOf(pa));
}

int DbServerAgent::abortTransaction(ProcessAgent* pa, uint8_t) {
    log.record("abortTransaction");
    return _db.abortTransaction(handleOf(pa));
}

int DbServerAgent::getObject(ProcessAgent* pa, DskBuffer* image, DskObjectId*) {
    fileOf(image);
    return _db.getObject(handleOf(pa), image);
}

int DbServerAgent::getObjectGroup(ProcessAgent* pa, DskParam* list, DskObjectId* lockedBy) {
    const unsigned count = list->body.list.entries;
    for (unsigned i = 0; i < count; ++i) {
        if (int rc = getObject(pa, list->body.list.buffer[i], lockedBy)) {
            list->body.list.entries = uint16_t(i);
            return rc;
        }
    }
    return 0;
}

int DbServerAgent::putObject(ProcessAgent* pa, DskBuffer* image) {
    log.record("putObject(" + oidText(image->oid) + "," + std::to_string(image->flag) + ")");
    fileOf(image);
    const DskHandle handle = handleOf(pa);
    int rc = 0;
    switch (image->flag) {
    case DskBuffer::CREATED:
        rc = _db.createObject(handle, image);
        break;
    case DskBuffer::UPDATED:
        rc = _db.updateObject(handle, image);
        break;
    case DskBuffer::DELETED:
        rc = _db.deleteObject(handle, image);
        break;
    default:
        return KOM_ERR_INVALID_REQUEST;
    }
    if (rc == 0) image->cacheBits |= DskBuffer::WrittenBit;
    return rc;
}

int DbServerAgent::getEdition(ProcessAgent* pa, DskBuffer* image) {
    fileOf(image);
    return _db.getEdition(handleOf(pa), image);
}

int DbServerAgent::lockObject(ProcessAgent* pa, DskBuffer* image, const LockRequest& request,
                              uint8_t, uint8_t, DskObjectId* lockedBy, uint8_t& obtained,
                              uint32_t) {
    if (int rc = locks.lock(pa, image->oid, request.type, lockedBy)) return rc;
    int rc = getObject(pa, image, lockedBy);
    if (rc == 0) obtained = request.type;
    return rc;
}

int DbServerAgent::lockObjectGroup(ProcessAgent* pa, DskParam* list, const LockRequest& request,
                                   uint8_t lockLevels, uint8_t cacheSide, DskObjectId* lockedBy,
                                   uint8_t* obtained) {
    const unsigned count = list->body.list.entries;
    for (unsigned i = 0; i < count; ++i) {
        if (int rc = lockObject(pa, list->body.list.buffer[i], request, lockLevels, cacheSide,
                                lockedBy, obtained[i], 0)) {
            list->body.list.entries = uint16_t(i);
            return rc;
        }
    }
    return 0;
}

int DbServerAgent::refreshLockedObject(ProcessAgent* pa, DskBuffer* image, uint8_t& held) {
    held = locks.held(pa, image->oid);
    return held == EXCLUSIVE_LOCK ? getObject(pa, image, nullptr) : 0;
}

} // namespace kelptest
