// Object operations of a database file on a real file, page cache and
// journal: objects, collection headers and blocks, large objects of 0,
// 16384, 16385 bytes and 1 MB growing and shrinking, the copy steps' checks,
// the journal records each change leaves, freed space held back until the
// transaction ends, deleted tagging, dual updates and the replay forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/db_msg_log.h"
#include "cache/cache_mgr.h"
#include "cache/db_buffer.h"
#include "database/database.h"
#include "files/db_file.h"
#include "journal/auditor.h"
#include "journal/delta_image.h"
#include "journal/journal_records.h"
#include "journal/transaction_table.h"
#include "kelp_test_ini.h"
#include "kelp_test_support.h"
#include "kos_date.h"
#include "kos_file.h"
#include "tests/support/index_test_fixture.h"
#include "tests/support/journal_walk.h"

KELPTEST_OWN_INI_FILE();

namespace {

using namespace zev;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t FileNo = 42;

// The auditor as the cache's journal, with the write-ahead sync held to
// the journal's end: the cache asks for the buffer's length past a block's
// record, which for an index block lies beyond the small block record.
class ClampedCacheJournal : public AuditorCacheJournal {
public:
    explicit ClampedCacheJournal(Auditor& auditor) : AuditorCacheJournal(auditor), _a(auditor) {}
    void syncThrough(const KomLSN& position, uint32_t length) override {
        KomLSN end = _a.getCurrentAddress();
        if (position.number == end.number && position.offset + 85 + length >= end.offset) {
            _a.syncAll();
            return;
        }
        AuditorCacheJournal::syncThrough(position, length);
    }

private:
    Auditor& _a;
};

// A database with a real journal, and file 42 bound to a page cache, the
// auditor and the index journal.
struct OpsFixture {
    explicit OpsFixture(bool journalled, bool deltaLogging = true) {
        KOSFile::suppressDialogs();
        kelptest::IniEnvironment::writeIni(deltaLogging ? ""
                                                        : "[PersistentDb]\nEnableDeltaLogging=false\n");
        std::string d = dir.path() + "/";
        db.setJournalDirectories(d.c_str(), d.c_str());
        EXPECT_EQ(db.initialiseJobQueue(), 0);
        AuditorSettings settings;
        settings.journalMaxSize = 0x800000;
        EXPECT_EQ(audit.initialise(1, settings), 0);
        EXPECT_EQ(audit.createJournal(1, kosGetSystemTime()), 0);
        audit.setEnabled(true);
        db.setJournalService(&audit);
        EXPECT_EQ(audit.isDeltaLogging(), deltaLogging);
        file = std::make_unique<DbFile>(&db, FileNo);
        EXPECT_EQ(file->open(dir.path().c_str(), "objects.dat", 0, 0x300), 0);
        EXPECT_EQ(file->create(65536, 16384, 95, true), 0);
        cache = std::make_unique<CacheMgr>(nullptr, &cacheJournal);
        EXPECT_EQ(cache->initialise(file.get(), 64u << 20, 0), 0);
        file->setAuditor(&audit);
        file->setIndexJournal(&indexJournal);
        user.setFlag(DbUser::Audit, journalled);
        user.getOwnTransaction().set(0x100000001ull, KomLSN(), KomLSN());
    }
    ~OpsFixture() {
        if (cache) {
            EXPECT_EQ(cache->flushAll(), 0);
            EXPECT_EQ(file->commitHeader(), 0);
            cache->detachFile(FileNo);
            cache.reset();
        }
        audit.closeJournal(false);
        db.stopWorker();
        db.setJournalService(nullptr);
        kelptest::IniEnvironment::writeIni("");
    }
    // The journal's update records so far.
    std::vector<journaltest::WalkedRecord> updates() {
        audit.syncAll();
        auto walk = journaltest::walkJournal(dir.file("db0000000001.log"));
        std::vector<journaltest::WalkedRecord> out;
        for (auto& w : walk.records)
            if (w.record()->getType() == LOG_UPDATE) out.push_back(w);
        return out;
    }
    // Update records of object-space kinds (1 to 5), index records left out.
    std::vector<journaltest::WalkedRecord> objectUpdates() {
        std::vector<journaltest::WalkedRecord> out;
        for (auto& w : updates())
            if (w.record()->getUpdateKind() >= 1 && w.record()->getUpdateKind() <= 5)
                out.push_back(w);
        return out;
    }
    // A copy of the record at offset as the cache holds it.
    Bytes record(uint64_t offset, uint8_t type = 0) {
        void* image = nullptr;
        EXPECT_EQ(cache->getRecord(type, DbRecordAddress{FileNo, offset}, 0, image), 0) << offset;
        if (!image) return {};
        const uint8_t* p = static_cast<uint8_t*>(image);
        Bytes copy(p, p + recordLength(p));
        cache->unpinRecord(image);
        return copy;
    }
    // Gives the pending-free list back as the commit does.
    void commit() {
        auto& pending = user.getPendingFree();
        for (uint32_t i = 0; i < pending.size(); ++i)
            ASSERT_EQ(file->returnSpace(&user, pending[i].address, pending[i].length), 0);
        pending.clear();
    }

