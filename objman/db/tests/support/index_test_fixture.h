// A database file bound to a page cache in a fresh directory, for the tests
// of the file's typed index operations; a journal that records the index
// records it is given; a log with a file of its own installed as the
// calling thread's log.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/db_msg_log.h"
#include "cache/cache_mgr.h"
#include "files/db_file.h"
#include "index/btree.h"
#include "journal/transaction_table.h"
#include "kelp_test_db_log.h"
#include "kelp_test_support.h"

namespace indextest {

using namespace zev;
using Bytes = std::vector<uint8_t>;

// Index records as handed to the journal, with increasing LSNs.
class RecordingIndexJournal : public BTreeJournal {
public:
    struct Record {
        uint8_t subtype; // 18 key operation, 19 block operation
        uint8_t kind;
        DbRecordAddress address;
        Bytes body;
        uint8_t flags;
    };

    KomLSN auditIndexUpdate(DbUser*, uint8_t kind, const DbRecordAddress& block,
                            const uint8_t* body, uint32_t bodyLength, const uint8_t*, uint32_t,
                            bool) override {
        records.push_back({19, kind, block, Bytes(body, body + bodyLength), 3});
        return next();
    }
    KomLSN auditAllocateFailure(DbUser*, uint8_t kind, const DbRecordAddress& block,
                                const uint8_t* body, uint32_t bodyLength) override {
        records.push_back({19, kind, block, Bytes(body, body + bodyLength), 2});
        return next();
    }
    KomLSN auditIndexKeyOp(DbUser*, uint8_t kind, const DbRecordAddress& root, const uint8_t* body,
                           uint32_t bodyLength, const KomLSN&, uint8_t flags) override {
        records.push_back({18, kind, root, Bytes(body, body + bodyLength), flags});
        return next();
    }
    std::vector<Record> keyOps() const {
        std::vector<Record> out;
        for (auto& r : records)
            if (r.subtype == 18) out.push_back(r);
        return out;
    }

    std::vector<Record> records;

private:
    KomLSN next() { return KomLSN(1, uint32_t(128 + 100 * records.size())); }
};

// A log writing to a file of its own, the calling thread's log while it
// lives.
class CapturedLog {
public:
    explicit CapturedLog(const kelptest::TempDir& dir, const char* name = "captured.log")
        : _capture(dir, name) {
        DbMsgLog::allocateTLSForLog();
        _capture.log.setThreadLog();
    }
    ~CapturedLog() { DbMsgLog::clearThreadLog(); }
    DbMsgLog& log() { return _capture.log; }
    std::string text() { return _capture.text(); }
    std::vector<std::string> lines() { return _capture.lines(); }

private:
    kelptest::DbLogCapture _capture;
};

// File 42 ("index.dat") created in a fresh directory and bound to its own
// page cache; its end of file is raised to `endOfFile` so that record
// offsets up to there are valid.
struct IndexedFileFixture {
    static constexpr uint16_t FileNumber = 42;

    explicit IndexedFileFixture(uint64_t endOfFile = 1 << 20, uint32_t loadFactor = 95) {
        KOSFile::suppressDialogs();
        file = std::make_unique<DbFile>(nullptr, FileNumber);
        EXPECT_EQ(file->open(dir.path().c_str(), "index.dat", 0, 0x300), 0);
        EXPECT_EQ(file->create(65536, 16384, loadFactor, true), 0);
        cache = std::make_unique<CacheMgr>(nullptr, nullptr);
        EXPECT_EQ(cache->initialise(file.get(), 8u << 20, 0), 0);
        file->advanceEndOfFile(endOfFile);
        user.setFlag(DbUser::Audit, true);
        user.getOwnTransaction().set(0x100000001ull, KomLSN(), KomLSN());
    }
    ~IndexedFileFixture() { close(); }

    void journalled() { file->setIndexJournal(&journal); }
    void close() {
        if (!cache) return;
        EXPECT_EQ(cache->flushAll(), 0);
        EXPECT_EQ(file->commitHeader(), 0);
        cache->detachFile(FileNumber);
        cache.reset();
    }
    // Flushes, closes and opens the file again with a fresh cache.
    void reopen() {
        close();
        file = std::make_unique<DbFile>(nullptr, FileNumber);
        ASSERT_EQ(file->open(dir.path().c_str(), "index.dat", 0, 0x100), 0);
        ASSERT_EQ(file->create(65536, 16384, 95, true), 0);
        cache = std::make_unique<CacheMgr>(nullptr, nullptr);
        ASSERT_EQ(cache->initialise(file.get(), 8u << 20, 0), 0);
    }
    // A copy of the block at offset as the cache holds it.
    Bytes block(uint64_t offset, uint8_t kind) {
        void* image = nullptr;
        EXPECT_EQ(cache->getRecord(kind, DbRecordAddress{FileNumber, offset}, 2048, image), 0);
        if (!image) return Bytes(2048);
        Bytes copy(static_cast<uint8_t*>(image), static_cast<uint8_t*>(image) + 2048);
        cache->unpinRecord(image);
        return copy;
    }

    kelptest::TempDir dir;
    std::unique_ptr<DbFile> file;
    std::unique_ptr<CacheMgr> cache;
    RecordingIndexJournal journal;
    DbUser user{"tester", 1, 0};
};

} // namespace indextest
