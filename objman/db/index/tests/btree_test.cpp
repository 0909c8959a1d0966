// The B-tree: random workloads checked against std::map for the object,
// sub-object and free-space key layouts, block sizes and load factors; the
// block geometry of splits, merges, rotations and root collapse; the walks;
// verify; and the journal: every change of a journalled block is preceded by
// its block-operation record (checked by replaying the records onto shadow
// blocks while the tree runs), with none written when journalling is off.
// A last group runs the tree on a real file through the page cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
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
#include "journal/auditor.h"
#include "journal/journal_records.h"
#include "journal/transaction_table.h"
#include "kelp_test_ini.h"
#include "kelp_test_log.h"
#include "kelp_test_support.h"
#include "kom_log.h"
#include "kos_date.h"
#include "tests/support/journal_walk.h"

KELPTEST_OWN_INI_FILE();

namespace {

using namespace zev;
using Bytes = std::vector<uint8_t>;

// ---- a block store in memory ----------------------------------------------------------

// Blocks by offset, the root table, the available-index chain (last in,
// first out) and the end of file. It checks the pin discipline: no block
// pinned twice, every pin released, no block changed under a read-only
// release (when snapshots are on), and reports the most pins held at once.
class MemoryStorage : public BTreeStorage {
public:
    explicit MemoryStorage(uint32_t blockSize) : blockSize(blockSize) {}

    uint16_t fileNumber() const override { return 7; }
    const char* fileName() const override { return "memory"; }
    DbMsgLog& log() override { return ZevLog; }

    int getRecord(uint8_t kind, const DbRecordAddress& a, uint32_t length,
                  uint8_t*& record) override {
        return pin(kind, a, length, record, false);
    }
    int getRecordForUpdate(uint8_t kind, const DbRecordAddress& a, uint32_t length,
                           uint8_t*& record) override {
        return pin(kind, a, length, record, true);
    }
    int createRecord(uint8_t kind, const DbRecordAddress& a, uint32_t length,
                     uint8_t*& record) override {
        EXPECT_TRUE(blocks.count(a.offset)) << "reused space that was never a block";
        if (failCreate) return failCreate;
        Bytes& b = blocks[a.offset];
        b.resize(length);
        format(b.data(), kind, length);
        return pin(kind, a, length, record, true);
    }
    int allocateRecord(uint8_t kind, const DbRecordAddress& a, uint32_t length,
                       uint8_t*& record) override {
        EXPECT_FALSE(blocks.count(a.offset)) << "new space over an existing block";
        if (failAllocate) return failAllocate;
        Bytes& b = blocks[a.offset];
        b.assign(length, 0xCD); // stale bytes beyond the formatted header
        format(b.data(), kind, length);
        return pin(kind, a, length, record, true);
    }
    void unpinRecord(uint8_t* record) override {
        auto it = pins.find(record);
        if (it == pins.end()) {
            ADD_FAILURE() << "unpin of a block that is not pinned";
            return;
        }
        if (snapshots && !it->second.snapshot.empty()) {
            EXPECT_EQ(std::memcmp(record, it->second.snapshot.data(), blockSize), 0)
                << "block " << it->second.offset << " changed but released unchanged";
        }
        pins.erase(it);
    }
    void unpinModified(uint8_t* record) override {
        auto it = pins.find(record);
        if (it == pins.end()) {
            ADD_FAILURE() << "unpin of a block that is not pinned";
            return;
        }
        EXPECT_TRUE(it->second.update)
            << "block " << it->second.offset << " changed while pinned for reading";
        pins.erase(it);
    }
    uint64_t getRoot(uint32_t slot) override { return roots[slot]; }
    void setRoot(uint32_t slot, uint64_t offset) override { roots[slot] = offset; }
    int commitHeader() override {
        ++headerCommits;
        return 0;
    }
    int getIndexSpace(DbUser*, uint32_t size, DbRecordAddress& a, bool& fromEnd) override {
        if (failIndexSpace) return failIndexSpace;
        a.fileNumber = fileNumber();
        if (availHead != 0) {
            a.offset = availHead;
            IndexBlock b(blocks.at(availHead).data());
            EXPECT_EQ(b.type(), uint8_t(DbRecordType::AvailIndexSpace));
            availHead = b.nextAvail();
            fromEnd = false;
            return 0;
        }
        a.offset = endOfFile;
        endOfFile += size;
        fromEnd = true;
        return 0;
    }
    int freeIndexSpace(DbUser*, const DbRecordAddress& a, uint64_t& previous) override {
        previous = availHead;
        availHead = a.offset;
        return 0;
    }
    ThreadMutex__& indexSpaceMutex() override { return spaceMutex; }

    std::vector<uint64_t> availChain() const {
        std::vector<uint64_t> chain;
        for (uint64_t o = availHead; o != 0 && chain.size() <= blocks.size();) {
            chain.push_back(o);
            o = IndexBlock(const_cast<uint8_t*>(blocks.at(o).data())).nextAvail();
        }
        return chain;
    }
    IndexBlock block(uint64_t offset) { return IndexBlock(blocks.at(offset).data()); }

    uint32_t blockSize;
    std::map<uint64_t, Bytes> blocks;
    uint64_t roots[3] = {};
    uint64_t availHead = 0;
    uint64_t endOfFile = 4096;
    int headerCommits = 0;
    bool snapshots = true;
    int failCreate = 0, failAllocate = 0, failIndexSpace = 0;
    size_t maxPins = 0;
    struct Pin {
        uint64_t offset;
        bool update;
        Bytes snapshot;
    };
    std::map<uint8_t*, Pin> pins;
    ThreadMutex__ spaceMutex{"IndexFS"};

private:
    static void format(uint8_t* p, uint8_t kind, uint32_t length) {
        std::memset(p, 0, 40);
        setRecordTag(p, kind, length);
        setRecordTag(p + length - 5, kind, length);
    }
    int pin(uint8_t kind, const DbRecordAddress& a, uint32_t length, uint8_t*& record,
            bool update) {
        auto it = blocks.find(a.offset);
        if (it == blocks.end()) {
            ADD_FAILURE() << "fetch of " << a.offset << ": no block there";
            return 3106;
        }
        EXPECT_EQ(a.fileNumber, fileNumber());
        EXPECT_EQ(length, blockSize);
        EXPECT_EQ(recordType(it->second.data()), kind) << "block " << a.offset;
        record = it->second.data();
        for (auto& p : pins)
            if (p.second.offset == a.offset)
                ADD_FAILURE() << "block " << a.offset << " pinned twice";
        Pin p{a.offset, update, {}};
        if (snapshots) p.snapshot.assign(record, record + blockSize);
        pins[record] = std::move(p);
        maxPins = std::max(maxPins, pins.size());
        return 0;
    }
};

// ---- a journal that replays what it records ------------------------------------------

struct Record {
    enum Type { BlockOp, AllocateFailure, KeyOp } type;
    uint8_t kind;
    DbRecordAddress address;
    Bytes body;
    Bytes image;
    bool sync = false;
    KomLSN chained;
    uint8_t flags = 0;
    KomLSN lsn;
    uint32_t op() const { return le::getU32(body.data()); }
};

// Same content as far as an index block has content: header fields and the
// entries in use (or, for available space, the type and next link).
bool sameBlock(const uint8_t* a, const uint8_t* b, uint32_t entrySize, std::string* why) {
    IndexBlock x(const_cast<uint8_t*>(a)), y(const_cast<uint8_t*>(b));
    auto fail = [&](const char* what) {
        if (why) *why = what;
        return false;
    };
    if (x.type() != y.type()) return fail("type");
    if (x.isAvail()) {
        if (x.nextAvail() != y.nextAvail()) return fail("next link");
        if (x.blockLSN().offset != 0 || y.blockLSN().offset != 0) return fail("avail LSN");
        return true;
    }
    if (x.length() != y.length()) return fail("length");
    if (x.entries() != y.entries()) return fail("entries");
    if (x.blockLSN() != y.blockLSN()) return fail("block LSN");
    if (x.leftBlock() != y.leftBlock()) return fail("left block");
    if (std::memcmp(x.entry(0, entrySize), y.entry(0, entrySize), x.entries() * entrySize))
        return fail("entry bytes");
    return true;
}

class RecordingJournal : public BTreeJournal {
public:
    RecordingJournal(uint32_t entrySize, uint32_t blockSize, MemoryStorage* live)
        : E(entrySize), blockSize(blockSize), live(live) {}

