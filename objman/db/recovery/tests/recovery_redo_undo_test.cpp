// Redo and undo of update records on a real, open database: object records
// redone onto the page cache's buffers from the records the object
// operations journal (also onto a reused place and onto a record damaged on
// disk), undo with its compensation record and the compensation's redo
// giving the same state, file 12 ignored, the delete and undelete round
// trip, file creation, renaming and deletion in the database directory and
// the paths refused, the control-file values, the free-space chain heads.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cache/cache_mgr.h"
#include "cache/db_buffer.h"
#include "index/free_space_mgr.h"
#include "journal/auditor.h"
#include "journal/delta_image.h"
#include "journal/journal_records.h"
#include "recovery/recovery_mgr.h"
#include "tests/support/open_database_support.h"

KELPTEST_OWN_INI_FILE();

namespace {

using namespace zev;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t DataFile = 11;

Bytes pattern(uint32_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = uint8_t(rng());
    return b;
}

DskObjectId objectOid(uint32_t instance, uint32_t edition = 1) {
    return DskObjectId{0x0105, instance, 0, 0, 0, edition};
}

// An Object record image less its tags: 20-byte head, identifier, data.
Bytes objectImage(const DskObjectId& oid, uint32_t dataLength, uint32_t seed) {
    Bytes image = pattern(20 + 14 + dataLength, seed);
    le::putDskObjectId(image.data() + 20, oid);
    return image;
}

// A hand-made update or compensation record at a position.
struct MadeRecord {
    Bytes bytes;
    const AuditRecord* record() const { return AuditRecord::at(bytes.data()); }
};
MadeRecord makeRecord(uint8_t type, uint8_t subtype, uint32_t kind, uint16_t file,
                      uint64_t address, uint32_t priorLength, const Bytes& data,
                      const KomLSN& lsn, uint64_t tranId = 0) {
    UpdateFields fields;
    fields.subtype = subtype;
    fields.kind = kind;
    fields.fileNumber = file;
    fields.fileAddress = address;
    fields.priorLength = priorLength;
    MadeRecord made;
    uint32_t length = buildUpdateRecord(nullptr, type, fields, data.data(), uint32_t(data.size()),
                                        nullptr, 0);
    made.bytes.assign(length + AuditChecksumLength, 0);
    buildUpdateRecord(made.bytes.data(), type, fields, data.data(), uint32_t(data.size()), nullptr,
                      0);
    AuditRecord* r = AuditRecord::at(made.bytes.data());
    r->setThisLSN(lsn);
    r->setTranId(tranId);
    r->setFlags(AUDIT_REDO | AUDIT_UNDO);
    return made;
}
Bytes texts(std::initializer_list<const char*> list) {
    Bytes out;
    for (const char* t : list) out.insert(out.end(), t, t + std::strlen(t) + 1);
    return out;
}
Bytes values32(uint32_t a, uint32_t b) {
    Bytes out(8);
    le::putU32(out.data(), a);
    le::putU32(out.data() + 4, b);
    return out;
}

class RedoUndoTest : public ::testing::Test {
protected:
    void SetUp() override {
        db.getLog().setChainedLog(&capture.log);
        opentest::createDatabase(dir);
        ASSERT_EQ(db.initialiseDb("test", dir.path.c_str(), 0), 0);
        ASSERT_EQ(db.signOn(handle, "tester", DbModeShared, DbUsageUpdate, false), 0);
        ASSERT_EQ(db.getControlFile()->assignControlRecord(DataFile, "", "data11", ControlFlagNew),
                  0);
        ASSERT_EQ(db.openDbFileByNumber(DataFile), 0);
        ASSERT_EQ(db.getOpenDbFile(DataFile, file), 0);
        ASSERT_EQ(db.enterUserCall(handle, user), 0);
        cache = db.getCacheMgr();
        ASSERT_NE(cache, nullptr);
        mgr = db.getRecoveryMgr();
        if (!mgr) {
            own = std::make_unique<RecoveryMgr>(db, cache, db.getAuditor());
            mgr = own.get();
        }
    }
    void TearDown() override {
        if (user) {
            if (user->isInTransaction()) {
                user->getPendingFree().clear();
                EXPECT_EQ(db.startCommit(user), 0);
                EXPECT_EQ(db.commitTransaction(user), 0);
            }
            db.leaveUserCall(0, user);
            EXPECT_EQ(db.signOff(handle), 0);
        }
        own.reset();
        EXPECT_EQ(db.finaliseDb(), 0);
        db.getLog().setChainedLog(nullptr);
    }

