// The object state manager: states in its private index, update and
// audit-record lists spilling to temporary files, transaction serials, and
// the whole path on an open database with a small page cache (a change
// that leaves the cache is read by others as its committed image, and the
// states end with the transaction).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/db_msg_log.h"
#include "cache/cache_mgr.h"
#include "cache/db_buffer.h"
#include "database/object_mgr.h"
#include "database/object_state_mgr.h"
#include "dsk_buffer.h"
#include "journal/auditor.h"
#include "journal/transaction_table.h"
#include "kelp_test_db_log.h"
#include "kelp_test_support.h"
#include "kos_file.h"
#include "tests/support/open_database_support.h"

KELPTEST_OWN_INI_FILE();

namespace {

using namespace zev;

using Handle = ObjectStateMgr::Handle;

DskObjectId oid(uint16_t classId, uint32_t instId, uint32_t edition, uint8_t subId = 0) {
    DskObjectId o{};
    o.classId = classId;
    o.instId = instId;
    o.subId = subId;
    o.edition = edition;
    return o;
}

uint64_t fileLength(const std::string& path) {
    return kelptest::fileExists(path) ? kelptest::readFile(path).size() : ~uint64_t(0);
}

// A log with a file of its own chained to the static log "ZEV".
struct ZevCapture : kelptest::DbLogCapture {
    explicit ZevCapture(const kelptest::TempDir& dir) : DbLogCapture(dir, "zev.log") {
        ZevLog.setChainedLog(&log);
    }
    ~ZevCapture() { ZevLog.setChainedLog(nullptr); }
};

class ObjectStateMgrTest : public ::testing::Test {
protected:
    void SetUp() override {
        KOSFile::suppressDialogs();
        ASSERT_EQ(mgr.open(dir.path().c_str(), ObjectStateMgr::DatabaseIndexName), 0);
        writer.set(77, KomLSN(1, 128), KomLSN(1, 128));
        ASSERT_EQ(serials.assign(writer), 0);
    }
    void TearDown() override { EXPECT_EQ(mgr.close(), 0); }

    std::string inDir(const char* name) { return dir.file(name); }

    // Every entry of a list, page by page.
    std::vector<std::vector<uint8_t>> readBack(Handle h, bool audit) {
        std::vector<std::vector<uint8_t>> entries;
        const uint32_t size = audit ? ObjectStateMgr::AuditEntrySize : ObjectStateMgr::UpdateEntrySize;
        EXPECT_EQ(audit ? mgr.rewindAuditList(h) : mgr.rewindUpdateList(h), 0);
        for (;;) {
            uint8_t* page = nullptr;
            bool more = false;
            EXPECT_EQ(audit ? mgr.nextAuditList(h, page, more) : mgr.nextUpdateList(h, page, more),
                      0);
            if (!more) break;
            const uint32_t count = le::getU32(page);
            for (uint32_t i = 0; i < count; ++i)
                entries.emplace_back(page + 4 + i * size, page + 4 + (i + 1) * size);
        }
        return entries;
    }

