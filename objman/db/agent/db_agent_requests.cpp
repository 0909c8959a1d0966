// The requests of DbAgent::sendMessage: the request cell (format 47) names a
// kind and a code. Kind 1 is served here from the object-request table, each
// entry an operation of the database's object manager on one file; kinds 4
// and 5 go to the synchronised service's agents; every other kind is
// refused.
//
// Cells of the object requests:
//  - "receiver": file number from the receiver buffer's header, class from
//    its object identifier;
//  - a file number: an integer cell (format 4), 0 to 65535;
//  - a parameter list (format 30): entry 0 the file number, entry 1 the list
//    cell of the request;
//  - first/last instance: a short object identifier cell (format 24),
//    written; zero when the class has no instance;
//  - next instances (codes 5 and 6): a short-oid list (format 13). With the
//    cell's more-flag clear the list starts at the class's first instance;
//    with it set the list continues after its last entry (the previous
//    page's). The cell comes back with the entries and the more-flag;
//  - key blocks (codes 7, 8, 10): an identifier-key list (format 9) whose
//    first key is the start key; code 8 continues after the previous
//    block's last key when the start key's class is 0xAFFF;
//  - a journal image (code 13): a parameter list of the file number, the
//    journal position (an integer list (format 10) of journal number and
//    offset) and the caller's bytes (a binary block pointer, format 34).
//    The object's before image at the position (the whole record, tags
//    included) is copied to the bytes, their length set, and the position
//    moved to the record after it. Bytes too few for it: 3115, the length
//    set to the image's and nothing copied.
#include <algorithm>
#include <cstring>

#include "cache/cache_mgr.h"
#include "database/database.h"
#include "database/object_mgr.h"
#include "db_agent.h"
#include "db_errors.h"
#include "kom_exception.h"

