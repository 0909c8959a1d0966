// The database agent on a real database in a temporary directory: the whole
// life cycle through the agent interface (initialize, sign-on, files,
// transactions, objects, blobs, collection blocks, sign-off, finalize,
// destroy) and a reopen that finds every committed byte; the call patterns'
// refusals and logging; the request table of sendMessage (1000, 3117, 3118,
// the object requests, the read-only rule); the diagnostic agent's hooks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cache/cache_mgr.h"
#include "db_agent.h"
#include "dsk_buffer.h"
#include "files/control_file.h"
#include "files/db_record.h"
#include "journal/auditor.h"
#include "database/journal_start.h"
#include "kos_config.h"
#include "kos_diag_file.h"
#include "tests/support/open_database_support.h"

KELPTEST_OWN_INI_FILE();

namespace {

using namespace zev;
using opentest::DatabaseDir;

constexpr uint16_t DataFile = 11;
constexpr ClassID Cls = 2100;
constexpr ClassID CollCls = 2200;

// An object buffer: the 43-byte header and room for the data.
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

private:
    std::vector<uint8_t> _bytes;
};

DskObjectId objectOid(ClassID cls, uint32_t inst, uint32_t edition = 1) {
    return DskObjectId{cls, inst, 0, 0, 0, edition};
}
DskObjectId blobOid(ClassID parent, uint32_t inst, uint8_t sub, uint32_t edition = 1) {
    return DskObjectId{0, inst, parent, 1, sub, edition};
}
DskObjectId collBlockOid(ClassID parent, uint32_t inst, uint32_t edition = 1) {
    return DskObjectId{CollCls, inst, parent, 0, 0, edition};
}

// A created database, an agent from a factory, and a signed-on user with
// the data file open.
class AgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        ZevLog.setChainedLog(&capture.log);
        opentest::createDatabase(dir);
    }
    void TearDown() override {
        if (agent) {
            if (signedOn) {
                EXPECT_EQ(agent->userSignOff(handle), 0);
            }
            EXPECT_EQ(agent->finalize(), 0);
            DbAgentInterface::destroy(agent);
        }
        ZevLog.setChainedLog(nullptr);
    }

    // Opens the database and signs "tester" on with the data file open.
    void open(bool diagnostic = false, uint32_t flags = 0, uint16_t usage = DbUsageUpdate) {
        agent = diagnostic ? DbAgentInterface::getDiagPersistentDbAgentInterface()
                           : DbAgentInterface::getPersistentDbAgentInterface();
        ASSERT_NE(agent, nullptr);
        ASSERT_EQ(agent->initialize("test", dir.path.c_str(), flags), 0);
        database()->getLog().setChainedLog(&capture.log);
        ASSERT_EQ(agent->userSignOn(handle, "tester", DbModeShared, usage, false), 0);
        signedOn = true;
        if (!assigned) {
            ASSERT_EQ(database()->getControlFile()->assignControlRecord(DataFile, "", "data11",
                                                                        ControlFlagNew),
                      0);
            assigned = true;
        }
        int32_t time = -1;
        ASSERT_EQ(agent->openFile(handle, DataFile, "data11", "", 0, time), 0);
        EXPECT_GT(time, 1700000000); // seconds since 1970 of a file made now
    }
    Database* database() { return static_cast<DbAgent*>(agent)->getDatabase(); }
    // A control record that names a file the database does not map.
    void mapUnmappedFile(uint16_t number) {
        ASSERT_EQ(database()->getControlFile()->assignControlRecord(number, "", "nofile",
                                                                    ControlFlagUnmapped),
                  0);
    }

    void begin() {
        uint64_t id = 0;
        ASSERT_EQ(agent->beginTransaction(handle, false, id), 0);
        EXPECT_NE(id, 0u);
    }
    void commit() {
        ASSERT_EQ(agent->commitTransaction(handle), 0);
        ASSERT_EQ(agent->endTransaction(handle), 0);
    }
    // Creates objects 1..count of Cls, each with 20 bytes of its seed.
    void createObjects(uint32_t count) {
        begin();
        for (uint32_t i = 1; i <= count; ++i) {
            Buffer o(DataFile, objectOid(Cls, i), 20);
            o.fill(uint8_t(i));
            ASSERT_EQ(agent->createObject(handle, o.b()), 0) << i;
        }
        commit();
    }
    std::string logText() { return capture.text(); }

    opentest::DatabaseDir dir;
    opentest::CaptureLog capture{dir.temp};
    DbAgentInterface* agent = nullptr;
    DskHandle handle;
    bool signedOn = false;
    bool assigned = false; // the data file's control record
};

// ---- the life cycle ------------------------------------------------------------------------

