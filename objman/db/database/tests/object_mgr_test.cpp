// The object manager of the database files on a real, open database: a
// signed-on user in journalled transactions creates, reads, updates and
// deletes objects, collections and large objects through object buffers;
// the edition, size and identifier rules; the counts, lists, bulk deletes and
// orphan scans over the file's indexes; the read-access switch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "cache/cache_mgr.h"
#include "database/object_mgr.h"
#include "dsk_buffer.h"
#include "dsk_object_id.h"
#include "tests/support/open_database_support.h"

KELPTEST_OWN_INI_FILE();

namespace {

using namespace zev;

constexpr uint16_t DataFile = 11;
constexpr ClassID Cls = 2100;      // a user class
constexpr ClassID OtherCls = 2101; // the class after it
constexpr ClassID CollCls = 2200;  // a collection class

// An object buffer: the 43-byte header and room for `room` data bytes.
class Buffer {
public:
    Buffer(uint16_t file, const DskObjectId& oid, uint32_t dataLength, uint32_t room = 0)
        : _bytes(DskBuffer::HeaderSize + std::max(dataLength, room) + 16, 0) {
        b()->file = file;
        b()->oid = oid;
        b()->length = 14 + dataLength;
    }
    DskBuffer* b() { return reinterpret_cast<DskBuffer*>(_bytes.data()); }
    uint8_t* data() { return b()->data(); }
    uint32_t dataLength() { return b()->length - 14; }
    void fill(uint8_t seed) {
        for (uint32_t i = 0; i < dataLength(); ++i) data()[i] = uint8_t(seed + i * 7);
    }
    bool holds(uint8_t seed) {
        for (uint32_t i = 0; i < dataLength(); ++i)
            if (data()[i] != uint8_t(seed + i * 7)) return false;
        return true;
    }
    // Bytes past the buffer's length stay untouched by reads.
    bool tailUntouched() {
        for (size_t i = DskBuffer::HeaderSize + dataLength(); i < _bytes.size(); ++i)
            if (_bytes[i] != 0xEE) return false;
        return true;
    }
    void markTail() {
        std::fill(_bytes.begin() + DskBuffer::HeaderSize + dataLength(), _bytes.end(), 0xEE);
    }

private:
    std::vector<uint8_t> _bytes;
};

DskObjectId objectOid(ClassID cls, uint32_t inst, uint32_t edition = 1) {
    return DskObjectId{cls, inst, 0, 0, 0, edition};
}
DskObjectId blobOid(ClassID parent, uint32_t inst, uint8_t sub, uint32_t edition = 1) {
    return DskObjectId{0, inst, parent, 1, sub, edition};
}
DskObjectId collHeaderOid(ClassID parent, uint32_t inst, uint32_t edition = 1) {
    return DskObjectId{CollCls, inst, parent, 1, 0, edition};
}
DskObjectId collBlockOid(ClassID parent, uint32_t inst, uint32_t edition = 1) {
    return DskObjectId{CollCls, inst, parent, 0, 0, edition};
}

class ObjectMgrTest : public ::testing::Test {
protected:
    void SetUp() override {
        db.getLog().setChainedLog(&capture.log);
        opentest::createDatabase(dir);
        ASSERT_EQ(db.initialiseDb("test", dir.path.c_str(), 0), 0);
        ASSERT_EQ(db.signOn(handle, "tester", DbModeShared, DbUsageUpdate, false), 0);
        ASSERT_EQ(db.getControlFile()->assignControlRecord(DataFile, "", "data11", ControlFlagNew),
                  0);
        ASSERT_EQ(db.openDbFileByNumber(DataFile), 0);
        openFile(DataFile);
        ASSERT_EQ(db.enterUserCall(handle, user), 0);
        mgr = &db.getObjectMgr();
    }
    void TearDown() override {
        if (user) {
            if (user->isInTransaction()) commit();
            db.leaveUserCall(0, user);
            EXPECT_EQ(db.signOff(handle), 0);
        }
        EXPECT_EQ(db.finaliseDb(), 0);
        db.getLog().setChainedLog(nullptr);
    }