    kelptest::TempDir dir;
    TransactionSerials serials;
    ObjectStateMgr mgr{nullptr, &serials};
    Transaction writer;
};

TEST_F(ObjectStateMgrTest, TheIndexFileIsMadeAnewAndDeletedAtClose) {
    ObjectStateMgr other(nullptr, &serials);
    kelptest::writeFile(inDir("rps_state_index"), std::string(5000, 'x'));
    ASSERT_EQ(other.open(dir.path().c_str(), ObjectStateMgr::ReplicationIndexName), 0);
    uint32_t state = 0;
    EXPECT_EQ(other.findFirst(oid(10, 1, 1), state), 4);
    EXPECT_EQ(other.saveUpdateState(oid(10, 1, 1), 7), 0);
    Handle h = OSM_InvalidHandle;
    ASSERT_EQ(other.allocateHandle(h), 0);
    const std::string store = ObjectStateMgr::storeFileName(h);
    EXPECT_EQ(store, inDir("osm!oulstore[0]"));
    EXPECT_TRUE(kelptest::fileExists(store));
    EXPECT_TRUE(kelptest::fileExists(inDir("rps_state_index")));
    EXPECT_EQ(other.close(), 0);
    EXPECT_FALSE(kelptest::fileExists(inDir("rps_state_index")));
    EXPECT_FALSE(kelptest::fileExists(store));
    EXPECT_TRUE(kelptest::fileExists(inDir("zev_state_index"))); // the fixture's, still open
}

TEST_F(ObjectStateMgrTest, AStateIsSavedOnceListedOnceAndLeadsBackToItsTransaction) {
    Handle h = OSM_InvalidHandle;
    ASSERT_EQ(mgr.allocateHandle(h), 0);
    ASSERT_EQ(mgr.saveUpdateState(h, oid(10, 1, 2), &writer, OS_Updated, KomLSN(3, 500)), 0);
    // The state saved first stays.
    ASSERT_EQ(mgr.saveUpdateState(h, oid(10, 1, 2), &writer, OS_Deleted, KomLSN(4, 900)), 0);
    EXPECT_EQ(mgr.getStateCount(), 1u);

    Transaction* found = nullptr;
    uint32_t state = 0;
    KomLSN position;
    ASSERT_EQ(mgr.findSavedState(oid(10, 1, 0), found, state, position), 0);
    EXPECT_EQ(found, &writer);
    EXPECT_EQ(state, uint32_t(OS_Updated));
    EXPECT_EQ(position, KomLSN(3, 500));

    auto entries = readBack(h, false);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(le::getU32(entries[0].data()), uint32_t(OS_Updated));
    DskObjectId listed = getObjectStateKey(entries[0].data() + 12);
    EXPECT_EQ(std::memcmp(&listed, &(const DskObjectId&)oid(10, 1, 2), sizeof listed), 0);

    // Of two editions the lower one is found.
    ASSERT_EQ(mgr.saveUpdateState(h, oid(10, 5, 4), &writer, OS_Updated, KomLSN(5, 4)), 0);
    ASSERT_EQ(mgr.saveUpdateState(h, oid(10, 5, 3), &writer, OS_Created, KomLSN(5, 3)), 0);
    ASSERT_EQ(mgr.findSavedState(oid(10, 5, 9), found, state, position), 0);
    EXPECT_EQ(state, uint32_t(OS_Created));
    EXPECT_EQ(position, KomLSN(5, 3));

    // A transaction that ended no longer answers to its serial.
    serials.release(writer);
    ASSERT_EQ(mgr.findSavedState(oid(10, 1, 1), found, state, position), 0);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(mgr.removeUpdateStates(h), 0);
    EXPECT_EQ(mgr.getStateCount(), 0u);
}

TEST_F(ObjectStateMgrTest, TheNextObjectsStateIsNotFound) {
    Handle h = OSM_InvalidHandle;
    ASSERT_EQ(mgr.allocateHandle(h), 0);
    Transaction* found = nullptr;
    uint32_t state = 0;
    KomLSN position;
    EXPECT_EQ(mgr.findSavedState(oid(10, 1, 1), found, state, position), 4) << "empty index";
    ASSERT_EQ(mgr.saveUpdateState(h, oid(10, 2, 1), &writer, OS_Updated, KomLSN(1, 1)), 0);
    ASSERT_EQ(mgr.saveUpdateState(h, oid(10, 1, 1, 3), &writer, OS_Updated, KomLSN(1, 2)), 0);
    EXPECT_EQ(mgr.findSavedState(oid(10, 1, 1), found, state, position), 4);
    EXPECT_EQ(mgr.findSavedState(oid(10, 1, 1, 2), found, state, position), 4);
    EXPECT_EQ(mgr.findSavedState(oid(10, 1, 1, 3), found, state, position), 0);
    EXPECT_EQ(mgr.findSavedState(oid(10, 3, 1), found, state, position), 4) << "past the last";
    EXPECT_EQ(mgr.removeUpdateStates(h), 0);
}

TEST_F(ObjectStateMgrTest, RemovalEndsEveryListedStateAndReportsMissingOnes) {
    ZevCapture capture(dir);
    Handle h = OSM_InvalidHandle;
    ASSERT_EQ(mgr.allocateHandle(h), 0);
    for (uint32_t i = 1; i <= 3; ++i)
        ASSERT_EQ(mgr.saveUpdateState(h, oid(20, i, 1), &writer, OS_Updated, KomLSN(1, i)), 0);
    uint8_t stray[ObjectStateMgr::UpdateEntrySize] = {};
    putObjectStateKey(stray + 12, oid(20, 99, 1));
    ASSERT_EQ(mgr.appendUpdate(h, stray), 0);
    const std::string store = ObjectStateMgr::storeFileName(h);

    EXPECT_EQ(mgr.removeUpdateStates(h), 3127);
    EXPECT_EQ(mgr.getStateCount(), 0u);
    uint32_t state = 0;
    for (uint32_t i = 1; i <= 3; ++i)
        EXPECT_EQ(mgr.findFirst(oid(20, i, 1), state), 4) << i;
    const std::string log = capture.text();
    EXPECT_NE(log.find("OSM entry: "), std::string::npos) << log;
    EXPECT_NE(log.find("not found"), std::string::npos) << log;
    // The handle was released: its store serves the next one.
    Handle again = OSM_InvalidHandle;
    ASSERT_EQ(mgr.allocateHandle(again), 0);
    EXPECT_EQ(again, h);
    EXPECT_EQ(ObjectStateMgr::storeFileName(again), store);
    EXPECT_EQ(readBack(again, false).size(), 0u);
    EXPECT_EQ(mgr.releaseHandle(again), 0);
}

// Lists stay in memory up to one page, then spill page by page.
TEST_F(ObjectStateMgrTest, ListsSpillToTheirFilePastOnePage) {
    struct Case {
        bool audit;
        uint32_t entrySize;
        uint32_t perPage;
        const char* file;
    };
    const Case cases[] = {
        {false, ObjectStateMgr::UpdateEntrySize, 481, "osm!oulstore[0]"},
        {true, ObjectStateMgr::AuditEntrySize, 1365, "osm!arlstore[0]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Handle h = OSM_InvalidHandle;
        ASSERT_EQ(c.audit ? mgr.allocateAuditListHandle(h) : mgr.allocateHandle(h), 0);
        EXPECT_EQ(ObjectStateMgr::storeFileName(h), inDir(c.file));
        auto entry = [&](uint32_t i) {
            std::vector<uint8_t> e(c.entrySize);
            for (uint32_t b = 0; b < c.entrySize; ++b)
                e[b] = uint8_t(i * 31 + b);
            return e;
        };
        auto append = [&](uint32_t i) {
            auto e = entry(i);
            return c.audit ? mgr.appendAuditRecord(h, e.data()) : mgr.appendUpdate(h, e.data());
        };
        for (uint32_t i = 0; i < c.perPage; ++i)
            ASSERT_EQ(append(i), 0);
        EXPECT_EQ(ObjectStateMgr::storeEndOffset(h), 0u);
        EXPECT_EQ(fileLength(inDir(c.file)), 0u);
        // A full page read back from memory only.
        auto inMemory = readBack(h, c.audit);
        ASSERT_EQ(inMemory.size(), c.perPage);
        EXPECT_EQ(fileLength(inDir(c.file)), 0u);

        ASSERT_EQ(append(c.perPage), 0);
        EXPECT_EQ(ObjectStateMgr::storeEndOffset(h), 16384u);
        EXPECT_EQ(fileLength(inDir(c.file)), 16384u);
        for (uint32_t i = c.perPage + 1; i < 2 * c.perPage + 7; ++i)
            ASSERT_EQ(append(i), 0);
        auto back = readBack(h, c.audit);
        ASSERT_EQ(back.size(), 2 * c.perPage + 7);
        for (uint32_t i = 0; i < back.size(); ++i)
            ASSERT_EQ(back[i], entry(i)) << i;
        EXPECT_EQ(ObjectStateMgr::storeEndOffset(h), 3u * 16384);
        // Read again: the same entries.
        EXPECT_EQ(readBack(h, c.audit).size(), back.size());

        EXPECT_EQ(c.audit ? mgr.releaseAuditListHandle(h) : mgr.releaseHandle(h), 0);
        EXPECT_EQ(ObjectStateMgr::storeEndOffset(h), 0u);
        EXPECT_EQ(fileLength(inDir(c.file)), 0u);
    }
}

TEST_F(ObjectStateMgrTest, AChangedPageIsWrittenBack) {
    Handle h = OSM_InvalidHandle;
    ASSERT_EQ(mgr.allocateHandle(h), 0);
    uint8_t e[ObjectStateMgr::UpdateEntrySize] = {};
    for (uint32_t i = 0; i < 500; ++i) {
        le::putU32(e, i);
        ASSERT_EQ(mgr.appendUpdate(h, e), 0);
    }
    ASSERT_EQ(mgr.rewindUpdateList(h), 0);
    uint8_t* page = nullptr;
    bool more = false;
    ASSERT_EQ(mgr.nextUpdateList(h, page, more), 0);
    ASSERT_TRUE(more);
    ASSERT_EQ(mgr.nextUpdateList(h, page, more), 0); // the second page: 19 entries
    ASSERT_TRUE(more);
    ASSERT_EQ(le::getU32(page), 19u);
    le::putU32(page + 4, 0xABCD);
    ASSERT_EQ(mgr.saveUpdateList(h), 0);
    auto back = readBack(h, false);
    ASSERT_EQ(back.size(), 500u);
    EXPECT_EQ(le::getU32(back[481].data()), 0xABCDu);
    EXPECT_EQ(le::getU32(back[480].data()), 480u);
    EXPECT_EQ(mgr.releaseHandle(h), 0);
}

TEST_F(ObjectStateMgrTest, HandlesHeldAtOnceHaveStoresOfTheirOwn) {
    Handle a = OSM_InvalidHandle, b = OSM_InvalidHandle, c = OSM_InvalidHandle;
    ASSERT_EQ(mgr.allocateHandle(a), 0);
    ASSERT_EQ(mgr.allocateHandle(b), 0);
    EXPECT_NE(a, b);
    EXPECT_EQ(ObjectStateMgr::storeFileName(b), inDir("osm!oulstore[1]"));
    ASSERT_EQ(mgr.releaseHandle(a), 0);
    ASSERT_EQ(mgr.allocateHandle(c), 0);
    EXPECT_EQ(c, a);
    EXPECT_EQ(mgr.getUpdateStoreCount(), 2u);
    EXPECT_EQ(mgr.getAuditStoreCount(), 0u);
    EXPECT_EQ(mgr.releaseHandle(b), 0);
    EXPECT_EQ(mgr.releaseHandle(c), 0);
}

TEST_F(ObjectStateMgrTest, ResetForgetsEveryState) {
    Handle h = OSM_InvalidHandle;
    ASSERT_EQ(mgr.allocateHandle(h), 0);
    // Enough states for a tree of several blocks.
    for (uint32_t i = 1; i <= 600; ++i)
        ASSERT_EQ(mgr.saveUpdateState(h, oid(30, i, 1), &writer, OS_Updated, KomLSN(1, i)), 0);
    EXPECT_EQ(mgr.getStateCount(), 600u);
    ASSERT_EQ(mgr.reset(), 0);
    EXPECT_EQ(mgr.getStateCount(), 0u);
    uint32_t state = 0;
    Transaction* found = nullptr;
    KomLSN position;
    EXPECT_EQ(mgr.findFirst(oid(30, 5, 1), state), 4);
    EXPECT_EQ(mgr.findSavedState(oid(30, 600, 1), found, state, position), 4);
    // The old list's states are gone: reported, never counted below zero.
    EXPECT_EQ(mgr.removeUpdateStates(h), 3127);
    EXPECT_EQ(mgr.getStateCount(), 0u);
    ASSERT_EQ(mgr.allocateHandle(h), 0);
    ASSERT_EQ(mgr.saveUpdateState(h, oid(30, 5, 1), &writer, OS_Deleted, KomLSN(2, 2)), 0);
    EXPECT_EQ(mgr.findFirst(oid(30, 5, 1), state), 0);
    EXPECT_EQ(state, uint32_t(OS_Deleted));
    EXPECT_EQ(mgr.removeUpdateStates(h), 0);
}

TEST_F(ObjectStateMgrTest, NettingStatesAreSetFoundAndChanged) {
    EXPECT_EQ(mgr.saveUpdateState(oid(40, 1, 1), 7), 0);
    EXPECT_EQ(mgr.saveUpdateState(oid(40, 1, 1), 3), 3016);
    EXPECT_EQ(mgr.getStateCount(), 1u);
    uint32_t state = 0;
    ASSERT_EQ(mgr.findFirst(oid(40, 1, 1), state), 0);
    EXPECT_EQ(state, 7u);
    EXPECT_EQ(mgr.update(oid(40, 1, 1), 5), 0);
    ASSERT_EQ(mgr.findFirst(oid(40, 1, 1), state), 0);
    EXPECT_EQ(state, 5u);
    EXPECT_EQ(mgr.update(oid(40, 2, 1), 5), 4);
    EXPECT_EQ(mgr.findFirst(oid(40, 1, 2), state), 4) << "the exact edition only";
}

TEST_F(ObjectStateMgrTest, ANullHandleEndsTheProcess) {
    uint8_t e[ObjectStateMgr::UpdateEntrySize] = {};
    EXPECT_EXIT(mgr.appendUpdate(OSM_InvalidHandle, e), ::testing::ExitedWithCode(255), "");
    EXPECT_EXIT(mgr.removeUpdateStates(OSM_InvalidHandle), ::testing::ExitedWithCode(255), "");
}

// ---- Transaction serials

TEST(TransactionSerialsTest, SerialsAreUniqueAmongLiveTransactionsAndLeadBack) {
    TransactionSerials serials;
    Transaction a, b, c;
    a.set(1, KomLSN(), KomLSN());
    b.set(uint64_t(1) << 32 | 1, KomLSN(), KomLSN()); // same low 32 bits as a
    c.set(3, KomLSN(), KomLSN());
    ASSERT_EQ(serials.assign(a), 0);
    ASSERT_EQ(serials.assign(b), 0);
    ASSERT_EQ(serials.assign(c), 0);
    const uint32_t sa = a.getSerial(), sb = b.getSerial(), sc = c.getSerial();
    EXPECT_NE(sa, 0u);
    EXPECT_NE(sa, sb);
    EXPECT_NE(sb, sc);
    EXPECT_NE(sa, sc);
    EXPECT_EQ(serials.find(sb), &b);
    EXPECT_EQ(serials.idOf(sb), uint64_t(1) << 32 | 1);
    EXPECT_EQ(serials.serialOf(1), sa);

    // Assigning again keeps the serial and follows a new id.
    b.set(50, KomLSN(), KomLSN());
    ASSERT_EQ(serials.assign(b), 0);
    EXPECT_EQ(b.getSerial(), sb);
    EXPECT_EQ(serials.serialOf(50), sb);
    EXPECT_EQ(serials.serialOf(uint64_t(1) << 32 | 1), 0u);

    serials.release(a);
    EXPECT_EQ(a.getSerial(), 0u);
    EXPECT_EQ(serials.find(sa), nullptr);
    EXPECT_EQ(serials.serialOf(1), 0u);
    EXPECT_EQ(serials.size(), 2u);

    // A bare id's serial is adopted by the transaction that takes the id.
    uint32_t bare = 0;
    ASSERT_EQ(serials.assignId(900, bare), 0);
    EXPECT_EQ(serials.find(bare), nullptr);
    EXPECT_EQ(serials.idOf(bare), 900u);
    a.set(900, KomLSN(), KomLSN());
    ASSERT_EQ(serials.assign(a), 0);
    EXPECT_EQ(a.getSerial(), bare);
    EXPECT_EQ(serials.find(bare), &a);
    serials.releaseId(900); // a transaction's entry stays
    EXPECT_EQ(serials.find(bare), &a);
    serials.release(a);
    serials.release(b);
    serials.release(c);
    EXPECT_EQ(serials.size(), 0u);
}

// ---- On an open database

constexpr uint16_t DataFile = 11;
constexpr ClassID Cls = 2100;
constexpr uint32_t DataLength = 200;
constexpr uint32_t Fillers = 1000;

class ObjectBuffer {
public:
    ObjectBuffer(const DskObjectId& id, uint32_t dataLength = DataLength)
        : _bytes(DskBuffer::HeaderSize + dataLength + 16, 0) {
        b()->file = DataFile;
        b()->oid = id;
        b()->length = 14 + dataLength;
    }
    DskBuffer* b() { return reinterpret_cast<DskBuffer*>(_bytes.data()); }
    uint8_t* data() { return b()->data(); }
    void fill(uint8_t seed) {
        for (uint32_t i = 0; i < b()->length - 14; ++i)
            data()[i] = uint8_t(seed + i * 7);
    }
    bool holds(uint8_t seed) {
        for (uint32_t i = 0; i < b()->length - 14; ++i)
            if (data()[i] != uint8_t(seed + i * 7)) return false;
        return true;
    }

private:
    std::vector<uint8_t> _bytes;
};

DskObjectId objectOid(uint32_t inst, uint32_t edition) {
    return DskObjectId{Cls, inst, 0, 0, 0, edition};
}

class ObjectStatesOnADatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        opentest::createDatabase(dir);
        ASSERT_EQ(db.initialiseDb("test", dir.path.c_str(), 0), 0);
        ASSERT_EQ(db.signOn(writerHandle, "writer", DbModeShared, DbUsageUpdate, false), 0);
        ASSERT_EQ(db.signOn(readerHandle, "reader", DbModeShared, DbUsageUpdate, false), 0);
        ASSERT_EQ(db.getControlFile()->assignControlRecord(DataFile, "", "data11", ControlFlagNew),
                  0);
        ASSERT_EQ(db.openDbFileByNumber(DataFile), 0);
        ASSERT_EQ(db.enterUserCall(writerHandle, writer), 0);
        ASSERT_EQ(db.enterUserCall(readerHandle, reader), 0);
        osm = db.getObjectStateMgr();
        ASSERT_NE(osm, nullptr);
        mgr = &db.getObjectMgr();
        // X and the fillers, committed.
        begin();
        ObjectBuffer x(objectOid(1, 1));
        x.fill(1);
        ASSERT_EQ(mgr->createObject(writer, x.b()), 0);
        for (uint32_t i = 0; i < Fillers; ++i) {
            ObjectBuffer f(objectOid(100 + i, 1));
            f.fill(uint8_t(i));
            ASSERT_EQ(mgr->createObject(writer, f.b()), 0);
        }
        commit();
        ASSERT_EQ(osm->getStateCount(), 0u);
    }
    void TearDown() override {
        if (writer) {
            if (writer->isInTransaction()) commit();
            db.leaveUserCall(0, writer);
            EXPECT_EQ(db.signOff(writerHandle), 0);
        }
        if (reader) {
            db.leaveUserCall(0, reader);
            EXPECT_EQ(db.signOff(readerHandle), 0);
        }
        EXPECT_EQ(db.finaliseDb(), 0);
    }