TEST_F(AgentTest, WholeLifeCycleKeepsEveryCommittedByte) {
    open();
    Buffer object(DataFile, objectOid(Cls, 1), 100);
    object.fill(11);
    Buffer blob(DataFile, blobOid(Cls, 1, 1), 40000);
    blob.fill(22);
    Buffer block(DataFile, collBlockOid(Cls, 1), 300);
    block.fill(33);
    begin();
    ASSERT_EQ(agent->createObject(handle, object.b()), 0);
    ASSERT_EQ(agent->createObject(handle, blob.b()), 0);
    ASSERT_EQ(agent->createObject(handle, block.b()), 0);
    commit();

    // Update: the object changes, the block grows, the blob shrinks.
    Buffer object2(DataFile, objectOid(Cls, 1, 2), 100);
    object2.fill(44);
    Buffer block2(DataFile, collBlockOid(Cls, 1, 2), 2000);
    block2.fill(55);
    Buffer blob2(DataFile, blobOid(Cls, 1, 1, 2), 100);
    blob2.fill(66);
    begin();
    ASSERT_EQ(agent->updateObject(handle, object2.b()), 0);
    ASSERT_EQ(agent->updateObject(handle, block2.b()), 0);
    ASSERT_EQ(agent->updateObject(handle, blob2.b()), 0);
    commit();
    // The block shrinks again.
    Buffer block3(DataFile, collBlockOid(Cls, 1, 3), 50);
    block3.fill(77);
    begin();
    ASSERT_EQ(agent->updateObject(handle, block3.b()), 0);
    commit();

    // A second object created and deleted; an aborted transaction.
    Buffer gone(DataFile, objectOid(Cls, 2), 10);
    begin();
    ASSERT_EQ(agent->createObject(handle, gone.b()), 0);
    commit();
    begin();
    ASSERT_EQ(agent->deleteObject(handle, gone.b()), 0);
    commit();
    begin();
    ASSERT_EQ(agent->abortTransaction(handle), 0);

    uint32_t count = 0;
    ASSERT_EQ(agent->getInstanceCount(handle, DataFile, Cls, count), 0);
    EXPECT_EQ(count, 1u);
    Buffer oid(DataFile, objectOid(Cls, 0), 0);
    ASSERT_EQ(agent->getOid(handle, oid.b()), 0);
    EXPECT_EQ(+oid.b()->oid.instId, 1u); // the highest instance left

    // Sign off, finalize, destroy; a new agent opens the database again.
    ASSERT_EQ(agent->userSignOff(handle), 0);
    signedOn = false;
    ASSERT_EQ(agent->finalize(), 0);
    EXPECT_EQ(database(), nullptr);
    DbAgentInterface::destroy(agent);
    agent = nullptr;

    open();
    Buffer read(DataFile, objectOid(Cls, 1, 0), 100);
    ASSERT_EQ(agent->getObject(handle, read.b()), 0);
    EXPECT_TRUE(read.holds(44));
    EXPECT_EQ(+read.b()->oid.edition, 2u);
    Buffer readBlob(DataFile, blobOid(Cls, 1, 1, 2), 100);
    ASSERT_EQ(agent->getObject(handle, readBlob.b()), 0);
    EXPECT_TRUE(readBlob.holds(66));
    Buffer readBlock(DataFile, collBlockOid(Cls, 1, 0), 50, 2000);
    ASSERT_EQ(agent->getObject(handle, readBlock.b()), 0);
    EXPECT_EQ(readBlock.dataLength(), 50u);
    EXPECT_TRUE(readBlock.holds(77));
    Buffer edition(DataFile, objectOid(Cls, 1, 0), 100);
    ASSERT_EQ(agent->getEdition(handle, edition.b()), 0);
    EXPECT_EQ(+edition.b()->oid.edition, 2u);
    Buffer readGone(DataFile, objectOid(Cls, 2, 0), 10);
    EXPECT_EQ(agent->getObject(handle, readGone.b()), 4);
    EXPECT_EQ(agent->getAndDeleteObject(handle, readGone.b()), 1068);
}

TEST_F(AgentTest, CallsWithoutDatabaseOrWithBadHandles) {
    DbAgentInterface::destroy(nullptr);
    DbAgentInterface* bare = DbAgentInterface::getPersistentDbAgentInterface();
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->finalize(), 0);
    Buffer o(DataFile, objectOid(Cls, 1), 10);
    EXPECT_EQ(bare->getObject(handle, o.b()), 3052);
    EXPECT_EQ(bare->mgmtRequest(1, nullptr, nullptr), 1068);
    DbAgentInterface::destroy(bare);

    open();
    DskHandle forged = handle;
    forged.user += 1;
    DskHandle beyond{200, handle.user};
    EXPECT_EQ(agent->getObject(forged, o.b()), 3011);
    EXPECT_EQ(agent->getObject(beyond, o.b()), 3011);
    EXPECT_EQ(agent->getObject(DskHandle{}, o.b()), 3011);
    uint64_t id = 0;
    EXPECT_EQ(agent->beginTransaction(forged, false, id), 3011);
    EXPECT_EQ(agent->userSignOff(forged), 3011);
    EXPECT_NE(logText().find("DbAgent::userSignOff call failed due to error:"), std::string::npos);

    // Outside a transaction an update is refused and logged by the bracket.
    Buffer create(DataFile, objectOid(Cls, 5), 10);
    EXPECT_EQ(agent->createObject(handle, create.b()), 3012);
    EXPECT_NE(logText().find("<tester> encountered database error (3012)"), std::string::npos);
    // Transaction groups are not supported by the database.
    EXPECT_EQ(static_cast<DbAgent*>(agent)->beginTransactionGroup(handle), 1068);
}