    // Opens the file; its changes are journalled with the database's
    // auditor.
    void openFile(uint16_t number) {
        DbFile* file = nullptr;
        ASSERT_EQ(db.getOpenDbFile(number, file), 0);
        EXPECT_EQ(file->getAuditor(), db.getAuditor());
        EXPECT_NE(file->getIndexJournal(), nullptr);
    }
    void begin() {
        uint64_t id = 0;
        ASSERT_EQ(db.beginTransaction(user, false, id), 0);
    }
    void commit() {
        ASSERT_EQ(db.startCommit(user), 0);
        ASSERT_EQ(db.commitTransaction(user), 0);
    }
    // Creates in a transaction of its own.
    void create(Buffer& buffer) {
        begin();
        ASSERT_EQ(mgr->createObject(user, buffer.b()), 0);
        commit();
    }
    std::string logText() { return capture.text(); }

    opentest::DatabaseDir dir;
    opentest::CaptureLog capture{dir.temp};
    Database db;
    DskHandle handle;
    DbUser* user = nullptr;
    ObjectMgr* mgr = nullptr;
};

// ---- single objects --------------------------------------------------------------------------

TEST_F(ObjectMgrTest, ObjectsAreCreatedReadUpdatedAndDeleted) {
    Buffer made(DataFile, objectOid(Cls, 1), 40);
    made.fill(1);
    made.b()->versionInfo.version2 = 1234; // incarnation
    create(made);

    Buffer read(DataFile, objectOid(Cls, 1, 0), 40);
    read.markTail();
    ASSERT_EQ(mgr->getObject(user, read.b()), 0);
    EXPECT_TRUE(read.holds(1));
    EXPECT_TRUE(read.tailUntouched());
    EXPECT_EQ(+read.b()->oid.edition, 1u);
    EXPECT_EQ(+read.b()->versionInfo.version2, 1234u);
    EXPECT_EQ(+read.b()->flag, DskBuffer::IN_USE);

    Buffer changed(DataFile, objectOid(Cls, 1, 2), 40);
    changed.fill(9);
    changed.b()->versionInfo.version2 = 1234;
    begin();
    ASSERT_EQ(mgr->updateObject(user, changed.b()), 0);
    // Inside the updating transaction the image reads as updated.
    Buffer mine(DataFile, objectOid(Cls, 1, 2), 40);
    mine.b()->versionInfo.version2 = 1234;
    ASSERT_EQ(mgr->getObject(user, mine.b()), 0);
    EXPECT_TRUE(mine.holds(9));
    EXPECT_EQ(+mine.b()->flag, DskBuffer::UPDATED);
    commit();

    Buffer edition(DataFile, objectOid(Cls, 1, 0), 40);
    ASSERT_EQ(mgr->getEdition(user, edition.b()), 0);
    EXPECT_EQ(+edition.b()->oid.edition, 2u);
    EXPECT_EQ(+edition.b()->length, 14u + 40) << "an object's length is the schema's";

    begin();
    Buffer gone(DataFile, objectOid(Cls, 1, 2), 40);
    ASSERT_EQ(mgr->deleteObject(user, gone.b()), 0);
    commit();
    Buffer after(DataFile, objectOid(Cls, 1, 0), 40);
    EXPECT_EQ(mgr->getObject(user, after.b()), 4);
    EXPECT_EQ(mgr->getEdition(user, after.b()), 4);

    DbStatistics& stats = db.getStatistics();
    EXPECT_EQ(stats.objectCreates.load(), 1u);
    EXPECT_EQ(stats.objectUpdates.load(), 1u);
    EXPECT_EQ(stats.objectDeletes.load(), 1u);
    EXPECT_EQ(stats.objectGets.load(), 3u); // two gets and one get-edition
}

TEST_F(ObjectMgrTest, CreateChecksEditionAndLength) {
    begin();
    Buffer zero(DataFile, objectOid(Cls, 2, 0), 8);
    EXPECT_EQ(mgr->createObject(user, zero.b()), 3048);
    Buffer empty(DataFile, objectOid(Cls, 3, 1), 0);
    empty.b()->length = 0;
    EXPECT_EQ(mgr->createObject(user, empty.b()), 0);
    Buffer zeroUpdate(DataFile, objectOid(Cls, 3, 0), 8);
    EXPECT_EQ(mgr->updateObject(user, zeroUpdate.b()), 3048);
    commit();
    // Nothing was written for the empty create.
    Buffer read(DataFile, objectOid(Cls, 3, 0), 0);
    EXPECT_EQ(mgr->getObject(user, read.b()), 4);
    EXPECT_EQ(db.getStatistics().objectCreates.load(), 0u);
    std::string log = logText();
    EXPECT_NE(log.find("contains an invalid zero edition"), std::string::npos);
}

TEST_F(ObjectMgrTest, UpdatesOutsideATransactionAreRefused) {
    Buffer made(DataFile, objectOid(Cls, 4), 8);
    EXPECT_EQ(mgr->createObject(user, made.b()), 3012);
    EXPECT_EQ(mgr->deleteObject(user, made.b()), 3012);
    EXPECT_NE(logText().find("ObjectMgr::createObject"), std::string::npos);
}

TEST_F(ObjectMgrTest, TransientIdentifiersAreRefusedUnlessAccepted) {
    // A transient class, and a sub-object whose parent's class is transient.
    const DskObjectId transient[] = {objectOid(transientClassIdOf(Cls), 1),
                                     blobOid(transientClassIdOf(Cls), 1, 1)};
    begin();
    for (const DskObjectId& oid : transient) {
        Buffer buffer(DataFile, oid, 16);
        EXPECT_EQ(mgr->getObject(user, buffer.b()), 3100);
        EXPECT_EQ(mgr->getEdition(user, buffer.b()), 3100);
        EXPECT_EQ(mgr->createObject(user, buffer.b()), 3100);
        EXPECT_EQ(mgr->updateObject(user, buffer.b()), 3100);
        EXPECT_EQ(mgr->deleteObject(user, buffer.b()), 3100);
    }
    std::string log = logText();
    EXPECT_NE(log.find("Error - illegal transient OID: "), std::string::npos);
    for (const char* at : {"@72", "@304", "@396", "@529", "@470"})
        EXPECT_NE(log.find(at), std::string::npos) << at;

    // The transient database's build stores them.
    mgr->setTransientOidsAccepted(true);
    Buffer buffer(DataFile, transient[0], 16);
    buffer.fill(3);
    EXPECT_EQ(mgr->createObject(user, buffer.b()), 0);
    commit();
    Buffer read(DataFile, transient[0], 16);
    EXPECT_EQ(mgr->getObject(user, read.b()), 0);
    EXPECT_TRUE(read.holds(3));
    mgr->setTransientOidsAccepted(false);
}

TEST_F(ObjectMgrTest, ReadsEnforceTheEditionAndIncarnationRules) {
    Buffer made(DataFile, objectOid(Cls, 5, 3), 12);
    made.b()->versionInfo.version2 = 1000;
    create(made);

    struct Case {
        uint32_t clientEdition;
        uint32_t clientIncarnation;
        uint32_t role;
        int expected;
    } cases[] = {
        {0, 0, DB_Primary, 0},       // no cached copy
        {2, 999, DB_Primary, 0},     // an older edition: any incarnation
        {3, 1000, DB_Primary, 0},    // the same edition and incarnation
        {3, 999, DB_Primary, 3136},  // the same edition, another incarnation
        {4, 1000, DB_Primary, 3048}, // the client is ahead of the database
        {4, 1000, DB_Secondary, 3136},
    };
    for (const Case& c : cases) {
        db.setDatabaseRole(c.role);
        Buffer read(DataFile, objectOid(Cls, 5, c.clientEdition), 12);
        read.b()->versionInfo.version2 = c.clientIncarnation;
        EXPECT_EQ(mgr->getObject(user, read.b()), c.expected)
            << c.clientEdition << " " << c.clientIncarnation << " " << c.role;
    }
    db.setDatabaseRole(DB_NoRole);
    std::string log = logText();
    EXPECT_NE(log.find("Client Node edition invalid for oid="), std::string::npos);
    EXPECT_NE(log.find("database edition=3, client edition=4, state=committed"),
              std::string::npos);
    EXPECT_NE(log.find("Client Node object incarnation invalid for oid="), std::string::npos);
}

TEST_F(ObjectMgrTest, AnObjectOfAnotherSizeThanTheSchemaGives3039) {
    Buffer made(DataFile, objectOid(Cls, 6), 30);
    create(made);
    for (uint32_t schemaData : {29u, 31u, 0u}) {
        Buffer read(DataFile, objectOid(Cls, 6, 0), schemaData, 64);
        read.markTail();
        EXPECT_EQ(mgr->getObject(user, read.b()), 3039) << schemaData;
        EXPECT_TRUE(read.tailUntouched()) << schemaData;
    }
    // Collection headers follow the same rule.
    Buffer header(DataFile, collHeaderOid(Cls, 6), 20);
    create(header);
    Buffer wrong(DataFile, collHeaderOid(Cls, 6, 0), 19, 40);
    EXPECT_EQ(mgr->getObject(user, wrong.b()), 3039);
    Buffer right(DataFile, collHeaderOid(Cls, 6, 0), 20);
    EXPECT_EQ(mgr->getObject(user, right.b()), 0);
    EXPECT_NE(logText().find("Schema / Database object size mismatch: oid="), std::string::npos);
}

TEST_F(ObjectMgrTest, ReadOnlyFilesAreReadFromTheirRecordsAndRefuseUpdates) {
    constexpr uint16_t SystemFile = 22;
    openFile(SystemFile);
    Buffer made(SystemFile, objectOid(Cls, 30), 24);
    made.fill(4);
    create(made);
    ASSERT_EQ(db.setSystemFilesReadOnly(true), 0);

    Buffer read(SystemFile, objectOid(Cls, 30, 0), 24);
    read.b()->flag = DskBuffer::UPDATED;
    ASSERT_EQ(mgr->getObject(user, read.b()), 0);
    EXPECT_TRUE(read.holds(4));
    EXPECT_EQ(+read.b()->flag, DskBuffer::IN_USE);
    Buffer missing(SystemFile, objectOid(Cls, 31, 0), 24);
    EXPECT_EQ(mgr->getObject(user, missing.b()), 4);
    Buffer size(SystemFile, objectOid(Cls, 30, 0), 25);
    EXPECT_EQ(mgr->getObject(user, size.b()), 3039);

    begin();
    Buffer update(SystemFile, objectOid(Cls, 30, 2), 24);
    EXPECT_EQ(mgr->updateObject(user, update.b()), 3083);
    commit();
    ASSERT_EQ(db.setSystemFilesReadOnly(false), 0);
    std::string log = logText();
    EXPECT_NE(log.find("Attempt to update read-only file: "), std::string::npos);
    EXPECT_NE(log.find("@(547)"), std::string::npos);
}

// ---- collections ----------------------------------------------------------------------------

TEST_F(ObjectMgrTest, CollectionBlocksFitTheirBufferOrGive3115) {
    // A collection header owned by object (Cls, 7), and one block of it
    // whose image carries the header's key at data byte 1.
    Buffer owner(DataFile, objectOid(Cls, 7), 4);
    create(owner);
    Buffer block(DataFile, collBlockOid(Cls, 7), 100);
    block.fill(5);
    create(block);

    // At least the stored length: success, the buffer's length becomes it.
    for (uint32_t room : {100u, 160u}) {
        Buffer read(DataFile, collBlockOid(Cls, 7, 0), room);
        ASSERT_EQ(mgr->getObject(user, read.b()), 0) << room;
        EXPECT_EQ(+read.b()->length, 14u + 100);
        EXPECT_TRUE(read.holds(5));
    }
    // Smaller by one, two or many bytes: 3115, the length needed in the
    // buffer and nothing written past the buffer; the retry succeeds.
    for (uint32_t room : {99u, 98u, 10u}) {
        Buffer read(DataFile, collBlockOid(Cls, 7, 0), room, 120);
        read.markTail();
        ASSERT_EQ(mgr->getObject(user, read.b()), 3115) << room;
        EXPECT_EQ(+read.b()->length, 14u + 100) << room;
        for (size_t i = room; i < 120; ++i)
            ASSERT_EQ(read.data()[i], 0xEE) << "written past the buffer at " << i;
        ASSERT_EQ(mgr->getObject(user, read.b()), 0);
        EXPECT_TRUE(read.holds(5));
    }
    EXPECT_EQ(logText().find("@(180)"), std::string::npos) << "3115 is not logged";
}

TEST_F(ObjectMgrTest, CollectionBlocksAreRewrittenInPlaceOrRelocated) {
    Buffer block(DataFile, collBlockOid(Cls, 8), 64);
    block.fill(1);
    create(block);
    struct Step {
        uint32_t length;
        uint8_t seed;
    } steps[] = {{64, 2}, {200, 3}, {200, 4}, {17, 5}, {5000, 6}};
    uint32_t edition = 1;
    for (const Step& s : steps) {
        Buffer update(DataFile, collBlockOid(Cls, 8, ++edition), s.length);
        update.fill(s.seed);
        begin();
        ASSERT_EQ(mgr->updateObject(user, update.b()), 0) << s.length;
        commit();
        Buffer read(DataFile, collBlockOid(Cls, 8, 0), 6000);
        ASSERT_EQ(mgr->getObject(user, read.b()), 0);
        EXPECT_EQ(+read.b()->length, 14 + s.length);
        EXPECT_EQ(+read.b()->oid.edition, edition);
        EXPECT_TRUE(read.holds(s.seed)) << s.length;
        Buffer head(DataFile, collBlockOid(Cls, 8, 0), 0);
        ASSERT_EQ(mgr->getEdition(user, head.b()), 0);
        EXPECT_EQ(+head.b()->length, 14 + s.length);
        EXPECT_EQ(+head.b()->oid.edition, edition);
    }
    // An update that does not advance the edition is refused by the file.
    Buffer stale(DataFile, collBlockOid(Cls, 8, edition), 5000);
    begin();
    EXPECT_EQ(mgr->updateObject(user, stale.b()), 3049);
    commit();
}

// ---- large objects --------------------------------------------------------------------------

TEST_F(ObjectMgrTest, BlobsRoundTripWhileGrowingAndShrinking) {
    Buffer parent(DataFile, objectOid(Cls, 9), 4);
    create(parent);
    const uint32_t sizes[] = {0, 16384, 16385, 1 << 20, 16385, 0, 1 << 20, 100, 16384};
    uint32_t edition = 1;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        Buffer blob(DataFile, blobOid(Cls, 9, 1, edition), sizes[i]);
        blob.fill(uint8_t(i));
        begin();
        ASSERT_EQ(i == 0 ? mgr->createObject(user, blob.b()) : mgr->updateObject(user, blob.b()),
                  0)
            << sizes[i];
        commit();
        Buffer read(DataFile, blobOid(Cls, 9, 1, edition), sizes[i]);
        read.markTail();
        ASSERT_EQ(mgr->getObject(user, read.b()), 0) << sizes[i];
        EXPECT_TRUE(read.holds(uint8_t(i))) << sizes[i];
        EXPECT_TRUE(read.tailUntouched()) << sizes[i];
        Buffer head(DataFile, blobOid(Cls, 9, 1, 0), 0);
        ASSERT_EQ(mgr->getEdition(user, head.b()), 0);
        EXPECT_EQ(+head.b()->length, 14 + sizes[i]);
        EXPECT_EQ(+head.b()->oid.edition, edition);
        ++edition;
    }
}

