// Redo and undo of the index journal records on real files through the page
// cache and the auditor's real journal: redo from an old or a half-flushed
// copy of the file rebuilds every block, twice gives the same blocks; a
// transaction's key operations undone logically, or its block operations
// undone physically, restore the tree, write compensation records that a
// second undo pass skips and a redo replays; the block-LSN rule case by
// case; the block checks; the compensation bodies of single undo steps; the
// replay of a secondary holding readers off while a key operation is half
// replayed.
// ctest-label: concurrency
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/db_msg_log.h"
#include "cache/cache_mgr.h"
#include "database/database.h"
#include "files/db_file.h"
#include "index/btree.h"
#include "index/free_space_mgr.h"
#include "index/index_audit.h"
#include "index/index_diagnostics.h"
#include "journal/auditor.h"
#include "journal/journal_records.h"
#include "journal/transaction_table.h"
#include "kelp_test_ini.h"
#include "kelp_test_support.h"
#include "kos_date.h"
#include "tests/support/index_test_fixture.h"
#include "tests/support/journal_walk.h"

KELPTEST_OWN_INI_FILE();

namespace {

using namespace zev;
using Bytes = std::vector<uint8_t>;
using journaltest::JournalWalk;
using journaltest::WalkedRecord;

constexpr uint16_t FileNumber = 42;
constexpr uint32_t BlockSize = 2048;

// ---- index kinds ----------------------------------------------------------------------

struct KindCase {
    const char* name;
    uint8_t kind;
    uint32_t slot;
};

BTreeBase& treeOf(IndexedFile& file, uint8_t kind) {
    if (kind == ObjectIndexEntry::Kind) return file.objectTree();
    if (kind == SubObjectIndexEntry::Kind) return file.subObjectTree();
    return file.freeSpaceTree();
}

// The entry of key id (data: the record offset; free space keys hold none).
void makeEntry(uint8_t kind, uint8_t* e, uint32_t id, uint64_t data) {
    if (kind == ObjectIndexEntry::Kind)
        ObjectIndexEntry::make(e, 77, id, data);
    else if (kind == SubObjectIndexEntry::Kind)
        SubObjectIndexEntry::make(e, 77, id, 3, 1, uint8_t(id % 5), data);
    else
        FreeSpaceIndexEntry::make(e, 64 + id % 7, 1000 + uint64_t(id) * 8);
}

uint64_t dataOf(uint8_t kind, const uint8_t* e) {
    if (kind == FreeSpaceIndexEntry::Kind) return 0;
    return le::getU64(e + (kind == ObjectIndexEntry::Kind ? ObjectIndexEntry::DataOffset
                                                          : SubObjectIndexEntry::DataOffset));
}

using Model = std::map<uint32_t, uint64_t>;

// One random put, remove or replace, checked against the model.
void randomOp(BTreeBase& tree, DbUser* user, uint8_t kind, Model& model, std::mt19937& rng) {
    uint8_t e[64];
    uint32_t id = rng() % 1500;
    uint64_t data = kind == FreeSpaceIndexEntry::Kind ? 0 : 200 + rng() % 100000;
    makeEntry(kind, e, id, data);
    bool present = model.count(id) != 0;
    uint32_t r = rng() % 10;
    if (r < 5) {
        ASSERT_EQ(tree.atPut(user, e), present ? 3016 : 0);
        if (!present) model[id] = data;
    } else if (r < 8) {
        ASSERT_EQ(tree.removeKey(user, e), present ? 0 : 4);
        model.erase(id);
    } else {
        ASSERT_EQ(tree.replace(user, e), present ? 0 : 4);
        if (present) model[id] = data;
    }
}

// The tree verifies clean and holds exactly the model's keys and data.
void expectContent(BTreeBase& tree, uint8_t kind, const Model& model) {
    uint32_t keys = 0, errors = 0;
    ASSERT_EQ(tree.verify(nullptr, keys, errors), 0);
    EXPECT_EQ(errors, 0u);
    EXPECT_EQ(keys, model.size());
    uint8_t e[64];
    for (auto& [id, data] : model) {
        makeEntry(kind, e, id, 0);
        ASSERT_EQ(tree.atGet(nullptr, e), 0) << "key " << id;
        EXPECT_EQ(dataOf(kind, e), data) << "key " << id;
    }
}

// What two images of one block have to agree on: type, and for an index
// block entries, left block, block LSN and the entries in use; for an
// avail block the next link. Empty when they agree.
std::string blockDifference(const uint8_t* a, const uint8_t* b, uint32_t E, bool withLSN = true) {
    IndexBlock x(const_cast<uint8_t*>(a)), y(const_cast<uint8_t*>(b));
    if (x.type() != y.type())
        return "type " + std::to_string(x.type()) + " vs " + std::to_string(y.type());
    if (x.isAvail()) return x.nextAvail() == y.nextAvail() ? "" : "next avail";
    if (x.entries() != y.entries())
        return "entries " + std::to_string(x.entries()) + " vs " + std::to_string(y.entries());
    if (x.leftBlock() != y.leftBlock()) return "left block";
    if (withLSN && x.blockLSN() != y.blockLSN())
        return "block LSN (" + std::to_string(x.blockLSN().number) + "," +
               std::to_string(x.blockLSN().offset) + ") vs (" +
               std::to_string(y.blockLSN().number) + "," + std::to_string(y.blockLSN().offset) +
               ")";
    if (x.entries() > 0 && std::memcmp(x.entry(0, E), y.entry(0, E), x.entries() * E) != 0)
        return "entry bytes";
    return "";
}

Bytes readBlock(CacheMgr& cache, uint64_t offset) {
    void* image = nullptr;
    int rc = cache.getRecord(0, DbRecordAddress{FileNumber, offset}, BlockSize, image);
    EXPECT_EQ(rc, 0) << "block " << offset;
    if (rc) return Bytes(BlockSize);
    Bytes copy(static_cast<uint8_t*>(image), static_cast<uint8_t*>(image) + BlockSize);
    cache.unpinRecord(image);
    return copy;
}

// Every block the journal names (block records and move destinations).
std::set<uint64_t> blocksNamed(const JournalWalk& walk) {
    std::set<uint64_t> out;
    for (auto& w : walk.records) {
        const AuditRecord* a = w.record();
        if ((a->getType() != LOG_UPDATE && a->getType() != LOG_COMPENSATION) ||
            a->getSubtype() != UPD_INDEX_BLOCK_CHANGE)
            continue;
        out.insert(a->getFileAddress());
        if (le::getU32(a->getUpdateData()) == BOP_MOVE)
            out.insert(le::getU64(a->getUpdateData() + BlockOpOffset::MoveDestAddress));
    }
    return out;
}

// ---- a file journalled by the auditor ---------------------------------------------------

struct AuditedFile {
    AuditedFile() {
        KOSFile::suppressDialogs();
        std::string d = dir.path() + "/";
        db.setJournalDirectories(d.c_str(), d.c_str());
        EXPECT_EQ(db.initialiseJobQueue(), 0);
        audit = std::make_unique<Auditor>(&db);
        AuditorSettings settings;
        settings.journalMaxSize = 8u << 20;
        EXPECT_EQ(audit->initialise(1, settings), 0);
        EXPECT_EQ(audit->createJournal(1, kosGetSystemTime()), 0);
        audit->setEnabled(true);
        db.setJournalService(audit.get());
        journal = std::make_unique<AuditorBTreeJournal>(audit.get());

        file = std::make_unique<DbFile>(nullptr, FileNumber);
        EXPECT_EQ(file->open(dir.path().c_str(), "index.dat", 0, 0x300), 0);
        EXPECT_EQ(file->create(65536, 16384, 75, true), 0);
        cache = std::make_unique<CacheMgr>(nullptr, nullptr);
        EXPECT_EQ(cache->initialise(file.get(), 8u << 20, 0), 0);
        file->setIndexJournal(journal.get());
        EXPECT_EQ(file->attachIndexes(), 0);
        user.setFlag(DbUser::Audit, true);
        user.getOwnTransaction().set(0x100000001ull, KomLSN(), KomLSN());
    }
    ~AuditedFile() {
        EXPECT_EQ(cache->flushAll(), 0);
        EXPECT_EQ(file->commitHeader(), 0);
        cache->detachFile(FileNumber);
        cache.reset();
        file.reset();
        audit->syncAll();
        EXPECT_EQ(audit->closeJournal(false), 0);
        db.stopWorker();
        db.setJournalService(nullptr);
    }
    // The journal as it stands, made durable first.
    JournalWalk journalNow() {
        EXPECT_EQ(audit->getCurrentJournalNumber(), 1u) << "the journal switched";
        audit->syncAll();
        return journaltest::walkJournal(dir.file("db0000000001.log"));
    }
    // The data file's bytes with every change written.
    std::string fileImage() {
        EXPECT_EQ(cache->flushAll(), 0);
        EXPECT_EQ(file->commitHeader(), 0);
        return kelptest::readFile(dir.file("index.dat"));
    }
    void beginTransaction(uint64_t id) { user.getOwnTransaction().set(id, KomLSN(), KomLSN()); }