    kelptest::TempDir dir;
    Database db;
    Auditor audit{&db};
    ClampedCacheJournal cacheJournal{audit};
    AuditorBTreeJournal indexJournal{&audit};
    std::unique_ptr<DbFile> file;
    std::unique_ptr<CacheMgr> cache;
    DbUser user{"tester", 1, 0};
};

// A record's image without its tags.
Bytes body(const Bytes& record) { return Bytes(record.begin() + 5, record.end() - 5); }

Bytes pattern(uint32_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = uint8_t(rng());
    return b;
}

// ---- identifiers and images

DskObjectId objectOid(uint32_t instance, uint32_t edition = 1) {
    return DskObjectId{0x0105, instance, 0, 0, 0, edition};
}
DskObjectId collHeaderOid(uint32_t instance, uint32_t edition = 1) {
    return DskObjectId{0x0105, instance, 0x0107, 1, 0, edition};
}
DskObjectId collBlockOid(uint32_t instance, uint8_t subId, uint32_t edition = 1) {
    return DskObjectId{0x0105, instance, 0x0107, 0, subId, edition};
}
DskObjectId lobOid(uint32_t instance, uint32_t edition = 1) {
    return DskObjectId{0, instance, 0x0105, 1, 2, edition};
}
OidKey keyOf(const DskObjectId& o) {
    return OidKey{o.classId, o.instId, o.parClassId, o.subLevel, o.subId};
}

// The record image of a type: the head before the identifier, the
// identifier, then data bytes.
Bytes objectImage(DbRecordType type, const DskObjectId& oid, uint32_t dataLength, uint32_t seed) {
    uint32_t head = type == DbRecordType::Object ? 20
                    : type == DbRecordType::CollectionHeader ? 6
                                                              : 2;
    Bytes image = pattern(head + 14 + dataLength, seed);
    le::putDskObjectId(image.data() + head, oid);
    return image;
}

// A blob image: flags word, identifier, data.
Bytes lobImage(const DskObjectId& oid, uint32_t dataLength, uint32_t seed) {
    Bytes image = pattern(16 + dataLength, seed);
    le::putU16(image.data(), 0x0400);
    le::putDskObjectId(image.data() + 2, oid);
    return image;
}

struct LobChain {
    Bytes image; // flags, identifier, data as read back
    std::vector<uint32_t> lengths;
    std::vector<uint64_t> offsets;
};

// Walks a blob's chain through the cache and reassembles its image.
LobChain readLob(OpsFixture& f, const OidKey& key) {
    LobChain chain;
    DbRecordAddress address;
    EXPECT_EQ(f.file->subObjIndexGet(&f.user, key, address), 0);
    Bytes blob = f.record(address.offset, 2);
    if (blob.empty()) return chain;
    EXPECT_EQ(verifyImageChecksum(blob.data()), 0);
    const uint32_t size = le::getU32(blob.data() + recoff::BlobImageSize);
    chain.image.assign(blob.begin() + recoff::BlobFlags, blob.begin() + recoff::BlobData);
    uint32_t remaining = size - 16;
    auto take = [&](const Bytes& r, uint32_t at, uint32_t overhead) {
        uint32_t n = std::min(remaining, uint32_t(r.size()) - overhead);
        chain.image.insert(chain.image.end(), r.begin() + at, r.begin() + at + n);
        remaining -= n;
    };
    take(blob, recoff::BlobData, 38);
    chain.lengths.push_back(uint32_t(blob.size()));
    chain.offsets.push_back(address.offset);
    uint64_t next = le::getU64(blob.data() + recoff::BlobNextSegment);
    while (next != 0) {
        Bytes seg = f.record(next, 3);
        if (seg.empty()) break;
        EXPECT_EQ(verifyImageChecksum(seg.data()), 0);
        EXPECT_EQ(0, std::memcmp(seg.data() + recoff::SegmentOid, blob.data() + recoff::BlobOid, 14));
        take(seg, recoff::SegmentData, 32);
        chain.lengths.push_back(uint32_t(seg.size()));
        chain.offsets.push_back(next);
        next = le::getU64(seg.data() + recoff::SegmentNext);
    }
    EXPECT_EQ(remaining, 0u) << "the chain holds every data byte";
    return chain;
}

// The record lengths a blob of n data bytes is stored in.
std::vector<uint32_t> lobLayout(uint32_t n) {
    std::vector<uint32_t> lengths;
    uint32_t first = std::min(n, 16384u);
    lengths.push_back(lobRoomFor(first) + 38);
    for (uint32_t at = first; at < n; at += 16384) lengths.push_back(lobRoomFor(n - at) + 32);
    return lengths;
}

// ---- the copy steps

struct CopyCase {
    uint32_t stored;
    uint32_t requested;
    int expected;
};

TEST(DbObjectCopySteps, EditionRulesOfAnUpdate) {
    const CopyCase cases[] = {
        {0, 0, 0},                  // not yet edited
        {1, 1, 0},                  // edition 1 may be written again
        {2, 3, 0},                  // incremented
        {5, 5, 3049},               // not incremented
        {5, 4, 3049},               // client's copy out of date
        {0x7FFFFFFE + 4u, 4, 3049}, // older by 0x7FFFFFFE: still out of date
        {0x7FFFFFFF + 4u, 4, 0},    // older by 0x7FFFFFFF or more: the counter wrapped
        {0x80000010u, 0x10, 0},     // wrapped
    };
    for (const CopyCase& c : cases) {
        Bytes record(10 + 34 + 8, 0);
        setRecordTag(record.data(), uint8_t(DbRecordType::Object), uint32_t(record.size()));
        DskObjectId stored = objectOid(9, c.stored);
        le::putDskObjectId(record.data() + recoff::ObjectOid, stored);
        DskObjectId wanted = objectOid(9, c.requested);
        Bytes image = objectImage(DbRecordType::Object, wanted, 8, 3);
        ObjectImage descriptor{uint32_t(image.size()), &wanted, image.data()};
        Bytes before = record;
        EXPECT_EQ(checkAndCopyUpdateImage(ZevLog, record.data(), descriptor), c.expected)
            << c.stored << " " << c.requested;
        if (c.expected == 0)
            EXPECT_EQ(0, std::memcmp(record.data() + 5, image.data(), image.size()));
        else
            EXPECT_EQ(record, before) << "a refused update leaves the record alone";
    }
}

TEST(DbObjectCopySteps, AnotherIdentifierIsRefused) {
    Bytes record(10 + 6 + 14 + 4, 0);
    setRecordTag(record.data(), uint8_t(DbRecordType::CollectionHeader), uint32_t(record.size()));
    le::putDskObjectId(record.data() + recoff::CollHeaderOid, collHeaderOid(1, 3));
    DskObjectId other = collHeaderOid(2, 4);
    Bytes image = objectImage(DbRecordType::CollectionHeader, other, 4, 1);
    ObjectImage descriptor{uint32_t(image.size()), &other, image.data()};
    Bytes before = record;
    EXPECT_EQ(checkAndCopyUpdateImage(ZevLog, record.data(), descriptor), 3109);
    EXPECT_EQ(record, before);
    EXPECT_EQ(copyNewImage(ZevLog, record.data(), descriptor), 0);
    EXPECT_EQ(0, std::memcmp(record.data() + 5, image.data(), image.size()));
}

TEST(DbObjectRoom, LargeObjectRecordRoom) {
    EXPECT_EQ(lobRoomFor(0), 64u);
    EXPECT_EQ(lobRoomFor(1), 64u);
    EXPECT_EQ(lobRoomFor(64), 64u);
    EXPECT_EQ(lobRoomFor(65), 128u);
    EXPECT_EQ(lobRoomFor(16383), 16384u);
    EXPECT_EQ(lobRoomFor(100000), 16384u);
}

// ---- objects, collection headers and collection blocks

class DbObjectOps : public testing::TestWithParam<bool> {};

TEST_P(DbObjectOps, ObjectsRoundTripAndRefuseBadUpdates) {
    OpsFixture f(GetParam());
    const DbRecordType types[] = {DbRecordType::Object, DbRecordType::CollectionHeader,
                                  DbRecordType::CollectionBlock};
    uint32_t instance = 1;
    for (DbRecordType type : types) {
        SCOPED_TRACE(int(type));
        DskObjectId oid = type == DbRecordType::Object             ? objectOid(instance)
                          : type == DbRecordType::CollectionHeader ? collHeaderOid(instance)
                                                                   : collBlockOid(instance, 0);
        ++instance;
        Bytes image = objectImage(type, oid, 100, instance);
        ASSERT_EQ(f.file->createObject(&f.user, oid, type, uint32_t(image.size()), image.data()), 0);
        DbRecordAddress address;
        if (type == DbRecordType::Object)
            ASSERT_EQ(f.file->objIndexGet(&f.user, ShortDskObjectId{oid.classId, oid.instId},
                                          address),
                      0);
        else
            ASSERT_EQ(f.file->subObjIndexGet(&f.user, keyOf(oid), address), 0);
        Bytes stored = f.record(address.offset, uint8_t(type));
        ASSERT_EQ(stored.size(), image.size() + 10);
        EXPECT_EQ(Bytes(stored.begin() + 5, stored.end() - 5), image);
        EXPECT_EQ(verifyImageChecksum(stored.data()), 0);

        // An update with the next edition rewrites the record in place.
        DskObjectId next = oid;
        next.edition = 2;
        Bytes changed = objectImage(type, next, 100, 1000 + instance);
        ASSERT_EQ(f.file->updateObject(&f.user, next, type, uint32_t(changed.size()),
                                       changed.data()),
                  0);
        stored = f.record(address.offset, uint8_t(type));
        EXPECT_EQ(Bytes(stored.begin() + 5, stored.end() - 5), changed);
        EXPECT_EQ(verifyImageChecksum(stored.data()), 0);

        // Refusals leave the record as it is.
        Bytes same = objectImage(type, next, 100, 7);
        EXPECT_EQ(f.file->updateObject(&f.user, next, type, uint32_t(same.size()), same.data()),
                  3049)
            << "edition not incremented";
        DskObjectId third = next;
        third.edition = 3;
        Bytes longer = objectImage(type, third, 120, 8);
        EXPECT_EQ(f.file->updateObject(&f.user, third, type, uint32_t(longer.size()),
                                       longer.data()),
                  3108)
            << "stored length differs";
        EXPECT_EQ(f.record(address.offset, uint8_t(type)), stored);
        DskObjectId absent = oid;
        absent.instId += 1000;
        EXPECT_EQ(f.file->updateObject(&f.user, absent, type, uint32_t(same.size()), same.data()),
                  4);

        // Delete: the index entry goes, the record becomes free space.
        ASSERT_EQ(f.file->deleteObject(&f.user, next, type, uint32_t(changed.size())), 0);
        DbRecordAddress gone;
        if (type == DbRecordType::Object)
            EXPECT_EQ(f.file->objIndexGet(&f.user, ShortDskObjectId{oid.classId, oid.instId}, gone),
                      4);
        else
            EXPECT_EQ(f.file->subObjIndexGet(&f.user, keyOf(oid), gone), 4);
        Bytes freed = f.record(address.offset, 0);
        EXPECT_EQ(freed[0], 192);
        EXPECT_EQ(freed[freed.size() - 5], 192);
        EXPECT_EQ(le::getU32(freed.data() + freed.size() - 4), uint32_t(freed.size()));
    }
}

TEST(DbObjectErrors, FailuresWriteOneObjectErrorLine) {
    OpsFixture f(false);
    indextest::CapturedLog captured(f.dir, "thread.log");
    DskObjectId oid = objectOid(3, 4);
    Bytes image = objectImage(DbRecordType::Object, oid, 16, 1);
    ASSERT_EQ(f.file->createObject(&f.user, oid, DbRecordType::Object, uint32_t(image.size()),
                                   image.data()),
              0);
    DskObjectId stale = objectOid(3, 2);
    Bytes old = objectImage(DbRecordType::Object, stale, 16, 2);
    EXPECT_EQ(f.file->updateObject(&f.user, stale, DbRecordType::Object, uint32_t(old.size()),
                                   old.data()),
              3049);
    DskObjectId next = objectOid(3, 5);
    Bytes longer = objectImage(DbRecordType::Object, next, 17, 3);
    EXPECT_EQ(f.file->updateObject(&f.user, next, DbRecordType::Object, uint32_t(longer.size()),
                                   longer.data()),
              3108);
    EXPECT_EQ(f.file->updateObject(&f.user, objectOid(99, 2), DbRecordType::Object,
                                   uint32_t(longer.size()), longer.data()),
              4);
    std::string text = captured.text();
    EXPECT_NE(text.find("Client Node edition out of date for object: "), std::string::npos);
    EXPECT_NE(text.find(", server edition=4, client edition=2"), std::string::npos);
    EXPECT_NE(text.find("(3049) @(282)"), std::string::npos) << text;
    EXPECT_NE(text.find("(3108) @(282)"), std::string::npos) << text;
    EXPECT_EQ(text.find("(4) @("), std::string::npos) << "not found is never logged";
    EXPECT_EQ(text.find("@(279)"), std::string::npos);
}

TEST(DbObjectModes, JournalledWithoutUserStampsTheTransactionsPosition) {
    OpsFixture f(false);
    f.file->setJournalledWithoutUser(true);
    f.user.getTransaction()->setLastLSN(KomLSN(1, 4096));
    DskObjectId oid = objectOid(6);
    Bytes image = objectImage(DbRecordType::Object, oid, 16, 1);
    ASSERT_EQ(f.file->createObject(&f.user, oid, DbRecordType::Object, uint32_t(image.size()),
                                   image.data()),
              0);
    DbRecordAddress address;
    ASSERT_EQ(f.file->objIndexGet(&f.user, ShortDskObjectId{oid.classId, oid.instId}, address), 0);
    oid.edition = 2;
    Bytes changed = objectImage(DbRecordType::Object, oid, 16, 2);
    ASSERT_EQ(f.file->updateObject(&f.user, oid, DbRecordType::Object, uint32_t(changed.size()),
                                   changed.data()),
              0);
    DbBuffer* buffer = f.cache->peekBuffer(address);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->getAuditLSN(), KomLSN(1, 4096));
    EXPECT_TRUE(f.objectUpdates().empty()) << "nothing journalled";
    f.cache->clearTransactionList(f.user.getTransaction());
    f.file->setJournalledWithoutUser(false);
}

