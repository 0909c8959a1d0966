// The database's journal reads: the recovery manager's readers of a
// transaction's records, an object's before image and a blob segment's
// before image, for the page cache, the agent's object requests and the
// synchronised service.
#include "database/database.h"
#include "db_errors.h"
#include "recovery/recovery_mgr.h"

namespace zev {

int Database::getNextAuditRecord(KomLSN& lsn, uint64_t tranId, uint32_t length,
                                 DirectBuffer* buffer, AuditRecord*& record) {
    record = nullptr;
    RecoveryMgr* recovery = getRecoveryMgr();
    return recovery ? recovery->getNextAuditRecord(lsn, tranId, length, buffer, record)
                    : DB_ERR_NOT_IN_TRANSACTION;
}

int Database::getAuditedObjectImage(KomLSN& lsn, uint64_t& tranId, uint32_t& imageLength,
                                    DirectBuffer* buffer, const uint8_t*& image) {
    image = nullptr;
    RecoveryMgr* recovery = getRecoveryMgr();
    return recovery ? recovery->getAuditedObjectImage(lsn, tranId, imageLength, buffer, image)
                    : DB_ERR_NOT_IN_TRANSACTION;
}

int Database::getAuditedBlobSegment(KomLSN& lsn, uint64_t tranId, uint32_t& imageLength,
                                    DirectBuffer* buffer, const uint8_t*& image) {
    image = nullptr;
    RecoveryMgr* recovery = getRecoveryMgr();
    return recovery ? recovery->getAuditedBlobSegment(lsn, tranId, imageLength, buffer, image)
                    : DB_ERR_NOT_IN_TRANSACTION;
}

} // namespace zev