TEST_F(ObjectMgrTest, BlobReadsCheckTheParentsEditionAndSize) {
    Buffer blob(DataFile, blobOid(Cls, 10, 1, 5), 300);
    create(blob);
    struct Case {
        uint32_t clientEdition;
        uint32_t expectedData;
        int expected;
    } cases[] = {
        {5, 300, 0},
        {0, 300, 3048},          // a zero edition is no request
        {4, 300, 3049},          // the parent's copy is out of date
        {6, 300, 3048},          // the client is ahead
        {5, 299, 3039},          // the parent expects another size
        {5, 301, 3039},
        {5, 20000, 3039},        // a head record of another length
    };
    for (const Case& c : cases) {
        Buffer read(DataFile, blobOid(Cls, 10, 1, c.clientEdition), c.expectedData, 400);
        read.markTail();
        EXPECT_EQ(mgr->getObject(user, read.b()), c.expected) << c.clientEdition << " "
                                                              << c.expectedData;
        EXPECT_TRUE(read.tailUntouched());
    }
    std::string log = logText();
    EXPECT_NE(log.find("Zero edition invalid in getObject request for oid="), std::string::npos);
    EXPECT_NE(log.find("Parent / Blob object size mismatch: oid="), std::string::npos);
    EXPECT_NE(log.find("parent expects size=317, actual size=316"), std::string::npos);
}