TEST_P(DbObjectOps, DeletingAnAbsentIdentifierSucceedsAndWritesNothing) {
    OpsFixture f(GetParam());
    size_t before = f.updates().size();
    EXPECT_EQ(f.file->deleteObject(&f.user, objectOid(77), DbRecordType::Object, 0), 0);
    EXPECT_EQ(f.file->deleteObject(&f.user, lobOid(77), DbRecordType::Blob, 0), 0);
    EXPECT_EQ(f.updates().size(), before);
}

TEST_P(DbObjectOps, CollectionBlocksMoveOnlyWhenTheirLengthChanges) {
    OpsFixture f(GetParam());
    DskObjectId oid = collBlockOid(5, 0);
    Bytes image = objectImage(DbRecordType::CollectionBlock, oid, 200, 1);
    ASSERT_EQ(f.file->createObject(&f.user, oid, DbRecordType::CollectionBlock,
                                   uint32_t(image.size()), image.data()),
              0);
    DbRecordAddress first;
    ASSERT_EQ(f.file->subObjIndexGet(&f.user, keyOf(oid), first), 0);

    oid.edition = 2;
    Bytes same = objectImage(DbRecordType::CollectionBlock, oid, 200, 2);
    ASSERT_EQ(f.file->updateCollBlock(&f.user, oid, uint32_t(same.size()), same.data()), 0);
    DbRecordAddress inPlace;
    ASSERT_EQ(f.file->subObjIndexGet(&f.user, keyOf(oid), inPlace), 0);
    EXPECT_EQ(inPlace, first) << "same length: rewritten in place";
    EXPECT_EQ(body(f.record(first.offset, 5)),
              same);

    for (uint32_t dataLength : {500u, 40u, 41u}) {
        oid.edition += 1;
        Bytes other = objectImage(DbRecordType::CollectionBlock, oid, dataLength, dataLength);
        DbRecordAddress before;
        ASSERT_EQ(f.file->subObjIndexGet(&f.user, keyOf(oid), before), 0);
        ASSERT_EQ(f.file->updateCollBlock(&f.user, oid, uint32_t(other.size()), other.data()), 0);
        DbRecordAddress moved;
        ASSERT_EQ(f.file->subObjIndexGet(&f.user, keyOf(oid), moved), 0);
        EXPECT_NE(moved, before) << "another length: relocated";
        Bytes stored = f.record(moved.offset, 5);
        EXPECT_EQ(Bytes(stored.begin() + 5, stored.end() - 5), other);
        EXPECT_EQ(f.record(before.offset, 0)[0], 192) << "the old place is free space";
    }
    EXPECT_EQ(f.file->updateCollBlock(&f.user, collBlockOid(6, 0), uint32_t(same.size()),
                                      same.data()),
              4);
}

