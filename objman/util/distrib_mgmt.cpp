// Distribution management: binding the update helper library by name, the
// built-in version records, and the management request that hands a record
// out as a parameter cell.
#include "distrib_mgmt.h"

#include <cstring>
#include <new>

#include "dll_desc.h"
#include "kom_exception.h"
#include "kom_log.h"
#include "komutil_alloc.h"
#include "kos_config.h"
#include "shared_settings.h"
#include "synch.h"

namespace {

constexpr int ErrBadParameter = 1000;
constexpr int ErrBytesDoNotFit = 1091;
constexpr int ErrUnknownRequest = 5901;
constexpr uint32_t HelperLibrarySize = 260; // up to 259 characters
constexpr uint32_t MajorVersion = 6;
constexpr uint32_t MinorVersion = 1;

DllDesc* const NotInitialised = reinterpret_cast<DllDesc*>(~uintptr_t(0));

const unsigned char BuiltInRpcRecord[DISTRIB_VERSION_RECORD_SIZE] = {0, 0, 0, 1, 0, 0, 0, 4,
                                                                     0, 0, 0, 1, 0, 0, 0, 1};
const unsigned char BuiltInAuditRecord[DISTRIB_VERSION_RECORD_SIZE] = {};

ThreadMutex__ distribMgmtLock("DistribMgmtLock");
std::atomic<DistribMgmt*> instance{nullptr};

// Destroys the instance when the library unloads.
struct InstanceOwner {
    ~InstanceOwner() { delete instance.exchange(nullptr, std::memory_order_acq_rel); }
} instanceOwner;

int builtInRecord(const unsigned char (&record)[DISTRIB_VERSION_RECORD_SIZE], uint32_t& length,
                  unsigned char* buffer) {
    if (!buffer || length < DISTRIB_VERSION_RECORD_SIZE) {
        length = DISTRIB_VERSION_RECORD_SIZE;
        return DISTRIB_ERR_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, record, DISTRIB_VERSION_RECORD_SIZE);
    length = DISTRIB_VERSION_RECORD_SIZE;
    return 0;
}

uint32_t bigEndianWord(const unsigned char* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

DllDesc* newHelper(const char* name) {
    void* block = komutilAllocate(sizeof(DllDesc));
    if (!block) return nullptr;
    try {
        return new (block) DllDesc(name, true);
    } catch (...) {
        komutilFree(block);
        return nullptr;
    }
}

void deleteHelper(DllDesc* helper) {
    helper->~DllDesc();
    komutilFree(helper);
}

} // namespace

DistribMgmt::DistribMgmt() : helper_(NotInitialised), self_(this) {}

DistribMgmt::~DistribMgmt() {
    bound_.store(false, std::memory_order_release);
    unbind();
    if (helper_ && helper_ != NotInitialised) deleteHelper(helper_);
    helper_ = nullptr;
}

DistribMgmt* DistribMgmt::getInstance() {
    if (DistribMgmt* made = instance.load(std::memory_order_acquire)) return made;
    KosLockGuard<ThreadMutex__> guard(distribMgmtLock);
    DistribMgmt* made = instance.load(std::memory_order_acquire);
    if (made) return made;
    try {
        made = new DistribMgmt();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    instance.store(made, std::memory_order_release);
    made->initialize();
    return made;
}

void DistribMgmt::unbind() {
    createRpcVersionRecord_ = nullptr;
    verifyRpcVersionRecord_ = nullptr;
    createAuditVersionRecord_ = nullptr;
    verifyAuditVersionRecord_ = nullptr;
    startFileServer_ = nullptr;
    autoupgradeIfPossible_ = nullptr;
}

int DistribMgmt::initialize() {
    if (helper_ != NotInitialised) return 0;
    const char* ini = getIniFileName();
    bool present = false;
    if (!getIniFileBooleanParam2(ini, "KelpAutoUpdate", "EnableAutoUpdate", false, false,
                                 present)) {
        if (present) komInfo("DistribMgmt::initialize, Feature is explicitly disabled");
        helper_ = nullptr;
        return 0;
    }
    char value[HelperLibrarySize] = {};
    getIniFileStringParam(ini, "KelpAutoUpdate", "HelperLibrary", "", false, value, sizeof value);
    if (!value[0]) {
        komLog("DistribMgmt::initialize, Feature is disabled, no helper library");
        helper_ = nullptr;
        return 0;
    }

    // The library's name, then the entry points' names; an element is the
    // text up to the next comma, and a list that has run out gives the
    // default names.
    char* cursor = value;
    auto next = [&cursor]() {
        char* element = cursor;
        char* comma = std::strchr(cursor, ',');
        if (comma) {
            *comma = 0;
            cursor = comma + 1;
        } else {
            cursor = nullptr;
        }
        return element;
    };
    const char* libraryName = next();
    const char* names[6] = {"createRpcVersionRecord",   "verifyRpcVersionRecord",
                            "createAuditVersionRecord", "verifyAuditVersionRecord",
                            "startFileServer",          "autoupgradeIfPossible"};
    for (const char*& name : names)
        if (cursor && *cursor) name = next();

    DllDesc* helper = newHelper(libraryName);
    if (!helper) {
        helper_ = nullptr;
        return KOS_ERR_NO_MEMORY;
    }
    if (!helper->isLoaded()) {
        komLog("DistribMgmt::initialize, Library load failed, Automatic update disabled");
        deleteHelper(helper);
        helper_ = nullptr;
        return DISTRIB_ERR_NO_HELPER_LIBRARY;
    }
    void* entries[6] = {};
    for (int i = 0; i < 6; ++i) {
        entries[i] = helper->getMethod(names[i], false);
        if (!entries[i]) {
            komLog("DistribMgmt::initialize, Get entry point failed, Automatic update disabled");
            unbind();
            deleteHelper(helper);
            helper_ = nullptr;
            return DISTRIB_ERR_NO_HELPER_ENTRY;
        }
    }
    helper_ = helper;
    createRpcVersionRecord_ = reinterpret_cast<CreateVersionRecordFn>(entries[0]);
    verifyRpcVersionRecord_ = reinterpret_cast<VerifyRpcVersionRecordFn>(entries[1]);
    createAuditVersionRecord_ = reinterpret_cast<CreateVersionRecordFn>(entries[2]);
    verifyAuditVersionRecord_ = reinterpret_cast<VerifyAuditVersionRecordFn>(entries[3]);
    startFileServer_ = reinterpret_cast<StartFileServerFn>(entries[4]);
    autoupgradeIfPossible_ = reinterpret_cast<AutoupgradeIfPossibleFn>(entries[5]);
    bound_.store(true, std::memory_order_release);
    return 0;
}

int DistribMgmt::createRpcVersionRecord(uint32_t& length, unsigned char* buffer) {
    if (bound_.load(std::memory_order_acquire)) return createRpcVersionRecord_(&length, buffer);
    return builtInRecord(BuiltInRpcRecord, length, buffer);
}

int DistribMgmt::verifyRpcVersionRecord(uint32_t length, const unsigned char* record,
                                        const char* connectionName) {
    if (bound_.load(std::memory_order_acquire))
        return verifyRpcVersionRecord_(length, record, connectionName);
    return 0;
}

int DistribMgmt::createAuditVersionRecord(uint32_t& length, unsigned char* buffer) {
    if (bound_.load(std::memory_order_acquire)) return createAuditVersionRecord_(&length, buffer);
    return builtInRecord(BuiltInAuditRecord, length, buffer);
}

int DistribMgmt::verifyAuditVersionRecord(uint32_t length, const unsigned char* record) {
    if (bound_.load(std::memory_order_acquire))
        return verifyAuditVersionRecord_(length, record, incRestoreServerNodeSpecifications());
    return 0;
}

int DistribMgmt::startFileServer(uint32_t socket, uint32_t value, void* messageBody) {
    if (bound_.load(std::memory_order_acquire)) return startFileServer_(socket, value, messageBody);
    return DISTRIB_ERR_NOT_SUPPORTED;
}

int DistribMgmt::autoupgradeIfPossible(const char* connectionName) {
    if (bound_.load(std::memory_order_acquire)) return autoupgradeIfPossible_(connectionName);
    return 0;
}

KOS_EXTERN_C int distMgmtVerifyAuditVersionRecord(uint32_t length, const unsigned char* record) {
    DistribMgmt* made = instance.load(std::memory_order_acquire);
    return made ? made->verifyAuditVersionRecord(length, record) : 0;
}

KOS_EXTERN_C int sdsUpgradeVersionCheck(void*, const unsigned char* record) {
    if (!record) return DISTRIB_ERR_VERSION;
    bool current =
        bigEndianWord(record + 4) == MajorVersion && bigEndianWord(record + 8) == MinorVersion;
    return current ? 0 : DISTRIB_ERR_VERSION;
}

KOS_EXTERN_C int distmgmtMgmtRequest(uint32_t request, DskParam* param, DskParam* result) {
    if (request == 0) return 0;
    if (request != 1) return ErrUnknownRequest;
    if (!param || param->header.format != DSKBOOLEAN || !result) return ErrBadParameter;
    DistribMgmt* distrib = DistribMgmt::getInstance();
    if (!distrib) return KOS_ERR_NO_MEMORY;
    bool rpc = param->body.boolean != 0;
    auto create = [&](uint32_t& length, unsigned char* buffer) {
        return rpc ? distrib->createRpcVersionRecord(length, buffer)
                   : distrib->createAuditVersionRecord(length, buffer);
    };

    uint32_t needed = 0;
    create(needed, nullptr); // asks the length
    uint32_t size = needed ? needed : 1;
    auto* buffer = static_cast<unsigned char*>(komutilAllocate(size));
    if (!buffer) return KOS_ERR_NO_MEMORY;
    uint32_t length = size;
    int rc = create(length, buffer);
    if (rc == 0 && length > size) rc = DISTRIB_ERR_BUFFER_TOO_SMALL;
    if (rc == 0 && length > DSKBINARY_MAX_LENGTH) rc = ErrBytesDoNotFit;
    if (rc == 0) {
        result->header.format = DSKBINARY;
        result->header.usage = USAGE_CONSTANT;
        result->header.more = 0;
        result->body.binary.length = uint16_t(length);
        std::memcpy(result->body.binary.bytes, buffer, length);
    }
    komutilFree(buffer);
    return rc;
}