    void begin() {
        uint64_t id = 0;
        ASSERT_EQ(db.beginTransaction(user, false, id), 0);
        ASSERT_EQ(db.checkUpdateAllowed(user), 0);
    }
    std::vector<journaltest::WalkedRecord> journal() {
        Auditor* a = db.getAuditor();
        a->syncAll();
        return journaltest::walkJournal(dir.currentJournal(a->getCurrentJournalNumber())).records;
    }
    // The last update record of the subtype and kind (compensations: type 5).
    journaltest::WalkedRecord last(uint8_t type, uint8_t subtype, uint32_t kind = 0) {
        journaltest::WalkedRecord found;
        for (auto& w : journal())
            if (w.record()->getType() == type && w.record()->getSubtype() == subtype &&
                (kind == 0 || w.record()->getUpdateKind() == kind))
                found = w;
        EXPECT_FALSE(found.bytes.empty()) << int(subtype);
        return found;
    }
    size_t compensationCount() {
        size_t n = 0;
        for (auto& w : journal()) n += w.record()->getType() == LOG_COMPENSATION;
        return n;
    }
    Bytes record(uint64_t offset) {
        void* image = nullptr;
        int rc = cache->getRecordUnchecked(0, DbRecordAddress{DataFile, offset}, 0, image);
        EXPECT_TRUE(rc == 0 || rc == 3114) << rc;
        if (!image) return {};
        const uint8_t* p = static_cast<uint8_t*>(image);
        Bytes copy(p, p + DbBuffer::fromImage(image)->getLength());
        cache->unpinRecord(image);
        return copy;
    }
    void setRecord(uint64_t offset, const Bytes& bytes) {
        void* image = nullptr;
        int rc = cache->getRecordUnchecked(0, DbRecordAddress{DataFile, offset}, 0, image);
        ASSERT_TRUE(rc == 0 || rc == 3114) << rc;
        ASSERT_EQ(DbBuffer::fromImage(image)->getLength(), bytes.size());
        std::memcpy(image, bytes.data(), bytes.size());
        cache->unpinModified(image);
    }
    // Creates an object in the open transaction; its record's offset.
    uint64_t create(const DskObjectId& oid, const Bytes& image) {
        EXPECT_EQ(file->createObject(user, oid, DbRecordType::Object, uint32_t(image.size()),
                                     image.data()),
                  0);
        return last(LOG_UPDATE, UPD_CREATE, 1).record()->getFileAddress();
    }
    // Undoes the record, then checks the compensation record and that its
    // redo onto the state the record left gives the undone state again.
    Bytes undoAndRedoCompensation(const AuditRecord* original, uint64_t offset,
                                  uint8_t compensationSubtype) {
        Bytes changed = record(offset);
        KomLSN chain = user->getLastTransLSN();
        EXPECT_EQ(mgr->_undo(user, original, chain, false), 0);
        Bytes undone = record(offset);
        journaltest::WalkedRecord c = last(LOG_COMPENSATION, compensationSubtype);
        if (c.bytes.empty()) return undone;
        const AuditRecord* comp = c.record();
        EXPECT_EQ(comp->getPriorLSN(), chain);
        EXPECT_EQ(comp->getUndoLSN(), original->getPriorLSN());
        EXPECT_EQ(comp->getTranId(), original->getTranId());
        EXPECT_EQ(comp->getFileAddress(), offset);
        // The compensation advanced the transaction (space returned after it may follow).
        EXPECT_LE(comp->getThisLSN(), user->getLastTransLSN());
        setRecord(offset, changed);
        EXPECT_EQ(mgr->_redo(comp), 0);
        EXPECT_EQ(record(offset), undone);
        return undone;
    }

    opentest::DatabaseDir dir;
    opentest::CaptureLog capture{dir.temp};
    Database db;
    DskHandle handle;
    DbUser* user = nullptr;
    DbFile* file = nullptr;
    CacheMgr* cache = nullptr;
    RecoveryMgr* mgr = nullptr;
    std::unique_ptr<RecoveryMgr> own;
};

// ---- redo of object records

TEST_F(RedoUndoTest, RedoRepeatsCreateDeltaAndDeleteFromTheJournal) {
    begin();
    const DskObjectId oid = objectOid(7);
    const Bytes v1 = objectImage(oid, 120, 1);
    const uint64_t offset = create(oid, v1);
    const Bytes created = record(offset);
    Bytes v2 = objectImage(objectOid(7, 2), 120, 2);
    std::memset(v2.data() + 34 + 60, 0x5A, 20); // an equal run inside
    ASSERT_EQ(file->updateObject(user, objectOid(7, 2), DbRecordType::Object, uint32_t(v2.size()),
                                 v2.data()),
              0);
    const Bytes updated = record(offset);
    ASSERT_EQ(file->deleteObject(user, objectOid(7, 2), DbRecordType::Object, 0), 0);
    const Bytes deleted = record(offset);

    auto createRec = last(LOG_UPDATE, UPD_CREATE, 1);
    auto deltaRec = last(LOG_UPDATE, UPD_BI_DELTA, 1);
    auto deleteRec = last(LOG_UPDATE, UPD_DELETE, 1);

    // From a zeroed place: each record gives the state it left.
    Bytes zero(created.size(), 0);
    setRecord(offset, zero);
    ASSERT_EQ(mgr->_redo(createRec.record()), 0);
    EXPECT_EQ(record(offset), created);
    EXPECT_EQ(verifyImageChecksum(record(offset).data()), 0);
    ASSERT_EQ(mgr->_redo(deltaRec.record()), 0);
    EXPECT_EQ(record(offset), updated);
    ASSERT_EQ(mgr->_redo(deleteRec.record()), 0);
    const Bytes redoneDelete = record(offset);
    EXPECT_EQ(redoneDelete, deleted);
    // Free space keeps its bytes: type 192 at both ends, the length in the tag.
    EXPECT_EQ(redoneDelete[0], 192);
    EXPECT_EQ(redoneDelete[redoneDelete.size() - 5], 192);
    EXPECT_EQ(le::getU32(redoneDelete.data() + redoneDelete.size() - 4), redoneDelete.size());
    EXPECT_TRUE(std::equal(redoneDelete.begin() + 5, redoneDelete.end() - 5, updated.begin() + 5));
    // The buffer carries the record's LSN.
    DbBuffer* b = cache->peekBuffer(DbRecordAddress{DataFile, offset});
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->getLastUpdateLSN(), deleteRec.record()->getThisLSN());
}