    void begin() {
        uint64_t id = 0;
        ASSERT_EQ(db.beginTransaction(writer, false, id), 0);
        ASSERT_NE(writer->getTransaction()->getSerial(), 0u);
    }
    void commit() {
        ASSERT_EQ(db.startCommit(writer), 0);
        ASSERT_EQ(db.commitTransaction(writer), 0);
    }

    // Changes X to seed 2, then every filler, so that X's changed record
    // leaves the small cache.
    void changeEverything() {
        begin();
        ObjectBuffer x(objectOid(1, 2));
        x.fill(2);
        ASSERT_EQ(mgr->updateObject(writer, x.b()), 0);
        for (uint32_t i = 0; i < Fillers; ++i) {
            ObjectBuffer f(objectOid(100 + i, 2));
            f.fill(uint8_t(i + 50));
            ASSERT_EQ(mgr->updateObject(writer, f.b()), 0);
        }
    }

    // X as the user sees it: 0 and the seed it holds (0xFF for none).
    int readX(DbUser* user, uint8_t& seed, uint32_t& edition) {
        ObjectBuffer x(objectOid(1, 0));
        int rc = mgr->getObject(user, x.b());
        seed = 0xFF;
        edition = x.b()->oid.edition;
        for (uint8_t s : {uint8_t(1), uint8_t(2)})
            if (rc == 0 && x.holds(s)) seed = s;
        return rc;
    }