    KomLSN auditIndexUpdate(DbUser* user, uint8_t kind, const DbRecordAddress& block,
                            const uint8_t* body, uint32_t length, const uint8_t* image,
                            uint32_t imageLength, bool sync) override {
        Record r{Record::BlockOp,
                 kind,
                 block,
                 Bytes(body, body + length),
                 image ? Bytes(image, image + imageLength) : Bytes(),
                 sync,
                 {},
                 0,
                 next()};
        return write(user, std::move(r));
    }
    KomLSN auditAllocateFailure(DbUser* user, uint8_t kind, const DbRecordAddress& block,
                                const uint8_t* body, uint32_t length) override {
        Record r{Record::AllocateFailure,
                 kind,
                 block,
                 Bytes(body, body + length),
                 {},
                 false,
                 {},
                 0,
                 next()};
        return write(user, std::move(r));
    }
    KomLSN auditIndexKeyOp(DbUser* user, uint8_t kind, const DbRecordAddress& root,
                           const uint8_t* body, uint32_t length, const KomLSN& chained,
                           uint8_t flags) override {
        Record r{Record::KeyOp, kind,  root,  Bytes(body, body + length), {}, false,
                 chained,       flags, next()};
        return write(user, std::move(r));
    }

    // Replays a record read back from a journal.
    void apply(const Record& r) { replay(r); }

    // Every live block equals its replayed shadow.
    void checkShadows() {
        if (!live) return;
        for (auto& [offset, image] : live->blocks) {
            auto it = shadow.find(offset);
            ASSERT_NE(it, shadow.end()) << "block " << offset << " changed with no record";
            std::string why;
            EXPECT_TRUE(sameBlock(image.data(), it->second.data(), E, &why))
                << "block " << offset << " differs from its journal replay: " << why;
        }
    }

    uint32_t E, blockSize;
    MemoryStorage* live;
    std::vector<Record> records;
    std::map<uint64_t, Bytes> shadow;

private:
    KomLSN next() {
        KomLSN lsn(3, offset);
        offset += 97;
        return lsn;
    }
    KomLSN write(DbUser* user, Record r) {
        if (r.type == Record::BlockOp) replay(r);
        // As the auditor does: the record becomes the transaction's last.
        user->getTransaction()->setLastLSN(r.lsn);
        records.push_back(std::move(r));
        return records.back().lsn;
    }
    // The block as the tree holds it at the moment of the record must equal
    // the replay of every earlier record; then the record is replayed.
    void expectUnchangedSinceLastRecord(uint64_t offset) {
        if (!live) return;
        auto s = shadow.find(offset);
        ASSERT_NE(s, shadow.end()) << "block " << offset << " used before any record";
        std::string why;
        EXPECT_TRUE(sameBlock(live->blocks.at(offset).data(), s->second.data(), E, &why))
            << "block " << offset << " changed before its record: " << why;
    }
    void replay(const Record& r) {
        const uint8_t* body = r.body.data();
        uint32_t op = r.op();
        KomLSN prior(le::getU32(body + 4), le::getU32(body + 8));
        uint64_t at = r.address.offset;
        if (op == BOP_NEW_ROOT || op == BOP_NEW_BLOCK) {
            EXPECT_EQ(r.body.size(), BlockOpLinkLength);
            EXPECT_TRUE(prior.isNull());
            EXPECT_EQ(r.sync, op == BOP_NEW_ROOT);
            Bytes b(blockSize, 0);
            setRecordTag(b.data(), r.kind, blockSize);
            IndexBlock blk(b.data());
            blk.setBlockLSN(r.lsn);
            blk.setLeftBlockField(le::getU64(body + 12));
            shadow[at] = std::move(b);
            return;
        }
        EXPECT_FALSE(r.sync) << "only a new root is synchronised";
        expectUnchangedSinceLastRecord(at);
        IndexBlock blk(shadow.at(at).data());
        EXPECT_EQ(prior, blk.blockLSN()) << "prior block LSN of op " << op;
        int32_t pos = int32_t(le::getU32(body + 12));
        uint32_t n = uint32_t(blk.entries());
        switch (op) {
        case BOP_REMOVE:
            ASSERT_EQ(r.body.size(), 16 + E);
            ASSERT_LT(uint32_t(pos), n);
            EXPECT_EQ(std::memcmp(blk.entry(pos, E), body + 16, E), 0);
            std::memmove(blk.entry(pos, E), blk.entry(pos + 1, E), (n - pos - 1) * E);
            blk.setEntries(int16_t(n - 1));
            break;
        case BOP_APPEND:
            ASSERT_EQ(r.body.size(), 16 + E);
            EXPECT_EQ(uint32_t(pos), n + 1);
            std::memcpy(blk.entry(n, E), body + 16, E);
            blk.setEntries(int16_t(n + 1));
            break;
        case BOP_INSERT:
            ASSERT_EQ(r.body.size(), 16 + E);
            ASSERT_LE(uint32_t(pos), n);
            std::memmove(blk.entry(pos + 1, E), blk.entry(pos, E), (n - pos) * E);
            std::memcpy(blk.entry(pos, E), body + 16, E);
            blk.setEntries(int16_t(n + 1));
            break;
        case BOP_REPLACE:
            ASSERT_EQ(r.body.size(), 16 + 2 * E);
            ASSERT_LT(uint32_t(pos), n);
            EXPECT_EQ(std::memcmp(blk.entry(pos, E), body + 16, E), 0) << "old entry";
            std::memcpy(blk.entry(pos, E), body + 16 + E, E);
            break;
        case BOP_MOVE: {
            ASSERT_EQ(r.body.size(), MoveOpHeaderLength);
            uint32_t count = le::getU32(body + 16);
            uint64_t dest = le::getU64(body + 22);
            EXPECT_EQ(le::getU16(body + 20), r.address.fileNumber);
            ASSERT_EQ(r.image.size(), count * E);
            EXPECT_EQ(uint32_t(pos) + count, n) << "a move takes the tail of the source";
            EXPECT_EQ(std::memcmp(blk.entry(pos, E), r.image.data(), count * E), 0);
            expectUnchangedSinceLastRecord(dest);
            IndexBlock d(shadow.at(dest).data());
            EXPECT_EQ(d.blockLSN(), KomLSN(le::getU32(body + 30), le::getU32(body + 34)));
            std::memcpy(d.entry(uint32_t(d.entries()), E), r.image.data(), count * E);
            d.setEntries(int16_t(d.entries() + count));
            d.setBlockLSN(r.lsn);
            blk.setEntries(int16_t(n - count));
            break;
        }
        case BOP_ALTER_LEFT_BLOCK:
            ASSERT_EQ(r.body.size(), AlterLeftBlockLength);
            EXPECT_EQ(le::getU64(body + 12), blk.leftBlock());
            EXPECT_NE(le::getU64(body + 12), le::getU64(body + 20)) << "unchanged left block";
            blk.setLeftBlockField(le::getU64(body + 20));
            break;
        case BOP_DELETE_BLOCK:
            ASSERT_EQ(r.body.size(), BlockOpLinkLength);
            blk.makeAvail(le::getU64(body + 12));
            return; // available space keeps no LSN
        default:
            ADD_FAILURE() << "unexpected block op " << op;
            return;
        }
        blk.setBlockLSN(r.lsn);
    }