TEST_F(AgentTest, FailedInitializeLeavesNoDatabaseAndIsLogged) {
    agent = DbAgentInterface::getPersistentDbAgentInterface();
    const std::string missing = dir.temp.file("nowhere") + "/";
    int result = agent->initialize("test", missing.c_str(), 0);
    EXPECT_NE(result, 0);
    EXPECT_EQ(database(), nullptr);
    EXPECT_NE(logText().find("DbAgent::initialize call failed due to error:"), std::string::npos);
    DskHandle h;
    EXPECT_EQ(agent->userSignOn(h, "x", 0, 0, false), 3052);
    // A later initialize succeeds on the same agent.
    ASSERT_EQ(agent->initialize("test", dir.path.c_str(), 0), 0);
    EXPECT_NE(database(), nullptr);
}

TEST_F(AgentTest, OpenFileReportsAnUnmappedFile) {
    open();
    mapUnmappedFile(15);
    int32_t time = 0;
    EXPECT_EQ(agent->openFile(handle, 15, "nofile", "", 0, time), 3004);
    EXPECT_EQ(agent->closeFile(handle, DataFile), 0);
    EXPECT_EQ(agent->closeFile(handle, DataFile), 3002);
    EXPECT_EQ(agent->openFile(handle, DataFile, "data11", "", 0, time), 0);
}

TEST_F(AgentTest, AddedFileTakesObjects) {
    open();
    begin();
    ASSERT_EQ(agent->addFile(handle, 60, "added60", ""), 0);
    Buffer o(60, objectOid(Cls, 1), 30);
    o.fill(9);
    ASSERT_EQ(agent->createObject(handle, o.b()), 0);
    commit();
    EXPECT_TRUE(kelptest::fileExists(dir.path + "added60.dat"));
    Buffer read(60, objectOid(Cls, 1, 0), 30);
    ASSERT_EQ(agent->getObject(handle, read.b()), 0);
    EXPECT_TRUE(read.holds(9));
    EXPECT_EQ(agent->addFile(handle, 61, "bad", "../outside"), 3045);
    EXPECT_EQ(agent->deleteFile(handle, 60), 1068);
}

TEST_F(AgentTest, ModeChangeAndRenameGoThroughTheBracket) {
    open();
    EXPECT_EQ(agent->changeAccessMode(handle, DbModeExclusive, DbUsageUpdate), 0);
    DskHandle other;
    EXPECT_EQ(agent->userSignOn(other, "other", DbModeShared, DbUsageUpdate, false), 3026);
    EXPECT_EQ(agent->changeAccessMode(handle, DbModeDefault, DbUsageUpdate), 0);
    ASSERT_EQ(agent->userSignOn(other, "other", DbModeShared, DbUsageUpdate, false), 0);
    EXPECT_EQ(agent->changeUserId(handle, other, "renamed"), 0);
    EXPECT_EQ(agent->userSignOff(other), 0);
}

TEST_F(AgentTest, FinalizeReportsTheCloseError) {
    auto* bare = static_cast<DbAgent*>(DbAgentInterface::getPersistentDbAgentInterface());
    ASSERT_EQ(bare->createDatabase(), 0);
    ASSERT_NE(bare->getDatabase(), nullptr);
    // A database object that was never opened cannot be closed.
    EXPECT_EQ(bare->finalize(), 3052);
    EXPECT_EQ(bare->getDatabase(), nullptr);
    EXPECT_NE(logText().find("DbAgent::finalize call failed due to error:"), std::string::npos);
    EXPECT_EQ(bare->finalize(), 0);
    DbAgentInterface::destroy(bare);
}

TEST_F(AgentTest, RoleOperationsOnANativeDatabase) {
    DbAgentInterface* bare = DbAgentInterface::getPersistentDbAgentInterface();
    bare->registerDbRoleChangeCallback(nullptr); // no database: dropped, logged
    EXPECT_NE(logText().find("callback not registered - no database"), std::string::npos);
    DbAgentInterface::destroy(bare);

    open();
    agent->registerDbRoleChangeCallback([](uint32_t) {});
    EXPECT_EQ(agent->commitTransaction(uint64_t(1)), 3214);
    EXPECT_EQ(agent->releaseTransaction(1), 3214);
    EXPECT_EQ(agent->activateSecondaryRole(), 3214);
    EXPECT_EQ(agent->deactivateSecondaryRole(), 3214);
    EXPECT_NE(logText().find("DbAgent::releaseTransaction call failed"), std::string::npos);
    // A caused event outside a transaction journals nothing.
    const char data[3] = {1, 2, 3};
    EXPECT_EQ(agent->sdsCauseEvent(handle, objectOid(Cls, 1), 7, 0, data, 3), 0);
}