// ---- identifiers, counts and lists ------------------------------------------------------------

class ObjectMgrIndexTest : public ObjectMgrTest {
protected:
    // Objects of Cls 1 to n (and one of OtherCls) in one transaction.
    void populate(uint32_t n) {
        begin();
        for (uint32_t i = 1; i <= n; ++i) {
            Buffer b(DataFile, objectOid(Cls, i), 8);
            ASSERT_EQ(mgr->createObject(user, b.b()), 0);
        }
        Buffer other(DataFile, objectOid(OtherCls, 1), 8);
        ASSERT_EQ(mgr->createObject(user, other.b()), 0);
        commit();
    }
};

TEST_F(ObjectMgrIndexTest, GetOidGivesTheHighestInstanceOfAClass) {
    Buffer probe(DataFile, objectOid(Cls, 77), 0);
    ASSERT_EQ(mgr->getOid(user, probe.b()), 0);
    EXPECT_EQ(+probe.b()->oid.instId, 0u) << "no instances";
    populate(5);
    ASSERT_EQ(mgr->getOid(user, probe.b()), 0);
    EXPECT_EQ(+probe.b()->oid.instId, 5u);
    // A collection of the class with a higher instance number wins.
    Buffer header(DataFile, DskObjectId{Cls, 12, OtherCls, 1, 0, 1}, 8);
    create(header);
    ASSERT_EQ(mgr->getOid(user, probe.b()), 0);
    EXPECT_EQ(+probe.b()->oid.instId, 12u);
    Buffer noFile(0, objectOid(Cls, 77), 0);
    ASSERT_EQ(mgr->getOid(user, noFile.b()), 0);
    EXPECT_EQ(+noFile.b()->oid.instId, 0u);
}

