// Free space of a database file: object space through the free-space index,
// the avail chain of index blocks with its journalled header fields, redo
// and undo of those records, the evaluation report and the retag routine.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/db_msg_log.h"
#include "cache/cache_mgr.h"
#include "database/database.h"
#include "files/db_file.h"
#include "files/indexed_file.h"
#include "index/free_space_index.h"
#include "index/free_space_mgr.h"
#include "journal/auditor.h"
#include "journal/transaction_table.h"
#include "kelp_test_log.h"
#include "kelp_test_support.h"
#include "kom_log.h"
#include "kos_date.h"
#include "kos_file.h"
#include "kos_services.h"
#include "tests/support/journal_walk.h"

using namespace zev;

namespace {

constexpr uint16_t FileNo = 42;
constexpr uint32_t Block = 2048;

size_t countOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

using kelptest::processLogText;

// A database file with its page cache and a thread log of its own, which
// receives the file's log lines (echoed) and the evaluation's report.
class SpaceFile : public testing::Test {
protected:
    void SetUp() override { openFile(true); }
    void TearDown() override { DbMsgLog::clearThreadLog(); }

    void openFile(bool reuse) {
        KOSFile::suppressDialogs();
        logPath = dir.file("thread.log");
        log = std::make_unique<DbMsgLog>("ZEV", logPath.c_str(), false);
        DbMsgLog::allocateTLSForLog();
        log->setThreadLog();
        file = std::make_unique<DbFile>(nullptr, FileNo);
        ASSERT_EQ(file->open(dir.path().c_str(), "space.dat", 0, 0x300), 0);
        ASSERT_EQ(file->create(65536, 16384, 95, reuse), 0);
        cache = std::make_unique<CacheMgr>(nullptr, nullptr);
        ASSERT_EQ(cache->initialise(file.get(), 8u << 20, 0), 0);
    }

    std::string logText() {
        log->commitLog();
        return kelptest::readFile(logPath);
    }

    // Writes a record of the type and length at offset (closing tag of the
    // type unless closing is given).
    void writeRecord(uint64_t offset, uint8_t type, uint32_t length, int closing = -1) {
        std::vector<uint8_t> image(length, 0x5A);
        setRecordTag(image.data(), type, length);
        setClosingTag(image.data());
        if (isDeletedForm(type)) {
            // An object identifier in its place.
            uint32_t at = getRecordOidOffset(type);
            le::putU16(image.data() + at, 2112);
            le::putU32(image.data() + at + 2, 7);
            std::memset(image.data() + at + 6, 0, 4);
            le::putU32(image.data() + at + 10, 1);
        }
        ASSERT_EQ(file->writeRecord(image.data(), offset), 0);
        if (closing >= 0) {
            uint8_t c = uint8_t(closing);
            ASSERT_EQ(file->write(&c, offset + length - 5, 1), 0);
        }
    }

    // New space at the end of the file holding a record of the type.
    uint64_t carve(uint32_t length, uint8_t type = 192) {
        DbRecordAddress a;
        int fromEnd = 0;
        EXPECT_EQ(file->getSpace(&user, a, length, fromEnd), 0);
        EXPECT_EQ(fromEnd, 1);
        EXPECT_EQ(a.fileNumber, FileNo);
        writeRecord(a.offset, type, length);
        return a.offset;
    }

    // A freed extent: carved, then returned.
    uint64_t freed(uint32_t length, uint8_t type = 192) {
        uint64_t offset = carve(length, type);
        EXPECT_EQ(file->returnSpace(&user, DbRecordAddress{FileNo, offset}, length), 0);
        return offset;
    }

    std::vector<std::pair<uint32_t, uint64_t>> keys() {
        std::vector<std::pair<uint32_t, uint64_t>> out;
        FreeSpaceKey start{0, 0};
        for (;;) {
            FreeSpaceKeyList list;
            uint8_t more = 0;
            int rc = file->freeSpaceIndexGetList(&user, start, list, MAX_FS_KEYS, more);
            if (rc == 4) break;
            EXPECT_EQ(rc, 0);
            for (uint32_t i = 0; i < list.entries; ++i)
                out.emplace_back(list.keys[i].length, uint64_t(list.keys[i].offset));
            if (!more || list.entries == 0) break;
            start = list.keys[list.entries - 1];
            start.offset += 1;
        }
        return out;
    }

