// Shared helpers of the page-cache tests: a journal stand-in with a durable
// position that only moves when the cache asks for a sync, a file whose
// reads or writes of one offset can be held until the test lets them go,
// and record images with a recognisable body.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cache/cache_mgr.h"
#include "files/db_file.h"
#include "files/db_record.h"
#include "kelp_test_support.h"

namespace cachetest {

using namespace zev;

// The journal seen by the cache. honourSync false makes a journal that
// ignores sync requests (a broken write-ahead path).
class FakeJournal : public CacheJournal {
public:
    bool isAuditing() override { return auditing; }
    void syncThrough(const KomLSN& position, uint32_t length) override {
        std::lock_guard<std::mutex> guard(lock);
        ++syncs;
        if (!honourSync) return;
        KomLSN need(position.number, position.offset + 84 + length);
        if (durable < need) durable = need;
    }
    KomLSN getCurrentJournalAddress() override {
        std::lock_guard<std::mutex> guard(lock);
        return current;
    }
    KomLSN getDurablePosition() override {
        std::lock_guard<std::mutex> guard(lock);
        return durable;
    }
    // A record of the length appended at the current address.
    KomLSN append(uint32_t length) {
        std::lock_guard<std::mutex> guard(lock);
        KomLSN at = current;
        current.offset += length;
        return at;
    }
    void setCurrent(const KomLSN& lsn) {
        std::lock_guard<std::mutex> guard(lock);
        current = lsn;
    }
    int syncCount() {
        std::lock_guard<std::mutex> guard(lock);
        return syncs;
    }

    bool auditing = true;
    bool honourSync = true;

private:
    std::mutex lock;
    KomLSN current{1, 128};
    KomLSN durable{1, 0};
    int syncs = 0;
};

// Holds the file operation of one kind at one offset until released.
struct IoGate {
    std::mutex lock;
    std::condition_variable changed;
    int op = -1;
    uint64_t offset = 0;
    bool armed = false;
    bool open = false;
    int held = 0; // operations waiting at the gate

    void arm(int fileOp, uint64_t at) {
        std::lock_guard<std::mutex> guard(lock);
        op = fileOp;
        offset = at;
        armed = true;
        open = false;
    }
    void release() {
        std::lock_guard<std::mutex> guard(lock);
        open = true;
        armed = false;
        changed.notify_all();
    }
    int heldCount() {
        std::lock_guard<std::mutex> guard(lock);
        return held;
    }
    void pass(int fileOp, uint64_t at) {
        std::unique_lock<std::mutex> guard(lock);
        if (!armed || fileOp != op || at != offset) return;
        ++held;
        changed.notify_all();
        changed.wait(guard, [this] { return open; });
        --held;
    }
};

inline IoGate& gate() {
    static IoGate g;
    return g;
}

inline int gateCallback(KOSFile::FileOp op, int, const KOSFile*, uint64_t offset, const void*,
                        unsigned) {
    gate().pass(int(op), offset);
    return 0;
}

constexpr uint32_t CreateFlags = 0x300;

inline std::unique_ptr<DbFile> makeFile(const kelptest::TempDir& dir, uint16_t number,
                                        const char* name, bool gated = false) {
    auto file = std::make_unique<DbFile>(nullptr, number);
    EXPECT_EQ(file->open(dir.path().c_str(), name, 0, CreateFlags, gated ? gateCallback : nullptr),
              0);
    EXPECT_EQ(file->create(65536, 16384, 95, true), 0);
    return file;
}

// Fills an object record's body (after the opening tag, before the
// trailer) with a pattern of seed, an identifier at 25 and a checksum.
inline void fillObject(uint8_t* record, uint32_t length, uint8_t seed, uint32_t instance) {
    for (uint32_t i = RecordTagSize; i + RecordTagSize < length; ++i)
        record[i] = uint8_t(seed + i * 7);
    if (length >= recoff::ObjectOid + 10) {
        std::memset(record + recoff::ObjectOid, 0, 10);
        le::putU16(record + recoff::ObjectOid, 0x8123);
        le::putU32(record + recoff::ObjectOid + 2, instance);
    }
    // Whoever changes a record stamps its trailer; the file writes it as is.
    setRecordChecksum(record);
}

inline DskObjectId objectIdOf(uint32_t instance) {
    uint8_t key[sizeof(DskObjectId)] = {};
    le::putU16(key, 0x8123);
    le::putU32(key + 2, instance);
    DskObjectId oid;
    std::memcpy(&oid, key, sizeof oid);
    return oid;
}

inline bool bodyMatches(const uint8_t* record, uint32_t length, uint8_t seed) {
    for (uint32_t i = RecordTagSize; i + RecordTagSize < length; ++i) {
        if (i >= recoff::ObjectOid && i < recoff::ObjectOid + 10) continue;
        if (record[i] != uint8_t(seed + i * 7)) return false;
    }
    return true;
}

} // namespace cachetest