TEST_F(ObjectMgrIndexTest, CountsAndFirstAndLastInstancesSpanManyPages) {
    populate(200);
    uint32_t count = 0;
    ASSERT_EQ(mgr->getInstanceCount(user, DataFile, Cls, count), 0);
    EXPECT_EQ(count, 200u);
    ASSERT_EQ(mgr->countInstances(user, DataFile, Cls, count), 0);
    EXPECT_EQ(count, 200u);
    ASSERT_EQ(mgr->getInstanceCount(user, DataFile, OtherCls, count), 0);
    EXPECT_EQ(count, 1u);
    ASSERT_EQ(mgr->getInstanceCount(user, DataFile, Cls + 50, count), 0);
    EXPECT_EQ(count, 0u);

    ShortDskObjectId first{}, last{};
    ASSERT_EQ(mgr->getFirstInstance(user, DataFile, Cls, first), 0);
    ASSERT_EQ(mgr->getLastInstance(user, DataFile, Cls, last), 0);
    EXPECT_EQ(+first.classId, Cls);
    EXPECT_EQ(+first.instId, 1u);
    EXPECT_EQ(+last.classId, Cls);
    EXPECT_EQ(+last.instId, 200u);
    ASSERT_EQ(mgr->getFirstInstance(user, DataFile, Cls + 50, first), 0);
    ASSERT_EQ(mgr->getLastInstance(user, DataFile, Cls + 50, last), 0);
    EXPECT_EQ(+first.classId, 0);
    EXPECT_EQ(+last.classId, 0);

    // File 0 gives empty results.
    ASSERT_EQ(mgr->countInstances(user, 0, Cls, count), 0);
    EXPECT_EQ(count, 0u);
    ASSERT_EQ(mgr->getInstanceCount(user, 0, Cls, count), 0);
    EXPECT_EQ(count, 0u);
    ASSERT_EQ(mgr->getFirstInstance(user, 0, Cls, first), 0);
    EXPECT_EQ(+first.instId, 0u);
}