namespace zev {

namespace {

constexpr ClassID ContinueClass = 0xAFFF;

struct RequestContext {
    Database& db;
    DbUser* user;
    const DskBuffer* receiver;
    DskParam* input;
    DskParam* output;
};

using ObjectRequest = int (*)(RequestContext& c);

int receiverOf(const RequestContext& c, uint16_t& file, ClassID& cls) {
    if (!c.receiver) return DB_ERR_WRONG_FORMAT;
    file = c.receiver->file;
    cls = c.receiver->oid.classId;
    return 0;
}

int fileNumberOf(const DskParam* cell, uint16_t& file) {
    if (!cell || cell->header.format != DSKINTEGER) return DB_ERR_WRONG_FORMAT;
    if (cell->body.integer < 0 || cell->body.integer > 0xFFFF) return DB_ERR_INVALID_FILE_NUMBER;
    file = uint16_t(cell->body.integer);
    return 0;
}

// Entry 0 (file number) and entry 1 (of listFormat) of a parameter list.
int parameterListOf(const DskParam* cell, PFormat listFormat, uint16_t& file, DskParam*& list) {
    if (!cell || cell->header.format != DSKPARAMLIST) return DB_ERR_WRONG_FORMAT;
    const DskParamList& params = cell->body.parameterList;
    if (params.entries < 2 || !params.param[0] || !params.param[1]) return DB_ERR_WRONG_FORMAT;
    if (int rc = fileNumberOf(params.param[0], file)) return rc;
    list = params.param[1];
    return list->header.format == listFormat ? 0 : DB_ERR_WRONG_FORMAT;
}

void putShortOid(DskParam* cell, const ShortDskObjectId& oid) {
    std::memset(&cell->header, 0, sizeof cell->header);
    cell->header.format = DSKSHORTOBJECTID;
    cell->body.shortOid = oid;
}

int firstOrLast(RequestContext& c, uint16_t file, ClassID cls, bool last, DskParam* into) {
    if (!into) return DB_ERR_WRONG_FORMAT;
    ShortDskObjectId found{0, 0};
    ObjectMgr& mgr = c.db.getObjectMgr();
    int rc = last ? mgr.getLastInstance(c.user, file, cls, found)
                  : mgr.getFirstInstance(c.user, file, cls, found);
    if (rc == DB_ERR_FILE_NOT_MAPPED)
        rc = 0, found = ShortDskObjectId{0, 0}; // an unmapped file: none
    if (rc == 0) putShortOid(into, found);
    return rc;
}

int firstOfReceiver(RequestContext& c) {
    uint16_t file;
    ClassID cls;
    if (int rc = receiverOf(c, file, cls)) return rc;
    return firstOrLast(c, file, cls, false, c.input);
}

int lastOfReceiver(RequestContext& c) {
    uint16_t file;
    ClassID cls;
    if (int rc = receiverOf(c, file, cls)) return rc;
    return firstOrLast(c, file, cls, true, c.input);
}

int firstInFile(RequestContext& c) {
    uint16_t file, ignored;
    ClassID cls;
    if (int rc = receiverOf(c, ignored, cls)) return rc;
    if (int rc = fileNumberOf(c.input, file)) return rc;
    return firstOrLast(c, file, cls, false, c.output);
}

int lastInFile(RequestContext& c) {
    uint16_t file, ignored;
    ClassID cls;
    if (int rc = receiverOf(c, ignored, cls)) return rc;
    if (int rc = fileNumberOf(c.input, file)) return rc;
    return firstOrLast(c, file, cls, true, c.output);
}

// The next instances of the class into a short-oid list cell.
int nextInstances(RequestContext& c, uint16_t file, ClassID cls, DskParam* cell) {
    ShortDskObjectIdList& cellList = cell->body.shortOidList;
    ShortDskObjectId start{cls, 0};
    if (cell->header.more) {
        if (cellList.count == 0 || cellList.count > DSKSHORTOIDLIST_MAX_ENTRIES)
            return DB_ERR_WRONG_FORMAT;
        const ShortDskObjectId last = cellList.oids[cellList.count - 1];
        if (last.instId == 0xFFFFFFFF) { // nothing can follow
            cellList.count = 0;
            cell->header.more = 0;
            return 0;
        }
        start = ShortDskObjectId{last.classId, last.instId + 1};
    }
    ShortOidList list;
    list.entries = MAX_SHORTOID_LIST_SIZE;
    uint8_t more = 0;
    int rc = c.db.getObjectMgr().getOidList(c.user, file, start, list, more);
    if (rc == DB_ERR_FILE_NOT_MAPPED) rc = 0, list.entries = 0, more = 0;
    if (rc != 0) return rc;
    cellList.count = list.entries;
    std::copy(list.keys, list.keys + list.entries, cellList.oids);
    cell->header.more = more;
    return 0;
}

int nextOfReceiver(RequestContext& c) {
    uint16_t file;
    ClassID cls;
    if (int rc = receiverOf(c, file, cls)) return rc;
    if (!c.input || c.input->header.format != DSKSHORTOIDLIST) return DB_ERR_WRONG_FORMAT;
    return nextInstances(c, file, cls, c.input);
}

int nextInFile(RequestContext& c) {
    uint16_t file, ignored;
    ClassID cls;
    DskParam* list = nullptr;
    if (int rc = receiverOf(c, ignored, cls)) return rc;
    if (int rc = parameterListOf(c.input, DSKSHORTOIDLIST, file, list)) return rc;
    return nextInstances(c, file, cls, list);
}

enum class KeyScan { Class, Objects, OrphanCollections };

int keyBlockScan(RequestContext& c, KeyScan scan) {
    uint16_t file;
    DskParam* cell = nullptr;
    if (int rc = parameterListOf(c.input, DSKOIDKEYLIST, file, cell)) return rc;
    ::OidKeyList& block = cell->body.oidKeyList;
    if (block.count > DSKOIDKEYLIST_MAX_ENTRIES) return DB_ERR_WRONG_FORMAT;
    OidKey start = block.keys[0];
    bool skipPrevious = false;
    if (scan == KeyScan::Objects && start.classId == ContinueClass) {
        // After the previous block's last key (the first key only marks
        // the continuation).
        if (block.count < 2) {
            block.count = 0;
            cell->header.more = 0;
            return 0;
        }
        start = block.keys[block.count - 1];
        skipPrevious = true;
    }
    zev::OidKeyList result;
    result.entries = MAX_OID_KEY_LIST_SIZE;
    uint8_t more = 0;
    ObjectMgr& mgr = c.db.getObjectMgr();
    int rc = scan == KeyScan::Class   ? mgr.getClassInstancesFrom(c.user, file, start, result, more)
             : scan == KeyScan::Objects ? mgr.getObjectsFrom(c.user, file, start, result, more)
                                        : mgr.findOrphanCollections(c.user, file, start, result,
                                                                    more);
    if (rc == DB_ERR_FILE_NOT_MAPPED) rc = 0, result.entries = 0, more = 0;
    if (rc != 0) return rc;
    uint32_t from = 0;
    if (skipPrevious && result.entries > 0 &&
        std::memcmp(&result.keys[0], &start, sizeof start) == 0)
        from = 1;
    block.count = uint16_t(result.entries - from);
    std::copy(result.keys + from, result.keys + result.entries, block.keys);
    cell->header.more = more;
    return 0;
}

int classInstancesFrom(RequestContext& c) { return keyBlockScan(c, KeyScan::Class); }
int objectsFrom(RequestContext& c) { return keyBlockScan(c, KeyScan::Objects); }
int collectionParentCheck(RequestContext& c) { return keyBlockScan(c, KeyScan::OrphanCollections); }

int deleteClass(RequestContext& c) {
    uint16_t file;
    ClassID cls;
    if (int rc = receiverOf(c, file, cls)) return rc;
    return c.db.getObjectMgr().deleteClassInstances(c.user, file, cls);
}

int deleteOrphanLobs(RequestContext& c) {
    uint16_t file;
    if (int rc = fileNumberOf(c.input, file)) return rc;
    return c.db.getObjectMgr().deleteOrphanLobs(c.user, file);
}

int deleteOrphanBlocks(RequestContext& c) {
    uint16_t file;
    if (int rc = fileNumberOf(c.input, file)) return rc;
    return c.db.getObjectMgr().deleteOrphanCollBlocks(c.user, file);
}

// An object's before image read back from the journal at a position into
// the caller's bytes; the position moves on to the record after it.
int auditedObjectImage(RequestContext& c) {
    if (!c.input || c.input->header.format != DSKPARAMLIST) return DB_ERR_WRONG_FORMAT;
    const DskParamList& params = c.input->body.parameterList;
    if (params.entries < 3 || !params.param[0] || !params.param[1] || !params.param[2])
        return DB_ERR_WRONG_FORMAT;
    uint16_t file;
    if (int rc = fileNumberOf(params.param[0], file)) return rc;
    DskParam* position = params.param[1];
    DskParam* target = params.param[2];
    if (position->header.format != DSKINTEGERLIST || position->body.integerList.count != 2 ||
        target->header.format != DSKBINARYBLOCKPOINTER)
        return DB_ERR_WRONG_FORMAT;
    BinaryBlockPtr& block = target->body.binaryBlockPtr;
    if (!block.bytePtr && block.capacity != 0) return DB_ERR_WRONG_FORMAT;
    // The cell is packed: its values are copied, never referenced.
    int32_t values[2];
    std::memcpy(values, position->body.integerList.values, sizeof values);
    KomLSN lsn{uint32_t(values[0]), uint32_t(values[1])};
    DirectBuffer* buffer = CacheMgr::getThreadDirectBuffer();
    if (!buffer) return DB_ERR_NO_MEMORY;
    uint64_t tranId = 0;
    uint32_t length = block.capacity;
    const uint8_t* image = nullptr;
    int rc = c.db.getAuditedObjectImage(lsn, tranId, length, buffer, image);
    if (rc != 0) return rc;
    if (length > block.capacity) {
        block.length = length; // what it needs; nothing copied
        return DB_ERR_BUFFER_TOO_SMALL;
    }
    std::memcpy(block.bytePtr, image, length);
    block.offset = 0;
    block.length = length;
    values[0] = int32_t(lsn.number);
    values[1] = int32_t(lsn.offset);
    std::memcpy(position->body.integerList.values, values, sizeof values);
    return 0;
}

int countOfReceiver(RequestContext& c) {
    uint16_t file;
    ClassID cls;
    if (int rc = receiverOf(c, file, cls)) return rc;
    if (!c.input) return DB_ERR_WRONG_FORMAT;
    uint32_t count = 0;
    int rc = c.db.getObjectMgr().countInstances(c.user, file, cls, count);
    if (rc != 0) return rc;
    std::memset(&c.input->header, 0, sizeof c.input->header);
    c.input->header.format = DSKINTEGER;
    c.input->body.integer = int32_t(count);
    return 0;
}

struct ObjectRequestEntry {
    uint32_t code;
    ObjectRequest operation;
    bool allowedReadOnly;
};

constexpr ObjectRequestEntry ObjectRequests[] = {
    {1, firstOfReceiver, true},       {2, lastOfReceiver, true},
    {3, firstInFile, true},           {4, lastInFile, true},
    {5, nextOfReceiver, true},        {6, nextInFile, true},
    {7, classInstancesFrom, true},    {8, objectsFrom, true},
    {9, deleteClass, false},          {10, collectionParentCheck, false},
    {11, deleteOrphanLobs, false},    {12, deleteOrphanBlocks, false},
    {13, auditedObjectImage, false},  {14, countOfReceiver, true},
};
static_assert(sizeof ObjectRequests / sizeof ObjectRequests[0] == 14);

int objectRequest(RequestContext& c, uint32_t code) {
    for (const ObjectRequestEntry& entry : ObjectRequests) {
        if (entry.code != code) continue;
        if (c.db.isReadOnly() && !entry.allowedReadOnly) return DB_ERR_INVALID_REQUEST;
        return entry.operation(c);
    }
    return DB_ERR_INVALID_REQUEST;
}

} // namespace

int DbAgent::sendMessage(const DskHandle& handle, const DskBuffer* receiver,
                         const DskParam* request, DskParam* input, DskParam* output) {
    if (!request || request->header.format != DSKDBREQUEST) return DB_ERR_WRONG_FORMAT;
    if (!_database) return DB_ERR_NOT_STARTED;
    DbUser* user = nullptr;
    int result = _database->enterUserCall(handle, user);
    if (result != 0) return result;
    const uint32_t code = dbRequestCode(*request);
    try {
        switch (dbRequestKind(*request)) {
        case DbRequestObject: {
            RequestContext context{*_database, user, receiver, input, output};
            result = objectRequest(context, code);
            break;
        }
        case DbRequestAdmin:
            // The administration's request table is not part of this
            // database yet: every code is unlisted.
            result = DB_ERR_INVALID_REQUEST;
            break;
        case DbRequestSdsAgent:
            result = _database->sdsAgentRequest(code, input, output);
            break;
        case DbRequestSdsSecondary:
            result = _database->sdsSecondaryRequest(user, code, input, output);
            break;
        default:
            // Kind 3 included: diagnostic hooks are never taken from a cell.
            result = DB_ERR_AGENT_NOT_SUPPORTED;
            break;
        }
    } catch (const std::bad_alloc&) {
        result = DB_ERR_NO_MEMORY;
    } catch (const KomException& e) {
        result = e.errorNumber();
    }
    return _database->leaveUserCall(result, user);
}

} // namespace zev