TEST_F(RedoUndoTest, RedoOntoAReusedPlaceLeavesItUnchanged) {
    begin();
    const DskObjectId oid = objectOid(8);
    const uint64_t offset = create(oid, objectImage(oid, 60, 3));
    const Bytes current = record(offset);
    // An after image of another object, and one of another kind.
    Bytes other = current;
    le::putU32(other.data() + 25 + 2, 99);
    setRecordChecksum(other.data());
    KomLSN at(1, 0x100000);
    MadeRecord after = makeRecord(LOG_UPDATE, UPD_AFTER, 1, DataFile, offset,
                                  uint32_t(other.size()), other, at);
    EXPECT_EQ(mgr->_redo(after.record()), 0);
    EXPECT_EQ(record(offset), current);
    MadeRecord kind = makeRecord(LOG_UPDATE, UPD_AFTER, 4, DataFile, offset,
                                 uint32_t(current.size()), current, at);
    EXPECT_EQ(mgr->_redo(kind.record()), 0);
    EXPECT_EQ(record(offset), current);
}

TEST_F(RedoUndoTest, RedoRestoresARecordDamagedOnDisk) {
    begin();
    const DskObjectId oid = objectOid(9);
    const uint64_t offset = create(oid, objectImage(oid, 200, 4));
    const Bytes good = record(offset);
    ASSERT_EQ(db.startCommit(user), 0);
    ASSERT_EQ(db.commitTransaction(user), 0);
    // Written out, dropped from the cache and torn on disk.
    ASSERT_EQ(cache->flushFile(DataFile, true), 0);
    Bytes torn = good;
    std::memset(torn.data() + 100, 0xEE, 50);
    ASSERT_EQ(file->write(torn.data(), offset, uint32_t(torn.size())), 0);
    ASSERT_EQ(cache->discardFile(DataFile), 0);

    MadeRecord after = makeRecord(LOG_UPDATE, UPD_AFTER, 1, DataFile, offset,
                                  uint32_t(good.size()), good, KomLSN(1, 0x100000));
    ASSERT_EQ(mgr->_redo(after.record()), 0);
    EXPECT_EQ(record(offset), good);
    EXPECT_NE(capture.text().find("Restoring inconsistent record image from transaction journal"),
              std::string::npos);
}

TEST_F(RedoUndoTest, BrokenJournalImageIsRefused) {
    begin();
    const DskObjectId oid = objectOid(10);
    const uint64_t offset = create(oid, objectImage(oid, 40, 5));
    const Bytes current = record(offset);
    Bytes broken = current;
    broken[50] ^= 0x01; // the checksum no longer matches
    Bytes data{1};
    data.insert(data.end(), broken.begin(), broken.end());
    MadeRecord made = makeRecord(LOG_UPDATE, UPD_CREATE, 1, DataFile, offset,
                                 uint32_t(broken.size()), data, KomLSN(1, 0x100000));
    EXPECT_EQ(mgr->_redo(made.record()), 3114);
    EXPECT_EQ(record(offset), current);
    EXPECT_TRUE(mgr->hasFatalJournalError());
    std::string log = capture.text();
    EXPECT_NE(log.find("*** [Redo Object Create] encountered checksum error in journal audit "
                       "image ***"),
              std::string::npos);
    EXPECT_NE(log.find("*** Recovery REDO error 3114 in journal"), std::string::npos);
    mgr->setFatalJournalError(false);

    // A record whose image does not fit its own length.
    MadeRecord shortRecord = makeRecord(LOG_UPDATE, UPD_AFTER, 1, DataFile, offset,
                                        uint32_t(current.size()) + 8, current, KomLSN(1, 0x100100));
    EXPECT_EQ(mgr->_redo(shortRecord.record()), 3065);
    EXPECT_EQ(record(offset), current);
}

TEST_F(RedoUndoTest, FileTwelveAndKeyOperationCompensationsDoNothing) {
    begin();
    Bytes image(64, 0x11);
    setRecordTag(image.data(), 1, 64);
    setRecordChecksum(image.data());
    Bytes data{1};
    data.insert(data.end(), image.begin(), image.end());
    MadeRecord twelve = makeRecord(LOG_UPDATE, UPD_CREATE, 1, SpecialFileNumber, 4096, 64, data,
                                   KomLSN(1, 0x100000));
    const size_t before = compensationCount();
    EXPECT_EQ(mgr->_redo(twelve.record()), 0);
    EXPECT_EQ(cache->peekBuffer(DbRecordAddress{SpecialFileNumber, 4096}), nullptr);
    EXPECT_EQ(mgr->_undo(user, twelve.record(), user->getLastTransLSN(), false), 0);
    EXPECT_EQ(compensationCount(), before);

    MadeRecord keyOp = makeRecord(LOG_COMPENSATION, UPD_INDEX_KEY_OP, 16, DataFile, 0, 0,
                                  Bytes(40, 0), KomLSN(1, 0x100000));
    EXPECT_EQ(mgr->_redo(keyOp.record()), 0);
}