    std::string storeFile() { return std::string(osm->getDirectory()) + "osm!oulstore[0]"; }

    opentest::DatabaseDir dir{"ObjectCacheSizeLimit=131072\nPercentOverlayGoal=0\n"};
    Database db;
    DskHandle writerHandle;
    DskHandle readerHandle;
    DbUser* writer = nullptr;
    DbUser* reader = nullptr;
    ObjectMgr* mgr = nullptr;
    ObjectStateMgr* osm = nullptr;
};

TEST_F(ObjectStatesOnADatabaseTest, OthersReadTheCommittedImageOfAnEvictedChangeUntilCommit) {
    changeEverything();
    // X's change left the cache: its state is saved, and the transaction's
    // update list went past one page into its file.
    uint32_t state = 0;
    ASSERT_EQ(osm->findFirst(objectOid(1, 2), state), 0);
    EXPECT_EQ(state, uint32_t(OS_Updated));
    EXPECT_GT(osm->getStateCount(), ObjectStateMgr::UpdateEntriesPerPage);
    EXPECT_GE(fileLength(storeFile()), 16384u);

    uint8_t seed = 0;
    uint32_t edition = 0;
    ASSERT_EQ(readX(reader, seed, edition), 0);
    EXPECT_EQ(seed, 1) << "another user sees the committed image";
    EXPECT_EQ(edition, 1u);
    ASSERT_EQ(readX(writer, seed, edition), 0);
    EXPECT_EQ(seed, 2) << "the changing transaction sees its own";
    EXPECT_EQ(edition, 2u);
    // A filler read by the other user: committed too.
    ObjectBuffer f(objectOid(100, 0));
    ASSERT_EQ(mgr->getObject(reader, f.b()), 0);
    EXPECT_TRUE(f.holds(0));

    commit();
    EXPECT_EQ(osm->getStateCount(), 0u);
    EXPECT_EQ(osm->findFirst(objectOid(1, 2), state), 4);
    EXPECT_EQ(fileLength(storeFile()), 0u) << "the list's store is released";
    ASSERT_EQ(readX(reader, seed, edition), 0);
    EXPECT_EQ(seed, 2);
    EXPECT_EQ(edition, 2u);
}