// ---- large objects

TEST_P(DbObjectOps, LargeObjectsRoundTripWhileGrowingAndShrinking) {
    OpsFixture f(GetParam());
    const uint32_t sizes[] = {0, 16384, 16385, 1u << 20, 16385, 0, 1u << 20, 16384, 100, 0};
    DskObjectId oid = lobOid(3);
    Bytes image = lobImage(oid, sizes[0], 0);
    ASSERT_EQ(f.file->createLob(&f.user, oid, uint32_t(image.size()), image.data()), 0);
    LobChain chain = readLob(f, keyOf(oid));
    EXPECT_EQ(chain.image, image);
    EXPECT_EQ(chain.lengths, std::vector<uint32_t>{64 + 38}) << "an empty blob is one record";
    for (size_t i = 1; i < std::size(sizes); ++i) {
        SCOPED_TRACE(sizes[i]);
        oid.edition += 1;
        image = lobImage(oid, sizes[i], uint32_t(i));
        ASSERT_EQ(f.file->updateLob(&f.user, keyOf(oid), uint32_t(image.size()), image.data()), 0);
        chain = readLob(f, keyOf(oid));
        EXPECT_EQ(chain.image, image);
        EXPECT_EQ(chain.lengths.size(), lobLayout(sizes[i]).size()) << "no record left over";
        ASSERT_EQ(f.file->getWriteLockThreadId(), 0u) << "the write lock is given back";
    }
    // Created fresh at each size, the layout is exact.
    for (uint32_t n : {0u, 16384u, 16385u, 1u << 20}) {
        DskObjectId fresh = lobOid(100 + n % 97);
        Bytes img = lobImage(fresh, n, n);
        ASSERT_EQ(f.file->createLob(&f.user, fresh, uint32_t(img.size()), img.data()), 0);
        LobChain c = readLob(f, keyOf(fresh));
        EXPECT_EQ(c.image, img);
        EXPECT_EQ(c.lengths, lobLayout(n)) << n;
        ASSERT_EQ(f.file->deleteObject(&f.user, fresh, DbRecordType::Blob, 0), 0);
        for (uint64_t offset : c.offsets) EXPECT_EQ(f.record(offset, 0)[0], 192);
    }
}