TEST_F(RedoUndoTest, BeforeImageDeltaRebuildsARecordDamagedOnDisk) {
    begin();
    const DskObjectId oid = objectOid(14);
    const uint64_t offset = create(oid, objectImage(oid, 300, 10));
    const Bytes v2 = objectImage(objectOid(14, 2), 300, 11);
    ASSERT_EQ(file->updateObject(user, objectOid(14, 2), DbRecordType::Object,
                                 uint32_t(v2.size()), v2.data()),
              0);
    const Bytes updated = record(offset);
    auto deltaRec = last(LOG_UPDATE, UPD_BI_DELTA, 1);
    ASSERT_EQ(db.startCommit(user), 0);
    ASSERT_EQ(db.commitTransaction(user), 0);
    ASSERT_EQ(cache->flushFile(DataFile, true), 0);
    Bytes torn = updated;
    std::memset(torn.data() + 200, 0, 100);
    ASSERT_EQ(file->write(torn.data(), offset, uint32_t(torn.size())), 0);
    ASSERT_EQ(cache->discardFile(DataFile), 0);
    // The delta's stored before image, then its entries.
    ASSERT_EQ(mgr->_redo(deltaRec.record()), 0);
    EXPECT_EQ(record(offset), updated);
}

TEST_F(RedoUndoTest, RedoOfACreateFromTheEndOfTheFileAdvancesIt) {
    begin();
    const uint64_t end = file->getEndOfFile();
    const uint64_t offset = end + 4096;
    Bytes image = objectImage(objectOid(15), 50, 12);
    Bytes stored(image.size() + RecordOverhead);
    setRecordTag(stored.data(), 1, uint32_t(stored.size()));
    std::memcpy(stored.data() + 5, image.data(), image.size());
    setRecordChecksum(stored.data());
    Bytes data{1};
    data.insert(data.end(), stored.begin(), stored.end());
    MadeRecord made = makeRecord(LOG_UPDATE, UPD_CREATE, 1, DataFile, offset,
                                 uint32_t(stored.size()), data, KomLSN(1, 0x100000));
    AuditRecord::at(made.bytes.data())->setFlags(AUDIT_REDO | AUDIT_UNDO | AUDIT_REPLACE);
    AuditRecord::at(made.bytes.data())->setPriorLSN(KomLSN(1, 0x80000));
    ASSERT_EQ(mgr->_redo(made.record()), 0);
    EXPECT_EQ(file->getEndOfFile(), offset + stored.size());
    EXPECT_EQ(record(offset), stored);
    // A replaced record is stamped with the record's prior LSN.
    DbBuffer* b = cache->peekBuffer(DbRecordAddress{DataFile, offset});
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->getLastUpdateLSN(), KomLSN(1, 0x80000));
}

TEST_F(RedoUndoTest, WithChecksumsDisabledTrailersAreClosingTags) {
    begin();
    const DskObjectId oid = objectOid(16);
    const uint64_t offset = create(oid, objectImage(oid, 100, 13));
    const Bytes v2 = objectImage(objectOid(16, 2), 100, 14);
    ASSERT_EQ(file->updateObject(user, objectOid(16, 2), DbRecordType::Object,
                                 uint32_t(v2.size()), v2.data()),
              0);
    auto deltaRec = last(LOG_UPDATE, UPD_BI_DELTA, 1);
    struct ChecksumsOff {
        explicit ChecksumsOff(const opentest::DatabaseDir& d) : dir(d) {
            dir.writeIni("DisableChecksums=true\n");
            BaseFile::reloadSettings();
        }
        ~ChecksumsOff() {
            dir.writeIni();
            BaseFile::reloadSettings();
        }
        const opentest::DatabaseDir& dir;
    } off(dir);
    ASSERT_EQ(mgr->_undo(user, deltaRec.record(), user->getLastTransLSN(), false), 0);
    Bytes undone = record(offset);
    EXPECT_EQ(undone[undone.size() - 5], 1);
    EXPECT_EQ(le::getU32(undone.data() + undone.size() - 4), undone.size());
    // A journal image is taken without its checksum being looked at.
    Bytes after = undone;
    after[60] ^= 0x40;
    MadeRecord made = makeRecord(LOG_UPDATE, UPD_AFTER, 1, DataFile, offset,
                                 uint32_t(after.size()), after, KomLSN(1, 0x100000));
    EXPECT_EQ(mgr->_redo(made.record()), 0);
    EXPECT_EQ(record(offset), after);
}