TEST_F(AgentTest, UtilityOpenAndControlRecordFields) {
    auto* utility = static_cast<DbAgent*>(DbAgentInterface::getPersistentDbAgentInterface());
    agent = utility;
    ASSERT_EQ(utility->utilityInitialize(dir.path.c_str(), 0), 0);
    ASSERT_EQ(utility->utilityOpen(handle, DbModeShared, DbUsageUpdate, false), 0);
    signedOn = true;
    ASSERT_EQ(database()->getControlFile()->assignControlRecord(DataFile, "", "data11",
                                                                ControlFlagNew),
              0);
    // Field 9 is the initial size.
    EXPECT_EQ(utility->updateFileControlRecField(handle, DataFile, 9, 0, nullptr, nullptr, 8192,
                                                 0),
              0);
    KelpTextString text1, text2;
    uint64_t value1 = 0, value2 = 0;
    ASSERT_EQ(utility->getFileControlRecField(handle, DataFile, 9, 0, text1, text2, value1,
                                              value2),
              0);
    EXPECT_EQ(value1, 8192u);
    EXPECT_EQ(utility->updateFileControlRecField(handle, DataFile, 9, 0, nullptr, nullptr, 100,
                                                 0),
              3122);
    EXPECT_NE(logText().find("DbAgent::updateFileControlRecField call failed"),
              std::string::npos);
    KomDbControlInfo info;
    EXPECT_EQ(utility->getControlInfo(info), 0);
    EXPECT_EQ(utility->enableSysFileUpdates(handle), 0);
    EXPECT_EQ(utility->disableSysFileUpdates(handle), 0);
    KelpTextString directory;
    EXPECT_EQ(utility->getActiveJournalDirectory(directory), 0);
}

// ---- sendMessage ---------------------------------------------------------------------------

DskParam requestCell(uint32_t kind, uint32_t code) {
    DskParam cell;
    std::memset(&cell, 0, sizeof cell);
    setDbRequest(cell, kind, code);
    return cell;
}

DskParam integerCell(int32_t value) {
    DskParam cell;
    std::memset(&cell, 0, sizeof cell);
    cell.header.format = DSKINTEGER;
    cell.body.integer = value;
    return cell;
}

TEST_F(AgentTest, RequestTableRefusals) {
    open();
    Buffer receiver(DataFile, objectOid(Cls, 0), 0);
    DskParam input = integerCell(0), output = integerCell(0);
    struct Case {
        const char* what;
        DskParam request;
        DskHandle handle;
        int expected;
    };
    DskParam wrongFormat = requestCell(1, 1);
    wrongFormat.header.format = DSKINTEGER;
    DskHandle bad{handle.slot, handle.user + 7};
    const Case cases[] = {
        {"format other than 47, before the handle", wrongFormat, bad, 1000},
        {"bad handle", requestCell(1, 1), bad, 3011},
        {"kind 0", requestCell(0, 1), handle, 3117},
        {"kind 3 (hooks) is refused", requestCell(3, 1), handle, 3117},
        {"kind 6", requestCell(6, 1), handle, 3117},
        {"object request 0", requestCell(1, 0), handle, 3118},
        {"object request 15", requestCell(1, 15), handle, 3118},
        {"administration request", requestCell(2, 1), handle, 3118},
        {"no service agent", requestCell(4, 1), handle, 3201},
        {"no secondary agent", requestCell(5, 1), handle, 3250},
    };
    for (const Case& c : cases)
        EXPECT_EQ(agent->sendMessage(c.handle, receiver.b(), &c.request, &input, &output),
                  c.expected)
            << c.what;
    EXPECT_EQ(agent->sendMessage(handle, receiver.b(), nullptr, &input, &output), 1000);
}