INSTANTIATE_TEST_SUITE_P(Users, DbObjectOps, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "Journalled" : "NotJournalled";
                         });

TEST(DbObjectLobs, GrowingTheBlobRecordNeedsTheWriteLockOnlyForOnePass) {
    OpsFixture f(false);
    DskObjectId oid = lobOid(4);
    Bytes small = lobImage(oid, 10, 1);
    ASSERT_EQ(f.file->createLob(&f.user, oid, uint32_t(small.size()), small.data()), 0);
    DbRecordAddress first;
    ASSERT_EQ(f.file->subObjIndexGet(&f.user, keyOf(oid), first), 0);
    oid.edition = 2;
    Bytes big = lobImage(oid, 5000, 2);
    // The single pass refuses to replace the Blob record without the lock.
    EXPECT_EQ(f.file->doUpdateLob(&f.user, keyOf(oid), uint32_t(big.size()), big.data()), 3006);
    EXPECT_EQ(readLob(f, keyOf(oid)).image, small) << "nothing changed";
    ASSERT_EQ(f.file->updateLob(&f.user, keyOf(oid), uint32_t(big.size()), big.data()), 0);
    DbRecordAddress moved;
    ASSERT_EQ(f.file->subObjIndexGet(&f.user, keyOf(oid), moved), 0);
    EXPECT_NE(moved, first) << "a new Blob record replaced the old one";
    EXPECT_EQ(readLob(f, keyOf(oid)).image, big);
    EXPECT_EQ(f.record(first.offset, 0)[0], 192);
}

TEST(DbObjectLobs, DeletedTaggingKeepsImagesAndRecreatesShrunkenBlobs) {
    OpsFixture f(false);
    ASSERT_EQ(f.file->enterDeletedTagging(), 0);
    DskObjectId oid = objectOid(8);
    Bytes image = objectImage(DbRecordType::Object, oid, 30, 1);
    ASSERT_EQ(f.file->createObject(&f.user, oid, DbRecordType::Object, uint32_t(image.size()),
                                   image.data()),
              0);
    DbRecordAddress address;
    ASSERT_EQ(f.file->objIndexGet(&f.user, ShortDskObjectId{oid.classId, oid.instId}, address), 0);
    ASSERT_EQ(f.file->deleteObject(&f.user, oid, DbRecordType::Object, 0), 0);
    Bytes tagged = f.record(address.offset, 0);
    EXPECT_EQ(tagged[0], uint8_t(DbRecordType::DeletedObject));
    EXPECT_EQ(Bytes(tagged.begin() + 5, tagged.end() - 5), image) << "the body stays";
    EXPECT_EQ(verifyImageChecksum(tagged.data()), 0);

    DskObjectId lob = lobOid(9);
    Bytes big = lobImage(lob, 40000, 2);
    ASSERT_EQ(f.file->createLob(&f.user, lob, uint32_t(big.size()), big.data()), 0);
    LobChain before = readLob(f, keyOf(lob));
    lob.edition = 2;
    Bytes small = lobImage(lob, 20000, 3);
    EXPECT_EQ(f.file->doUpdateLob(&f.user, keyOf(lob), uint32_t(small.size()), small.data()), 3005);
    ASSERT_EQ(f.file->updateLob(&f.user, keyOf(lob), uint32_t(small.size()), small.data()), 0);
    LobChain after = readLob(f, keyOf(lob));
    EXPECT_EQ(after.image, small);
    for (uint64_t offset : before.offsets) {
        if (std::find(after.offsets.begin(), after.offsets.end(), offset) != after.offsets.end())
            continue; // reused by the new chain
        uint8_t type = f.record(offset, 0)[0];
        EXPECT_TRUE(type == uint8_t(DbRecordType::DeletedBlob) ||
                    type == uint8_t(DbRecordType::DeletedBlobSegment))
            << int(type);
    }
    ASSERT_EQ(f.file->leaveDeletedTagging(), 0);
}

// ---- freed space and the transaction

TEST(DbObjectSpace, FreedSpaceIsReusedOnlyAfterTheTransactionEnds) {
    for (bool journalled : {false, true}) {
        SCOPED_TRACE(journalled);
        OpsFixture f(journalled);
        auto create = [&](uint32_t instance) {
            DskObjectId oid = objectOid(instance);
            Bytes image = objectImage(DbRecordType::Object, oid, 64, instance);
            EXPECT_EQ(f.file->createObject(&f.user, oid, DbRecordType::Object,
                                           uint32_t(image.size()), image.data()),
                      0);
            DbRecordAddress address;
            EXPECT_EQ(f.file->objIndexGet(&f.user, ShortDskObjectId{oid.classId, oid.instId},
                                          address),
                      0);
            return address;
        };
        DbRecordAddress a = create(1);
        create(2);
        ASSERT_EQ(f.file->deleteObject(&f.user, objectOid(1), DbRecordType::Object, 0), 0);
        DbRecordAddress b = create(3);
        if (!journalled) {
            EXPECT_EQ(b, a) << "freed at once";
            EXPECT_EQ(f.user.getPendingFree().size(), 0u);
            continue;
        }
        EXPECT_NE(b, a) << "held back while the transaction runs";
        ASSERT_EQ(f.user.getPendingFree().size(), 1u);
        EXPECT_EQ(f.user.getPendingFree()[0].address, a);
        EXPECT_EQ(f.user.getPendingFree()[0].length, 20u + 14 + 64 + 10);
        f.commit();
        EXPECT_EQ(create(4), a) << "reused once the transaction committed";
    }
}

// ---- the journal