TEST_F(RedoUndoTest, FullDeltasOfCollectionBlocksAndObjects) {
    begin();
    // A collection block rewritten in place: a collection-block delta.
    const DskObjectId block{0x0105, 21, 0x0107, 0, 3, 1};
    Bytes v1 = pattern(2 + 14 + 200, 15);
    le::putDskObjectId(v1.data() + 2, block);
    ASSERT_EQ(file->createObject(user, block, DbRecordType::CollectionBlock, uint32_t(v1.size()),
                                 v1.data()),
              0);
    const uint64_t offset = last(LOG_UPDATE, UPD_CREATE, 5).record()->getFileAddress();
    const Bytes before = record(offset);
    DskObjectId block2 = block;
    block2.edition = 2;
    Bytes v2 = v1;
    le::putDskObjectId(v2.data() + 2, block2);
    std::memset(v2.data() + 100, 0x77, 30);
    ASSERT_EQ(file->updateCollBlock(user, block2, uint32_t(v2.size()), v2.data()), 0);
    const Bytes after = record(offset);
    auto cbRec = last(LOG_UPDATE, UPD_CB_DELTA, 5);
    setRecord(offset, before);
    ASSERT_EQ(mgr->_redo(cbRec.record()), 0);
    EXPECT_EQ(record(offset), after);
    EXPECT_EQ(undoAndRedoCompensation(cbRec.record(), offset, UPD_CBR_DELTA), before);

    // An object's full delta (as a large object's next-segment change).
    const DskObjectId oid = objectOid(22);
    const uint64_t objectOffset = create(oid, objectImage(oid, 64, 16));
    const Bytes old = record(objectOffset);
    Bytes changed = old;
    std::memset(changed.data() + 45, 0x99, 12);
    setRecordChecksum(changed.data());
    Bytes data(DeltaPrefixLength + 2 * old.size() + deltaOverhead());
    DeltaHeader header;
    buildDelta(data.data() + DeltaPrefixLength, uint32_t(data.size() - DeltaPrefixLength), header,
               old.data(), uint32_t(old.size()), changed.data() + 5,
               uint32_t(changed.size() - RecordOverhead));
    header.encode(data.data());
    std::memcpy(data.data() + DeltaPrefixOidOffset, old.data() + 25, DskObjectIdLength);
    data.resize(DeltaPrefixLength + header.length);
    MadeRecord delta = makeRecord(LOG_UPDATE, UPD_DELTA, 1, DataFile, objectOffset,
                                  uint32_t(old.size()), data, KomLSN(1, 0x100000),
                                  user->getTransaction()->getId());
    ASSERT_EQ(mgr->_redo(delta.record()), 0);
    EXPECT_EQ(record(objectOffset), changed);
    EXPECT_EQ(undoAndRedoCompensation(delta.record(), objectOffset, UPD_R_DELTA), old);
    // A delta that reaches past the record is refused and changes nothing.
    Bytes wild = data;
    le::putU32(wild.data() + DeltaPrefixLength, 5000);
    MadeRecord bad = makeRecord(LOG_UPDATE, UPD_DELTA, 1, DataFile, objectOffset,
                                uint32_t(old.size()), wild, KomLSN(1, 0x100100));
    EXPECT_EQ(mgr->_redo(bad.record()), 3065);
    EXPECT_EQ(record(objectOffset), old);
}

// A large object grown by a segment links the new segment behind the Blob
// record and behind the segment before it: each link a full delta of the
// 8-byte next-segment word, redone and undone on the whole record.
TEST_F(RedoUndoTest, SegmentLinksAreDeltasOfTheirEightBytes) {
    begin();
    DskObjectId oid{0, 30, 0x0105, 1, 2, 1};
    auto lob = [&](uint32_t dataLength, uint32_t seed) {
        Bytes image = pattern(16 + dataLength, seed);
        le::putU16(image.data(), 0x0400);
        le::putDskObjectId(image.data() + 2, oid);
        return image;
    };
    const Bytes small = lob(16384, 20);
    ASSERT_EQ(file->createLob(user, oid, uint32_t(small.size()), small.data()), 0);
    oid.edition = 2;
    const Bytes grown = lob(40000, 21);
    const OidKey key{oid.classId, oid.instId, oid.parClassId, oid.subLevel, oid.subId};
    ASSERT_EQ(file->updateLob(user, key, uint32_t(grown.size()), grown.data()), 0);

    for (uint32_t kind : {uint32_t(DbRecordType::Blob), uint32_t(DbRecordType::BlobSegment)}) {
        SCOPED_TRACE(kind);
        auto linkRec = last(LOG_UPDATE, UPD_DELTA, kind);
        const AuditRecord* link = linkRec.record();
        const DeltaHeader header = DeltaHeader::decode(link->getUpdateData());
        EXPECT_EQ(header.beforeLength, 18u);
        EXPECT_EQ(header.afterLength, 18u);
        EXPECT_EQ(header.count, 1u);
        EXPECT_EQ(link->getUpdateDataLength(), DeltaPrefixLength + header.length);
        EXPECT_LE(header.length, 8u + 16u);

        const uint64_t offset = link->getFileAddress();
        Bytes linked = record(offset);
        setRecordChecksum(linked.data()); // as the replay leaves it
        const uint64_t next = le::getU64(linked.data() + 5);
        EXPECT_NE(next, 0u);
        // The record as it was before the link: the same bytes, next 0.
        Bytes unlinked = linked;
        le::putU64(unlinked.data() + 5, 0);
        setRecordChecksum(unlinked.data());
        setRecord(offset, unlinked);
        ASSERT_EQ(mgr->_redo(link), 0);
        EXPECT_EQ(record(offset), linked);
        EXPECT_EQ(undoAndRedoCompensation(link, offset, UPD_R_DELTA), unlinked);
        setRecord(offset, linked);
    }
}