TEST_F(ObjectMgrIndexTest, ListsStopAtTheClassOrTheWantedCount) {
    populate(100);
    ShortOidList list;
    uint8_t more = 0;
    list.entries = 86;
    ASSERT_EQ(mgr->getOidList(user, DataFile, ShortDskObjectId{Cls, 0}, list, more), 0);
    EXPECT_EQ(+list.entries, 86);
    EXPECT_EQ(more, 1);
    EXPECT_EQ(+list.keys[85].instId, 86u);
    list.entries = 86; // more than remain: cut at the next class
    ASSERT_EQ(mgr->getOidList(user, DataFile, ShortDskObjectId{Cls, 87}, list, more), 0);
    EXPECT_EQ(+list.entries, 14);
    EXPECT_EQ(more, 0);
    list.entries = 500; // clamped to the list's room
    ASSERT_EQ(mgr->getOidList(user, DataFile, ShortDskObjectId{Cls, 0}, list, more), 0);
    EXPECT_EQ(+list.entries, 86);

    // Collections of the class and a blob of object (Cls, 100).
    Buffer header(DataFile, DskObjectId{Cls, 300, OtherCls, 1, 0, 1}, 8);
    create(header);
    Buffer blob(DataFile, blobOid(Cls, 100, 1), 8);
    create(blob);

    zev::OidKeyList keys;
    keys.entries = 51;
    ASSERT_EQ(mgr->getClassInstancesFrom(user, DataFile, OidKey{Cls, 90, 0, 0, 0}, keys, more), 0);
    ASSERT_EQ(+keys.entries, 12); // objects 90 to 100, then the collection of Cls
    EXPECT_EQ(+keys.keys[0].instId, 90u);
    EXPECT_EQ(+keys.keys[10].instId, 100u);
    EXPECT_EQ(+keys.keys[10].parClassId, 0);
    EXPECT_EQ(+keys.keys[11].instId, 300u);
    EXPECT_EQ(+keys.keys[11].parClassId, OtherCls);
    EXPECT_EQ(more, 0);

    keys.entries = 51;
    ASSERT_EQ(mgr->getObjectsFrom(user, DataFile, OidKey{Cls, 90, 0, 0, 0}, keys, more), 0);
    // Objects 90 to 100, the object of OtherCls, then every sub-object (the
    // blob sorts first: class 0).
    ASSERT_EQ(+keys.entries, 14);
    EXPECT_EQ(+keys.keys[11].classId, OtherCls);
    EXPECT_EQ(+keys.keys[12].classId, 0);
    EXPECT_EQ(+keys.keys[13].instId, 300u);

    keys.entries = 5; // the wanted count reached in the object index
    ASSERT_EQ(mgr->getObjectsFrom(user, DataFile, OidKey{Cls, 1, 0, 0, 0}, keys, more), 0);
    EXPECT_EQ(+keys.entries, 5);
    EXPECT_EQ(more, 1);

    keys.entries = 51;
    ASSERT_EQ(mgr->getObjectsFrom(user, 0, OidKey{Cls, 1, 0, 0, 0}, keys, more), 0);
    EXPECT_EQ(+keys.entries, 0);
}