    uint32_t offset = 128;
};

// ---- entry kinds under test ---------------------------------------------------------------

// Builds entries of one kind from a key number, so that random keys can be
// drawn from a bounded key space.
struct KindCase {
    const char* name;
    const IndexEntryKind& kind;
    void (*make)(uint8_t* out, uint32_t keyNumber, uint64_t data);
};

const uint16_t ClassIds[] = {0x0005, 0x4003, 0x8001, 0x9002, 0xA002, 0xB001, 0xC007, 0x0800};

void makeObject(uint8_t* out, uint32_t n, uint64_t data) {
    ObjectIndexEntry::make(out, ClassIds[n % 8], n / 8, data);
}
void makeSubObject(uint8_t* out, uint32_t n, uint64_t data) {
    SubObjectIndexEntry::make(out, ClassIds[n % 3], n / 96, ClassIds[(n / 3) % 8],
                              uint8_t((n / 24) % 2), uint8_t((n / 48) % 2 * 200), data);
}
void makeFreeSpace(uint8_t* out, uint32_t n, uint64_t) {
    FreeSpaceIndexEntry::make(out, 64u << (n % 5), 119 + uint64_t(n / 5) * 4096);
}

const KindCase Kinds[] = {
    {"object", ObjectIndexEntry::descriptor(), makeObject},
    {"subobject", SubObjectIndexEntry::descriptor(), makeSubObject},
    {"freespace", FreeSpaceIndexEntry::descriptor(), makeFreeSpace},
};

// std::map ordered by the index's own key order.
struct KeyLess {
    const IndexEntryKind* kind;
    bool operator()(const Bytes& a, const Bytes& b) const {
        return kind->keyCompare(a.data(), b.data()) < 0;
    }
};
using Model = std::map<Bytes, Bytes, KeyLess>; // key -> whole entry (child 0)

Bytes keyOf(const IndexEntryKind& k, const uint8_t* entry) {
    return Bytes(entry, entry + k.keySize);
}
// The data part (between key and child).
Bytes dataOf(const IndexEntryKind& k, const uint8_t* entry) {
    return Bytes(entry + k.keySize, entry + k.size - EntryChildSize);
}

// ---- structure check ------------------------------------------------------------------------

// Every leaf at one depth, leaves without children and branches with all of
// them, no block reached twice, no full block, and every block of the store
// either in the tree or on the available-index chain.
void checkStructure(MemoryStorage& s, uint64_t root, uint32_t E, uint32_t maxEntries) {
    std::set<uint64_t> seen;
    int leafDepth = -1;
    std::vector<std::pair<uint64_t, int>> work{{root, 1}};
    while (!work.empty()) {
        auto [offset, depth] = work.back();
        work.pop_back();
        ASSERT_TRUE(seen.insert(offset).second) << "block " << offset << " reached twice";
        IndexBlock b = s.block(offset);
        ASSERT_FALSE(b.isAvail()) << "freed block " << offset << " still in the tree";
        ASSERT_LT(uint32_t(b.entries()), maxEntries) << "full block " << offset;
        ASSERT_GE(b.entries(), 0);
        bool leaf = b.leftBlock() == 0;
        if (offset != root || !leaf) {
            ASSERT_TRUE(leaf || b.entries() > 0 || offset == root);
        }
        for (int i = 0; i < b.entries(); ++i) {
            uint64_t child = entryChild(b.entry(i, E), E);
            ASSERT_EQ(child == 0, leaf) << "block " << offset << " entry " << i;
            if (child) work.push_back({child, depth + 1});
        }
        if (!leaf) {
            ASSERT_GT(b.entries(), 0) << "branch " << offset << " without entries";
            work.push_back({b.leftBlock(), depth + 1});
        } else if (leafDepth < 0) {
            leafDepth = depth;
        } else {
            ASSERT_EQ(depth, leafDepth) << "leaf " << offset << " at another depth";
        }
    }
    std::vector<uint64_t> chain = s.availChain();
    for (uint64_t o : chain) {
        ASSERT_TRUE(seen.insert(o).second) << "avail block " << o << " also in use";
        ASSERT_TRUE(s.block(o).isAvail());
    }
    EXPECT_EQ(seen.size(), s.blocks.size()) << "blocks lost: neither in the tree nor free";
}

// ---- the random workload ---------------------------------------------------------------------

struct WorkloadCase {
    int kindIndex;
    uint32_t blockSize;
    uint32_t loadFactor;
    bool audit;
    uint32_t keySpace;
    uint32_t operations;
};

std::string caseName(const testing::TestParamInfo<WorkloadCase>& info) {
    const WorkloadCase& c = info.param;
    return std::string(Kinds[c.kindIndex].name) + "_" + std::to_string(c.blockSize) + "_lf" +
           std::to_string(c.loadFactor) + (c.audit ? "_audited" : "_plain");
}

class BTreeWorkload : public testing::TestWithParam<WorkloadCase> {};

TEST_P(BTreeWorkload, AgreesWithMapAndJournalReplaysEveryBlockChange) {
    const WorkloadCase c = GetParam();
    const KindCase& kc = Kinds[c.kindIndex];
    const IndexEntryKind& k = kc.kind;
    const uint32_t E = k.size;
    MemoryStorage storage(c.blockSize);
    storage.snapshots = c.blockSize <= 2048;
    RecordingJournal journal(E, c.blockSize, &storage);
    BTreeBase tree(k, "Test BTree", 1);
    tree.attach(&storage, &journal, c.blockSize, c.loadFactor);
    DbUser user("tester", 1, 0);
    user.setFlag(DbUser::Audit, c.audit);

    Model model(KeyLess{&k});
    std::mt19937 rng(1234 + c.kindIndex * 7 + c.loadFactor + c.blockSize);
    auto randomKey = [&] { return uint32_t(rng() % c.keySpace); };
    uint64_t root = 0;
    uint8_t entry[64], probe[64];

    // A mutating operation: on success exactly its key record closes the
    // records it wrote, chained to the transaction's last LSN before it; on
    // failure nothing is written.
    auto checkRecords = [&](size_t before, KomLSN lastBefore, int rc, uint32_t op,
                            const uint8_t* expected) {
        if (!c.audit || rc != 0) {
            ASSERT_EQ(journal.records.size(), before) << "records written for rc " << rc;
            return;
        }
        ASSERT_GT(journal.records.size(), before);
        const Record& r = journal.records.back();
        ASSERT_EQ(r.type, Record::KeyOp);
        EXPECT_EQ(r.op(), op);
        EXPECT_EQ(r.chained, lastBefore);
        EXPECT_EQ(r.flags, AUDIT_UNDO);
        EXPECT_EQ(r.address.offset, root);
        EXPECT_EQ(r.body.size(), 4 + E);
        EXPECT_EQ(std::memcmp(r.body.data() + 4, expected, E), 0);
        for (size_t i = before; i + 1 < journal.records.size(); ++i)
            ASSERT_EQ(journal.records[i].type, Record::BlockOp);
    };

    auto fullCheck = [&] {
        uint32_t keys = 0, errors = 0;
        ASSERT_EQ(tree.verify(nullptr, keys, errors), 0);
        EXPECT_EQ(errors, 0u);
        EXPECT_EQ(keys, model.size());
        checkStructure(storage, root, E, tree.maxEntries());
        if (c.audit) journal.checkShadows();
        // A scan in lists of 37 keys gives the model's keys in order.
        uint8_t start[64] = {};
        std::vector<uint8_t> keysOut(37 * k.keySize);
        auto it = model.begin();
        uint32_t count = 0;
        uint8_t more = 1;
        while (more) {
            int rc = tree.getList(&user, start, keysOut.data(), 37, count, more);
            if (model.empty()) { // an emptied root still holds the tree
                EXPECT_EQ(rc, root == 0 ? 4 : 0);
                EXPECT_EQ(count, 0u);
                break;
            }
            ASSERT_EQ(rc, 0);
            for (uint32_t i = 0; i < count; ++i, ++it) {
                ASSERT_NE(it, model.end());
                ASSERT_EQ(keyOf(k, keysOut.data() + i * k.keySize), it->first);
            }
            if (more) { // continue from the last key, which is listed again
                std::memset(start, 0, sizeof start);
                std::memcpy(start, keysOut.data() + (count - 1) * k.keySize, k.keySize);
                --it;
            }
        }
        if (!model.empty()) {
            EXPECT_EQ(it, model.end());
        }
    };

    for (uint32_t i = 0; i < c.operations; ++i) {
        uint32_t dice = rng() % 100;
        size_t before = journal.records.size();
        KomLSN lastBefore = user.getLastTransLSN();
        kc.make(entry, randomKey(), rng() | 0x1000);
        Bytes key = keyOf(k, entry);
        auto found = model.find(key);
        if (dice < 40) {
            int rc = tree.atPut(&user, entry);
            ASSERT_EQ(rc, found == model.end() ? 0 : 3016);
            if (root == 0) root = storage.roots[1];
            checkRecords(before, lastBefore, rc, KOP_INSERT, entry);
            if (rc == 0) model.emplace(key, Bytes(entry, entry + E));
        } else if (dice < 68) {
            int rc = tree.removeKey(&user, entry);
            ASSERT_EQ(rc, found == model.end() ? 4 : 0);
            if (rc == 0) {
                EXPECT_EQ(keyOf(k, entry), key);
                EXPECT_EQ(dataOf(k, entry), dataOf(k, found->second.data()));
                model.erase(found);
            }
            checkRecords(before, lastBefore, rc, KOP_REMOVE, entry);
        } else if (dice < 82) {
            int rc = tree.replace(&user, entry);
            ASSERT_EQ(rc, found == model.end() ? 4 : 0);
            if (rc == 0) {
                Bytes old = found->second;
                std::memcpy(probe, old.data(), E);
                setEntryChild(probe, E, 0);
                found->second.assign(entry, entry + E);
                // The key record carries the stored entry as it was, child included.
                if (c.audit) {
                    const Record& r = journal.records.back();
                    EXPECT_EQ(dataOf(k, r.body.data() + 4), dataOf(k, probe));
                    EXPECT_EQ(keyOf(k, r.body.data() + 4), key);
                }
            } else {
                checkRecords(before, lastBefore, rc, KOP_REPLACE, entry);
            }
        } else if (dice < 92) {
            std::memcpy(probe, entry, E);
            int rc = tree.atGet(&user, probe);
            ASSERT_EQ(rc, found == model.end() ? 4 : 0);
            if (rc == 0) {
                EXPECT_EQ(dataOf(k, probe), dataOf(k, found->second.data()));
            }
            ASSERT_EQ(journal.records.size(), before);
        } else {
            std::memcpy(probe, entry, E);
            int rc = tree.getAtOrBefore(&user, probe);
            auto at = model.upper_bound(key);
            if (at == model.begin()) {
                ASSERT_EQ(rc, 4);
            } else {
                --at;
                ASSERT_EQ(rc, 0);
                EXPECT_EQ(keyOf(k, probe), at->first);
                EXPECT_EQ(dataOf(k, probe), dataOf(k, at->second.data()));
            }
        }
        ASSERT_TRUE(storage.pins.empty()) << "pins left after operation " << i;
        if (root) {
            ASSERT_EQ(storage.roots[1], root) << "the root moved";
        }
        if (i % 5000 == 4999) fullCheck();
        if (HasFailure()) return;
    }
    fullCheck();
    EXPECT_LE(storage.maxPins, 3u);

    // Drain in random order: the root stays, empty, and every other block
    // ends on the available-index chain.
    std::vector<Bytes> rest;
    for (auto& [key, e] : model)
        rest.push_back(e);
    std::shuffle(rest.begin(), rest.end(), rng);
    for (Bytes& e : rest) {
        ASSERT_EQ(tree.removeKey(&user, e.data()), 0);
        model.erase(keyOf(k, e.data()));
        ASSERT_EQ(storage.roots[1], root);
    }
    fullCheck();
    EXPECT_EQ(storage.block(root).entries(), 0);
    EXPECT_EQ(storage.block(root).leftBlock(), 0u);
    EXPECT_EQ(storage.availChain().size(), storage.blocks.size() - 1);
    if (!c.audit) {
        EXPECT_TRUE(journal.records.empty()) << "records written with journalling off";
        for (auto& [offset, image] : storage.blocks)
            if (!IndexBlock(image.data()).isAvail()) {
                EXPECT_TRUE(IndexBlock(image.data()).blockLSN().isNull());
            }
    }
}

std::vector<WorkloadCase> workloadCases() {
    std::vector<WorkloadCase> cases;
    for (int kind = 0; kind < 3; ++kind) {
        for (uint32_t lf : {50u, 75u, 95u}) {
            cases.push_back({kind, 2048, lf, lf != 75, 24000, 56000});
            cases.push_back({kind, 16384, lf, lf == 75, 80000, 16000});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Kinds, BTreeWorkload, testing::ValuesIn(workloadCases()), caseName);

// ---- geometry ----------------------------------------------------------------------------------

struct Fixture {
    explicit Fixture(const IndexEntryKind& k = ObjectIndexEntry::descriptor(),
                     uint32_t blockSize = 2048, uint32_t loadFactor = 95, bool audit = true)
        : storage(blockSize), journal(k.size, blockSize, &storage), tree(k, "Obj BTree", 1) {
        tree.attach(&storage, &journal, blockSize, loadFactor);
        user.setFlag(DbUser::Audit, audit);
    }
    uint8_t* object(uint32_t inst, uint16_t cls = 5, uint64_t data = 1000) {
        ObjectIndexEntry::make(buf, cls, inst, data);
        return buf;
    }
    int put(uint32_t inst, uint16_t cls = 5) { return tree.atPut(&user, object(inst, cls)); }
    int remove(uint32_t inst, uint16_t cls = 5) { return tree.removeKey(&user, object(inst, cls)); }
    IndexBlock root() { return storage.block(storage.roots[1]); }
    IndexBlock child(int i) {
        IndexBlock r = root();
        return storage.block(i < 0 ? r.leftBlock()
                                   : entryChild(r.entry(i, tree.entrySize()), tree.entrySize()));
    }
    size_t countOps(uint32_t op) const {
        return size_t(
            std::count_if(journal.records.begin(), journal.records.end(), [&](const Record& r) {
                return r.type == Record::BlockOp && r.op() == op;
            }));
    }

    MemoryStorage storage;
    RecordingJournal journal;
    BTreeBase tree;
    DbUser user{"tester", 1, 0};
    uint8_t buf[64] = {};
};

TEST(BTreeGeometry, RootSplitsAtTheLoadFactorAndKeepsItsAddress) {
    struct Case {
        const IndexEntryKind& kind;
        uint32_t loadFactor, maxEntries, left, right;
    } cases[] = {
        {ObjectIndexEntry::descriptor(), 95, 91, 86, 4},
        {ObjectIndexEntry::descriptor(), 75, 91, 68, 22},
        {ObjectIndexEntry::descriptor(), 50, 91, 45, 45},
        {SubObjectIndexEntry::descriptor(), 95, 77, 73, 3},
        {FreeSpaceIndexEntry::descriptor(), 95, 100, 95, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.kind.kind) + " lf " + std::to_string(c.loadFactor));
        Fixture f(c.kind, 2048, c.loadFactor);
        ASSERT_EQ(f.tree.maxEntries(), c.maxEntries);
        uint8_t e[64];
        auto make = [&](uint32_t n) {
            if (c.kind.kind == 16) ObjectIndexEntry::make(e, 5, n, 500);
            if (c.kind.kind == 17) SubObjectIndexEntry::make(e, 5, n, 0, 0, 0, 500);
            if (c.kind.kind == 19) FreeSpaceIndexEntry::make(e, 64, 119 + n * 64);
            return e;
        };
        for (uint32_t n = 0; n + 1 < c.maxEntries; ++n)
            ASSERT_EQ(f.tree.atPut(&f.user, make(n)), 0);
        uint64_t rootOffset = f.storage.roots[1];
        EXPECT_EQ(f.root().entries(), int(c.maxEntries - 1));
        EXPECT_EQ(f.storage.blocks.size(), 1u);
        ASSERT_EQ(f.tree.atPut(&f.user, make(c.maxEntries - 1)), 0);
        EXPECT_EQ(f.storage.roots[1], rootOffset);
        EXPECT_EQ(f.storage.blocks.size(), 3u);
        EXPECT_EQ(f.root().entries(), 1);
        EXPECT_EQ(f.child(-1).entries(), int(c.left));
        EXPECT_EQ(f.child(0).entries(), int(c.right));
        f.journal.checkShadows();
    }
}

TEST(BTreeGeometry, FirstInsertCreatesSynchronisedRootAndCommitsHeader) {
    Fixture f;
    EXPECT_EQ(f.put(1), 0);
    ASSERT_GE(f.journal.records.size(), 3u);
    const Record& first = f.journal.records[0];
    EXPECT_EQ(first.op(), BOP_NEW_ROOT);
    EXPECT_TRUE(first.sync);
    EXPECT_EQ(f.storage.headerCommits, 1);
    EXPECT_EQ(f.root().blockLSN(), f.journal.records[1].lsn); // the insert's record
    EXPECT_EQ(f.put(2), 0);
    EXPECT_EQ(f.storage.headerCommits, 1) << "the header is written only for the first block";
}

TEST(BTreeGeometry, EmptyTreeAnswersNotFound) {
    Fixture f;
    uint8_t keys[64];
    uint32_t count = 9;
    uint8_t more = 9;
    EXPECT_EQ(f.tree.atGet(&f.user, f.object(1)), 4);
    EXPECT_EQ(f.tree.removeKey(&f.user, f.object(1)), 4);
    EXPECT_EQ(f.tree.replace(&f.user, f.object(1)), 4);
    EXPECT_EQ(f.tree.getList(&f.user, f.object(0), keys, 5, count, more), 4);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(f.tree.getAtOrBefore(&f.user, f.object(1)), 4);
    EXPECT_EQ(f.tree.countRun(&f.user, f.object(0), 5, 40, count, more), 4);
    EXPECT_TRUE(f.journal.records.empty());
    EXPECT_TRUE(f.storage.blocks.empty());
}

TEST(BTreeGeometry, DuplicateAndMissingKeysChangeNothing) {
    Fixture f;
    for (uint32_t i = 0; i < 200; ++i)
        ASSERT_EQ(f.put(i), 0);
    auto before = f.storage.blocks;
    size_t records = f.journal.records.size();
    EXPECT_EQ(f.put(17), 3016);
    EXPECT_EQ(f.remove(1000), 4);
    EXPECT_EQ(f.tree.replace(&f.user, f.object(1000)), 4);
    EXPECT_EQ(f.journal.records.size(), records);
    EXPECT_EQ(f.storage.blocks, before);
}

TEST(BTreeGeometry, ReplaceKeepsChildOfBranchEntry) {
    Fixture f;
    for (uint32_t i = 0; i < 91; ++i)
        ASSERT_EQ(f.put(i), 0);
    // The root holds one separator (instance 86) with the right block as child.
    const uint32_t E = f.tree.entrySize();
    uint64_t child = entryChild(f.root().entry(0, E), E);
    ASSERT_NE(child, 0u);
    ASSERT_EQ(f.tree.replace(&f.user, f.object(86, 5, 4242)), 0);
    EXPECT_EQ(entryChild(f.root().entry(0, E), E), child);
    EXPECT_EQ(le::getU64(f.root().entry(0, E) + 6), 4242u);
    const Record& keyOp = f.journal.records.back();
    EXPECT_EQ(keyOp.op(), KOP_REPLACE);
    EXPECT_EQ(le::getU64(keyOp.body.data() + 4 + 6), 1000u) << "the old entry is journalled";
    EXPECT_EQ(entryChild(keyOp.body.data() + 4, E), child);
    f.journal.checkShadows();
}

TEST(BTreeGeometry, RemovingABranchKeyReturnsItAndPromotesTheSuccessor) {
    Fixture f(ObjectIndexEntry::descriptor(), 2048, 50);
    for (uint32_t i = 0; i < 91; ++i)
        ASSERT_EQ(f.put(i), 0); // 0-44 | 45 | 46-90
    const uint32_t E = f.tree.entrySize();
    uint64_t right = entryChild(f.root().entry(0, E), E);
    uint8_t e[64];
    ObjectIndexEntry::make(e, 5, 45, 0);
    ASSERT_EQ(f.tree.removeKey(&f.user, e), 0);
    EXPECT_EQ(le::getU32(e + 2), 45u);
    EXPECT_EQ(le::getU64(e + 6), 1000u);
    EXPECT_EQ(entryChild(e, E), right) << "the caller gets the stored branch entry";
    EXPECT_EQ(le::getU32(f.root().entry(0, E) + 2), 46u);
    EXPECT_EQ(entryChild(f.root().entry(0, E), E), right);
    EXPECT_EQ(f.child(0).entries(), 44);
    f.journal.checkShadows();
}

TEST(BTreeGeometry, UnderflowRotatesMergesAndCollapsesTheRoot) {
    Fixture f(ObjectIndexEntry::descriptor(), 2048, 50);
    const uint32_t E = f.tree.entrySize();
    auto keyAt = [&](IndexBlock b, int i) { return le::getU32(b.entry(i, E) + 2); };
    // lf 50 splits leave 45 and 45: keys 0..136 give leaves 0-44, 46-90,
    // 92-136 under separators 45 and 91.
    for (uint32_t i = 0; i <= 136; ++i)
        ASSERT_EQ(f.put(i), 0);
    ASSERT_EQ(f.root().entries(), 2);
    ASSERT_EQ(f.child(-1).entries(), 45);
    ASSERT_EQ(f.child(0).entries(), 45);
    ASSERT_EQ(f.child(1).entries(), 45);
    uint64_t rootOffset = f.storage.roots[1];

    // Below 44 the leftmost leaf borrows through the parent from its right
    // sibling, which has 45 (not fewer than half): rotate left.
    ASSERT_EQ(f.remove(0), 0);
    EXPECT_EQ(f.child(-1).entries(), 44) << "44 is not yet an underflow";
    ASSERT_EQ(f.remove(1), 0);
    EXPECT_EQ(f.root().entries(), 2);
    EXPECT_EQ(f.child(-1).entries(), 44);
    EXPECT_EQ(keyAt(f.child(-1), 43), 45u) << "the separator came down";
    EXPECT_EQ(keyAt(f.root(), 0), 46u) << "the sibling's first key went up";
    EXPECT_EQ(f.child(0).entries(), 44);
    EXPECT_TRUE(f.storage.availChain().empty());

    // Again: now the sibling has 44, fewer than half: merge.
    ASSERT_EQ(f.remove(2), 0);
    EXPECT_EQ(f.root().entries(), 1);
    EXPECT_EQ(f.child(-1).entries(), 43 + 1 + 44);
    EXPECT_EQ(f.storage.availChain().size(), 1u);

    // The rightmost leaf borrows from its left sibling: rotate right.
    ASSERT_EQ(f.remove(92), 0);
    ASSERT_EQ(f.remove(93), 0);
    EXPECT_EQ(f.child(0).entries(), 44);
    EXPECT_EQ(f.child(-1).entries(), 87);
    EXPECT_EQ(keyAt(f.root(), 0), 90u);
    EXPECT_EQ(keyAt(f.child(0), 0), 91u);
    f.journal.checkShadows();

    // Emptying the tree collapses the root, then empties it in place.
    for (uint32_t i = 3; i <= 136; ++i)
        if (i != 92 && i != 93) {
            ASSERT_EQ(f.remove(i), 0);
        }
    EXPECT_EQ(f.storage.roots[1], rootOffset);
    EXPECT_EQ(f.root().entries(), 0);
    EXPECT_EQ(f.root().leftBlock(), 0u);
    EXPECT_EQ(f.storage.availChain().size(), f.storage.blocks.size() - 1);
    f.journal.checkShadows();
    // Freed blocks are reused first, the most recent first.
    uint64_t head = f.storage.availHead;
    size_t blocks = f.storage.blocks.size();
    for (uint32_t i = 0; i < 91; ++i)
        ASSERT_EQ(f.put(i), 0);
    EXPECT_FALSE(f.storage.block(head).isAvail());
    EXPECT_EQ(f.storage.blocks.size(), blocks) << "no new space while blocks are free";
    f.journal.checkShadows();
}

TEST(BTreeGeometry, RootCollapseMovesTheChildBackAndFreesIt) {
    Fixture f;
    for (uint32_t i = 0; i < 91; ++i)
        ASSERT_EQ(f.put(i), 0); // root 1, left 86, right 4
    uint64_t left = f.root().leftBlock();
    // Removing from the right leaf (4 entries) merges it into the left one
    // (86 >= 45 would rotate), so take the left down below half first.
    for (uint32_t i = 0; i < 50; ++i)
        ASSERT_EQ(f.remove(i), 0);
    ASSERT_EQ(f.remove(90), 0);
    EXPECT_EQ(f.root().leftBlock(), 0u);
    EXPECT_EQ(f.root().entries(), 40);
    std::vector<uint64_t> chain = f.storage.availChain();
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], left) << "the collapsed child heads the chain";
    f.journal.checkShadows();
}