// Applies an update record's change to the before image and undoes it.
void checkDeltaRecord(const AuditRecord* r, const Bytes& before, const Bytes& after) {
    const uint8_t* delta = r->getDelta();
    DeltaHeader header = DeltaHeader::decode(delta);
    EXPECT_EQ(header.beforeLength, before.size());
    Bytes image = before;
    image.resize(std::max(before.size(), after.size()));
    if (r->getSubtype() == UPD_BI_DELTA) {
        ASSERT_EQ(applyBiDelta(image.data(), uint32_t(image.size()), true, header,
                               delta + DeltaPrefixLength),
                  0);
        image.resize(after.size());
        EXPECT_EQ(Bytes(image.begin() + 5, image.end() - 5), Bytes(after.begin() + 5, after.end() - 5));
        Bytes undo = after;
        ASSERT_EQ(applyBiDelta(undo.data(), uint32_t(undo.size()), false, header,
                               delta + DeltaPrefixLength),
                  0);
        EXPECT_EQ(undo, before);
    } else {
        uint32_t prefix = r->getSubtype() == UPD_CB_DELTA ? CbDeltaPrefixLength : DeltaPrefixLength;
        ASSERT_EQ(applyDelta(image.data(), uint32_t(image.size()), true, header, delta + prefix,
                             header.length),
                  0);
        EXPECT_EQ(Bytes(image.begin() + 5, image.begin() + after.size() - 5),
                  Bytes(after.begin() + 5, after.end() - 5));
        Bytes undo = after;
        ASSERT_EQ(applyDelta(undo.data(), uint32_t(undo.size()), false, header, delta + prefix,
                             header.length),
                  0);
        EXPECT_EQ(Bytes(undo.begin() + 5, undo.end() - 5), Bytes(before.begin() + 5, before.end() - 5));
    }
}

TEST(DbObjectJournal, ImagesWhileDeltaLoggingIsOff) {
    OpsFixture f(true, false);
    DskObjectId oid = objectOid(1);
    Bytes image = objectImage(DbRecordType::Object, oid, 50, 1);
    ASSERT_EQ(f.file->createObject(&f.user, oid, DbRecordType::Object, uint32_t(image.size()),
                                   image.data()),
              0);
    DbRecordAddress address;
    ASSERT_EQ(f.file->objIndexGet(&f.user, ShortDskObjectId{oid.classId, oid.instId}, address), 0);
    Bytes created = f.record(address.offset, 1);
    oid.edition = 2;
    Bytes changed = objectImage(DbRecordType::Object, oid, 50, 2);
    ASSERT_EQ(f.file->updateObject(&f.user, oid, DbRecordType::Object, uint32_t(changed.size()),
                                   changed.data()),
              0);
    Bytes updated = f.record(address.offset, 1);
    ASSERT_EQ(f.file->deleteObject(&f.user, oid, DbRecordType::Object, 0), 0);

    auto records = f.objectUpdates();
    ASSERT_EQ(records.size(), 4u);
    const uint32_t length = uint32_t(created.size());
    struct Expect {
        uint8_t subtype;
        uint8_t flags;
    } expect[] = {{UPD_CREATE, 3}, {UPD_BEFORE, 2}, {UPD_AFTER, 1}, {UPD_DELETE, 3}};
    KomLSN prior;
    for (size_t i = 0; i < records.size(); ++i) {
        const AuditRecord* r = records[i].record();
        SCOPED_TRACE(i);
        EXPECT_EQ(r->getSubtype(), expect[i].subtype);
        EXPECT_EQ(r->getFlags(), expect[i].flags);
        EXPECT_EQ(r->getUpdateKind(), 1u);
        EXPECT_EQ(r->getFileNumber(), FileNo);
        EXPECT_EQ(r->getFileAddress(), address.offset);
        EXPECT_EQ(r->getPriorLength(), length);
        EXPECT_EQ(r->getTranId(), 0x100000001ull);
        EXPECT_LT(prior, r->getThisLSN());
        prior = r->getThisLSN();
    }
    const AuditRecord* create = records[0].record();
    EXPECT_EQ(create->getUpdateData()[0], 1) << "space taken at the end of the file";
    EXPECT_EQ(Bytes(create->getImage(), create->getImage() + length), created);
    EXPECT_EQ(Bytes(records[1].record()->getImage(), records[1].record()->getImage() + length),
              created);
    EXPECT_EQ(Bytes(records[2].record()->getImage(), records[2].record()->getImage() + length),
              updated);
    const AuditRecord* del = records[3].record();
    EXPECT_EQ(0, std::memcmp(del->getUpdateData(), created.data() + recoff::ObjectOid, 10));
    EXPECT_EQ(Bytes(del->getUpdateData() + 10, del->getUpdateData() + 10 + length), updated);
    EXPECT_EQ(f.user.getTransaction()->getLastLSN(), f.updates().back().record()->getThisLSN());
}