// ---- bulk deletes and orphans ---------------------------------------------------------------

TEST_F(ObjectMgrIndexTest, DeletingAClassTakesItsSubObjectsAlong) {
    populate(120);
    begin();
    Buffer blob(DataFile, blobOid(Cls, 3, 1), 20000);
    ASSERT_EQ(mgr->createObject(user, blob.b()), 0);
    Buffer coll(DataFile, collHeaderOid(Cls, 4), 16);
    ASSERT_EQ(mgr->createObject(user, coll.b()), 0);
    Buffer keep(DataFile, collHeaderOid(OtherCls, 1), 16);
    ASSERT_EQ(mgr->createObject(user, keep.b()), 0);
    commit();

    begin();
    ASSERT_EQ(mgr->deleteClassInstances(user, DataFile, Cls), 0);
    commit();
    uint32_t count = 0;
    ASSERT_EQ(mgr->countInstances(user, DataFile, Cls, count), 0);
    EXPECT_EQ(count, 0u);
    ASSERT_EQ(mgr->countInstances(user, DataFile, OtherCls, count), 0);
    EXPECT_EQ(count, 1u);
    Buffer blobRead(DataFile, blobOid(Cls, 3, 1, 0), 0);
    EXPECT_EQ(mgr->getEdition(user, blobRead.b()), 4);
    Buffer collRead(DataFile, collHeaderOid(Cls, 4, 0), 16);
    EXPECT_EQ(mgr->getObject(user, collRead.b()), 4);
    Buffer keepRead(DataFile, collHeaderOid(OtherCls, 1, 0), 16);
    EXPECT_EQ(mgr->getObject(user, keepRead.b()), 0);
    EXPECT_EQ(db.getStatistics().objectDeletes.load(), 122u);
}