// ---- walks
// ---------------------------------------------------------------------------------------

TEST(BTreeWalks, ListsStartAtOrAfterTheKeyAndSignalMore) {
    Fixture f;
    for (uint32_t i = 0; i < 500; i += 2)
        ASSERT_EQ(f.put(i), 0); // 250 keys, 3 leaves+
    struct Case {
        uint32_t start, wanted, first, count;
        uint8_t more;
    } cases[] = {
        {100, 10, 100, 10, 1}, {101, 10, 102, 10, 1}, {0, 250, 0, 250, 0}, {0, 249, 0, 249, 1},
        {498, 5, 498, 1, 0},   {490, 5, 490, 5, 0},   {490, 4, 490, 4, 1}, {499, 5, 0, 0, 0},
    };
    std::vector<uint8_t> keys(250 * 6);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        uint32_t count = 0;
        uint8_t more = 9;
        ASSERT_EQ(f.tree.getList(&f.user, f.object(c.start), keys.data(), c.wanted, count, more),
                  0);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(more, c.more);
        for (uint32_t i = 0; i < count; ++i)
            EXPECT_EQ(le::getU32(&keys[i * 6 + 2]), c.first + 2 * i);
    }
}

TEST(BTreeWalks, FreeSpaceKeysOrderByLengthThenOffset) {
    Fixture f(FreeSpaceIndexEntry::descriptor());
    uint8_t e[20];
    for (auto [len, off] : {std::pair{100u, 5000ull}, {120u, 10ull}, {100u, 3000ull}}) {
        FreeSpaceIndexEntry::make(e, len, off);
        ASSERT_EQ(f.tree.atPut(&f.user, e), 0);
    }
    uint8_t keys[3 * 12];
    uint32_t count = 0;
    uint8_t more = 0;
    FreeSpaceIndexEntry::make(e, 100, 0);
    ASSERT_EQ(f.tree.getList(&f.user, e, keys, 3, count, more), 0);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(le::getU64(keys + 4), 3000u);
    EXPECT_EQ(le::getU64(keys + 16), 5000u);
    EXPECT_EQ(le::getU32(keys + 24), 120u);
    FreeSpaceIndexEntry::make(e, 101, 0);
    ASSERT_EQ(f.tree.getList(&f.user, e, keys, 3, count, more), 0);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(le::getU32(keys), 120u);
    char text[32];
    FreeSpaceIndexEntry::make(e, 2048, 4096);
    FreeSpaceIndexEntry::formatKey(e, text, sizeof text);
    EXPECT_STREQ(text, "[2048,4096]");
}

