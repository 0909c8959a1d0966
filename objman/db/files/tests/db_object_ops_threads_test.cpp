// ctest-label: concurrency
// Object operations of several users on one file at once: objects and
// large objects created, updated (blobs growing past their Blob record, so
// the write-lock retry runs while others hold the read lock) and deleted
// from several threads; every user's objects end exactly as its last
// change left them.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cache/cache_mgr.h"
#include "database/database.h"
#include "files/db_file.h"
#include "journal/auditor.h"
#include "journal/transaction_table.h"
#include "kelp_test_ini.h"
#include "kelp_test_support.h"
#include "kos_date.h"
#include "kos_file.h"

KELPTEST_OWN_INI_FILE();

namespace {

using namespace zev;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t FileNo = 44;

Bytes pattern(uint32_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = uint8_t(rng());
    return b;
}

DskObjectId objectOid(uint32_t instance, uint32_t edition) {
    return DskObjectId{0x0105, instance, 0, 0, 0, edition};
}
DskObjectId lobOid(uint32_t instance, uint32_t edition) {
    return DskObjectId{0, instance, 0x0105, 1, 2, edition};
}
OidKey keyOf(const DskObjectId& o) {
    return OidKey{o.classId, o.instId, o.parClassId, o.subLevel, o.subId};
}
Bytes objectImage(const DskObjectId& oid, uint32_t dataLength, uint32_t seed) {
    Bytes image = pattern(34 + dataLength, seed);
    le::putDskObjectId(image.data() + 20, oid);
    return image;
}
Bytes lobImage(const DskObjectId& oid, uint32_t dataLength, uint32_t seed) {
    Bytes image = pattern(16 + dataLength, seed);
    le::putU16(image.data(), 0);
    le::putDskObjectId(image.data() + 2, oid);
    return image;
}

// The blob's image read back through the cache's chain read.
Bytes readLob(DbFile& file, CacheMgr& cache, DbUser& user, const OidKey& key) {
    DbRecordAddress address;
    if (file.subObjIndexGet(&user, key, address) != 0) return {};
    Bytes out;
    uint64_t next = address.offset;
    bool blob = true;
    uint32_t remaining = 0;
    while (next != 0) {
        void* image = nullptr;
        if (cache.getRecord(blob ? 2 : 3, DbRecordAddress{FileNo, next}, 0, image) != 0) return {};
        const uint8_t* r = static_cast<uint8_t*>(image);
        const uint32_t length = recordLength(r);
        uint32_t at = blob ? recoff::BlobData : recoff::SegmentData;
        if (blob) {
            remaining = le::getU32(r + recoff::BlobImageSize) - 16;
            out.assign(r + recoff::BlobFlags, r + recoff::BlobData);
        }
        uint32_t n = std::min(remaining, length - (blob ? 38u : 32u));
        out.insert(out.end(), r + at, r + at + n);
        remaining -= n;
        next = le::getU64(r + recoff::BlobNextSegment);
        cache.unpinRecord(image);
        blob = false;
    }
    return out;
}

class DbObjectThreads : public testing::TestWithParam<bool> {};

TEST_P(DbObjectThreads, UsersOnSeveralThreadsKeepTheirObjects) {
    KOSFile::suppressDialogs();
    kelptest::TempDir dir;
    Database db;
    std::string d = dir.path() + "/";
    db.setJournalDirectories(d.c_str(), d.c_str());
    ASSERT_EQ(db.initialiseJobQueue(), 0);
    Auditor audit(&db);
    AuditorSettings settings;
    settings.journalMaxSize = 0x4000000;
    ASSERT_EQ(audit.initialise(1, settings), 0);
    ASSERT_EQ(audit.createJournal(1, kosGetSystemTime()), 0);
    audit.setEnabled(true);
    db.setJournalService(&audit);
    AuditorBTreeJournal indexJournal(&audit);
    DbFile file(nullptr, FileNo);
    ASSERT_EQ(file.open(dir.path().c_str(), "threads.dat", 0, 0x300), 0);
    ASSERT_EQ(file.create(65536, 16384, 95, true), 0);
    CacheMgr cache(nullptr, nullptr);
    ASSERT_EQ(cache.initialise(&file, 16u << 20, 0), 0);
    const bool journalled = GetParam();
    if (journalled) {
        file.setAuditor(&audit);
        file.setIndexJournal(&indexJournal);
    }

    constexpr int Threads = 4;
    constexpr int Rounds = 150;
    struct Model {
        std::map<uint32_t, Bytes> objects;
        std::map<uint32_t, Bytes> lobs;
    };
    std::vector<Model> models(Threads);
    std::vector<std::unique_ptr<DbUser>> users;
    for (int t = 0; t < Threads; ++t) {
        users.push_back(std::make_unique<DbUser>("user", t + 1, 0));
        users.back()->setFlag(DbUser::Audit, journalled);
        users.back()->getOwnTransaction().set(0x100000001ull + t, KomLSN(), KomLSN());
    }
    std::vector<std::string> failures(Threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            DbUser* user = users[t].get();
            Model& m = models[t];
            std::mt19937 rng(1234 + t);
            std::map<uint32_t, uint32_t> editions;
            auto fail = [&](const char* what, uint32_t instance, int rc) {
                if (failures[t].empty())
                    failures[t] = std::string(what) + " " + std::to_string(instance) + ": " +
                                  std::to_string(rc);
            };
            for (int i = 0; i < Rounds && failures[t].empty(); ++i) {
                const uint32_t instance = uint32_t(t * 1000 + rng() % 12);
                const uint32_t edition = ++editions[instance] + 1;
                const uint32_t seed = rng();
                if (rng() % 2) {
                    DskObjectId oid = objectOid(instance, edition);
                    auto it = m.objects.find(instance);
                    if (it == m.objects.end()) {
                        Bytes image = objectImage(oid, 20 + rng() % 200, seed);
                        int rc = file.createObject(user, oid, DbRecordType::Object,
                                                   uint32_t(image.size()), image.data());
                        if (rc) fail("create", instance, rc);
                        m.objects[instance] = image;
                    } else if (rng() % 3) {
                        Bytes image = objectImage(oid, uint32_t(it->second.size() - 34), seed);
                        int rc = file.updateObject(user, oid, DbRecordType::Object,
                                                   uint32_t(image.size()), image.data());
                        if (rc) fail("update", instance, rc);
                        it->second = image;
                    } else {
                        int rc = file.deleteObject(user, oid, DbRecordType::Object, 0);
                        if (rc) fail("delete", instance, rc);
                        m.objects.erase(it);
                    }
                } else {
                    DskObjectId oid = lobOid(instance, edition);
                    const uint32_t sizes[] = {0, 50, 3000, 16384, 16385, 40000};
                    Bytes image = lobImage(oid, sizes[rng() % 6], seed);
                    auto it = m.lobs.find(instance);
                    int rc;
                    if (it == m.lobs.end()) {
                        rc = file.createLob(user, oid, uint32_t(image.size()), image.data());
                        m.lobs[instance] = image;
                    } else if (rng() % 4) {
                        rc = file.updateLob(user, keyOf(oid), uint32_t(image.size()),
                                            image.data());
                        it->second = image;
                    } else {
                        rc = file.deleteObject(user, oid, DbRecordType::Blob, 0);
                        m.lobs.erase(it);
                    }
                    if (rc) fail("lob", instance, rc);
                }
                // A journalled user's transaction ends now and then.
                if (journalled && rng() % 8 == 0) {
                    auto& pending = user->getPendingFree();
                    for (uint32_t k = 0; k < pending.size(); ++k) {
                        int rc = file.returnSpace(user, pending[k].address, pending[k].length);
                        if (rc) fail("return", 0, rc);
                    }
                    pending.clear();
                    cache.clearTransactionList(user->getTransaction());
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < Threads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;

    DbUser reader("reader", 9, 0);
    for (int t = 0; t < Threads; ++t) {
        for (uint32_t k = 0; k < 12; ++k) {
            const uint32_t instance = uint32_t(t * 1000 + k);
            DbRecordAddress address;
            auto it = models[t].objects.find(instance);
            int rc = file.objIndexGet(&reader, ShortDskObjectId{0x0105, instance}, address);
            if (it == models[t].objects.end()) {
                EXPECT_EQ(rc, 4) << instance;
            } else {
                ASSERT_EQ(rc, 0) << instance;
                void* image = nullptr;
                ASSERT_EQ(cache.getRecord(1, address, 0, image), 0);
                const uint8_t* r = static_cast<uint8_t*>(image);
                EXPECT_EQ(Bytes(r + 5, r + recordLength(r) - 5), it->second) << instance;
                cache.unpinRecord(image);
            }
            auto lob = models[t].lobs.find(instance);
            Bytes stored = readLob(file, cache, reader, keyOf(lobOid(instance, 0)));
            if (lob == models[t].lobs.end())
                EXPECT_TRUE(stored.empty()) << instance;
            else
                EXPECT_EQ(stored, lob->second) << instance;
        }
    }
    uint32_t keys = 0, errors = 0;
    EXPECT_EQ(file.objIndexVerify(&reader, nullptr, keys, errors), 0);
    EXPECT_EQ(errors, 0u);
    EXPECT_EQ(file.subObjIndexVerify(&reader, nullptr, keys, errors), 0);
    EXPECT_EQ(errors, 0u);
    for (auto& u : users) cache.clearTransactionList(u->getTransaction());
    ASSERT_EQ(cache.flushAll(), 0);
    ASSERT_EQ(file.commitHeader(), 0);
    cache.detachFile(FileNo);
    audit.closeJournal(false);
    db.stopWorker();
    db.setJournalService(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Users, DbObjectThreads, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "Journalled" : "NotJournalled";
                         });

} // namespace