TEST_F(ObjectMgrIndexTest, OrphanLargeObjectsAndCollectionBlocksAreDeleted) {
    populate(3);
    begin();
    // Blobs of existing parents (Cls 1 to 3) and of missing ones (Cls 50, 51).
    for (uint32_t inst : {1u, 2u, 3u, 50u, 51u}) {
        Buffer blob(DataFile, blobOid(Cls, inst, 1), 100);
        ASSERT_EQ(mgr->createObject(user, blob.b()), 0);
    }
    // Collection blocks: the owner's key lies at data byte 1.
    auto makeBlock = [&](uint32_t inst, const OidKey& owner) {
        Buffer block(DataFile, collBlockOid(Cls, inst), 40);
        le::putOidKey(block.data() + 1, owner);
        ASSERT_EQ(mgr->createObject(user, block.b()), 0);
    };
    Buffer header(DataFile, collHeaderOid(Cls, 2), 8);
    ASSERT_EQ(mgr->createObject(user, header.b()), 0);
    makeBlock(2, oidKeyOf(collHeaderOid(Cls, 2)));        // owner present
    makeBlock(60, oidKeyOf(collHeaderOid(Cls, 60)));      // owner missing
    makeBlock(61, OidKey{Cls, 1, 0, 0, 0});               // an object owner, present
    makeBlock(62, OidKey{Cls, 99, 0, 0, 0});              // an object owner, missing
    commit();

    // The listing for administration finds both orphan blocks.
    zev::OidKeyList found;
    uint8_t more = 0;
    ASSERT_EQ(mgr->findOrphanCollections(user, DataFile, OidKey{}, found, more), 0);
    std::vector<uint32_t> orphanBlocks;
    for (uint32_t i = 0; i < found.entries; ++i) {
        const OidKey key = found.keys[i];
        if (key.classId == CollCls) orphanBlocks.push_back(uint32_t(key.instId));
    }
    EXPECT_EQ(orphanBlocks, (std::vector<uint32_t>{60, 62}));

    begin();
    ASSERT_EQ(mgr->deleteOrphanLobs(user, DataFile), 0);
    ASSERT_EQ(mgr->deleteOrphanCollBlocks(user, DataFile), 0);
    commit();
    for (uint32_t inst : {1u, 2u, 3u, 50u, 51u}) {
        Buffer read(DataFile, blobOid(Cls, inst, 1, 0), 0);
        EXPECT_EQ(mgr->getEdition(user, read.b()), inst < 50 ? 0 : 4) << inst;
    }
    for (uint32_t inst : {2u, 60u, 61u, 62u}) {
        Buffer read(DataFile, collBlockOid(Cls, inst, 0), 100);
        EXPECT_EQ(mgr->getObject(user, read.b()), inst == 60 || inst == 62 ? 4 : 0) << inst;
    }
    std::string log = logText();
    EXPECT_NE(log.find(">>> deleted orphan LOB: "), std::string::npos);
    EXPECT_NE(log.find(">>> deleted orphan collection block: "), std::string::npos);
    EXPECT_NE(log.find(" not found"), std::string::npos);
}

// ---- read access --------------------------------------------------------------------------

TEST_F(ObjectMgrTest, DisabledReadAccessRefusesDataFiles) {
    Buffer made(DataFile, objectOid(Cls, 20), 8);
    create(made);
    EXPECT_EQ(db.disableReadAccess(), 0);
    EXPECT_EQ(db.disableReadAccess(), 0);
    Buffer read(DataFile, objectOid(Cls, 20, 0), 8);
    EXPECT_EQ(mgr->getObject(user, read.b()), 3123);
    // The system files stay readable.
    Buffer system(22, objectOid(Cls, 20, 0), 8);
    EXPECT_EQ(mgr->getObject(user, system.b()), 4);
    EXPECT_EQ(db.enableReadAccess(), 0);
    EXPECT_EQ(db.enableReadAccess(), 0);
    EXPECT_EQ(mgr->getObject(user, read.b()), 0);
    std::string log = logText();
    EXPECT_NE(log.find("Database read access - disabled"), std::string::npos);
    EXPECT_NE(log.find("Read access already disabled"), std::string::npos);
    EXPECT_NE(log.find("Database read access - enabled"), std::string::npos);
    EXPECT_NE(log.find("Read access already enabled"), std::string::npos);
    EXPECT_NE(log.find("@(85)"), std::string::npos);
}

} // namespace