TEST_F(ObjectStatesOnADatabaseTest, AbortEndsTheStatesAndOthersKeepTheCommittedImage) {
    changeEverything();
    ASSERT_GT(osm->getStateCount(), 0u);
    uint8_t seed = 0;
    uint32_t edition = 0;
    ASSERT_EQ(readX(reader, seed, edition), 0);
    EXPECT_EQ(seed, 1);

    ASSERT_EQ(db.abortTransaction(writer), 0);
    EXPECT_EQ(osm->getStateCount(), 0u);
    EXPECT_EQ(fileLength(storeFile()), 0u);
    for (DbUser* user : {reader, writer}) {
        ASSERT_EQ(readX(user, seed, edition), 0);
        EXPECT_EQ(seed, 1);
        EXPECT_EQ(edition, 1u);
    }
    // The next transaction gets the released store again.
    changeEverything();
    EXPECT_GE(fileLength(storeFile()), 16384u);
    EXPECT_EQ(osm->getUpdateStoreCount(), 1u);
    commit();
    EXPECT_EQ(osm->getStateCount(), 0u);
}

TEST_F(ObjectStatesOnADatabaseTest, ABeforeImageInAnEarlierJournalIsStillRead) {
    begin();
    ObjectBuffer x(objectOid(1, 2));
    x.fill(2);
    ASSERT_EQ(mgr->updateObject(writer, x.b()), 0);
    const uint32_t journal = db.getAuditor()->getCurrentJournalNumber();
    ASSERT_EQ(db.switchJournal(SwitchForced, 0), 0);
    ASSERT_NE(db.getAuditor()->getCurrentJournalNumber(), journal);
    for (uint32_t i = 0; i < Fillers; ++i) {
        ObjectBuffer f(objectOid(100 + i, 2));
        f.fill(uint8_t(i + 50));
        ASSERT_EQ(mgr->updateObject(writer, f.b()), 0);
    }
    uint32_t state = 0;
    ASSERT_EQ(osm->findFirst(objectOid(1, 2), state), 0);
    uint8_t seed = 0;
    uint32_t edition = 0;
    ASSERT_EQ(readX(reader, seed, edition), 0);
    EXPECT_EQ(seed, 1);
    commit();
    ASSERT_EQ(readX(reader, seed, edition), 0);
    EXPECT_EQ(seed, 2);
}