TEST_F(AgentTest, ObjectRequests) {
    open();
    createObjects(100);
    Buffer receiver(DataFile, objectOid(Cls, 0), 0);
    DskParam input = integerCell(0), output = integerCell(0);

    DskParam first = requestCell(1, 1), last = requestCell(1, 2);
    ASSERT_EQ(agent->sendMessage(handle, receiver.b(), &first, &input, &output), 0);
    EXPECT_EQ(input.header.format, DSKSHORTOBJECTID);
    EXPECT_EQ(+input.body.shortOid.classId, Cls);
    EXPECT_EQ(+input.body.shortOid.instId, 1u);
    ASSERT_EQ(agent->sendMessage(handle, receiver.b(), &last, &input, &output), 0);
    EXPECT_EQ(+input.body.shortOid.instId, 100u);

    // File number from the input cell, result in the output cell; an
    // unmapped file gives zero.
    DskParam firstIn = requestCell(1, 3), lastIn = requestCell(1, 4);
    input = integerCell(DataFile);
    ASSERT_EQ(agent->sendMessage(handle, receiver.b(), &lastIn, &input, &output), 0);
    EXPECT_EQ(+output.body.shortOid.instId, 100u);
    mapUnmappedFile(15);
    input = integerCell(15);
    ASSERT_EQ(agent->sendMessage(handle, receiver.b(), &firstIn, &input, &output), 0);
    EXPECT_EQ(+output.body.shortOid.instId, 0u);
    DskParam text = integerCell(0);
    text.header.format = DSKBOOLEAN;
    EXPECT_EQ(agent->sendMessage(handle, receiver.b(), &firstIn, &text, &output), 1000);

    // Next instances in pages of 86, continued with the more-flag.
    DskParam next = requestCell(1, 5);
    DskParam list;
    std::memset(&list, 0, sizeof list);
    list.header.format = DSKSHORTOIDLIST;
    ASSERT_EQ(agent->sendMessage(handle, receiver.b(), &next, &list, &output), 0);
    ASSERT_EQ(+list.body.shortOidList.count, 86);
    EXPECT_EQ(list.header.more, 1);
    EXPECT_EQ(+list.body.shortOidList.oids[85].instId, 86u);
    ASSERT_EQ(agent->sendMessage(handle, receiver.b(), &next, &list, &output), 0);
    ASSERT_EQ(+list.body.shortOidList.count, 14);
    EXPECT_EQ(+list.body.shortOidList.oids[0].instId, 87u);
    EXPECT_EQ(list.header.more, 0);
    EXPECT_EQ(agent->sendMessage(handle, receiver.b(), &next, &input, &output), 1000);

    // The same through a parameter list, and the key-block scans.
    DskParam fileCell = integerCell(DataFile);
    DskParam params;
    std::memset(&params, 0, sizeof params);
    params.header.format = DSKPARAMLIST;
    params.body.parameterList.entries = 2;
    params.body.parameterList.param[0] = &fileCell;
    params.body.parameterList.param[1] = &list;
    std::memset(&list, 0, sizeof list);
    list.header.format = DSKSHORTOIDLIST;
    DskParam nextIn = requestCell(1, 6);
    ASSERT_EQ(agent->sendMessage(handle, receiver.b(), &nextIn, &params, &output), 0);
    EXPECT_EQ(+list.body.shortOidList.count, 86);

    DskParam keys;
    std::memset(&keys, 0, sizeof keys);
    keys.header.format = DSKOIDKEYLIST;
    keys.body.oidKeyList.count = 1;
    keys.body.oidKeyList.keys[0] = OidKey{Cls, 1, 0, 0, 0};
    params.body.parameterList.param[1] = &keys;
    DskParam classScan = requestCell(1, 7), allScan = requestCell(1, 8);
    ASSERT_EQ(agent->sendMessage(handle, receiver.b(), &classScan, &params, &output), 0);
    ASSERT_EQ(+keys.body.oidKeyList.count, 51);
    EXPECT_EQ(keys.header.more, 1);
    EXPECT_EQ(+keys.body.oidKeyList.keys[50].instId, 51u);
    // Continue after the previous block's last key.
    keys.body.oidKeyList.keys[0].classId = 0xAFFF;
    ASSERT_EQ(agent->sendMessage(handle, receiver.b(), &allScan, &params, &output), 0);
    ASSERT_GE(+keys.body.oidKeyList.count, 49);
    EXPECT_EQ(+keys.body.oidKeyList.keys[0].instId, 52u);
    EXPECT_EQ(agent->sendMessage(handle, receiver.b(), &classScan, &input, &output), 1000);

    // Count, then delete the class (in a transaction).
    DskParam countRequest = requestCell(1, 14), deleteClass = requestCell(1, 9);
    ASSERT_EQ(agent->sendMessage(handle, receiver.b(), &countRequest, &input, &output), 0);
    EXPECT_EQ(+input.body.integer, 100);
    begin();
    ASSERT_EQ(agent->sendMessage(handle, receiver.b(), &deleteClass, &input, &output), 0);
    commit();
    ASSERT_EQ(agent->sendMessage(handle, receiver.b(), &countRequest, &input, &output), 0);
    EXPECT_EQ(+input.body.integer, 0);
}

TEST_F(AgentTest, ReadOnlyDatabaseServesOnlyReadRequests) {
    // Make the file and one object first.
    open();
    createObjects(1);
    ASSERT_EQ(agent->userSignOff(handle), 0);
    signedOn = false;
    ASSERT_EQ(agent->finalize(), 0);
    DbAgentInterface::destroy(agent);
    agent = nullptr;

    open(false, DbOpenReadOnly, DbUsageReadOnly);
    Buffer receiver(DataFile, objectOid(Cls, 0), 0);
    DskParam input = integerCell(0), output = integerCell(0);
    DskParam first = requestCell(1, 1), deleteClass = requestCell(1, 9);
    ASSERT_EQ(agent->sendMessage(handle, receiver.b(), &first, &input, &output), 0);
    EXPECT_EQ(+input.body.shortOid.instId, 1u);
    EXPECT_EQ(agent->sendMessage(handle, receiver.b(), &deleteClass, &input, &output), 3118);
}

// ---- journal reads, recovery members, auditing disabled ----------------------------------

// The records of the agent's current journal, synced first.
std::vector<journaltest::WalkedRecord> journalRecords(Database* db, const DatabaseDir& dir) {
    Auditor* auditor = db->getAuditor();
    auditor->syncAll();
    return journaltest::walkJournal(dir.currentJournal(auditor->getCurrentJournalNumber()))
        .records;
}