    kelptest::TempDir dir;
    Database db;
    std::unique_ptr<Auditor> audit;
    std::unique_ptr<AuditorBTreeJournal> journal;
    std::unique_ptr<DbFile> file;
    std::unique_ptr<CacheMgr> cache;
    DbUser user{"tester", 1, 0};
};

// A copy of a data file image opened with a cache of its own and no journal:
// what restart recovery finds on disk.
struct Replica {
    explicit Replica(const std::string& image) {
        {
            FILE* f = std::fopen(dir.file("index.dat").c_str(), "wb");
            EXPECT_NE(f, nullptr);
            if (f) {
                EXPECT_EQ(std::fwrite(image.data(), 1, image.size(), f), image.size());
                std::fclose(f);
            }
        }
        file = std::make_unique<DbFile>(nullptr, FileNumber);
        EXPECT_EQ(file->open(dir.path().c_str(), "index.dat", 0, 0x100), 0);
        EXPECT_EQ(file->create(65536, 16384, 75, true), 0);
        cache = std::make_unique<CacheMgr>(nullptr, nullptr);
        EXPECT_EQ(cache->initialise(file.get(), 8u << 20, 0), 0);
        EXPECT_EQ(file->attachIndexes(), 0);
    }
    ~Replica() {
        EXPECT_EQ(cache->flushAll(), 0);
        cache->detachFile(FileNumber);
        cache.reset();
    }
    // Redoes the journal's index records (block records and their
    // compensations, avail-chain records) from position from on.
    void redo(const JournalWalk& walk, KomLSN from = KomLSN()) {
        for (auto& w : walk.records) {
            const AuditRecord* a = w.record();
            if (a->getType() != LOG_UPDATE && a->getType() != LOG_COMPENSATION) continue;
            if (a->getThisLSN() < from) continue;
            if (a->getType() == LOG_UPDATE && !(a->getFlags() & AUDIT_REDO)) continue;
            const KomLSN lsn = a->getThisLSN();
            if (a->getSubtype() == UPD_INDEX_BLOCK_CHANGE) {
                ASSERT_EQ(file->redoIndexBlockOp(lsn, a->getUpdateKind(),
                                                 {a->getFileNumber(), a->getFileAddress()},
                                                 a->getUpdateData(), a->getUpdateDataLength()),
                          0)
                    << "record at " << lsn.offset;
            } else if (a->getSubtype() == UPD_FILE_SPACE_OP) {
                ASSERT_EQ(file->redoFileIndexOp(lsn, FileIndexOp::decode(a->getUpdateData())), 0);
            }
        }
    }
    // Every named block agrees with the live file's (and roots and chain).
    void expectSameAs(AuditedFile& live, const std::set<uint64_t>& blocks, uint32_t E) {
        for (uint64_t offset : blocks) {
            Bytes a = readBlock(*live.cache, offset), b = readBlock(*cache, offset);
            std::string why = blockDifference(a.data(), b.data(), E);
            EXPECT_EQ(why, "") << "block " << offset;
        }
        for (uint32_t slot = 0; slot < FileHeader::RootSlots; ++slot)
            EXPECT_EQ(file->getIndexRoot(slot), live.file->getIndexRoot(slot)) << slot;
        uint64_t f1 = 0, l1 = 0, f2 = 0, l2 = 0;
        live.file->getAvailChain(f1, l1);
        file->getAvailChain(f2, l2);
        EXPECT_EQ(f1, f2);
        EXPECT_EQ(l1, l2);
    }
    std::map<uint64_t, Bytes> snapshot(const std::set<uint64_t>& blocks) {
        std::map<uint64_t, Bytes> out;
        for (uint64_t offset : blocks)
            out[offset] = readBlock(*cache, offset);
        return out;
    }