TEST(DbObjectJournal, DeltasWhileDeltaLoggingIsOn) {
    OpsFixture f(true, true);
    // An object update: a before-image delta.
    DskObjectId oid = objectOid(1);
    Bytes image = objectImage(DbRecordType::Object, oid, 300, 1);
    ASSERT_EQ(f.file->createObject(&f.user, oid, DbRecordType::Object, uint32_t(image.size()),
                                   image.data()),
              0);
    DbRecordAddress address;
    ASSERT_EQ(f.file->objIndexGet(&f.user, ShortDskObjectId{oid.classId, oid.instId}, address), 0);
    Bytes before = f.record(address.offset, 1);
    oid.edition = 2;
    Bytes changed = image;
    le::putDskObjectId(changed.data() + 20, oid);
    changed[100] ^= 0xFF;
    changed[250] ^= 0x0F;
    ASSERT_EQ(f.file->updateObject(&f.user, oid, DbRecordType::Object, uint32_t(changed.size()),
                                   changed.data()),
              0);
    Bytes after = f.record(address.offset, 1);
    auto records = f.objectUpdates();
    ASSERT_EQ(records.size(), 2u);
    const AuditRecord* bi = records[1].record();
    EXPECT_EQ(bi->getSubtype(), UPD_BI_DELTA);
    EXPECT_EQ(bi->getFlags(), 3);
    const DskObjectId deltaOid = bi->getDeltaOid();
    const uint32_t deltaInstance = deltaOid.instId, deltaEdition = deltaOid.edition;
    EXPECT_EQ(deltaInstance, 1u);
    EXPECT_EQ(deltaEdition, 1u) << "keyed by the stored identifier";
    checkDeltaRecord(bi, before, after);

    // A collection block in place: a collection-block delta naming its owner.
    DskObjectId block = collBlockOid(2, 0);
    Bytes blockImage = objectImage(DbRecordType::CollectionBlock, block, 120, 3);
    ASSERT_EQ(f.file->createObject(&f.user, block, DbRecordType::CollectionBlock,
                                   uint32_t(blockImage.size()), blockImage.data()),
              0);
    DbRecordAddress blockAddress;
    ASSERT_EQ(f.file->subObjIndexGet(&f.user, keyOf(block), blockAddress), 0);
    Bytes blockBefore = f.record(blockAddress.offset, 5);
    block.edition = 2;
    Bytes blockChanged = blockImage;
    le::putDskObjectId(blockChanged.data() + 2, block);
    blockChanged[60] ^= 1;
    ASSERT_EQ(f.file->updateCollBlock(&f.user, block, uint32_t(blockChanged.size()),
                                      blockChanged.data()),
              0);
    Bytes blockAfter = f.record(blockAddress.offset, 5);
    records = f.objectUpdates();
    ASSERT_EQ(records.size(), 4u);
    const AuditRecord* cb = records[3].record();
    EXPECT_EQ(cb->getSubtype(), UPD_CB_DELTA);
    EXPECT_EQ(cb->getFlags(), 3);
    EXPECT_EQ(0, std::memcmp(cb->getDelta() + CbDeltaPrefixCollectionOffset,
                             blockBefore.data() + recoff::CollBlockOwnerKey, 10));
    checkDeltaRecord(cb, blockBefore, blockAfter);

    // Switched off, collection blocks get before-image deltas.
    f.db.setCollBlockDeltaAuditing(false);
    block.edition = 3;
    le::putDskObjectId(blockChanged.data() + 2, block);
    ASSERT_EQ(f.file->updateCollBlock(&f.user, block, uint32_t(blockChanged.size()),
                                      blockChanged.data()),
              0);
    records = f.objectUpdates();
    EXPECT_EQ(records.back().record()->getSubtype(), UPD_BI_DELTA);

    // A relocated block: its delete and its create replace each other.
    block.edition = 4;
    Bytes longer = objectImage(DbRecordType::CollectionBlock, block, 400, 4);
    ASSERT_EQ(f.file->updateCollBlock(&f.user, block, uint32_t(longer.size()), longer.data()), 0);
    records = f.objectUpdates();
    ASSERT_GE(records.size(), 2u);
    const AuditRecord* del = records[records.size() - 2].record();
    const AuditRecord* cre = records.back().record();
    EXPECT_EQ(del->getSubtype(), UPD_DELETE);
    EXPECT_EQ(del->getFlags(), AUDIT_REDO | AUDIT_UNDO | AUDIT_REPLACE);
    EXPECT_EQ(del->getFileAddress(), blockAddress.offset);
    EXPECT_EQ(cre->getSubtype(), UPD_CREATE);
    EXPECT_EQ(cre->getFlags(), AUDIT_REDO | AUDIT_UNDO | AUDIT_REPLACE);
    DbRecordAddress moved;
    ASSERT_EQ(f.file->subObjIndexGet(&f.user, keyOf(block), moved), 0);
    EXPECT_EQ(cre->getFileAddress(), moved.offset);
    DbBuffer* buffer = f.cache->peekBuffer(moved);
    ASSERT_NE(buffer, nullptr);
}

TEST(DbObjectJournal, GrowingABlobLinksNewSegmentsWithDeltas) {
    OpsFixture f(true, true);
    DskObjectId oid = lobOid(1);
    Bytes image = lobImage(oid, 16384, 1);
    ASSERT_EQ(f.file->createLob(&f.user, oid, uint32_t(image.size()), image.data()), 0);
    DbRecordAddress blob;
    ASSERT_EQ(f.file->subObjIndexGet(&f.user, keyOf(oid), blob), 0);
    Bytes blobBefore = f.record(blob.offset, 2);
    size_t created = f.objectUpdates().size();
    ASSERT_EQ(created, 1u);
    oid.edition = 2;
    Bytes grown = lobImage(oid, 40000, 2);
    ASSERT_EQ(f.file->updateLob(&f.user, keyOf(oid), uint32_t(grown.size()), grown.data()), 0);
    LobChain chain = readLob(f, keyOf(oid));
    EXPECT_EQ(chain.image, grown);
    ASSERT_EQ(chain.offsets.size(), 3u);
    // The Blob rewritten (a before-image delta), then each new segment
    // created and linked behind the record before it (a delta of the next
    // offset).
    auto records = f.objectUpdates();
    std::vector<uint8_t> subtypes;
    for (size_t i = created; i < records.size(); ++i)
        subtypes.push_back(records[i].record()->getSubtype());
    EXPECT_EQ(subtypes, (std::vector<uint8_t>{UPD_BI_DELTA, UPD_CREATE, UPD_DELTA, UPD_CREATE,
                                              UPD_DELTA}));
    const AuditRecord* link = records[created + 2].record();
    EXPECT_EQ(link->getFileAddress(), blob.offset);
    EXPECT_EQ(link->getUpdateKind(), 2u);
    // A delta of the 8-byte link only: an 18-byte image on both sides, one
    // old-and-new entry inside the link's bytes.
    DeltaHeader header = DeltaHeader::decode(link->getDelta());
    EXPECT_EQ(header.beforeLength, 18u);
    EXPECT_EQ(header.afterLength, 18u);
    ASSERT_EQ(header.count, 1u);
    EXPECT_EQ(link->getUpdateDataLength(), DeltaPrefixLength + header.length);
    const uint8_t* entry = link->getDelta() + DeltaPrefixLength;
    EXPECT_LT(le::getU32(entry) + le::getU32(entry + 4) / 2, 9u) << "inside the link";
    Bytes linked = f.record(blob.offset, 2);
    EXPECT_EQ(le::getU64(linked.data() + recoff::BlobNextSegment), chain.offsets[1]);
    Bytes unlinked = linked;
    le::putU64(unlinked.data() + recoff::BlobNextSegment, 0);
    Bytes redone = unlinked;
    ASSERT_EQ(applyDelta(redone.data(), uint32_t(redone.size()), true, header, entry,
                         header.length),
              0);
    EXPECT_EQ(redone, linked);
    ASSERT_EQ(applyDelta(linked.data(), uint32_t(linked.size()), false, header, entry,
                         header.length),
              0);
    EXPECT_EQ(linked, unlinked);
    EXPECT_EQ(records[created + 4].record()->getFileAddress(), chain.offsets[1]);
}