TEST(BTreeWalks, ClassIdsOrderByLifetimeBeforeNumber) {
    uint8_t a[22], b[22];
    struct Case {
        uint16_t first, second;
    } ordered[] = {{0x0005, 0x4003}, {0x4003, 0xA001}, {0x8001, 0x0005 + 0x0}, {0xA002, 0xC001}};
    // 0x8001 is persistent number 0x4001: after 0x0005.
    for (const Case& c : ordered) {
        ObjectIndexEntry::make(a, c.first, 9, 0);
        ObjectIndexEntry::make(b, c.second, 1, 0);
        int expect = c.first == 0x8001 ? 1 : -1;
        EXPECT_EQ(ObjectIndexEntry::keyCompare(a, b), expect) << std::hex << c.first;
        EXPECT_EQ(ObjectIndexEntry::keyCompare(b, a), -expect) << std::hex << c.first;
    }
}

TEST(BTreeWalks, AtOrBeforeFindsTheGreatestKeyNotAbove) {
    Fixture f;
    for (uint32_t i = 10; i < 400; i += 10)
        ASSERT_EQ(f.put(i), 0);
    struct Case {
        uint32_t probe;
        int rc;
        uint32_t found;
    } cases[] = {{5, 4, 0},     {10, 0, 10},          {15, 0, 10},
                 {395, 0, 390}, {0xFFFFFFFF, 0, 390}, {861, 0, 390}};
    for (const Case& c : cases) {
        uint8_t* e = f.object(c.probe);
        EXPECT_EQ(f.tree.getAtOrBefore(&f.user, e), c.rc) << c.probe;
        if (c.rc == 0)
            EXPECT_EQ(le::getU32(e + 2), c.found) << c.probe;
        else
            EXPECT_EQ(std::count(e, e + 22, 0), 22) << "buffer zeroed";
    }
}