// ---- undo and the compensation's redo

TEST_F(RedoUndoTest, UndoOfCreateFreesTheRecord) {
    begin();
    const DskObjectId oid = objectOid(11);
    const uint64_t offset = create(oid, objectImage(oid, 80, 6));
    auto createRec = last(LOG_UPDATE, UPD_CREATE, 1);
    Bytes undone = undoAndRedoCompensation(createRec.record(), offset, UPD_DELETE);
    EXPECT_EQ(undone[0], 192);
    auto comp = last(LOG_COMPENSATION, UPD_DELETE);
    ASSERT_EQ(comp.record()->getUpdateDataLength(), OidKeyLength);
    const uint32_t instance = le::getOidKey(comp.record()->getUpdateData()).instId;
    EXPECT_EQ(instance, 11u);

    // The space taken at the end of the file went back to free space; a
    // second undo finds it there and goes on.
    DbRecordAddress address{DataFile, 0};
    int fromEnd = -1;
    ASSERT_EQ(file->getSpace(user, address, uint32_t(undone.size()), fromEnd), 0);
    EXPECT_EQ(fromEnd, 0);
    EXPECT_EQ(address.offset, offset);
    ASSERT_EQ(file->returnSpace(user, address, uint32_t(undone.size())), 0);
    EXPECT_EQ(mgr->_undo(user, createRec.record(), user->getLastTransLSN(), false), 0);
    EXPECT_NE(capture.text().find("UNDO[create object]: Free space update previously done"),
              std::string::npos);
}

TEST_F(RedoUndoTest, UndoOfBeforeImageAndDeltaRestoreTheOldImage) {
    begin();
    const DskObjectId oid = objectOid(12);
    const uint64_t offset = create(oid, objectImage(oid, 150, 7));
    const Bytes original = record(offset);
    const Bytes v2 = objectImage(objectOid(12, 2), 150, 8);
    ASSERT_EQ(file->updateObject(user, objectOid(12, 2), DbRecordType::Object,
                                 uint32_t(v2.size()), v2.data()),
              0);
    auto deltaRec = last(LOG_UPDATE, UPD_BI_DELTA, 1);
    EXPECT_EQ(undoAndRedoCompensation(deltaRec.record(), offset, UPD_BIR_DELTA), original);

    // A before image (written while delta logging is off).
    const Bytes changed = record(offset);
    Bytes before = changed;
    std::memset(before.data() + 60, 0x33, 40);
    setRecordChecksum(before.data());
    MadeRecord beforeRec = makeRecord(LOG_UPDATE, UPD_BEFORE, 1, DataFile, offset,
                                      uint32_t(before.size()), before, KomLSN(1, 0x100000),
                                      user->getTransaction()->getId());
    EXPECT_EQ(undoAndRedoCompensation(beforeRec.record(), offset, UPD_AFTER), before);
    auto comp = last(LOG_COMPENSATION, UPD_AFTER);
    EXPECT_EQ(Bytes(comp.record()->getUpdateData(),
                    comp.record()->getUpdateData() + comp.record()->getUpdateDataLength()),
              before);
}

TEST_F(RedoUndoTest, DeleteAndUndeleteRoundTrip) {
    begin();
    const DskObjectId oid = objectOid(13);
    const uint64_t offset = create(oid, objectImage(oid, 90, 9));
    const Bytes live = record(offset);
    ASSERT_EQ(file->deleteObject(user, oid, DbRecordType::Object, 0), 0);
    auto deleteRec = last(LOG_UPDATE, UPD_DELETE, 1);
    EXPECT_EQ(record(offset)[0], 192);

    EXPECT_EQ(undoAndRedoCompensation(deleteRec.record(), offset, UPD_UNDELETE), live);
    // Redo of the delete and of the undelete: the kind comes back.
    ASSERT_EQ(mgr->_redo(deleteRec.record()), 0);
    EXPECT_EQ(record(offset)[0], 192);
    ASSERT_EQ(mgr->_redo(last(LOG_COMPENSATION, UPD_UNDELETE).record()), 0);
    EXPECT_EQ(record(offset), live);
}

// ---- files