    kelptest::TempDir dir;
    std::unique_ptr<DbFile> file;
    std::unique_ptr<CacheMgr> cache;
};

// ---- backing a transaction out as an abort does ------------------------------------------

enum class UndoMode {
    Logical,  // key records undone logically, passing over their block records
    Physical, // every block and avail-chain record undone, key records passed over
};

struct UndoCounts {
    uint32_t keyOps = 0;
    uint32_t blockOps = 0;
    uint32_t chainOps = 0;
    uint32_t total() const { return keyOps + blockOps + chainOps; }
};

// Walks the transaction back from its last LSN: a compensation record moves
// to its undo LSN, an undone key record to its undo LSN, anything else to
// its prior LSN. Each compensation chains to the transaction's last LSN.
UndoCounts backOut(AuditedFile& f, const JournalWalk& walk, UndoMode mode) {
    std::map<uint32_t, const AuditRecord*> at;
    for (auto& w : walk.records)
        at[w.offset] = w.record();
    UndoCounts counts;
    KomLSN lsn = f.user.getTransaction()->getLastLSN();
    while (!lsn.isNull()) {
        auto it = at.find(lsn.offset);
        EXPECT_NE(it, at.end()) << "no record at " << lsn.offset;
        if (it == at.end()) break;
        const AuditRecord* a = it->second;
        EXPECT_EQ(a->getTranId(), f.user.getTransaction()->getId());
        if (a->getType() == LOG_COMPENSATION) {
            lsn = a->getUndoLSN();
            continue;
        }
        KomLSN next = a->getPriorLSN();
        const KomLSN chain = f.user.getTransaction()->getLastLSN();
        if (a->getType() == LOG_UPDATE && (a->getFlags() & AUDIT_UNDO)) {
            const uint8_t* data = a->getUpdateData();
            const uint32_t length = a->getUpdateDataLength();
            switch (a->getSubtype()) {
            case UPD_INDEX_KEY_OP:
                if (mode == UndoMode::Logical) {
                    EXPECT_EQ(f.file->undoIndexKeyOp(&f.user, a, data, length, chain), 0);
                    ++counts.keyOps;
                    next = a->getUndoLSN();
                }
                break;
            case UPD_INDEX_BLOCK_CHANGE:
                EXPECT_EQ(f.file->undoIndexBlockOp(&f.user, a, data, length, chain), 0)
                    << "op " << le::getU32(data) << " at " << lsn.offset;
                ++counts.blockOps;
                break;
            case UPD_FILE_SPACE_OP:
                EXPECT_EQ(f.file->undoFileIndexOp(&f.user, a, FileIndexOp::decode(data)), 0);
                ++counts.chainOps;
                break;
            default:
                ADD_FAILURE() << "subtype " << int(a->getSubtype());
            }
        }
        lsn = next;
    }
    return counts;
}

std::vector<const AuditRecord*> recordsOf(const JournalWalk& walk, uint64_t tranId) {
    std::vector<const AuditRecord*> out;
    for (auto& w : walk.records)
        if ((w.record()->getType() == LOG_UPDATE || w.record()->getType() == LOG_COMPENSATION) &&
            w.record()->getTranId() == tranId)
            out.push_back(w.record());
    return out;
}

const KindCase kKinds[] = {{"Objects", 16, 1}, {"SubObjects", 17, 2}, {"FreeSpace", 19, 0}};

std::string kindName(const testing::TestParamInfo<KindCase>& info) {
    return info.param.name;
}

class IndexRedo : public testing::TestWithParam<KindCase> {};
class IndexUndo : public testing::TestWithParam<KindCase> {};

// ---- redo --------------------------------------------------------------------------------

// The file as created, and as flushed halfway through the work: redoing the
// journal on either gives every block, root and chain head of the live
// file; a second pass changes nothing; from the half-flushed copy the
// records from a point before its flush are enough.
TEST_P(IndexRedo, RebuildsEveryBlockAndRepeatsIdempotently) {
    const KindCase c = GetParam();
    const uint32_t E = indexKindEntrySize(c.kind);
    AuditedFile f;
    BTreeBase& tree = treeOf(*f.file, c.kind);
    const std::string base = f.fileImage();
    Model model;
    std::mt19937 rng(11 + c.kind);
    for (int i = 0; i < 750; ++i)
        ASSERT_NO_FATAL_FAILURE(randomOp(tree, &f.user, c.kind, model, rng));
    const KomLSN quarterLSN = f.audit->getCurrentAddress();
    for (int i = 0; i < 750; ++i)
        ASSERT_NO_FATAL_FAILURE(randomOp(tree, &f.user, c.kind, model, rng));
    const std::string half = f.fileImage();
    for (int i = 0; i < 1500; ++i)
        ASSERT_NO_FATAL_FAILURE(randomOp(tree, &f.user, c.kind, model, rng));
    JournalWalk walk = f.journalNow();
    const std::set<uint64_t> blocks = blocksNamed(walk);
    ASSERT_GT(blocks.size(), 10u);

    for (const std::string* image : {&base, &half}) {
        SCOPED_TRACE(image == &base ? "from the created file" : "from the half-flushed file");
        Replica r(*image);
        ASSERT_NO_FATAL_FAILURE(r.redo(walk));
        r.expectSameAs(f, blocks, E);
        auto first = r.snapshot(blocks);
        ASSERT_NO_FATAL_FAILURE(r.redo(walk));
        auto second = r.snapshot(blocks);
        for (auto& [offset, bytes] : first)
            EXPECT_EQ(blockDifference(bytes.data(), second[offset].data(), E), "")
                << "block " << offset << " changed by the second pass";
        expectContent(treeOf(*r.file, c.kind), c.kind, model);
    }
    // A recovery that starts before the flush: the records the flushed
    // blocks already hold are passed over.
    Replica r(half);
    ASSERT_NO_FATAL_FAILURE(r.redo(walk, quarterLSN));
    r.expectSameAs(f, blocks, E);
    expectContent(treeOf(*r.file, c.kind), c.kind, model);
}

INSTANTIATE_TEST_SUITE_P(Kinds, IndexRedo, testing::ValuesIn(kKinds), kindName);

// ---- undo --------------------------------------------------------------------------------

// A committed history, then a transaction of random key operations backed
// out logically: the tree holds the committed keys again; every key record
// has one compensation record with its body, chained without gaps; a
// second back-out finds nothing left to undo; and redoing the whole journal
// (the undo's block records and compensations included) on the old file
// gives the live blocks.
TEST_P(IndexUndo, KeyOperationsUndoneLogicallyWithCompensations) {
    const KindCase c = GetParam();
    const uint32_t E = indexKindEntrySize(c.kind);
    AuditedFile f;
    BTreeBase& tree = treeOf(*f.file, c.kind);
    Model model;
    std::mt19937 rng(23 + c.kind);
    for (int i = 0; i < 1200; ++i)
        ASSERT_NO_FATAL_FAILURE(randomOp(tree, &f.user, c.kind, model, rng));
    const Model committed = model;
    const std::string before = f.fileImage();

    constexpr uint64_t Tran = 0x200000002ull;
    f.beginTransaction(Tran);
    for (int i = 0; i < 800; ++i)
        ASSERT_NO_FATAL_FAILURE(randomOp(tree, &f.user, c.kind, model, rng));
    JournalWalk walk = f.journalNow();
    uint32_t keyRecords = 0;
    for (const AuditRecord* a : recordsOf(walk, Tran))
        keyRecords += a->getSubtype() == UPD_INDEX_KEY_OP;
    ASSERT_GT(keyRecords, 300u);

    UndoCounts undone = backOut(f, walk, UndoMode::Logical);
    EXPECT_EQ(undone.keyOps, keyRecords);
    EXPECT_EQ(undone.blockOps, 0u);
    expectContent(tree, c.kind, committed);

    JournalWalk after = f.journalNow();
    std::map<uint32_t, const AuditRecord*> keyOps;
    std::vector<const AuditRecord*> compensations;
    for (const AuditRecord* a : recordsOf(after, Tran)) {
        if (a->getSubtype() != UPD_INDEX_KEY_OP) continue;
        if (a->getType() == LOG_UPDATE)
            keyOps[a->getThisLSN().offset] = a;
        else
            compensations.push_back(a);
    }
    ASSERT_EQ(compensations.size(), keyOps.size());
    // Compensations come in reverse order of the records they undo.
    auto undoneOp = keyOps.rbegin();
    for (const AuditRecord* comp : compensations) {
        const AuditRecord* a = undoneOp++->second;
        EXPECT_EQ(comp->getFlags(), AUDIT_REDO);
        EXPECT_EQ(comp->getUpdateKind(), c.kind);
        EXPECT_EQ(comp->getFileNumber(), a->getFileNumber());
        EXPECT_EQ(comp->getFileAddress(), a->getFileAddress());
        EXPECT_EQ(comp->getUndoLSN(), a->getUndoLSN());
        ASSERT_EQ(comp->getUpdateDataLength(), 4 + E);
        EXPECT_EQ(std::memcmp(comp->getUpdateData(), a->getUpdateData(), 4 + E), 0);
    }
    // The prior chain from the transaction's last record visits all of its
    // records: the undo's own block records are linked in.
    std::map<uint32_t, const AuditRecord*> byOffset;
    for (const AuditRecord* a : recordsOf(after, Tran))
        byOffset[a->getThisLSN().offset] = a;
    size_t visited = 0;
    for (KomLSN lsn = f.user.getTransaction()->getLastLSN(); !lsn.isNull(); ++visited) {
        auto it = byOffset.find(lsn.offset);
        ASSERT_NE(it, byOffset.end()) << "chain leaves the transaction at " << lsn.offset;
        lsn = it->second->getPriorLSN();
    }
    EXPECT_EQ(visited, byOffset.size());

    EXPECT_EQ(backOut(f, after, UndoMode::Logical).total(), 0u)
        << "a later back-out redoes the undo instead of undoing twice";

    Replica r(before);
    ASSERT_NO_FATAL_FAILURE(r.redo(after));
    r.expectSameAs(f, blocksNamed(after), E);
    expectContent(treeOf(*r.file, c.kind), c.kind, committed);
}

// The same transaction backed out record by record (block and avail-chain
// records, as when a key operation never completed): every block that held
// keys before is as it was; the tree is whole and takes new work; a redo of
// the whole journal on the old file gives the live blocks.
TEST_P(IndexUndo, BlockOperationsUndonePhysically) {
    const KindCase c = GetParam();
    const uint32_t E = indexKindEntrySize(c.kind);
    AuditedFile f;
    BTreeBase& tree = treeOf(*f.file, c.kind);
    Model model;
    std::mt19937 rng(31 + c.kind);
    for (int i = 0; i < 1200; ++i)
        ASSERT_NO_FATAL_FAILURE(randomOp(tree, &f.user, c.kind, model, rng));
    const Model committed = model;
    const std::string before = f.fileImage();
    std::set<uint64_t> blocks = blocksNamed(f.journalNow());
    std::map<uint64_t, Bytes> old;
    for (uint64_t offset : blocks)
        old[offset] = readBlock(*f.cache, offset);

    constexpr uint64_t Tran = 0x300000003ull;
    f.beginTransaction(Tran);
    for (int i = 0; i < 800; ++i)
        ASSERT_NO_FATAL_FAILURE(randomOp(tree, &f.user, c.kind, model, rng));
    JournalWalk walk = f.journalNow();
    std::set<uint32_t> ops;
    for (const AuditRecord* a : recordsOf(walk, Tran))
        if (a->getSubtype() == UPD_INDEX_BLOCK_CHANGE) ops.insert(le::getU32(a->getUpdateData()));
    for (uint32_t op :
         {BOP_REMOVE, BOP_APPEND, BOP_INSERT, BOP_REPLACE, BOP_MOVE, BOP_NEW_BLOCK, BOP_DELETE_BLOCK})
        EXPECT_TRUE(ops.count(op)) << "the work wrote no op " << op;

    UndoCounts undone = backOut(f, walk, UndoMode::Physical);
    EXPECT_GT(undone.blockOps, 300u);
    expectContent(tree, c.kind, committed);
    for (auto& [offset, image] : old) {
        if (IndexBlock(image.data()).isAvail()) continue;
        Bytes now = readBlock(*f.cache, offset);
        EXPECT_EQ(blockDifference(image.data(), now.data(), E, false), "") << "block " << offset;
    }

    JournalWalk after = f.journalNow();
    EXPECT_EQ(backOut(f, after, UndoMode::Physical).total(), 0u);
    Replica r(before);
    ASSERT_NO_FATAL_FAILURE(r.redo(after));
    r.expectSameAs(f, blocksNamed(after), E);

    f.beginTransaction(0x400000004ull);
    model = committed;
    for (int i = 0; i < 600; ++i)
        ASSERT_NO_FATAL_FAILURE(randomOp(tree, &f.user, c.kind, model, rng));
    expectContent(tree, c.kind, model);
}

INSTANTIATE_TEST_SUITE_P(Kinds, IndexUndo, testing::ValuesIn(kKinds), kindName);

// ---- single steps on one block -------------------------------------------------------------

constexpr uint8_t SubKind = SubObjectIndexEntry::Kind;
constexpr uint32_t SubE = SubObjectIndexEntry::Size;

Bytes subEntry(uint32_t id, uint64_t data = 500) {
    Bytes e(SubE);
    makeEntry(SubKind, e.data(), id, data);
    return e;
}

// A block-operation body: the op header, then the fields given.
Bytes blockBody(uint32_t op, const KomLSN& prior, std::initializer_list<Bytes> fields = {}) {
    Bytes b(BlockOpHeaderLength);
    le::putU32(b.data(), op);
    le::putU32(b.data() + 4, prior.number);
    le::putU32(b.data() + 8, prior.offset);
    for (const Bytes& f : fields)
        b.insert(b.end(), f.begin(), f.end());
    return b;
}
Bytes u32(uint32_t v) {
    Bytes b(4);
    le::putU32(b.data(), v);
    return b;
}
Bytes u64(uint64_t v) {
    Bytes b(8);
    le::putU64(b.data(), v);
    return b;
}

// An update record of the user's transaction as the tree would have
// written it (LSNs given).
Bytes updateRecord(AuditedFile& f, uint8_t subtype, uint64_t address, const Bytes& body,
                   const KomLSN& thisLSN, const KomLSN& prior) {
    UpdateFields fields;
    fields.subtype = subtype;
    fields.kind = SubKind;
    fields.fileNumber = FileNumber;
    fields.fileAddress = address;
    Bytes out(buildUpdateRecord(nullptr, LOG_UPDATE, fields, body.data(), uint32_t(body.size()),
                                nullptr, 0));
    buildUpdateRecord(out.data(), LOG_UPDATE, fields, body.data(), uint32_t(body.size()), nullptr,
                      0);
    AuditRecord* a = AuditRecord::at(out.data());
    a->setFlags(subtype == UPD_INDEX_KEY_OP ? AUDIT_UNDO : AUDIT_REDO | AUDIT_UNDO);
    a->setTranId(f.user.getTransaction()->getId());
    a->setThisLSN(thisLSN);
    a->setPriorLSN(prior);
    return out;
}

// Changes a block in the cache as a forward operation would have.
void changeBlock(CacheMgr& cache, uint64_t offset, const std::function<void(IndexBlock&)>& fn) {
    void* image = nullptr;
    ASSERT_EQ(cache.getRecordUnchecked(0, DbRecordAddress{FileNumber, offset}, BlockSize, image),
              0);
    IndexBlock b(static_cast<uint8_t*>(image));
    fn(b);
    cache.unpinModified(image);
}

// The sub-object tree holding ids 10, 20, 30 in its root leaf.
struct ThreeKeys : AuditedFile {
    ThreeKeys() {
        for (uint32_t id : {10u, 20u, 30u})
            EXPECT_EQ(file->subObjectTree().atPut(&user, subEntry(id).data()), 0);
        root = file->getIndexRoot(2);
        rootLSN = IndexBlock(readBlock(*cache, root).data()).blockLSN();
    }
    Bytes rootImage() { return readBlock(*cache, root); }
    uint64_t root = 0;
    KomLSN rootLSN;
};

// The block-LSN rule: a redo applies (here an insert at the end) only to a
// block that is not avail and whose LSN is null, older than the record or
// equal to the record's prior block LSN.
TEST(IndexRedoRule, AppliesOnlyToOlderBlocks) {
    const KomLSN rec(5, 9000), prior(5, 7000);
    struct Case {
        const char* name;
        KomLSN block;
        bool avail;
        bool applied;
    } cases[] = {
        {"older in the same journal", KomLSN(5, 8000), false, true},
        {"older journal", KomLSN(4, 99999), false, true},
        {"equal to the prior block LSN", prior, false, true},
        {"newer than the prior, older than the record", KomLSN(5, 8999), false, true},
        {"never audited, any number", KomLSN(77, 0), false, true},
        {"equal to the record", rec, false, false},
        {"newer in the same journal", KomLSN(5, 9001), false, false},
        {"newer journal", KomLSN(6, 128), false, false},
        {"avail", KomLSN(1, 128), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ThreeKeys f;
        changeBlock(*f.cache, f.root, [&](IndexBlock& b) {
            b.setBlockLSN(c.block);
            if (c.avail) b.makeAvail(0);
        });
        Bytes body = blockBody(BOP_INSERT, prior, {u32(3), subEntry(40)});
        ASSERT_EQ(f.file->redoIndexBlockOp(rec, SubKind, {FileNumber, f.root}, body.data(),
                                           uint32_t(body.size())),
                  0);
        Bytes after = f.rootImage();
        IndexBlock b(after.data());
        if (c.avail) {
            EXPECT_TRUE(b.isAvail());
            continue;
        }
        EXPECT_EQ(b.entries(), c.applied ? 4 : 3);
        EXPECT_EQ(b.blockLSN(), c.applied ? rec : c.block);
        if (c.applied) {
            EXPECT_EQ(std::memcmp(b.entry(3, SubE), subEntry(40).data(), SubE), 0);
        }
    }
}

// A failed precondition leaves the block as it was and answers 3078 with
// the check and the block dump in the log; an apply that leaves keys out of
// order keeps the change and answers 3078.
TEST(IndexRedoRule, FailedChecksAreLoggedWithTheBlock) {
    const KomLSN rec(9, 5000);
    struct Case {
        const char* name;
        Bytes body;
        const char* message;
        int entriesAfter;
    } cases[] = {
        {"remove of another key", blockBody(BOP_REMOVE, {}, {u32(1), subEntry(30)}),
         "bTree precondition check (", 3},
        {"remove past the end", blockBody(BOP_REMOVE, {}, {u32(3), subEntry(30)}),
         "bTree precondition check (", 3},
        {"append at the wrong place", blockBody(BOP_APPEND, {}, {u32(3), subEntry(40)}),
         "bTree precondition check (", 3},
        {"append of a smaller key", blockBody(BOP_APPEND, {}, {u32(4), subEntry(25)}),
         "bTree precondition check (", 3},
        {"insert past the end", blockBody(BOP_INSERT, {}, {u32(4), subEntry(40)}),
         "bTree precondition check (", 3},
        {"replace of another key",
         blockBody(BOP_REPLACE, {}, {u32(0), subEntry(20), subEntry(20, 9)}),
         "bTree precondition check (", 3},
        {"insert out of order", blockBody(BOP_INSERT, {}, {u32(0), subEntry(40)}),
         "key out of sequence @ position:1 in bTree block", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ThreeKeys f;
        indextest::CapturedLog log(f.dir);
        Bytes before = f.rootImage();
        EXPECT_EQ(f.file->redoIndexBlockOp(rec, SubKind, {FileNumber, f.root}, c.body.data(),
                                           uint32_t(c.body.size())),
                  3078);
        Bytes after = f.rootImage();
        EXPECT_EQ(IndexBlock(after.data()).entries(), c.entriesAfter);
        if (c.entriesAfter == 3) {
            EXPECT_EQ(blockDifference(before.data(), after.data(), SubE), "");
        }
        std::string text = log.text();
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
        EXPECT_NE(text.find("bTree block dump follows..."), std::string::npos) << text;
    }
}

// Undo of an alter-left-block record: the left block comes back, the
// compensation holds (value before the undo, restored value), the block
// takes its LSN; a left block other than the record's new one is refused
// with nothing written.
TEST(IndexUndoSteps, LeftBlockComesBackWithItsCompensation) {
    ThreeKeys f;
    changeBlock(*f.cache, f.root, [](IndexBlock& b) { b.setLeftBlockField(5000); });
    const KomLSN chain = f.user.getTransaction()->getLastLSN();
    Bytes body = blockBody(BOP_ALTER_LEFT_BLOCK, f.rootLSN, {u64(0), u64(5000)});
    Bytes record =
        updateRecord(f, UPD_INDEX_BLOCK_CHANGE, f.root, body, KomLSN(1, 0x7FFF0000), chain);
    const AuditRecord* a = AuditRecord::at(record.data());

    Bytes wrong = blockBody(BOP_ALTER_LEFT_BLOCK, f.rootLSN, {u64(0), u64(7777)});
    const size_t journalled = f.journalNow().records.size();
    EXPECT_EQ(f.file->undoIndexBlockOp(&f.user, a, wrong.data(), uint32_t(wrong.size()), chain),
              3078);
    EXPECT_EQ(f.journalNow().records.size(), journalled);
    EXPECT_EQ(IndexBlock(f.rootImage().data()).leftBlock(), 5000u);

    ASSERT_EQ(f.file->undoIndexBlockOp(&f.user, a, body.data(), uint32_t(body.size()), chain), 0);
    JournalWalk walk = f.journalNow();
    ASSERT_EQ(walk.records.size(), journalled + 1);
    const AuditRecord* comp = walk.records.back().record();
    EXPECT_EQ(comp->getType(), LOG_COMPENSATION);
    EXPECT_EQ(comp->getSubtype(), UPD_INDEX_BLOCK_CHANGE);
    EXPECT_EQ(comp->getFileAddress(), f.root);
    EXPECT_EQ(comp->getPriorLSN(), chain);
    EXPECT_EQ(comp->getUndoLSN(), chain) << "the undone record's prior LSN";
    ASSERT_EQ(comp->getUpdateDataLength(), AlterLeftBlockLength);
    const uint8_t* d = comp->getUpdateData();
    EXPECT_EQ(le::getU32(d), uint32_t(BOP_ALTER_LEFT_BLOCK));
    EXPECT_EQ(KomLSN(le::getU32(d + 4), le::getU32(d + 8)), f.rootLSN);
    EXPECT_EQ(le::getU64(d + BlockOpOffset::OldLeftBlock), 5000u);
    EXPECT_EQ(le::getU64(d + BlockOpOffset::NewLeftBlock), 0u);
    Bytes rootNow = f.rootImage();
    IndexBlock b(rootNow.data());
    EXPECT_EQ(b.leftBlock(), 0u);
    EXPECT_EQ(b.blockLSN(), comp->getThisLSN());
    EXPECT_EQ(f.user.getTransaction()->getLastLSN(), comp->getThisLSN());
}

// Undo of an append pops the entry with an op-7 compensation; redoing that
// compensation on the block as it was drops exactly the last entry.
TEST(IndexUndoSteps, AppendUndoneAndItsCompensationRedone) {
    ThreeKeys f;
    const Bytes e40 = subEntry(40);
    auto append = [&](IndexBlock& b) {
        std::memcpy(b.entry(3, SubE), e40.data(), SubE);
        b.setEntries(4);
        b.setBlockLSN(f.rootLSN);
    };
    changeBlock(*f.cache, f.root, append);
    const KomLSN chain = f.user.getTransaction()->getLastLSN();
    Bytes body = blockBody(BOP_APPEND, f.rootLSN, {u32(4), e40});
    Bytes record =
        updateRecord(f, UPD_INDEX_BLOCK_CHANGE, f.root, body, KomLSN(1, 0x7FFF0000), chain);
    ASSERT_EQ(f.file->undoIndexBlockOp(&f.user, AuditRecord::at(record.data()), body.data(),
                                       uint32_t(body.size()), chain),
              0);
    EXPECT_EQ(IndexBlock(f.rootImage().data()).entries(), 3);
    const Bytes compBytes = f.journalNow().records.back().bytes;
    const AuditRecord* comp = AuditRecord::at(compBytes.data());
    ASSERT_EQ(comp->getType(), LOG_COMPENSATION);
    const uint8_t* d = comp->getUpdateData();
    EXPECT_EQ(le::getU32(d), uint32_t(BOP_POP));
    EXPECT_EQ(int32_t(le::getU32(d + BlockOpOffset::Position)), -1);
    EXPECT_EQ(std::memcmp(d + BlockOpOffset::Entry, e40.data(), SubE), 0);

    // The block as a crash before the undo reached the disk left it.
    changeBlock(*f.cache, f.root, append);
    ASSERT_EQ(f.file->redoIndexBlockOp(comp->getThisLSN(), SubKind, {FileNumber, f.root}, d,
                                       comp->getUpdateDataLength()),
              0);
    Bytes after = f.rootImage();
    EXPECT_EQ(IndexBlock(after.data()).entries(), 3);
    EXPECT_EQ(std::memcmp(IndexBlock(after.data()).entry(2, SubE), subEntry(30).data(), SubE), 0);
    expectContent(f.file->subObjectTree(), SubKind, Model{{10, 500}, {20, 500}, {30, 500}});
}

// Undo of a move: a source without room for the entries refuses (3078,
// nothing written, both blocks unchanged); otherwise the entries go back
// and the compensation, on the destination, moves them back to the source.
TEST(IndexUndoSteps, MoveGoesBackOrIsRefusedWithoutRoom) {
    AuditedFile f;
    BTreeBase& tree = f.file->subObjectTree();
    for (uint32_t id = 1; id <= 150; ++id)
        ASSERT_EQ(tree.atPut(&f.user, subEntry(id * 10).data()), 0);
    Bytes rootCopy = readBlock(*f.cache, f.file->getIndexRoot(2));
    IndexBlock r(rootCopy.data());
    ASSERT_GT(r.entries(), 0);
    const uint64_t source = r.leftBlock(), dest = entryChild(r.entry(0, SubE), SubE);
    ASSERT_NE(source, 0u);
    const Bytes src0 = readBlock(*f.cache, source), dst0 = readBlock(*f.cache, dest);
    const int16_t srcN = IndexBlock(const_cast<uint8_t*>(src0.data())).entries();
    const int16_t dstN = IndexBlock(const_cast<uint8_t*>(dst0.data())).entries();
    const uint32_t count = 2;
    // The record says the destination's last two entries came from the
    // source's end.
    Bytes moved(dst0.begin() + IndexBlockOffset::FirstEntry + (dstN - count) * SubE,
                dst0.begin() + IndexBlockOffset::FirstEntry + dstN * SubE);
    const KomLSN chain = f.user.getTransaction()->getLastLSN();
    const KomLSN srcLSN = IndexBlock(const_cast<uint8_t*>(src0.data())).blockLSN();
    const KomLSN dstLSN = IndexBlock(const_cast<uint8_t*>(dst0.data())).blockLSN();
    Bytes body = blockBody(BOP_MOVE, srcLSN, {u32(uint32_t(srcN)), u32(count)});
    Bytes destFields(10);
    le::putU16(destFields.data(), FileNumber);
    le::putU64(destFields.data() + 2, dest);
    body.insert(body.end(), destFields.begin(), destFields.end());
    Bytes dl = u32(dstLSN.number), dOff = u32(dstLSN.offset);
    body.insert(body.end(), dl.begin(), dl.end());
    body.insert(body.end(), dOff.begin(), dOff.end());
    ASSERT_EQ(body.size(), MoveOpHeaderLength);
    body.insert(body.end(), moved.begin(), moved.end());
    Bytes record =
        updateRecord(f, UPD_INDEX_BLOCK_CHANGE, source, body, KomLSN(1, 0x7FFF0000), chain);
    const AuditRecord* a = AuditRecord::at(record.data());

    // No room in the source.
    const uint32_t max = (BlockSize - IndexBlockOverhead) / SubE;
    changeBlock(*f.cache, source, [&](IndexBlock& b) { b.setEntries(int16_t(max - 1)); });
    const size_t journalled = f.journalNow().records.size();
    EXPECT_EQ(f.file->undoIndexBlockOp(&f.user, a, body.data(), uint32_t(body.size()), chain),
              3078);
    EXPECT_EQ(f.journalNow().records.size(), journalled);
    EXPECT_EQ(IndexBlock(readBlock(*f.cache, source).data()).entries(), int16_t(max - 1));
    EXPECT_EQ(blockDifference(dst0.data(), readBlock(*f.cache, dest).data(), SubE), "");

    // With room: the source's entries are below the moved ones when it
    // keeps only its first few.
    changeBlock(*f.cache, source, [&](IndexBlock& b) { b.setEntries(3); });
    ASSERT_EQ(f.file->undoIndexBlockOp(&f.user, a, body.data(), uint32_t(body.size()), chain), 0);
    Bytes src1 = readBlock(*f.cache, source), dst1 = readBlock(*f.cache, dest);
    IndexBlock s(src1.data()), d(dst1.data());
    EXPECT_EQ(s.entries(), 5);
    EXPECT_EQ(d.entries(), dstN - int16_t(count));
    EXPECT_EQ(std::memcmp(s.entry(3, SubE), moved.data(), count * SubE), 0);
    const Bytes compBytes = f.journalNow().records.back().bytes;
    const AuditRecord* comp = AuditRecord::at(compBytes.data());
    ASSERT_EQ(comp->getType(), LOG_COMPENSATION);
    EXPECT_EQ(comp->getFileAddress(), dest);
    EXPECT_EQ(s.blockLSN(), comp->getThisLSN());
    EXPECT_EQ(d.blockLSN(), comp->getThisLSN());
    const uint8_t* cb = comp->getUpdateData();
    ASSERT_EQ(comp->getUpdateDataLength(), MoveOpHeaderLength + count * SubE);
    EXPECT_EQ(le::getU32(cb), uint32_t(BOP_MOVE));
    EXPECT_EQ(le::getU32(cb + BlockOpOffset::MovePosition), uint32_t(dstN) - count);
    EXPECT_EQ(le::getU32(cb + BlockOpOffset::MoveCount), count);
    EXPECT_EQ(le::getU64(cb + BlockOpOffset::MoveDestAddress), source);
    EXPECT_EQ(std::memcmp(cb + MoveOpHeaderLength, moved.data(), count * SubE), 0);
}

// Logical undo of a replace brings the old data back under the key; an
// undo whose inverse operation fails answers 3085 and writes nothing.
TEST(IndexUndoSteps, KeyOperationUndoRestoresOrFails) {
    ThreeKeys f;
    BTreeBase& tree = f.file->subObjectTree();
    ASSERT_EQ(tree.atPut(&f.user, subEntry(50, 111).data()), 0);
    ASSERT_EQ(tree.replace(&f.user, subEntry(50, 222).data()), 0);
    const AuditRecord* replaceOp = nullptr;
    JournalWalk walk = f.journalNow();
    for (auto& w : walk.records)
        if (w.record()->getType() == LOG_UPDATE && w.record()->getSubtype() == UPD_INDEX_KEY_OP)
            replaceOp = w.record();
    ASSERT_NE(replaceOp, nullptr);
    EXPECT_EQ(le::getU32(replaceOp->getUpdateData()), uint32_t(KOP_REPLACE));
    const KomLSN chain = f.user.getTransaction()->getLastLSN();
    ASSERT_EQ(f.file->undoIndexKeyOp(&f.user, replaceOp, replaceOp->getUpdateData(),
                                     replaceOp->getUpdateDataLength(), chain),
              0);
    Bytes e = subEntry(50, 0);
    ASSERT_EQ(tree.atGet(&f.user, e.data()), 0);
    EXPECT_EQ(dataOf(SubKind, e.data()), 111u);
    const Bytes compBytes = f.journalNow().records.back().bytes;
    const AuditRecord* comp = AuditRecord::at(compBytes.data());
    EXPECT_EQ(comp->getType(), LOG_COMPENSATION);
    EXPECT_EQ(comp->getSubtype(), UPD_INDEX_KEY_OP);

    indextest::CapturedLog log(f.dir);
    Bytes body = u32(KOP_INSERT);
    Bytes missing = subEntry(99);
    body.insert(body.end(), missing.begin(), missing.end());
    Bytes record = updateRecord(f, UPD_INDEX_KEY_OP, f.root, body, KomLSN(1, 0x7FFF0000), chain);
    const size_t journalled = f.journalNow().records.size();
    EXPECT_EQ(f.file->undoIndexKeyOp(&f.user, AuditRecord::at(record.data()), body.data(),
                                     uint32_t(body.size()), chain),
              3085);
    EXPECT_EQ(f.journalNow().records.size(), journalled);
    std::string text = log.text();
    EXPECT_NE(text.find("BTree UNDO insert: "), std::string::npos) << text;
    EXPECT_NE(text.find("failed with error: (4) in file: "), std::string::npos) << text;
}


// ---- replay on a secondary -----------------------------------------------------------------

// Whether another thread gets the file's writer lock for reading now.
bool readerGetsIn(DbFile& file) {
    bool got = false;
    std::thread reader([&] {
        got = file.getWriterLock().tryAcquireReadLock();
        if (got) file.getWriterLock().relinquishReadLock();
    });
    reader.join();
    return got;
}

// A remove of an object-index key replayed on a copy of the file: readers
// are held off from its first block record until the object's record
// deletion is replayed; an insert holds them only until its key record; a
// reset releases what is left.
TEST(IndexReplay, ReadersWaitUntilTheKeyOperationIsWhole) {
    AuditedFile f;
    BTreeBase& tree = f.file->objectTree();
    uint8_t e[ObjectIndexEntry::Size];
    for (uint32_t id = 1; id <= 200; ++id) {
        makeEntry(16, e, id, 1000 + id);
        ASSERT_EQ(tree.atPut(&f.user, e), 0);
    }
    const std::string image = f.fileImage();
    const size_t start = f.journalNow().records.size();
    makeEntry(16, e, 77, 0);
    ASSERT_EQ(tree.removeKey(&f.user, e), 0);
    makeEntry(16, e, 500, 5);
    ASSERT_EQ(tree.atPut(&f.user, e), 0);
    JournalWalk walk = f.journalNow();

    Replica r(image);
    indextest::CapturedLog log(r.dir);
    ASSERT_TRUE(readerGetsIn(*r.file));
    std::vector<std::pair<int, bool>> ends; // (active before, object delete)
    std::vector<bool> firsts;
    bool heldDuringOps = true;
    for (size_t i = start; i < walk.records.size(); ++i) {
        const AuditRecord* a = walk.records[i].record();
        if (a->getType() != LOG_UPDATE) continue;
        if (a->getSubtype() == UPD_INDEX_BLOCK_CHANGE) {
            bool first = false;
            ASSERT_EQ(r.file->replayIndexBlockOp(a->getThisLSN(), a->getUpdateKind(),
                                                 {a->getFileNumber(), a->getFileAddress()},
                                                 a->getUpdateData(), a->getUpdateDataLength(),
                                                 first),
                      0);
            firsts.push_back(first);
            heldDuringOps = heldDuringOps && !readerGetsIn(*r.file);
        } else if (a->getSubtype() == UPD_INDEX_KEY_OP) {
            bool objectDelete = false;
            ends.emplace_back(r.file->endReplayedIndexKeyOp(a, objectDelete), objectDelete);
            if (objectDelete) {
                EXPECT_FALSE(readerGetsIn(*r.file)) << "held until the record deletion";
                EXPECT_EQ(r.file->endReplayedObjectDelete(), 1);
            }
            EXPECT_TRUE(readerGetsIn(*r.file));
        }
    }
    EXPECT_TRUE(heldDuringOps);
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[0], std::make_pair(1, true));
    EXPECT_EQ(ends[1], std::make_pair(1, false));
    ASSERT_GE(firsts.size(), 2u);
    EXPECT_TRUE(firsts[0]);
    EXPECT_EQ(std::count(firsts.begin(), firsts.end(), true), 2) << "one per key operation";
    Model model;
    for (uint32_t id = 1; id <= 200; ++id)
        if (id != 77) model[id] = 1000 + id;
    model[500] = 5;
    expectContent(r.file->objectTree(), 16, model);

    // Tracking stops in the middle of a key operation.
    bool first = false;
    const AuditRecord* a = walk.records[start].record();
    ASSERT_EQ(a->getSubtype(), UPD_INDEX_BLOCK_CHANGE);
    ASSERT_EQ(r.file->replayIndexBlockOp(a->getThisLSN(), a->getUpdateKind(),
                                         {a->getFileNumber(), a->getFileAddress()},
                                         a->getUpdateData(), a->getUpdateDataLength(), first),
              0);
    EXPECT_TRUE(first);
    EXPECT_FALSE(readerGetsIn(*r.file));
    r.file->resetReplayedIndexOps();
    EXPECT_TRUE(readerGetsIn(*r.file));
    EXPECT_FALSE(r.file->objectTree().getReplay());
    std::string text = log.text();
    EXPECT_NE(text.find("File: [42] "), std::string::npos) << text;
    EXPECT_NE(text.find(" active ndx block ops = 1, active object delete ops = 0"),
              std::string::npos)
        << text;
}

} // namespace