    // Releases an index block the way a tree does: the chain push under the
    // index-space lock, then the block's AvailIndexSpace form in the cache.
    void releaseBlock(uint64_t offset) {
        ThreadMutex__& lock = file->getIndexSpaceMutex();
        lock.acquire();
        uint64_t previous = 0;
        EXPECT_EQ(file->freeIndexSpace(&user, DbRecordAddress{FileNo, offset}, previous), 0);
        void* image = nullptr;
        ASSERT_EQ(cache->getRecordForUpdate(19, DbRecordAddress{FileNo, offset}, Block, image), 0);
        IndexBlock(static_cast<uint8_t*>(image)).makeAvail(previous);
        cache->unpinModified(image);
        lock.relinquish();
    }

    // A live index block of type 19 taken from the end of the file.
    uint64_t newBlock() {
        DbRecordAddress a;
        int fromEnd = 0;
        EXPECT_EQ(file->getIndexSpace(&user, a, fromEnd), 0);
        EXPECT_EQ(fromEnd, 1);
        void* image = nullptr;
        EXPECT_EQ(cache->allocateRecord(19, a, Block, image), 0);
        IndexBlock(static_cast<uint8_t*>(image)).setEntries(0);
        cache->unpinModified(image);
        return a.offset;
    }

    std::pair<uint64_t, uint64_t> chain() {
        uint64_t first = 0, last = 0;
        file->getAvailChain(first, last);
        return {first, last};
    }