// Every log line the databases of the directory wrote to their own files.
std::string activityLogs(const DatabaseDir& dir) {
    std::string text;
    for (const std::string& where : {dir.logs, kelptest::IniEnvironment::dir().file("logs")}) {
        if (!std::filesystem::is_directory(where)) continue;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(where))
            if (entry.is_regular_file()) text += kelptest::readFile(entry.path().string());
    }
    return text;
}

// The object's and the blob segments' before images of a live transaction
// read back from the journal through the database's members and through
// object request 13; the recovery-side members (the volatility replay, the
// recovery checkpoint's journal time) and the recently used databases.
TEST_F(AgentTest, JournalReadsAndRecoveryMembersOfTheAgentsDatabase) {
    open();
    Database* db = database();
    // Reopening the database put its path first in the recently used list.
    {
        Array<char, 10> recent;
        kosLoadMRU(recent, (std::string(DatabasesSettingsKey) + "\\RecentPaths61").c_str());
        ASSERT_GT(recent.size(), 0u);
        EXPECT_STREQ(recent[0], db->getPath());
        for (uint32_t i = 0; i < recent.size(); ++i) kosDefaultHeap.free(recent[i]);
    }

    createObjects(1); // object 1, seed 1
    Buffer lob(DataFile, blobOid(Cls, 1, 1), 40000);
    lob.fill(22);
    begin();
    ASSERT_EQ(agent->createObject(handle, lob.b()), 0);
    commit();

    // A live transaction changes the object and rewrites the blob.
    uint64_t tranId = 0;
    ASSERT_EQ(agent->beginTransaction(handle, false, tranId), 0);
    Buffer changed(DataFile, objectOid(Cls, 1, 2), 20);
    changed.fill(99);
    ASSERT_EQ(agent->updateObject(handle, changed.b()), 0);
    Buffer lob2(DataFile, blobOid(Cls, 1, 1, 2), 40000);
    std::memset(lob2.data(), 0x5A, 40000);
    ASSERT_EQ(agent->updateObject(handle, lob2.b()), 0);

    KomLSN afterBegin, objectChange;
    for (const journaltest::WalkedRecord& w : journalRecords(db, dir)) {
        const AuditRecord* r = w.record();
        if (r->getTranId() != tranId) continue;
        if (r->getType() == LOG_CONTROL && r->getSubtype() == CTL_TRAN_BEGIN)
            afterBegin = r->getNextLSN();
        if (r->getType() == LOG_UPDATE && r->getUpdateKind() == 1 && objectChange.isNull())
            objectChange = r->getThisLSN();
    }
    ASSERT_FALSE(afterBegin.isNull());
    ASSERT_FALSE(objectChange.isNull());
    DirectBuffer* buffer = CacheMgr::getThreadDirectBuffer();
    ASSERT_NE(buffer, nullptr);

    // The transaction's first record after its begin is the object's change.
    KomLSN lsn = afterBegin;
    AuditRecord* record = nullptr;
    ASSERT_EQ(db->getNextAuditRecord(lsn, tranId, 256, buffer, record), 0);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->getThisLSN(), objectChange);

    // The object's image before the change: its old data at the record's end.
    lsn = objectChange;
    uint64_t owner = 0;
    uint32_t length = 64;
    const uint8_t* image = nullptr;
    ASSERT_EQ(db->getAuditedObjectImage(lsn, owner, length, buffer, image), 0);
    EXPECT_EQ(owner, tranId);
    ASSERT_EQ(image[0], uint8_t(DbRecordType::Object));
    ASSERT_EQ(le::getU32(image + 1), length);
    Buffer old(DataFile, objectOid(Cls, 1), 20);
    old.fill(1);
    EXPECT_EQ(0, std::memcmp(image + length - 5 - 20, old.data(), 20));
    const std::vector<uint8_t> objectImage(image, image + length);
    const KomLSN afterObject = lsn;
    EXPECT_GT(afterObject, objectChange);

    // The first blob segment's image before the rewrite: the old pattern
    // (steps of 7), not the new bytes.
    lsn = afterBegin;
    length = 16384 + 64;
    ASSERT_EQ(db->getAuditedBlobSegment(lsn, tranId, length, buffer, image), 0);
    ASSERT_EQ(image[0], uint8_t(DbRecordType::BlobSegment));
    ASSERT_GT(length, recoff::SegmentData + 100u);
    for (uint32_t i = recoff::SegmentData + 1; i < recoff::SegmentData + 100; ++i)
        ASSERT_EQ(uint8_t(image[i] - image[i - 1]), 7u) << i;

    // Object request 13: the same image into the caller's bytes, the
    // position moved past its record.
    DskParam fileCell = integerCell(DataFile);
    DskParam position;
    std::memset(&position, 0, sizeof position);
    position.header.format = DSKINTEGERLIST;
    position.body.integerList.count = 2;
    auto positionValue = [&](int i) {
        int32_t v;
        std::memcpy(&v, &position.body.integerList.values[i], sizeof v);
        return uint32_t(v);
    };
    const int32_t start[2] = {int32_t(objectChange.number), int32_t(objectChange.offset)};
    std::memcpy(position.body.integerList.values, start, sizeof start);
    std::vector<uint8_t> bytes(4096, 0xEE);
    DskParam target;
    std::memset(&target, 0, sizeof target);
    target.header.format = DSKBINARYBLOCKPOINTER;
    target.body.binaryBlockPtr = BinaryBlockPtr{bytes.data(), 0, 0, 10};
    DskParam params;
    std::memset(&params, 0, sizeof params);
    params.header.format = DSKPARAMLIST;
    params.body.parameterList.entries = 3;
    params.body.parameterList.param[0] = &fileCell;
    params.body.parameterList.param[1] = &position;
    params.body.parameterList.param[2] = &target;
    Buffer receiver(DataFile, objectOid(Cls, 0), 0);
    DskParam output = integerCell(0);
    DskParam readImage = requestCell(1, 13);
    // Too few bytes: the length it needs, nothing copied, the position kept.
    EXPECT_EQ(agent->sendMessage(handle, receiver.b(), &readImage, &params, &output), 3115);
    EXPECT_EQ(target.body.binaryBlockPtr.length, objectImage.size());
    EXPECT_EQ(bytes[0], 0xEE);
    EXPECT_EQ(positionValue(1), objectChange.offset);
    target.body.binaryBlockPtr.capacity = uint32_t(bytes.size());
    ASSERT_EQ(agent->sendMessage(handle, receiver.b(), &readImage, &params, &output), 0);
    ASSERT_EQ(target.body.binaryBlockPtr.length, objectImage.size());
    EXPECT_TRUE(std::equal(objectImage.begin(), objectImage.end(), bytes.begin()));
    EXPECT_EQ(positionValue(0), afterObject.number);
    EXPECT_EQ(positionValue(1), afterObject.offset);
    position.body.integerList.count = 1;
    EXPECT_EQ(agent->sendMessage(handle, receiver.b(), &readImage, &params, &output), 1000);
    commit();

    // The recovery checkpoint records the update time of its journal, 0 for
    // a journal the recovery manager does not list.
    const uint32_t number = db->getAuditor()->getCurrentJournalNumber();
    const std::string header = kelptest::readFile(dir.currentJournal(number)).substr(0, 128);
    db->checkpointAt(number, 128, 0, 0, KomLSN::greatest(), 0);
    EXPECT_EQ(dir.controlHeader().u64(ControlHeader::OffCheckpointJournalUpdateTime),
              le::getU64(reinterpret_cast<const uint8_t*>(header.data()) + 0x1C));
    EXPECT_NE(dir.controlHeader().u64(ControlHeader::OffCheckpointJournalUpdateTime), 0u);
    db->checkpointAt(number + 50, 128, 0, 0, KomLSN::greatest(), 0);
    EXPECT_EQ(dir.controlHeader().u64(ControlHeader::OffCheckpointJournalUpdateTime), 0u);
    db->checkpoint();

    // The volatility replay opens the file when needed; files below 11 are
    // refused, file 12 passed over; the administration's form is not here.
    ASSERT_EQ(agent->closeFile(handle, DataFile), 0);
    EXPECT_EQ(db->setDbFileVolatility(DataFile, 9, true), 0);
    DbFile* file = nullptr;
    ASSERT_EQ(db->getOpenDbFile(DataFile, file), 0);
    EXPECT_EQ(file->getHeader().volatility(), 9);
    EXPECT_NE(logText().find("data11.dat [11]: Object Volatility changed from Transparent to "
                             "Stable"),
              std::string::npos);
    EXPECT_EQ(db->setDbFileVolatility(12, 9, true), 0);
    EXPECT_EQ(db->setDbFileVolatility(10, 9, true), 3054);
    EXPECT_EQ(db->setDbFileVolatility(DataFile, 1, false), 1068);
    EXPECT_EQ(file->getHeader().volatility(), 9);
}