TEST(BTreeWalks, CountRunInRoundsMatchesOneLongCount) {
    Fixture f;
    // Class 5 spans well over 40 blocks; classes 4 and 6 surround it.
    for (uint32_t i = 0; i < 300; ++i)
        ASSERT_EQ(f.put(i, 4), 0);
    for (uint32_t i = 0; i < 9000; ++i)
        ASSERT_EQ(f.put(i * 3, 5), 0);
    for (uint32_t i = 0; i < 300; ++i)
        ASSERT_EQ(f.put(i, 6), 0);
    auto countClass = [&](uint16_t cls, uint32_t budget, int& rounds) {
        uint8_t resume[22];
        ObjectIndexEntry::make(resume, cls, 0, 0);
        uint32_t total = 0, count = 0;
        uint8_t more = 1;
        rounds = 0;
        int rc = 0;
        while (rc == 0 && more) {
            rc = f.tree.countRun(&f.user, resume, cls, budget, count, more);
            total += count;
            ++rounds;
        }
        EXPECT_EQ(rc, 0);
        return total;
    };
    int rounds = 0;
    EXPECT_EQ(countClass(5, 40, rounds), 9000u);
    EXPECT_GT(rounds, 2);
    EXPECT_EQ(countClass(5, 100000, rounds), 9000u);
    EXPECT_EQ(rounds, 1);
    EXPECT_EQ(countClass(4, 1, rounds), 300u);
    EXPECT_EQ(countClass(7, 40, rounds), 0u);
    // Instance 0 of a class is counted in the first round.
    EXPECT_EQ(countClass(6, 3, rounds), 300u);
}

