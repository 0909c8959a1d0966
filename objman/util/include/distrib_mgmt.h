// Automatic software distribution: the process-wide front that makes and
// checks the version records of the connection handshake and of audit
// records, starts a file server on a connection that asked for one, and
// upgrades the installation after a version mismatch.
//
// When [KelpAutoUpdate] EnableAutoUpdate is true and HelperLibrary names an
// update helper library (then, comma-separated, the names under which its
// six entry points are bound), the operations go to that library. Otherwise,
// or when the library or one of its entry points is missing, each operation
// gives its built-in answer, so callers never need to know which is in use.
// The outcome is decided once, on the first getInstance, for the life of the
// process.
//
// Threads: the instance is made and initialised once under the lock
// "DistribMgmtLock"; a caller that reaches it during initialisation gets the
// built-in answers, and the helper's entry points are used only once all six
// are bound. The operations take no lock and run on the caller's thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "dsk_param.h"
#include "komutil_heap.h"
#include "kos_export.h"

class DllDesc;

// The entry points of the update helper library.
extern "C" {
using CreateVersionRecordFn = int (*)(uint32_t* length, unsigned char* buffer);
using VerifyRpcVersionRecordFn = int (*)(uint32_t length, const unsigned char* record,
                                         const char* connectionName);
using VerifyAuditVersionRecordFn = int (*)(uint32_t length, const unsigned char* record,
                                           const char* serverNodeSpecifications);
using StartFileServerFn = int (*)(uint32_t socket, uint32_t value, void* messageBody);
using AutoupgradeIfPossibleFn = int (*)(const char* connectionName);
}

// Size of the built-in version records.
constexpr uint32_t DISTRIB_VERSION_RECORD_SIZE = 16;

// Error numbers of distribution management.
enum : int {
    DISTRIB_ERR_BUFFER_TOO_SMALL = 3511,
    DISTRIB_ERR_VERSION = 3217,
    DISTRIB_ERR_NOT_SUPPORTED = 1068,
    DISTRIB_ERR_NO_HELPER_LIBRARY = 1006,
    DISTRIB_ERR_NO_HELPER_ENTRY = 1008,
};

class KOS_EXPORT DistribMgmt {
public:
    KOS_HEAP_OPERATORS(komutilHeap())

    // The instance, made and initialised on the first call; null only when
    // the library's heap can't supply it.
    static DistribMgmt* getInstance();
    virtual ~DistribMgmt();
    DistribMgmt(const DistribMgmt&) = delete;
    DistribMgmt& operator=(const DistribMgmt&) = delete;

    // Writes the RPC version record into buffer (at most length bytes) and
    // sets length to the bytes written; a missing or too small buffer gets
    // the needed length and 3511. Built in: 16 bytes, the numbers 1, 4, 1, 1
    // as 32-bit words, most significant byte first.
    int createRpcVersionRecord(uint32_t& length, unsigned char* buffer);
    // 0 accepts the record received from the named server.
    int verifyRpcVersionRecord(uint32_t length, const unsigned char* record,
                               const char* connectionName);
    // As createRpcVersionRecord; the built-in audit record is 16 zero bytes.
    int createAuditVersionRecord(uint32_t& length, unsigned char* buffer);
    // The helper also gets the saved server node specifications (or null).
    int verifyAuditVersionRecord(uint32_t length, const unsigned char* record);
    // 1068 without a helper.
    int startFileServer(uint32_t socket, uint32_t value, void* messageBody);
    int autoupgradeIfPossible(const char* connectionName);

private:
    DistribMgmt();
    int initialize();
    void unbind();

    DllDesc* helper_; // all ones until initialised; null when off
    CreateVersionRecordFn createRpcVersionRecord_ = nullptr;
    VerifyRpcVersionRecordFn verifyRpcVersionRecord_ = nullptr;
    CreateVersionRecordFn createAuditVersionRecord_ = nullptr;
    VerifyAuditVersionRecordFn verifyAuditVersionRecord_ = nullptr;
    AutoupgradeIfPossibleFn autoupgradeIfPossible_ = nullptr;
    StartFileServerFn startFileServer_ = nullptr;
    DistribMgmt* self_;
    // Set, with release, once all six entry points are stored.
    std::atomic<bool> bound_{false};
};

// The instance's verifyAuditVersionRecord; 0 while there is no instance.
KOS_EXTERN_C int distMgmtVerifyAuditVersionRecord(uint32_t length, const unsigned char* record);
// 0 when the record's second and third 32-bit words (major and minor
// version, most significant byte first) give 6.1, this build's version;
// else 3217. The record must hold at least 12 bytes.
KOS_EXTERN_C int sdsUpgradeVersionCheck(void* unused, const unsigned char* record);
// Management requests of distribution: 0 does nothing; 1 makes the result
// cell an inline binary holding the RPC (parameter true) or audit (false)
// version record; others give 5901.
KOS_EXTERN_C int distmgmtMgmtRequest(uint32_t request, DskParam* param, DskParam* result);
