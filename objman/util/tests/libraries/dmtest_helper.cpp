// A stand-in update helper library for the distribution tests. Its records
// and answers are recognisable, so a test can tell which entry point, or
// the built-in answer, produced a result. Built twice: dmtest_partial lacks
// startFileServer.
#include <cstdint>
#include <cstring>

#define DMTEST_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

const char RpcRecord[] = "helper-rpc-record-01";  // 20 bytes
const char MadeRecord[] = "makeRecord-record-02"; // 20 bytes
const char AuditRecord[] = "helper-audit";        // 12 bytes

int create(const char* record, uint32_t* length, unsigned char* buffer) {
    uint32_t size = uint32_t(std::strlen(record));
    if (!length) return 1000;
    if (!buffer || *length < size) {
        *length = size;
        return 3511;
    }
    std::memcpy(buffer, record, size);
    *length = size;
    return 0;
}

} // namespace

DMTEST_EXPORT int createRpcVersionRecord(uint32_t* length, unsigned char* buffer) {
    return create(RpcRecord, length, buffer);
}

DMTEST_EXPORT int makeRecord(uint32_t* length, unsigned char* buffer) {
    return create(MadeRecord, length, buffer);
}

DMTEST_EXPORT int verifyRpcVersionRecord(uint32_t length, const unsigned char* record,
                                         const char* connectionName) {
    bool ours =
        record && length == std::strlen(RpcRecord) && std::memcmp(record, RpcRecord, length) == 0;
    bool server = connectionName && std::strcmp(connectionName, "srv") == 0;
    return ours && server ? 0 : 3506;
}

DMTEST_EXPORT int createAuditVersionRecord(uint32_t* length, unsigned char* buffer) {
    return create(AuditRecord, length, buffer);
}

// 71: no saved specifications; 72: other specifications than the tests save.
DMTEST_EXPORT int verifyAuditVersionRecord(uint32_t length, const unsigned char* record,
                                           const char* specifications) {
    if (!record || length != std::strlen(AuditRecord)) return 73;
    if (!specifications) return 71;
    return std::strcmp(specifications, "node-specs") == 0 ? 0 : 72;
}

#ifndef DMTEST_WITHOUT_FILE_SERVER
DMTEST_EXPORT int startFileServer(uint32_t socket, uint32_t value, void*) {
    return int(socket * 10 + value);
}
#endif

DMTEST_EXPORT int autoupgradeIfPossible(const char* connectionName) {
    return connectionName && std::strcmp(connectionName, "srv") == 0 ? 55 : 56;
}