    kelptest::TempDir dir;
    std::string logPath;
    std::unique_ptr<DbMsgLog> log;
    std::unique_ptr<DbFile> file;
    std::unique_ptr<CacheMgr> cache;
    DbUser user{"tester", 1, 0};
};

// ---- object space ------------------------------------------------------------------------

TEST_F(SpaceFile, OnlyAnExactFitIsReusedAndTheLowestOffsetFirst) {
    const uint64_t b50 = carve(50);
    const uint64_t a90 = freed(90);
    const uint64_t c50 = carve(50);
    const uint64_t a120 = freed(120);
    // Returned in the other order: the index, not the order, decides.
    ASSERT_EQ(file->returnSpace(&user, DbRecordAddress{FileNo, c50}, 50), 0);
    ASSERT_EQ(file->returnSpace(&user, DbRecordAddress{FileNo, b50}, 50), 0);
    auto before = keys();
    ASSERT_EQ(before.size(), 4u);

    // 100 bytes: neither 90 nor 120 fits exactly; the end of the file grows.
    const uint64_t eof = file->getEndOfFile();
    DbRecordAddress a;
    int fromEnd = 0;
    ASSERT_EQ(file->getSpace(&user, a, 100, fromEnd), 0);
    EXPECT_EQ(fromEnd, 1);
    EXPECT_EQ(a.offset, eof);
    EXPECT_EQ(file->getEndOfFile(), eof + 100);
    EXPECT_EQ(keys(), before);

    // Two extents of 50: the lower offset first, then the other, then the end.
    ASSERT_EQ(file->getSpace(&user, a, 50, fromEnd), 0);
    EXPECT_EQ(fromEnd, 0);
    EXPECT_EQ(a.offset, b50);
    ASSERT_EQ(file->getSpace(&user, a, 50, fromEnd), 0);
    EXPECT_EQ(fromEnd, 0);
    EXPECT_EQ(a.offset, c50);
    ASSERT_EQ(file->getSpace(&user, a, 50, fromEnd), 0);
    EXPECT_EQ(fromEnd, 1);
    EXPECT_EQ(a.offset, eof + 100);

    ASSERT_EQ(file->getSpace(&user, a, 120, fromEnd), 0);
    EXPECT_EQ(fromEnd, 0);
    EXPECT_EQ(a.offset, a120);
    std::vector<std::pair<uint32_t, uint64_t>> left{{90, a90}};
    EXPECT_EQ(keys(), left);
}

TEST_F(SpaceFile, NoReuseWhileReorganising) {
    const uint64_t x = freed(64);
    file->setFileReorganising(true);
    DbRecordAddress a;
    int fromEnd = 0;
    ASSERT_EQ(file->getSpace(&user, a, 64, fromEnd), 0);
    EXPECT_EQ(fromEnd, 1);
    EXPECT_NE(a.offset, x);
    file->setFileReorganising(false);
    ASSERT_EQ(file->getSpace(&user, a, 64, fromEnd), 0);
    EXPECT_EQ(fromEnd, 0);
    EXPECT_EQ(a.offset, x);
}

TEST_F(SpaceFile, ReturningTheSameExtentTwiceFailsWithDuplicateKey) {
    const uint64_t x = freed(70);
    EXPECT_EQ(file->returnSpace(&user, DbRecordAddress{FileNo, x}, 70), 3016);
    EXPECT_NE(logText().find("Return space error on key add to index (3016), file: "),
              std::string::npos);
    EXPECT_EQ(keys().size(), 1u);
}

TEST_F(SpaceFile, AnExtentInsideTheHeaderIsRefused) {
    carve(200);
    EXPECT_EQ(file->returnSpace(&user, DbRecordAddress{FileNo, 50}, 40), 3078);
    EXPECT_TRUE(keys().empty());
}

TEST_F(SpaceFile, AnExtentBeyondTheEndOfFileBreaksTheContract) {
    EXPECT_DEATH(
        { (void)file->returnSpace(&user, DbRecordAddress{FileNo, file->getEndOfFile()}, 10); },
        "");
    EXPECT_NE(processLogText().find("availLen + availOffset <= getEndOfFile()"), std::string::npos);
}

class SpaceFileNoReuse : public SpaceFile {
protected:
    void SetUp() override { openFile(false); }
};

TEST_F(SpaceFileNoReuse, ExtentsAreDroppedUntilTheIndexHoldsAKey) {
    const uint64_t x = carve(80);
    EXPECT_EQ(file->returnSpace(&user, DbRecordAddress{FileNo, x}, 80), 0);
    EXPECT_TRUE(keys().empty());
    EXPECT_EQ(file->getIndexRoot(0), 0u);

    // Once the index holds a key, extents are recorded, never reused.
    const uint64_t y = carve(90);
    ASSERT_EQ(file->freeSpaceIndexPut(&user, FreeSpaceKey{90, y}), 0);
    EXPECT_EQ(file->returnSpace(&user, DbRecordAddress{FileNo, x}, 80), 0);
    std::vector<std::pair<uint32_t, uint64_t>> expected{{80, x}, {90, y}};
    EXPECT_EQ(keys(), expected);
    DbRecordAddress a;
    int fromEnd = 0;
    ASSERT_EQ(file->getSpace(&user, a, 80, fromEnd), 0);
    EXPECT_EQ(fromEnd, 1);
}

TEST_F(SpaceFile, GeqKeyFindsTheNextKeyOrNotFound) {
    const uint64_t x = freed(40);
    const uint64_t y = freed(60);
    FreeSpaceKey k{41, 0};
    ASSERT_EQ(file->geqKey(&user, k), 0);
    EXPECT_EQ(k.length, 60u);
    EXPECT_EQ(uint64_t(k.offset), y);
    k = FreeSpaceKey{40, 0};
    ASSERT_EQ(file->geqKey(&user, k), 0);
    EXPECT_EQ(uint64_t(k.offset), x);
    k = FreeSpaceKey{61, 0};
    EXPECT_EQ(file->geqKey(&user, k), 4);
}

// ---- index space -----------------------------------------------------------------------

TEST_F(SpaceFile, TheAvailChainIsLastInFirstOut) {
    const uint64_t a = newBlock();
    const uint64_t b = newBlock();
    EXPECT_EQ(b, a + Block);
    EXPECT_EQ(chain(), std::make_pair(uint64_t(0), uint64_t(0)));

    releaseBlock(a);
    releaseBlock(b);
    EXPECT_EQ(chain(), std::make_pair(b, a));
    void* image = nullptr;
    ASSERT_EQ(cache->getRecord(193, DbRecordAddress{FileNo, b}, Block, image), 0);
    EXPECT_EQ(IndexBlock(static_cast<uint8_t*>(image)).nextAvail(), a);
    cache->unpinRecord(image);

    const uint64_t eof = file->getEndOfFile();
    DbRecordAddress got;
    int fromEnd = 1;
    ASSERT_EQ(file->getIndexSpace(&user, got, fromEnd), 0);
    EXPECT_EQ(fromEnd, 0);
    EXPECT_EQ(got.offset, b);
    EXPECT_EQ(chain(), std::make_pair(a, a));
    ASSERT_EQ(file->getIndexSpace(&user, got, fromEnd), 0);
    EXPECT_EQ(fromEnd, 0);
    EXPECT_EQ(got.offset, a);
    EXPECT_EQ(chain(), std::make_pair(uint64_t(0), uint64_t(0)));
    ASSERT_EQ(file->getIndexSpace(&user, got, fromEnd), 0);
    EXPECT_EQ(fromEnd, 1);
    EXPECT_EQ(got.offset, eof);
    EXPECT_EQ(file->getEndOfFile(), eof + Block);
}

// A broken chain is forgotten: one log line, both fields cleared, the block
// comes from the end of the file and the call succeeds.
struct BrokenHead {
    const char* name;
    bool liveBlockAtHead; // else a link beyond the end of the file
};

class BrokenChain : public SpaceFile, public testing::WithParamInterface<BrokenHead> {};

TEST_P(BrokenChain, IsForgottenAndTheBlockComesFromTheEnd) {
    const uint64_t a = newBlock();
    const uint64_t b = newBlock();
    releaseBlock(a);
    if (GetParam().liveBlockAtHead) {
        // The head is claimed to be b, which is still a live index block.
        file->setAvailChain(b, a);
    } else {
        void* image = nullptr;
        ASSERT_EQ(cache->getRecordForUpdate(193, DbRecordAddress{FileNo, a}, Block, image), 0);
        IndexBlock(static_cast<uint8_t*>(image)).makeAvail(file->getEndOfFile() + 4096);
        cache->unpinModified(image);
    }
    const uint64_t eof = file->getEndOfFile();
    DbRecordAddress got;
    int fromEnd = 0;
    ASSERT_EQ(file->getIndexSpace(&user, got, fromEnd), 0);
    EXPECT_EQ(fromEnd, 1);
    EXPECT_EQ(got.offset, eof);
    EXPECT_EQ(chain(), std::make_pair(uint64_t(0), uint64_t(0)));
    EXPECT_EQ(countOf(logText(), "Get index space error: fetching avail record buffer "), 1u);
}

INSTANTIATE_TEST_SUITE_P(Heads, BrokenChain,
                         testing::Values(BrokenHead{"HeadNotAvail", true},
                                         BrokenHead{"LinkBeyondEnd", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every tree of the file gives blocks back to the one chain and takes them
// from it again.
TEST_F(SpaceFile, TheFilesTreesShareTheChain) {
    // Space the keys lie in.
    uint64_t offset = 0;
    ASSERT_EQ(file->allocateAtEndOfFile(200000, offset), 0);
    for (uint32_t i = 0; i < 4000; ++i) ASSERT_EQ(file->freeSpaceIndexPut(&user, {100, 1000 + i}), 0);
    for (uint32_t i = 0; i < 4000; ++i) {
        DbRecordAddress a;
        ASSERT_EQ(file->freeSpaceIndexRemove(&user, {100, 1000 + i}, a), 0);
    }
    auto [first, last] = chain();
    ASSERT_NE(first, 0u);
    ASSERT_NE(last, 0u);
    const uint64_t eof = file->getEndOfFile();
    for (uint32_t i = 0; i < 2000; ++i) {
        ShortDskObjectId oid{uint16_t(2112), i + 1};
        ASSERT_EQ(file->objIndexPut(&user, oid, DbRecordAddress{FileNo, 5000}), 0);
    }
    EXPECT_EQ(file->getEndOfFile(), eof) << "the object index took its blocks from the chain";
}

// ---- journalled chain fields, redo and undo ---------------------------------------------

class JournalledSpace : public SpaceFile {
protected:
    void SetUp() override {
        SpaceFile::SetUp();
        std::string d = dir.path() + "/";
        db.setJournalDirectories(d.c_str(), d.c_str());
        ASSERT_EQ(db.initialiseJobQueue(), 0);
        audit = std::make_unique<Auditor>(&db);
        AuditorSettings settings;
        settings.journalMaxSize = 0x100000;
        ASSERT_EQ(audit->initialise(1, settings), 0);
        ASSERT_EQ(audit->createJournal(1, kosGetSystemTime()), 0);
        audit->setEnabled(true);
        db.setJournalService(audit.get());
        journal = std::make_unique<AuditorBTreeJournal>(audit.get());
        file->setIndexJournal(journal.get());
        user.setFlag(DbUser::Audit, true);
        user.getOwnTransaction().set(TranId, KomLSN(), KomLSN());
    }
    void TearDown() override {
        file->setIndexJournal(nullptr);
        db.stopWorker();
        db.setJournalService(nullptr);
        SpaceFile::TearDown();
    }

    // The journal's file-space records, in order.
    std::vector<journaltest::WalkedRecord> spaceRecords() {
        audit->syncAll();
        auto walk = journaltest::walkJournal(dir.file("db0000000001.log"));
        std::vector<journaltest::WalkedRecord> out;
        for (auto& w : walk.records) {
            const AuditRecord* r = w.record();
            if ((r->getType() == LOG_UPDATE || r->getType() == LOG_COMPENSATION) &&
                r->getSubtype() == UPD_FILE_SPACE_OP)
                out.push_back(w);
        }
        return out;
    }

    static constexpr uint64_t TranId = 0x200000003ull;
    Database db;
    std::unique_ptr<Auditor> audit;
    std::unique_ptr<AuditorBTreeJournal> journal;
};

struct Op {
    uint32_t operation;
    uint64_t oldValue, newValue;
};

TEST_F(JournalledSpace, EveryChainFieldChangeIsJournalledAndStampsTheFile) {
    const uint64_t a = newBlock();
    const uint64_t b = newBlock();
    EXPECT_TRUE(spaceRecords().empty()) << "blocks from the end change no chain field";
    releaseBlock(a);
    releaseBlock(b);
    DbRecordAddress got;
    int fromEnd = 0;
    ASSERT_EQ(file->getIndexSpace(&user, got, fromEnd), 0);
    ASSERT_EQ(file->getIndexSpace(&user, got, fromEnd), 0);

    const std::vector<Op> expected{
        {4, 0, a}, {5, 0, a}, {4, a, b}, {4, b, a}, {4, a, 0}, {5, a, 0},
    };
    auto records = spaceRecords();
    ASSERT_EQ(records.size(), expected.size());
    KomLSN prior;
    for (size_t i = 0; i < records.size(); ++i) {
        const AuditRecord* r = records[i].record();
        SCOPED_TRACE(i);
        EXPECT_EQ(r->getType(), LOG_UPDATE);
        EXPECT_EQ(r->getUpdateKind(), AUDIT_KIND_FILE);
        EXPECT_EQ(r->getFileNumber(), FileNo);
        EXPECT_EQ(r->getFileAddress(), 0u);
        EXPECT_EQ(r->getFlags(), AUDIT_REDO | AUDIT_UNDO);
        EXPECT_EQ(r->getTranId(), TranId);
        EXPECT_TRUE(r->getUndoLSN().isNull());
        ASSERT_EQ(r->getUpdateDataLength(), FileIndexOp::Size);
        FileIndexOp op = FileIndexOp::decode(r->getUpdateData());
        EXPECT_EQ(op.operation, expected[i].operation);
        EXPECT_EQ(op.oldValue, expected[i].oldValue);
        EXPECT_EQ(op.newValue, expected[i].newValue);
        if (i > 0) {
            EXPECT_EQ(r->getPriorLSN(), prior) << "chained in the transaction";
        }
        prior = r->getThisLSN();
    }
    EXPECT_EQ(file->getFileLSN(), records.back().record()->getThisLSN());
}

TEST_F(JournalledSpace, ABrokenChainIsForgottenInTheJournal) {
    const uint64_t a = newBlock();
    releaseBlock(a);
    file->setAvailChain(a + 16, a); // not a record start
    DbRecordAddress got;
    int fromEnd = 0;
    ASSERT_EQ(file->getIndexSpace(&user, got, fromEnd), 0);
    EXPECT_EQ(fromEnd, 1);
    auto records = spaceRecords();
    ASSERT_EQ(records.size(), 4u);
    FileIndexOp fa = FileIndexOp::decode(records[2].record()->getUpdateData());
    FileIndexOp la = FileIndexOp::decode(records[3].record()->getUpdateData());
    EXPECT_EQ(fa.operation, 4u);
    EXPECT_EQ(fa.oldValue, a + 16);
    EXPECT_EQ(fa.newValue, 0u);
    EXPECT_EQ(la.operation, 5u);
    EXPECT_EQ(la.oldValue, a);
    EXPECT_EQ(la.newValue, 0u);
}

TEST_F(JournalledSpace, UndoRestoresTheFieldAndWritesACompensation) {
    const uint64_t a = newBlock();
    releaseBlock(a); // (4, 0, a), (5, 0, a)
    const auto written = spaceRecords();
    ASSERT_EQ(written.size(), 2u);
    const AuditRecord* setLast = written[1].record();
    FileIndexOp op = FileIndexOp::decode(setLast->getUpdateData());

    ASSERT_EQ(file->undoFileIndexOp(&user, setLast, op), 0);
    EXPECT_EQ(chain(), std::make_pair(a, uint64_t(0)));

    const auto records = spaceRecords();
    ASSERT_EQ(records.size(), 3u);
    const AuditRecord* c = records[2].record();
    EXPECT_EQ(c->getType(), LOG_COMPENSATION);
    EXPECT_EQ(c->getFileNumber(), FileNo);
    EXPECT_EQ(c->getUpdateKind(), AUDIT_KIND_FILE);
    EXPECT_EQ(c->getTranId(), TranId);
    EXPECT_EQ(c->getUndoLSN(), setLast->getPriorLSN()) << "undo continues before the undone";
    FileIndexOp back = FileIndexOp::decode(c->getUpdateData());
    EXPECT_EQ(back.operation, 5u);
    EXPECT_EQ(back.oldValue, a);
    EXPECT_EQ(back.newValue, 0u);
    EXPECT_EQ(file->getFileLSN(), c->getThisLSN());

    // Redoing the undone record and then its compensation ends at the old
    // value.
    file->setFileLSN(KomLSN());
    file->setAvailChain(a, 0);
    ASSERT_EQ(file->redoFileIndexOp(setLast->getThisLSN(), op), 0);
    EXPECT_EQ(chain(), std::make_pair(a, a));
    ASSERT_EQ(file->redoFileIndexOp(c->getThisLSN(), back), 0);
    EXPECT_EQ(chain(), std::make_pair(a, uint64_t(0)));
    EXPECT_EQ(file->getFileLSN(), c->getThisLSN());
}

// Redo applies a record only when the file LSN lies below the record's.
struct RedoCase {
    const char* name;
    KomLSN lsn;
    bool applied;
};

class RedoFileIndexOp : public SpaceFile, public testing::WithParamInterface<RedoCase> {};

TEST_P(RedoFileIndexOp, AppliesOnlyNewerRecordsAndOnlyOnce) {
    const KomLSN stamped(2, 0x1000);
    file->setFileLSN(stamped);
    file->setAvailChain(0, 0);
    FileIndexOp op;
    op.operation = FileIndexOp::SetFirstAvail;
    op.oldValue = 0;
    op.newValue = 8192;
    const RedoCase c = GetParam();
    ASSERT_EQ(file->redoFileIndexOp(c.lsn, op), 0);
    EXPECT_EQ(chain().first, c.applied ? 8192u : 0u);
    EXPECT_EQ(file->getFileLSN(), c.applied ? c.lsn : stamped);
    // A second redo of the same record changes nothing.
    file->setAvailChain(77, 0);
    ASSERT_EQ(file->redoFileIndexOp(c.lsn, op), 0);
    EXPECT_EQ(chain().first, 77u);
}

INSTANTIATE_TEST_SUITE_P(
    Lsns, RedoFileIndexOp,
    testing::Values(RedoCase{"Equal", KomLSN(2, 0x1000), false},
                    RedoCase{"LowerOffset", KomLSN(2, 0xFFF), false},
                    RedoCase{"LowerJournal", KomLSN(1, 0xFFFFFFF0u), false},
                    RedoCase{"HigherOffset", KomLSN(2, 0x1001), true},
                    RedoCase{"HigherOffsetUnsigned", KomLSN(2, 0x80000000u), true},
                    RedoCase{"HigherJournal", KomLSN(3, 0), true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SpaceFile, RedoOfAnUnknownOperationBreaksTheContract) {
    FileIndexOp op;
    op.operation = 6;
    EXPECT_DEATH({ (void)file->redoFileIndexOp(KomLSN(9, 9), op); }, "");
    EXPECT_NE(processLogText().find("pIndexOp->operation == FileIndexOp::SetFirstAvail"),
              std::string::npos);
}

TEST(FileIndexOpLayout, EncodesLittleEndianFields) {
    FileIndexOp op;
    op.operation = FileIndexOp::SetLastAvail;
    op.oldValue = 0x0102030405060708ull;
    op.newValue = 0x1112131415161718ull;
    uint8_t bytes[FileIndexOp::Size];
    op.encode(bytes);
    const uint8_t expected[20] = {5,    0,    0,    0,    0x08, 0x07, 0x06, 0x05, 0x04, 0x03,
                                  0x02, 0x01, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11};
    EXPECT_EQ(std::memcmp(bytes, expected, 20), 0);
    FileIndexOp back = FileIndexOp::decode(bytes);
    EXPECT_EQ(back.operation, op.operation);
    EXPECT_EQ(back.oldValue, op.oldValue);
    EXPECT_EQ(back.newValue, op.newValue);
}

// ---- evaluation ---------------------------------------------------------------------------

std::vector<std::pair<int, std::string>> calls;
int stopAt = -1; // the call index that answers 0

int recordingCallback(DbStatusField field, const char* text) {
    calls.emplace_back(int(field), text);
    return int(calls.size()) - 1 == stopAt ? 0 : 1;
}

class Evaluation : public SpaceFile {
protected:
    void SetUp() override {
        SpaceFile::SetUp();
        calls.clear();
        stopAt = -1;
    }
};

TEST_F(Evaluation, AnEmptyFileReportsOnlyTheTotal) {
    uint64_t bytes = 1;
    uint32_t errors = 1;
    EXPECT_EQ(file->evalFreeSpace(&user, recordingCallback, bytes, errors), 0);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(errors, 0u);
    std::string text = logText();
    EXPECT_NE(text.find("    0 - bytes of free space found in file"), std::string::npos) << text;
    EXPECT_EQ(text.find("***"), std::string::npos);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], std::make_pair(1, std::string("Scanning free space keys")));
    EXPECT_EQ(calls[1], std::make_pair(2, std::string("")));
    EXPECT_EQ(calls[2], std::make_pair(1, std::string("Scanning free space chain")));
}

TEST_F(Evaluation, CountsFreeBytesAndReportsEachKindOfDamage) {
    freed(100);
    freed(300);
    const uint64_t deleted = freed(120, 209);
    const uint64_t mismatch = carve(80);
    ASSERT_EQ(file->freeSpaceIndexPut(&user, FreeSpaceKey{60, mismatch}), 0);
    const uint64_t object = carve(64, 1);
    ASSERT_EQ(file->freeSpaceIndexPut(&user, FreeSpaceKey{64, object}), 0);
    const uint64_t badTrailer = carve(90);
    writeRecord(badTrailer, 192, 90, 0x05);
    ASSERT_EQ(file->returnSpace(&user, DbRecordAddress{FileNo, badTrailer}, 90), 0);
    // Two chain blocks written straight to the file, one of the wrong size.
    uint64_t c1 = 0, c2 = 0;
    ASSERT_EQ(file->allocateAtEndOfFile(Block, c1), 0);
    ASSERT_EQ(file->allocateAtEndOfFile(Block, c2), 0);
    std::vector<uint8_t> image(Block, 0);
    IndexBlock blk(image.data());
    setRecordTag(image.data(), 193, Block);
    blk.makeAvail(c2);
    ASSERT_EQ(file->writeRecord(image.data(), c1), 0);
    setRecordTag(image.data(), 193, 1024);
    IndexBlock(image.data()).makeAvail(0);
    le::putU64(image.data() + 7, 0);
    ASSERT_EQ(file->writeRecord(image.data(), c2), 0);
    file->setAvailChain(c1, c2);

    uint64_t bytes = 0;
    uint32_t errors = 0;
    EXPECT_EQ(file->evalFreeSpace(&user, nullptr, bytes, errors), 3035);
    EXPECT_EQ(bytes, 100u + 300u + 90u + Block);
    // Size mismatch (key), invalid type, trailer type (key), size mismatch
    // (chain).
    EXPECT_EQ(errors, 4u);
    std::string text = logText();
    EXPECT_NE(text.find("*** Size mismatch error at file offset: " + std::to_string(mismatch) +
                        "Size in free space index = 60 available size on disk = 80"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("*** error at file offset: " + std::to_string(object) +
                        " - invalid record type: 0x01"),
              std::string::npos);
    EXPECT_NE(text.find("*** Type mismatch in trailer at file offset: " +
                        std::to_string(badTrailer + 85) + ", type: 0x05"),
              std::string::npos);
    EXPECT_NE(text.find(">>> unexpected Deleted Object [2112.7:1] @ offset: " +
                        std::to_string(deleted)),
              std::string::npos);
    EXPECT_NE(text.find("*** Size mismatch error at file offset: " + std::to_string(c2) +
                        "expected size = 2048, size found in record header = 1024"),
              std::string::npos);
    EXPECT_NE(text.find("    " + std::to_string(bytes) + " - bytes of free space found in file"),
              std::string::npos);
}

TEST_F(Evaluation, TwentyOneErrorsInOneListEndTheKeyScanAfterTheList) {
    // 25 keys over records of the wrong type, all in one list of 43.
    for (int i = 0; i < 25; ++i) {
        uint64_t at = carve(50 + i, 1);
        ASSERT_EQ(file->freeSpaceIndexPut(&user, FreeSpaceKey{uint32_t(50 + i), at}), 0);
    }
    uint64_t bytes = 0;
    uint32_t errors = 0;
    EXPECT_EQ(file->evalFreeSpace(&user, recordingCallback, bytes, errors), 3035);
    EXPECT_EQ(errors, 26u) << "every key of the list, then the limit line";
    std::string text = logText();
    EXPECT_EQ(countOf(text, "invalid record type: 0x01"), 25u);
    EXPECT_EQ(countOf(text, "*** error Limit exceeded"), 1u);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].second, "Scanning free space chain");
}

TEST_F(Evaluation, TheCallbackStopsIt) {
    for (int i = 0; i < 450; ++i) freed(40 + i);
    uint64_t bytes = 0;
    uint32_t errors = 0;
    EXPECT_EQ(file->evalFreeSpace(&user, recordingCallback, bytes, errors), 0);
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[2], std::make_pair(2, std::string("free blocks 200")));
    EXPECT_EQ(calls[3], std::make_pair(2, std::string("free blocks 400")));

    for (int stop : {0, 1, 2, 4}) {
        calls.clear();
        stopAt = stop;
        EXPECT_EQ(file->evalFreeSpace(&user, recordingCallback, bytes, errors), 3051) << stop;
        EXPECT_EQ(calls.size(), size_t(stop + 1));
    }
}

TEST_F(Evaluation, ALoopingChainEndsTheChainScan) {
    uint64_t c1 = 0;
    ASSERT_EQ(file->allocateAtEndOfFile(Block, c1), 0);
    std::vector<uint8_t> image(Block, 0);
    setRecordTag(image.data(), 193, Block);
    IndexBlock(image.data()).makeAvail(c1); // links to itself
    ASSERT_EQ(file->writeRecord(image.data(), c1), 0);
    file->setAvailChain(c1, c1);
    uint64_t bytes = 0;
    uint32_t errors = 0;
    EXPECT_EQ(file->evalFreeSpace(&user, nullptr, bytes, errors), 3035);
    EXPECT_EQ(errors, 1u);
    EXPECT_NE(logText().find("*** avail chain loops at file offset: "), std::string::npos);
}

// ---- retagging -----------------------------------------------------------------------------

class Retag : public SpaceFile {
protected:
    // The file flushed and clean, in deleted-tagging mode.
    void settle() {
        ASSERT_EQ(cache->flushAll(), 0);
        ASSERT_EQ(file->clearDirty(), 0);
        ASSERT_EQ(file->enterDeletedTagging(), 0);
    }
    FileHeader onDisk() {
        FileHeader h;
        EXPECT_EQ(file->read(h.bytes, 0, FileHeader::Size), 0);
        return h;
    }
};

TEST_F(Retag, DeletedFormsInFreeSpaceBecomeAvailObjectSpace) {
    const uint64_t d1 = freed(120, 209);
    const uint64_t plain = freed(100);
    const uint64_t d2 = freed(200, 213);
    settle();
    uint32_t count = 0;
    ASSERT_EQ(file->retagDeletedObjects(&user, count), 0);
    EXPECT_EQ(count, 2u);
    for (auto [offset, length] : {std::pair<uint64_t, uint32_t>{d1, 120}, {d2, 200}, {plain, 100}}) {
        std::vector<uint8_t> image(length);
        ASSERT_EQ(file->read(image.data(), offset, length), 0);
        EXPECT_EQ(image[0], 192) << offset;
        EXPECT_EQ(le::getU32(image.data() + 1), length);
        EXPECT_EQ(image[length - 5], 192) << "closing tag stamped";
        EXPECT_EQ(le::getU32(image.data() + length - 4), length);
    }
    EXPECT_FALSE(file->isDeletedTagging());
    EXPECT_FALSE(file->isDirty());
    EXPECT_EQ(onDisk().flags() & FileHeader::FlagDirty, 0);
    uint64_t bytes = 0;
    uint32_t errors = 0;
    EXPECT_EQ(file->evalFreeSpace(&user, nullptr, bytes, errors), 0);
    EXPECT_EQ(bytes, 420u);
}

TEST_F(Retag, KeysWithoutDeletedFormsStillWriteTheHeader) {
    freed(100);
    settle();
    // A header change only in memory shows whether the header was written.
    file->setIndexRoot(2, 123456);
    uint32_t count = 7;
    ASSERT_EQ(file->retagDeletedObjects(&user, count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(onDisk().root(2), 123456u);
    EXPECT_FALSE(file->isDeletedTagging());
}

TEST_F(Retag, AnEmptyIndexWritesNothing) {
    settle();
    file->setIndexRoot(2, 123456);
    uint32_t count = 7;
    ASSERT_EQ(file->retagDeletedObjects(&user, count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(onDisk().root(2), 0u);
    EXPECT_TRUE(file->isDeletedTagging());
}

TEST_F(Retag, ADirtyFileBreaksThePrecondition) {
    freed(100);
    ASSERT_TRUE(file->isDirty());
    uint32_t count = 0;
    EXPECT_DEATH({ (void)file->retagDeletedObjects(&user, count); }, "");
    EXPECT_NE(processLogText().find("Precondition contract violated"), std::string::npos);
}

} // namespace