// _DisableAuditing_ in the ini file turns auditing off at the first sign-on
// with the warning lines; the journal tools name the point; a database left
// open without auditing is refused by the restart check, plainly.
TEST_F(AgentTest, DisableAuditingTurnsAuditingOffAtTheFirstSignOn) {
    dir.writeIni("_DisableAuditing_=true\n");
    open();
    Database* db = database();
    const std::string text = logText();
    EXPECT_NE(text.find("<<WARNING>> Database initialised with auditing disabled"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("<<WARNING>> Crash recovery not possible"), std::string::npos);
    EXPECT_TRUE(db->isAuditingDisabled());
    EXPECT_FALSE(db->isAuditorOn());
    EXPECT_EQ(db->getAccessUsage(), DbUsageNoAudit);

    // The journal holds the record of auditing switched off, and nothing of
    // the objects made afterwards.
    uint64_t id = 0;
    ASSERT_EQ(agent->beginTransaction(handle, false, id), 0);
    EXPECT_EQ(id, 0u) << "no journalled transaction";
    for (uint32_t i = 1; i <= 3; ++i) {
        Buffer o(DataFile, objectOid(Cls, i), 20);
        ASSERT_EQ(agent->createObject(handle, o.b()), 0);
    }
    commit();
    const uint32_t number = db->getAuditor()->getCurrentJournalNumber();
    bool switchedOff = false;
    for (const journaltest::WalkedRecord& w : journalRecords(db, dir)) {
        const AuditRecord* r = w.record();
        switchedOff |= r->getType() == LOG_MISC && r->getSubtype() == MISC_NO_AUDIT_DISCONTINUITY;
        EXPECT_FALSE(switchedOff && r->getType() == LOG_UPDATE);
    }
    EXPECT_TRUE(switchedOff);
    uint32_t errors = 0;
    DbAgent* tools = static_cast<DbAgent*>(agent);
    tools->verifyJournal(nullptr, KelpTextString(), number, errors);
    tools->dumpJournal(nullptr, KelpTextString(), number, errors);
    char name[JournalFileNameSize];
    formatJournalFileName(number, name, false);
    const std::string stem = dir.journals + "current/" + std::string(name, std::strlen(name) - 4);
    for (const char* report : {".scan", ".dmp"}) {
        const std::string lines = kelptest::readFile(stem + report);
        EXPECT_NE(lines.find("<<WARNING>> auditing disabled @ "), std::string::npos) << report;
        EXPECT_NE(lines.find("cannot be recovered past this point"), std::string::npos) << report;
    }

    // The process ends without closing the database.
    ASSERT_EQ(agent->userSignOff(handle), 0);
    signedOn = false;
    DbAgentInterface::destroy(agent);
    dir.writeIni();
    agent = DbAgentInterface::getPersistentDbAgentInterface();
    EXPECT_EQ(agent->initialize("test", dir.path.c_str(), 0), 3040);
    const std::string logs = activityLogs(dir);
    EXPECT_NE(logs.find("*** ERROR *** Database was running without auditing and was not closed "
                        "cleanly"),
              std::string::npos);
    EXPECT_NE(logs.find("it cannot be recovered past that point"), std::string::npos);
    DbAgentInterface::destroy(agent);
    agent = nullptr;
}

// ---- the diagnostic agent ------------------------------------------------------------------

struct HookRecord {
    std::vector<std::pair<uint32_t, uint64_t>> ends;
    int fileOps = 0;
    int opens = 0;
};
HookRecord hooks;

void recordEnd(uint32_t action, uint64_t id) { hooks.ends.emplace_back(action, id); }
int recordBasicIo(KOSFile::FileOp op, int, const KOSFile*, uint64_t, const void*, unsigned) {
    ++hooks.fileOps;
    if (op == KOSFile::FileOpOpen) ++hooks.opens;
    return 0;
}

TEST_F(AgentTest, DiagnosticHooksSeeTransactionEndsAndFileOperations) {
    hooks = HookRecord();
    DiagDbAgent::_dbHookCB = &recordEnd;
    DiagDbAgent::_extBasicFileIOHookCB = &recordBasicIo;
    open(true);
    EXPECT_GT(hooks.opens, 0);

    uint64_t id = 0;
    ASSERT_EQ(agent->beginTransaction(handle, false, id), 0);
    Buffer o(DataFile, objectOid(Cls, 1), 10);
    ASSERT_EQ(agent->createObject(handle, o.b()), 0);
    ASSERT_EQ(agent->commitTransaction(handle), 0);
    ASSERT_EQ(agent->endTransaction(handle), 0);
    ASSERT_EQ(hooks.ends.size(), 1u);
    EXPECT_EQ(hooks.ends[0], std::make_pair(1u, id));

    uint64_t id2 = 0;
    ASSERT_EQ(agent->beginTransaction(handle, false, id2), 0);
    ASSERT_EQ(agent->abortTransaction(handle), 0);
    ASSERT_EQ(hooks.ends.size(), 2u);
    EXPECT_EQ(hooks.ends[1], std::make_pair(2u, id2));

    // A failed end and a stale handle call no hook.
    EXPECT_NE(agent->endTransaction(handle), 0);
    DskHandle stale{handle.slot, handle.user + 1};
    EXPECT_EQ(agent->endTransaction(stale), 3011);
    EXPECT_EQ(hooks.ends.size(), 2u);

    // A request of kind 3 never sets a hook from a cell.
    DiagDbAgent::_dbHookCB = nullptr;
    DskParam request = requestCell(3, 1);
    DskParam input;
    std::memset(&input, 0, sizeof input);
    void (*address)(uint32_t, uint64_t) = &recordEnd;
    std::memcpy(input.body.bytes, &address, sizeof address);
    Buffer receiver(DataFile, objectOid(Cls, 0), 0);
    EXPECT_EQ(agent->sendMessage(handle, receiver.b(), &request, &input, &input), 3117);
    EXPECT_EQ(DiagDbAgent::_dbHookCB.load(), nullptr);

    DiagDbAgent::_extBasicFileIOHookCB = nullptr;
}

} // namespace