// ---- dual update and replay

TEST(DbObjectDualUpdate, ChangesReachTheReorganisationTarget) {
    OpsFixture f(false);
    DbFile target(&f.db, 43);
    ASSERT_EQ(target.open(f.dir.path().c_str(), "target.dat", 0, 0x300), 0);
    ASSERT_EQ(target.create(65536, 16384, 95, true), 0);
    f.cache->attachFile(&target);
    target.setCacheMgr(f.cache.get());
    f.file->attachReorgTarget(&target); // this thread holds the writer lock
    DskObjectId oid = objectOid(1);
    Bytes image = objectImage(DbRecordType::Object, oid, 40, 1);
    ASSERT_EQ(f.file->createObject(&f.user, oid, DbRecordType::Object, uint32_t(image.size()),
                                   image.data()),
              0);
    DskObjectId lob = lobOid(2);
    Bytes lobImg = lobImage(lob, 20000, 2);
    ASSERT_EQ(f.file->createLob(&f.user, lob, uint32_t(lobImg.size()), lobImg.data()), 0);
    DbRecordAddress there;
    ASSERT_EQ(target.objIndexGet(&f.user, ShortDskObjectId{oid.classId, oid.instId}, there), 0);
    ASSERT_EQ(target.subObjIndexGet(&f.user, keyOf(lob), there), 0);
    oid.edition = 2;
    Bytes changed = objectImage(DbRecordType::Object, oid, 40, 3);
    ASSERT_EQ(f.file->updateObject(&f.user, oid, DbRecordType::Object, uint32_t(changed.size()),
                                   changed.data()),
              0);
    ASSERT_EQ(target.objIndexGet(&f.user, ShortDskObjectId{oid.classId, oid.instId}, there), 0);
    Bytes stored = f.record(there.offset, 1);
    ASSERT_EQ(stored.size(), changed.size() + 10);
    EXPECT_EQ(0, std::memcmp(stored.data() + 5, changed.data(), changed.size()));
    ASSERT_EQ(f.file->deleteObject(&f.user, oid, DbRecordType::Object, 0), 0);
    EXPECT_EQ(target.objIndexGet(&f.user, ShortDskObjectId{oid.classId, oid.instId}, there), 4);
    f.file->detachReorgTarget();
    f.file->releaseWriteLock();
    ASSERT_EQ(f.cache->flushAll(), 0);
    f.cache->detachFile(43);
}

TEST(DbObjectReplay, IfAbsentAndOrCreateForms) {
    OpsFixture f(false);
    DskObjectId oid = collHeaderOid(1);
    Bytes image = objectImage(DbRecordType::CollectionHeader, oid, 20, 1);
    ObjectImage descriptor{uint32_t(image.size()), &oid, image.data()};
    ASSERT_EQ(f.file->createObjectIfAbsent(&f.user, oid, DbRecordType::CollectionHeader,
                                           uint32_t(image.size()), copyNewImage, descriptor),
              0);
    DbRecordAddress first;
    ASSERT_EQ(f.file->subObjIndexGet(&f.user, keyOf(oid), first), 0);
    Bytes other = objectImage(DbRecordType::CollectionHeader, oid, 20, 2);
    ObjectImage otherDescriptor{uint32_t(other.size()), &oid, other.data()};
    ASSERT_EQ(f.file->createObjectIfAbsent(&f.user, oid, DbRecordType::CollectionHeader,
                                           uint32_t(other.size()), copyNewImage, otherDescriptor),
              0);
    EXPECT_EQ(body(f.record(first.offset, 4)),
              image)
        << "present: left alone";
    ASSERT_EQ(f.file->updateOrCreateObject(&f.user, oid, DbRecordType::CollectionHeader,
                                           uint32_t(other.size()), copyNewImage, otherDescriptor),
              0);
    EXPECT_EQ(body(f.record(first.offset, 4)),
              other);
    DskObjectId fresh = collHeaderOid(2);
    Bytes freshImage = objectImage(DbRecordType::CollectionHeader, fresh, 20, 3);
    ObjectImage freshDescriptor{uint32_t(freshImage.size()), &fresh, freshImage.data()};
    ASSERT_EQ(f.file->updateOrCreateObject(&f.user, fresh, DbRecordType::CollectionHeader,
                                           uint32_t(freshImage.size()), copyNewImage,
                                           freshDescriptor),
              0);
    DbRecordAddress made;
    EXPECT_EQ(f.file->subObjIndexGet(&f.user, keyOf(fresh), made), 0);

    DskObjectId lob = lobOid(5);
    Bytes lobImg = lobImage(lob, 3000, 4);
    ASSERT_EQ(f.file->updateOrCreateLob(&f.user, keyOf(lob), uint32_t(lobImg.size()),
                                        lobImg.data()),
              0);
    EXPECT_EQ(readLob(f, keyOf(lob)).image, lobImg);
    Bytes lobOther = lobImage(lob, 100, 5);
    ASSERT_EQ(f.file->createLobIfAbsent(&f.user, keyOf(lob), uint32_t(lobOther.size()),
                                        lobOther.data()),
              0);
    EXPECT_EQ(readLob(f, keyOf(lob)).image, lobImg);
    ASSERT_EQ(f.file->updateOrCreateLob(&f.user, keyOf(lob), uint32_t(lobOther.size()),
                                        lobOther.data()),
              0);
    EXPECT_EQ(readLob(f, keyOf(lob)).image, lobOther);
}

TEST(DbObjectOpsDeathTest, BlobIsRefusedByTheObjectForms) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            OpsFixture f(false);
            DskObjectId oid = lobOid(1);
            Bytes image = lobImage(oid, 10, 1);
            f.file->createObject(&f.user, oid, DbRecordType::Blob, uint32_t(image.size()),
                                 image.data());
        },
        "");
}

} // namespace