TEST_F(ObjectStatesOnADatabaseTest, ADeletedObjectReadsAsCommittedAndHasOneStateOnly) {
    begin();
    ObjectBuffer gone(objectOid(1, 1));
    ASSERT_EQ(mgr->deleteObject(writer, gone.b()), 0);
    for (uint32_t i = 0; i < Fillers; ++i) {
        ObjectBuffer f(objectOid(100 + i, 2));
        f.fill(uint8_t(i + 50));
        ASSERT_EQ(mgr->updateObject(writer, f.b()), 0);
    }
    // Every state held is one of a changed object: X's delete and the
    // fillers whose changes left the cache.
    uint32_t state = 0;
    ASSERT_EQ(osm->findFirst(objectOid(1, 1), state), 0);
    EXPECT_EQ(state, uint32_t(OS_Deleted));
    uint32_t fillerStates = 0;
    for (uint32_t i = 0; i < Fillers; ++i)
        if (osm->findFirst(objectOid(100 + i, 2), state) == 0) ++fillerStates;
    EXPECT_GT(fillerStates, 0u);
    EXPECT_EQ(osm->getStateCount(), fillerStates + 1);

    uint8_t seed = 0;
    uint32_t edition = 0;
    ASSERT_EQ(readX(reader, seed, edition), 0);
    EXPECT_EQ(seed, 1);
    EXPECT_EQ(readX(writer, seed, edition), 4);
    commit();
    EXPECT_EQ(osm->getStateCount(), 0u);
    EXPECT_EQ(readX(reader, seed, edition), 4);
}

} // namespace