// ---- verify
// ----------------------------------------------------------------------------------------

TEST(BTreeVerify, ReportsKeysOutOfOrderAndStopsWhenAsked) {
    Fixture f;
    for (uint32_t i = 0; i < 1000; ++i)
        ASSERT_EQ(f.put(i), 0);
    uint32_t keys = 0, errors = 0;
    ASSERT_EQ(f.tree.verify(nullptr, keys, errors), 0);
    EXPECT_EQ(keys, 1000u);
    EXPECT_EQ(errors, 0u);

    static int calls;
    calls = 0;
    auto stop = [](int field, const char*) {
        EXPECT_EQ(field, 2);
        ++calls;
        return 0;
    };
    // Too few blocks for a progress call: no stop.
    EXPECT_EQ(f.tree.verify(stop, keys, errors), 0);
    EXPECT_EQ(calls, 0);

    // Swap two keys of the leftmost leaf.
    const uint32_t E = f.tree.entrySize();
    IndexBlock leaf = f.child(-1);
    uint8_t tmp[22];
    std::memcpy(tmp, leaf.entry(3, E), E);
    std::memcpy(leaf.entry(3, E), leaf.entry(4, E), E);
    std::memcpy(leaf.entry(4, E), tmp, E);
    ASSERT_EQ(f.tree.verify(nullptr, keys, errors), 0);
    EXPECT_EQ(keys, 1000u) << "the walk finishes";
    EXPECT_EQ(errors, 1u);

    Fixture big;
    for (uint32_t i = 0; i < 20000; ++i)
        ASSERT_EQ(big.put(i), 0);
    EXPECT_EQ(big.tree.verify(stop, keys, errors), 3051);
    EXPECT_EQ(calls, 1);
}

// ---- failures
// ---------------------------------------------------------------------------------------

TEST(BTreeFailures, AllocationFailureAtTheEndIsJournalledAndReturned) {
    Fixture f;
    for (uint32_t i = 0; i < 90; ++i)
        ASSERT_EQ(f.put(i), 0);
    f.storage.failAllocate = 3033;
    size_t before = f.journal.records.size();
    EXPECT_EQ(f.put(90), 3033);
    ASSERT_GT(f.journal.records.size(), before);
    const Record& last = f.journal.records.back();
    EXPECT_EQ(last.type, Record::AllocateFailure);
    EXPECT_EQ(last.op(), BOP_ALLOCATE_BLOCK);
    EXPECT_EQ(std::count(last.body.begin() + 4, last.body.end(), 0), 16);
    EXPECT_TRUE(f.storage.pins.empty());

    Fixture plain(ObjectIndexEntry::descriptor(), 2048, 95, false);
    for (uint32_t i = 0; i < 90; ++i)
        ASSERT_EQ(plain.put(i), 0);
    plain.storage.failIndexSpace = 3033;
    EXPECT_EQ(plain.put(90), 3033);
    EXPECT_TRUE(plain.journal.records.empty());
    EXPECT_TRUE(plain.storage.pins.empty());
}

using kelptest::processLogText;

TEST(BTreeFailuresDeathTest, LoadFactorWithoutSplitPointIsFatal) {
    EXPECT_DEATH(
        {
            MemoryStorage s(2048);
            BTreeBase t(ObjectIndexEntry::descriptor(), "x", 1);
            t.attach(&s, nullptr, 2048, 100);
        },
        "");
    EXPECT_NE(processLogText().find("Precondition contract violated"), std::string::npos);
}

// ---- on a real file through the page cache
// ------------------------------------------------------------

struct FileCase {
    uint32_t blockSize;
    uint64_t cacheBytes;
};

class BTreeOnFile : public testing::TestWithParam<FileCase> {};

TEST_P(BTreeOnFile, SurvivesFlushAndReopen) {
    const FileCase c = GetParam();
    KOSFile::suppressDialogs();
    kelptest::TempDir dir;
    Model model(KeyLess{&ObjectIndexEntry::descriptor()});
    std::mt19937 rng(99 + c.blockSize);
    uint64_t root = 0;
    DbUser user("tester", 1, 0);
    {
        DbFile file(nullptr, 42);
        ASSERT_EQ(file.open(dir.path().c_str(), "index.dat", 0, 0x300), 0);
        ASSERT_EQ(file.create(65536, 16384, 95, true), 0);
        CacheMgr cache(nullptr, nullptr);
        ASSERT_EQ(cache.initialise(&file, c.cacheBytes, 0), 0);
        FileBTreeStorage storage(&file, &cache);
        ObjectIndexTree tree("Obj BTree", 1);
        tree.attach(&storage, nullptr, c.blockSize, 75);
        EXPECT_STREQ(tree.mutexName(), "Obj BTree_042");
        uint8_t e[22];
        for (int i = 0; i < 30000; ++i) {
            uint32_t n = rng() % 12000;
            makeObject(e, n, 200 + rng() % 100000);
            Bytes key = keyOf(ObjectIndexEntry::descriptor(), e);
            bool present = model.count(key) != 0;
            if (rng() % 3) {
                ASSERT_EQ(tree.atPut(&user, e), present ? 3016 : 0);
                if (!present) model.emplace(key, Bytes(e, e + 22));
            } else {
                ASSERT_EQ(tree.removeKey(&user, e), present ? 0 : 4);
                model.erase(key);
            }
            if (root == 0) root = file.getIndexRoot(1);
            ASSERT_EQ(file.getIndexRoot(1), root);
        }
        ASSERT_EQ(cache.flushAll(), 0);
        ASSERT_EQ(file.commitHeader(), 0);
        cache.detachFile(42);
    }
    DbFile file(nullptr, 42);
    ASSERT_EQ(file.open(dir.path().c_str(), "index.dat", 0, 0x100), 0);
    ASSERT_EQ(file.create(65536, 16384, 95, true), 0);
    EXPECT_EQ(file.getIndexRoot(1), root);
    CacheMgr cache(nullptr, nullptr);
    ASSERT_EQ(cache.initialise(&file, c.cacheBytes, 0), 0);
    FileBTreeStorage storage(&file, &cache);
    ObjectIndexTree tree("Obj BTree", 1);
    tree.attach(&storage, nullptr, c.blockSize, 75);
    uint32_t keys = 0, errors = 0;
    ASSERT_EQ(tree.verify(nullptr, keys, errors), 0);
    EXPECT_EQ(errors, 0u);
    EXPECT_EQ(keys, model.size());
    uint8_t e[22];
    for (auto& [key, stored] : model) {
        std::memcpy(e, stored.data(), 22);
        ASSERT_EQ(tree.atGet(&user, e), 0);
        EXPECT_EQ(dataOf(ObjectIndexEntry::descriptor(), e),
                  dataOf(ObjectIndexEntry::descriptor(), stored.data()));
    }
    // Freed blocks went to the file's chain and come back from it.
    uint64_t first = 0, last = 0;
    file.getAvailChain(first, last);
    for (auto& [key, stored] : model) {
        std::memcpy(e, stored.data(), 22);
        ASSERT_EQ(tree.removeKey(&user, e), 0);
    }
    uint64_t eof = file.getEndOfFile();
    for (auto& [key, stored] : model)
        ASSERT_EQ(tree.atPut(&user, stored.data()), 0);
    EXPECT_EQ(file.getEndOfFile(), eof) << "reinserting reuses the freed blocks";
    ASSERT_EQ(tree.verify(nullptr, keys, errors), 0);
    EXPECT_EQ(keys, model.size());
    ASSERT_EQ(cache.flushAll(), 0);
    cache.detachFile(42);
}