TEST_F(RedoUndoTest, FileCreateRenameAndDeleteInTheDatabaseDirectory) {
    begin();
    constexpr uint16_t N = 60;
    const std::string ext = dbFileExtension(N);
    const uint64_t tranId = user->getTransaction()->getId();
    MadeRecord createRec = makeRecord(LOG_UPDATE, UPD_FILE_CREATE, AUDIT_KIND_FILE, N, 0, 0,
                                      texts({"", "added"}), KomLSN(1, 0x100000), tranId);
    ASSERT_EQ(mgr->_redo(createRec.record()), 0);
    EXPECT_TRUE(kelptest::fileExists(dir.path + "added" + ext));
    EXPECT_TRUE(db.isDbFileOpen(N));
    // Redone again (a recovery run twice): the same file.
    ASSERT_EQ(mgr->_redo(createRec.record()), 0);
    EXPECT_TRUE(db.isDbFileOpen(N));

    MadeRecord renameRec =
        makeRecord(LOG_UPDATE, UPD_FILE_RENAME, AUDIT_KIND_FILE, N, 0, 0,
                   texts({"", "added", "moved", "renamed"}), KomLSN(1, 0x100100), tranId);
    ASSERT_EQ(mgr->_redo(renameRec.record()), 0);
    EXPECT_FALSE(kelptest::fileExists(dir.path + "added" + ext));
    EXPECT_TRUE(kelptest::fileExists(dir.path + "moved/renamed" + ext));
    ControlRecord cr;
    ASSERT_EQ(db.getControlFile()->getControlRecord(N, cr), 0);
    EXPECT_STREQ(cr.name(), "renamed");
    ASSERT_EQ(mgr->_redo(renameRec.record()), 0); // already there

    ASSERT_EQ(mgr->_undo(user, renameRec.record(), user->getLastTransLSN(), false), 0);
    EXPECT_TRUE(kelptest::fileExists(dir.path + "added" + ext));
    EXPECT_FALSE(kelptest::fileExists(dir.path + "moved/renamed" + ext));
    auto renameComp = last(LOG_COMPENSATION, UPD_FILE_RENAME);
    EXPECT_EQ(Bytes(renameComp.record()->getUpdateData(),
                    renameComp.record()->getUpdateData() +
                        renameComp.record()->getUpdateDataLength()),
              texts({"moved", "renamed", "", "added"}));

    ASSERT_EQ(mgr->_undo(user, createRec.record(), user->getLastTransLSN(), false), 0);
    EXPECT_FALSE(kelptest::fileExists(dir.path + "added" + ext));
    EXPECT_FALSE(db.isDbFileOpen(N));
    ASSERT_EQ(db.getControlFile()->getControlRecord(N, cr), 0);
    EXPECT_EQ(cr.flag(), ControlFlagDeleted);
    auto createComp = last(LOG_COMPENSATION, UPD_FILE_DELETE);
    EXPECT_EQ(createComp.record()->getFileNumber(), N);

    // Redo of the file delete: status 255 and the transaction's file list.
    Transaction* tran = mgr->getTransactions().allocateTransaction(0x7777, KomLSN(1, 200),
                                                                   KomLSN(1, 300), KomLSN());
    MadeRecord deleteRec = makeRecord(LOG_UPDATE, UPD_FILE_DELETE, AUDIT_KIND_FILE, N, 0, 0,
                                      texts({"", "added"}), KomLSN(1, 0x100200), 0x7777);
    ASSERT_EQ(mgr->_redo(deleteRec.record()), 0);
    ASSERT_EQ(db.getControlFile()->getControlRecord(N, cr), 0);
    EXPECT_EQ(cr.fileStatus(), 255);
    EXPECT_EQ(tran->getFileChangeKind(), Transaction::DeletesFiles);
    ASSERT_EQ(tran->getFileList().size(), 1u);
    EXPECT_EQ(tran->getFileList()[0], N);
    mgr->getTransactions().removeTransaction(0x7777);
    // Undo of a file delete does nothing.
    const size_t compensations = compensationCount();
    EXPECT_EQ(mgr->_undo(user, deleteRec.record(), user->getLastTransLSN(), false), 0);
    EXPECT_EQ(compensationCount(), compensations);
}

TEST_F(RedoUndoTest, JournalledPathsOutsideTheDatabaseDirectoryAreRefused) {
    begin();
    constexpr uint16_t N = 61;
    const std::string outside = dir.temp.file("outside");
    struct Case {
        std::initializer_list<const char*> texts;
        uint8_t subtype;
        int error;
    };
    const Case cases[] = {
        {{outside.c_str(), "evil"}, UPD_FILE_CREATE, 3045},
        {{"../outside", "evil"}, UPD_FILE_CREATE, 3045},
        {{"sub/../../outside", "evil"}, UPD_FILE_CREATE, 3045},
        {{"", "../evil"}, UPD_FILE_CREATE, 3053},
        {{"", "a/b"}, UPD_FILE_CREATE, 3053},
        {{"", "data11", "", "../evil"}, UPD_FILE_RENAME, 3053},
        {{"", "data11", "/tmp", "evil"}, UPD_FILE_RENAME, 3045},
    };
    for (const Case& c : cases) {
        uint16_t number = c.subtype == UPD_FILE_RENAME ? DataFile : N;
        MadeRecord made = makeRecord(LOG_UPDATE, c.subtype, AUDIT_KIND_FILE, number, 0, 0,
                                     texts(c.texts), KomLSN(1, 0x100000));
        EXPECT_EQ(mgr->_redo(made.record()), c.error) << *c.texts.begin();
    }
    EXPECT_FALSE(kelptest::fileExists(outside));
    EXPECT_FALSE(kelptest::fileExists(dir.temp.file("evil") + dbFileExtension(N)));
    EXPECT_FALSE(db.isDbFileOpen(N));
    EXPECT_TRUE(db.isDbFileOpen(DataFile));
    // The rename's undo takes the same checks: nothing moves.
    MadeRecord undoRename = makeRecord(LOG_UPDATE, UPD_FILE_RENAME, AUDIT_KIND_FILE, DataFile, 0,
                                       0, texts({"..", "evil", "", "data11"}), KomLSN(1, 0x100000));
    EXPECT_EQ(mgr->_undo(user, undoRename.record(), user->getLastTransLSN(), false), 3045);
    EXPECT_TRUE(db.isDbFileOpen(DataFile));
    EXPECT_NE(capture.text().find("*** Recovery UNDO error 3045"), std::string::npos);
}