INSTANTIATE_TEST_SUITE_P(Cache, BTreeOnFile,
                         testing::Values(FileCase{2048, 8u << 20}, FileCase{2048, 64u << 10},
                                         FileCase{16384, 4u << 20}),
                         [](const testing::TestParamInfo<FileCase>& info) {
                             return std::to_string(info.param.blockSize) + "_" +
                                    std::to_string(info.param.cacheBytes >> 10) + "k";
                         });

// ---- journalled through the auditor
// -----------------------------------------------------------------

// The tree on a file, journalled by the auditor into a real journal: read
// back, the block-operation records alone rebuild every block as the cache
// holds it, each key record chains to the one before it, and the new root's
// record was durable when the first insert returned.
TEST(BTreeJournalled, JournalAloneRebuildsEveryBlock) {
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

    DbFile file(nullptr, 42);
    ASSERT_EQ(file.open(dir.path().c_str(), "index.dat", 0, 0x300), 0);
    ASSERT_EQ(file.create(65536, 16384, 95, true), 0);
    CacheMgr cache(nullptr, nullptr);
    ASSERT_EQ(cache.initialise(&file, 8u << 20, 0), 0);
    FileBTreeStorage storage(&file, &cache);
    AuditorBTreeJournal journal(&audit);
    SubObjectIndexTree tree("SObj BTree", 2);
    tree.attach(&storage, &journal, 2048, 75);
    DbUser user("tester", 1, 0);
    user.setFlag(DbUser::Audit, true);
    user.getOwnTransaction().set(0x100000001ull, KomLSN(), KomLSN());

    uint8_t e[26];
    makeSubObject(e, 77, 500);
    ASSERT_EQ(tree.atPut(&user, e), 0);
    uint64_t root = file.getIndexRoot(2);
    ASSERT_NE(root, 0u);
    EXPECT_GT(audit.getDurableLSN(), KomLSN(1, 128)) << "the new root's record is synchronised";

    std::mt19937 rng(7);
    for (int i = 0; i < 3000; ++i) {
        makeSubObject(e, rng() % 4000, 200 + rng() % 5000);
        int rc = (rng() % 3) ? tree.atPut(&user, e)
                             : (rng() % 2 ? tree.removeKey(&user, e) : tree.replace(&user, e));
        ASSERT_TRUE(rc == 0 || rc == 4 || rc == 3016) << rc;
    }
    audit.syncAll();
    ASSERT_EQ(audit.closeJournal(false), 0);

    const uint32_t E = SubObjectIndexEntry::Size;
    RecordingJournal replay(E, 2048, nullptr);
    auto walk = journaltest::walkJournal(dir.file("db0000000001.log"));
    ASSERT_FALSE(walk.records.empty());
    KomLSN previousKeyOp;
    size_t blockOps = 0, keyOps = 0;
    for (auto& w : walk.records) {
        const AuditRecord* a = w.record();
        if (a->getType() != LOG_UPDATE) continue;
        ASSERT_EQ(a->getTranId(), 0x100000001ull);
        ASSERT_EQ(a->getUpdateKind(), 17u);
        ASSERT_EQ(a->getFileNumber(), 42);
        const uint8_t* data = a->getUpdateData();
        uint32_t length = a->getUpdateDataLength();
        if (a->getSubtype() == UPD_INDEX_KEY_OP) {
            EXPECT_EQ(a->getFlags(), AUDIT_UNDO);
            EXPECT_EQ(a->getUndoLSN(), previousKeyOp) << "chained to the operation before";
            EXPECT_EQ(a->getFileAddress(), root);
            EXPECT_EQ(length, 4 + E);
            previousKeyOp = a->getThisLSN();
            ++keyOps;
            continue;
        }
        ASSERT_EQ(a->getSubtype(), UPD_INDEX_BLOCK_CHANGE);
        EXPECT_EQ(a->getFlags(), AUDIT_REDO | AUDIT_UNDO);
        uint32_t op = le::getU32(data);
        uint32_t bodyLength = op == BOP_MOVE ? MoveOpHeaderLength : length;
        Record r{Record::BlockOp,
                 uint8_t(a->getUpdateKind()),
                 DbRecordAddress{a->getFileNumber(), a->getFileAddress()},
                 Bytes(data, data + bodyLength),
                 Bytes(data + bodyLength, data + length),
                 op == BOP_NEW_ROOT,
                 KomLSN(),
                 0,
                 a->getThisLSN()};
        replay.apply(r);
        ++blockOps;
    }
    EXPECT_GT(keyOps, 1000u);
    EXPECT_GT(blockOps, keyOps);
    for (auto& [offset, image] : replay.shadow) {
        void* live = nullptr;
        uint8_t type = IndexBlock(image.data()).type();
        ASSERT_EQ(cache.getRecord(type, DbRecordAddress{42, offset}, 2048, live), 0) << offset;
        std::string why;
        EXPECT_TRUE(sameBlock(static_cast<uint8_t*>(live), image.data(), E, &why))
            << "block " << offset << ": " << why;
        cache.unpinRecord(live);
    }
    uint32_t keys = 0, errors = 0;
    EXPECT_EQ(tree.verify(nullptr, keys, errors), 0);
    EXPECT_EQ(errors, 0u);
    ASSERT_EQ(cache.flushAll(), 0);
    db.stopWorker();
    db.setJournalService(nullptr);
}

// Users on several threads share one tree through the page cache: the tree
// mutex serialises them, and every thread's keys end up exactly present.
TEST(BTreeThreads, ConcurrentUsersKeepTheTreeWhole) {
    KOSFile::suppressDialogs();
    kelptest::TempDir dir;
    DbFile file(nullptr, 43);
    ASSERT_EQ(file.open(dir.path().c_str(), "index.dat", 0, 0x300), 0);
    ASSERT_EQ(file.create(65536, 16384, 95, true), 0);
    CacheMgr cache(nullptr, nullptr);
    ASSERT_EQ(cache.initialise(&file, 256u << 10, 0), 0);
    FileBTreeStorage storage(&file, &cache);
    FreeSpaceIndexTree tree("FS BTree", 0);
    tree.attach(&storage, nullptr, 2048, 95);
    constexpr uint32_t Threads = 4, PerThread = 3000;
    std::vector<std::thread> threads;
    std::vector<int> failures(Threads, 0);
    for (uint32_t t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            DbUser user("worker", t + 1, 0);
            uint8_t e[20];
            for (uint32_t i = 0; i < PerThread; ++i) {
                // Interleaved key ranges, so the threads meet in every block.
                FreeSpaceIndexEntry::make(e, 128, 119 + uint64_t(i * Threads + t) * 128);
                if (tree.atPut(&user, e) != 0) ++failures[t];
                if (i % 3 == 2) {
                    FreeSpaceIndexEntry::make(e, 128, 119 + uint64_t((i - 1) * Threads + t) * 128);
                    if (tree.removeKey(&user, e) != 0) ++failures[t];
                }
            }
        });
    }
    for (auto& th : threads)
        th.join();
    for (uint32_t t = 0; t < Threads; ++t)
        EXPECT_EQ(failures[t], 0) << t;
    uint32_t keys = 0, errors = 0;
    ASSERT_EQ(tree.verify(nullptr, keys, errors), 0);
    EXPECT_EQ(errors, 0u);
    EXPECT_EQ(keys, Threads * (PerThread - PerThread / 3));
    ASSERT_EQ(cache.flushAll(), 0);
}

} // namespace