// ---- control-file values and free-space chain heads

TEST_F(RedoUndoTest, ControlValuesAreRedoneAndUndone) {
    begin();
    ControlFile* control = db.getControlFile();
    ControlRecord cr;
    ASSERT_EQ(control->getControlRecord(DataFile, cr), 0);
    const uint8_t flag = cr.flag();
    struct Case {
        uint8_t subtype;
        uint16_t file;
        uint32_t oldValue, newValue;
    };
    const Case cases[] = {
        {UPD_FILE_STATUS, DataFile, FileStatusOpenUpdate, FileStatusInUse},
        {UPD_FILE_STATE, DataFile, flag, ControlFlagNew},
        {UPD_CF_UPGRADE_VERSION, 1, ControlFile::NewControlValue, 0x6106},
    };
    auto current = [&](const Case& c) -> uint32_t {
        KomDbControlInfo info;
        EXPECT_EQ(control->getControlRecord(DataFile, cr), 0);
        if (c.subtype == UPD_FILE_STATUS) return cr.fileStatus();
        if (c.subtype == UPD_FILE_STATE) return cr.flag();
        EXPECT_EQ(control->getControlInfo(info), 0);
        return info.controlValue;
    };
    const uint64_t tranId = user->getTransaction()->getId();
    for (const Case& c : cases) {
        MadeRecord made = makeRecord(LOG_UPDATE, c.subtype, AUDIT_KIND_FILE, c.file, 0, 0,
                                     values32(c.oldValue, c.newValue), KomLSN(1, 0x100000), tranId);
        ASSERT_EQ(mgr->_redo(made.record()), 0) << int(c.subtype);
        EXPECT_EQ(current(c), c.newValue) << int(c.subtype);
        ASSERT_EQ(mgr->_undo(user, made.record(), user->getLastTransLSN(), false), 0);
        EXPECT_EQ(current(c), c.oldValue) << int(c.subtype);
        auto comp = last(LOG_COMPENSATION, c.subtype);
        EXPECT_EQ(Bytes(comp.record()->getUpdateData(), comp.record()->getUpdateData() + 8),
                  values32(c.newValue, c.oldValue));
        ASSERT_EQ(mgr->_redo(comp.record()), 0);
        EXPECT_EQ(current(c), c.oldValue) << int(c.subtype);
    }

    // The description timestamp: the control header and the database.
    Bytes times(16);
    le::putU64(times.data(), 1000);
    le::putU64(times.data() + 8, 2000);
    MadeRecord stamp = makeRecord(LOG_UPDATE, UPD_CF_DESCRIPTION_TS, AUDIT_KIND_FILE, 1, 0, 0,
                                  times, KomLSN(1, 0x100000), tranId);
    ASSERT_EQ(mgr->_redo(stamp.record()), 0);
    EXPECT_EQ(control->getHeader().u64(ControlHeader::OffControlTimestamp), 2000u);
    EXPECT_EQ(db.getDescriptionTimestamp(), 2000u);
    ASSERT_EQ(mgr->_undo(user, stamp.record(), user->getLastTransLSN(), false), 0);
    EXPECT_EQ(control->getHeader().u64(ControlHeader::OffControlTimestamp), 1000u);
    EXPECT_EQ(db.getDescriptionTimestamp(), 1000u);
}

TEST_F(RedoUndoTest, FreeSpaceChainHeadsFollowTheFileLSN) {
    begin();
    FileIndexOp op;
    op.operation = FileIndexOp::SetFirstAvail;
    op.oldValue = 0;
    op.newValue = 0x4000;
    Bytes data(FileIndexOp::Size);
    op.encode(data.data());
    const KomLSN lsn(0x7000, 0x200);
    MadeRecord made = makeRecord(LOG_UPDATE, UPD_FILE_SPACE_OP, AUDIT_KIND_FILE, DataFile, 0, 0,
                                 data, lsn, user->getTransaction()->getId());
    ASSERT_EQ(mgr->_redo(made.record()), 0);
    EXPECT_EQ(file->getHeader().firstAvail(), 0x4000u);
    EXPECT_EQ(file->getFileLSN(), lsn);
    // Not again below the file's LSN.
    file->setAvailChain(0, 0);
    ASSERT_EQ(mgr->_redo(made.record()), 0);
    EXPECT_EQ(file->getHeader().firstAvail(), 0u);
    file->setAvailChain(0x4000, 0);
    ASSERT_EQ(mgr->_undo(user, made.record(), user->getLastTransLSN(), false), 0);
    EXPECT_EQ(file->getHeader().firstAvail(), 0u);
    // A record with an operation of no meaning is refused, not applied.
    le::putU32(data.data(), 9);
    MadeRecord bad = makeRecord(LOG_UPDATE, UPD_FILE_SPACE_OP, AUDIT_KIND_FILE, DataFile, 0, 0,
                                data, KomLSN(0x7001, 0x200));
    EXPECT_EQ(mgr->_redo(bad.record()), 3065);
}

} // namespace
