// KJISession over two journals that a real database wrote (journal_history.h):
// the filter cases and their record sequences, the time range, the bad
// filter values, the ends of journals and of the journal set, the journal
// facts, the images of object, collection and blob records with their
// editions and delta ranges, the whole blob gathered across both journals,
// the user data of events, sign-ons, transactions and user changes, and the
// images an application supplies.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "journal_history.h"
#include "param_cells.h"
#include "tests/support/journal_walk.h"

KELPTEST_OWN_INI_FILE();

namespace {

using namespace history;

// A short name of what a record of operation 1, 2, 3 or 9 concerns, with
// the edition its identifier holds: "A1", "blob2", "block1", "header1".
std::string nameOf(const Read& r) {
    const DskObjectId& o = r.object;
    std::string name;
    if (o.classId == 0 && o.parClassId == ClsA)
        name = "blob";
    else if (o.classId == CollCls)
        name = o.subLevel ? "header" : "block";
    else if (o.classId == ClsA)
        name = "A";
    else if (o.classId == ClsB)
        name = "B";
    else if (o.classId == ClsSys)
        name = "S";
    else
        name = "?" + std::to_string(o.classId);
    return name + std::to_string(o.edition);
}

std::vector<std::string> objectRecords(const std::vector<Read>& reads) {
    std::vector<std::string> out;
    for (const Read& r : reads)
        if (r.operation != 0) out.push_back(nameOf(r));
    return out;
}

std::vector<std::string> names(std::initializer_list<std::pair<const char*, int>> runs) {
    std::vector<std::string> out;
    for (const auto& [name, count] : runs)
        for (int i = 0; i < count; ++i)
            out.push_back(name);
    return out;
}

class SessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        history_ = new History;
        history_->write();
        written_ = !HasFatalFailure();
    }
    static void TearDownTestSuite() {
        delete history_;
        history_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(written_) << "the history was not written"; }

    const History& h() { return *history_; }
    KelpTextString dir() { return KelpTextString(h().journals.c_str()); }
    int open(KJISession& s, uint32_t journal, uint32_t position = 0) {
        uint64_t time = 0;
        return s.openJournal(dir(), journal, position, time);
    }
    // Moves the session to the record at offset of the open journal.
    void moveTo(KJISession& s, uint32_t offset) {
        for (;;) {
            Read r;
            ASSERT_EQ(nextRecord(s, r), 0) << offset;
            if (r.offset == offset) return;
        }
    }
    // Every record of both journals, unfiltered.
    std::vector<Read> all() {
        KJISession s;
        s.setJournalAccessMode(4);
        return readBoth(s, h());
    }

    static History* history_;
    static bool written_;
};

History* SessionTest::history_ = nullptr;
bool SessionTest::written_ = false;

std::string journalName(uint32_t number) {
    char name[JournalFileNameSize];
    return formatJournalFileName(number, name, false);
}

// Sets entry i of a list cell (its packed body leaves the pointers unaligned).
void setEntry(DskParam& list, int i, DskParam* entry) {
    char* at = reinterpret_cast<char*>(&list.body) + offsetof(DskParamList, param) +
               size_t(i) * sizeof entry;
    std::memcpy(at, &entry, sizeof entry);
}

// Binary cells of the utilities' strings, freed with the list.
struct BlobCells {
    DskParam list{};
    DskParam cells[4]{};
    DskParam result{};
    BlobCells(int entries = 4) {
        list.header.format = DSKPARAMLIST;
        list.body.parameterList.entries = uint16_t(entries);
        EXPECT_EQ(paramCreateKelpBinary(&cells[0], nullptr, 0, 0), 0);
        EXPECT_EQ(paramCreateKelpBinary(&cells[1], nullptr, 0, 0), 0);
        for (int i = 0; i < 4; ++i)
            setEntry(list, i, &cells[i]);
    }
    ~BlobCells() {
        paramDeleteKelpBinary(&cells[0]);
        paramDeleteKelpBinary(&cells[1]);
    }
    Bytes binary(int i) {
        const unsigned char* p = nullptr;
        uint32_t length = 0;
        EXPECT_EQ(dskParamBytesValue(&cells[i], p, length), 0);
        return Bytes(p, p + length);
    }
};

// ---- selection ---------------------------------------------------------------------

struct FilterCase {
    const char* name;
    int mode;
    std::vector<int> classes;
    std::vector<std::pair<int, int>> collections;
    bool excludes;
    std::vector<std::string> expected;
};

TEST_F(SessionTest, EachFilterCaseYieldsItsRecordSequence) {
    const std::vector<std::string> everything =
        names({{"A1", 1}, {"B1", 1}, {"S1", 1}, {"blob1", 3}, {"block1", 1}, {"header1", 1},
               {"blob1", 3}, {"A1", 1}, {"blob2", 3}, {"blob3", 3}, {"block1", 1}, {"blob4", 3},
               {"B1", 1}, {"A2", 2}});
    const std::vector<std::string> mode1 =
        names({{"A1", 1}, {"B1", 1}, {"blob1", 3}, {"header1", 1}, {"blob1", 3}, {"A1", 1},
               {"blob2", 3}, {"blob3", 3}, {"blob4", 3}, {"B1", 1}, {"A2", 2}});
    const std::vector<std::string> mode0 = names(
        {{"A1", 1}, {"B1", 1}, {"header1", 1}, {"A1", 1}, {"B1", 1}, {"A2", 2}});
    const std::vector<FilterCase> cases = {
        {"no filters, mode 4", 4, {}, {}, false, everything},
        {"no filters, mode 0", 0, {}, {}, false, mode0},
        {"no filters, mode 1", 1, {}, {}, false, mode1},
        {"no filters, mode 2", 2, {}, {}, false, mode1},
        {"no filters, mode 3", 3, {}, {}, false, mode1},
        {"mode out of range acts as 0", 7, {}, {}, false, mode0},
        {"negative mode acts as 0", -1, {}, {}, false, mode0},
        {"system class, mode 4", 4, {ClsSys}, {}, false, {"S1"}},
        {"system class, mode 1", 1, {ClsSys}, {}, false, {}},
        {"class of A, mode 1: A and its blob by parent", 1, {ClsA}, {}, false,
         names({{"A1", 1}, {"blob1", 6}, {"A1", 1}, {"blob2", 3}, {"blob3", 3}, {"blob4", 3},
                {"A2", 2}})},
        {"class of A, mode 4: its blocks too", 4, {ClsA}, {}, false,
         names({{"A1", 1}, {"blob1", 3}, {"block1", 1}, {"blob1", 3}, {"A1", 1}, {"blob2", 3},
                {"blob3", 3}, {"block1", 1}, {"blob4", 3}, {"A2", 2}})},
        {"class of A, mode 0: blobs and blocks skipped", 0, {ClsA}, {}, false,
         names({{"A1", 2}, {"A2", 2}})},
        {"collection class as a class: the header", 4, {CollCls}, {}, false, {"header1"}},
        {"collections of A", 4, {}, {{ClsA, 0}}, false,
         names({{"block1", 1}, {"header1", 1}, {"block1", 1}})},
        {"collections of A of class 2200", 4, {}, {{ClsA, CollCls}}, false,
         names({{"block1", 1}, {"header1", 1}, {"block1", 1}})},
        {"collections of A, mode 1: headers only", 1, {}, {{ClsA, 0}}, false, {"header1"}},
        {"another collection class", 4, {}, {{ClsA, CollCls + 1}}, false, {}},
        {"collections of another owner", 4, {}, {{ClsB, 0}}, false, {}},
        {"a class and a collection", 4, {ClsB}, {{ClsA, CollCls}}, false,
         names({{"B1", 1}, {"block1", 1}, {"header1", 1}, {"block1", 1}, {"B1", 1}})},
        {"excluding A, mode 4", 4, {ClsA}, {}, true,
         names({{"B1", 1}, {"S1", 1}, {"header1", 1}, {"B1", 1}})},
        {"excluding A and B, mode 0", 0, {ClsA, ClsB}, {}, true, {"header1"}},
        {"excluding collections of A", 4, {}, {{ClsA, 0}}, true,
         names({{"A1", 1}, {"B1", 1}, {"S1", 1}, {"blob1", 6}, {"A1", 1}, {"blob2", 3},
                {"blob3", 3}, {"blob4", 3}, {"B1", 1}, {"A2", 2}})},
    };
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(c.name);
        KJISession s;
        s.setJournalAccessMode(c.mode);
        for (int cls : c.classes)
            ASSERT_EQ(s.registerFilterClass(cls), 0);
        for (const auto& [owner, collection] : c.collections)
            ASSERT_EQ(s.registerFilterCollection(owner, collection), 0);
        s.setFilterExcludes(c.excludes);
        const std::vector<Read> reads = readBoth(s, h());
        EXPECT_EQ(objectRecords(reads), c.expected);
        const bool filtered = !c.classes.empty() || !c.collections.empty();
        size_t others = 0;
        for (const Read& r : reads)
            others += r.operation == 0;
        if (filtered && !c.excludes)
            EXPECT_EQ(others, 0u) << "a filter selects object records only";
        else
            EXPECT_GT(others, 10u) << "control, event and index records pass";
    }
}

TEST_F(SessionTest, ClearedFiltersSelectEverythingAgain) {
    KJISession s;
    s.setJournalAccessMode(4);
    ASSERT_EQ(s.registerFilterClass(ClsSys), 0);
    ASSERT_EQ(s.registerFilterCollection(ClsA, 0), 0);
    ASSERT_EQ(s.registerFilterTimeRange(1, 2), 0);
    s.clearRegisteredFilters();
    EXPECT_EQ(readBoth(s, h()).size(), all().size());
}

TEST_F(SessionTest, TheTimeRangeSelectsByLocalTime) {
    const std::vector<Read> reads = all();
    // The first and last times of each transaction.
    std::map<uint64_t, std::pair<uint64_t, uint64_t>> span;
    for (const Read& r : reads) {
        if (r.tranId == 0) continue;
        auto [it, fresh] = span.try_emplace(r.tranId, r.time, r.time);
        it->second.first = std::min(it->second.first, r.time);
        it->second.second = std::max(it->second.second, r.time);
    }
    ASSERT_EQ(span.size(), 6u);
    auto t = [&](int n) { return std::next(span.begin(), n - 1)->second; };
    // Times never run backwards and transactions follow each other.
    for (size_t i = 1; i < reads.size(); ++i)
        EXPECT_LE(reads[i - 1].time, reads[i].time);
    ASSERT_LT(t(1).second, t(2).first);
    ASSERT_LT(t(2).second, t(3).first);

    struct Case {
        const char* name;
        uint64_t from;
        uint64_t to;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"the second transaction", t(2).first, t(2).second, names({{"blob1", 3}, {"A1", 1}})},
        {"open end", t(3).first, 0,
         names({{"blob2", 3}, {"blob3", 3}, {"block1", 1}, {"blob4", 3}, {"B1", 1}, {"A2", 2}})},
        {"open start", 0, t(1).second,
         names({{"A1", 1}, {"B1", 1}, {"S1", 1}, {"blob1", 3}, {"block1", 1}, {"header1", 1}})},
        {"one instant", t(2).second, t(2).second, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KJISession s;
        s.setJournalAccessMode(4);
        ASSERT_EQ(s.registerFilterTimeRange(c.from, c.to), 0);
        const std::vector<Read> in = readBoth(s, h());
        EXPECT_EQ(objectRecords(in), c.expected);
        for (const Read& r : in) {
            EXPECT_GE(r.time, c.from);
            if (c.to) {
                EXPECT_LE(r.time, c.to);
            }
        }
    }
    // Excludes do not turn the time range round.
    KJISession s;
    s.setJournalAccessMode(4);
    s.setFilterExcludes(true);
    ASSERT_EQ(s.registerFilterTimeRange(t(2).first, t(2).second), 0);
    EXPECT_EQ(objectRecords(readBoth(s, h())), names({{"blob1", 3}, {"A1", 1}}));
}

TEST(SessionFilters, EveryBadValueGives1002AndTheLimitsAreTaken) {
    KJISession s;
    for (int cls : {0, -1, 20480, 65535})
        EXPECT_EQ(s.registerFilterClass(cls), KJISession::BadValue) << cls;
    for (int cls : {1, 2048, 20479})
        EXPECT_EQ(s.registerFilterClass(cls), 0) << cls;
    const std::vector<std::pair<int, int>> badCollections = {
        {0, 0}, {-5, 1}, {20480, 0}, {1, -1}, {1, 20480}};
    for (const auto& [cls, property] : badCollections)
        EXPECT_EQ(s.registerFilterCollection(cls, property), KJISession::BadValue)
            << cls << "," << property;
    for (const auto& [cls, property] : std::vector<std::pair<int, int>>{{1, 0}, {20479, 20479}})
        EXPECT_EQ(s.registerFilterCollection(cls, property), 0) << cls << "," << property;
    EXPECT_EQ(s.registerFilterTimeRange(5, 4), KJISession::BadValue);
    for (const auto& [from, to] :
         std::vector<std::pair<uint64_t, uint64_t>>{{4, 4}, {4, 5}, {5, 0}, {0, 4}, {0, 0}})
        EXPECT_EQ(s.registerFilterTimeRange(from, to), 0) << from << "," << to;
}

// ---- journals, positions and ends ---------------------------------------------------

TEST_F(SessionTest, EndsOfJournalsAndNoJournalOpen) {
    KJISession s;
    Read r;
    uint64_t time = 0;
    KelpTextString text;
    uint32_t number = 0;
    int bias = 0;
    auto next = [&] { return nextRecord(s, r); };
    auto expectClosed = [&] {
        EXPECT_EQ(next(), KJISession::NotOpen);
        EXPECT_EQ(s.openNextJournal(time), KJISession::NotOpen);
        EXPECT_EQ(s.getBeforeImage(), KJISession::NotOpen);
        EXPECT_EQ(s.getAfterImage(), KJISession::NotOpen);
        EXPECT_EQ(s.getDeltaImage(), KJISession::NotOpen);
        EXPECT_EQ(s.getJournalName(text), KJISession::NotOpen);
        EXPECT_EQ(s.getJournalPath(text), KJISession::NotOpen);
        EXPECT_EQ(s.getJournalNumber(number), KJISession::NotOpen);
        EXPECT_EQ(s.getUTCBias(bias), KJISession::NotOpen);
        EXPECT_EQ(s.getUserData(text, number), KJISession::NotOpen);
        KelpTextString other;
        uint32_t otherNumber = 0;
        EXPECT_EQ(s.getChangeUserData(text, number, other, otherNumber), KJISession::NotOpen);
        DskParam list{}, result{};
        EXPECT_EQ(s.getFullBlob(&list, &result), KJISession::NotOpen);
    };
    expectClosed();

    // No such journal: 3060 and still nothing open; the position is kept.
    uint32_t position = 777;
    EXPECT_EQ(s.openJournal(dir(), h().secondJournal + 1, position, time),
              KJISession::EndOfJournal);
    EXPECT_EQ(position, 777u);
    expectClosed();

    // The second journal to its end: 3060, again 3060, and no journal after it.
    ASSERT_EQ(open(s, h().secondJournal), 0);
    s.setJournalAccessMode(4);
    std::vector<Read> reads = readToEnd(s);
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(next(), KJISession::EndOfJournal);
    EXPECT_GT(r.offset, reads.back().offset); // the end's position
    EXPECT_EQ(r.operation, 0);
    EXPECT_EQ(s.openNextJournal(time), KJISession::EndOfJournal);
    EXPECT_EQ(next(), KJISession::EndOfJournal); // still the same journal
    ASSERT_EQ(s.getJournalNumber(number), 0);
    EXPECT_EQ(number, h().secondJournal);

    // Opening at a record's position starts there; at the end: 3060 with
    // the journal open.
    const Read& middle = reads[reads.size() / 2];
    position = middle.offset;
    ASSERT_EQ(s.openJournal(dir(), h().secondJournal, position, time), 0);
    EXPECT_EQ(position, middle.offset);
    ASSERT_EQ(next(), 0);
    EXPECT_EQ(r.offset, middle.offset);
    EXPECT_EQ(r.serial, middle.serial);
    position = reads.back().offset;
    ASSERT_EQ(s.openJournal(dir(), h().secondJournal, position, time), 0);
    ASSERT_EQ(next(), 0);
    EXPECT_EQ(next(), KJISession::EndOfJournal);
    const uint32_t end = r.offset;
    position = end;
    EXPECT_EQ(s.openJournal(dir(), h().secondJournal, position, time), KJISession::EndOfJournal);
    EXPECT_EQ(position, end);
    EXPECT_EQ(next(), KJISession::EndOfJournal);
    ASSERT_EQ(s.getJournalNumber(number), 0);
    // A position inside a record: the reader's error, nothing open.
    position = middle.offset + 1;
    const int rc = s.openJournal(dir(), h().secondJournal, position, time);
    EXPECT_NE(rc, 0);
    EXPECT_NE(rc, KJISession::EndOfJournal);
    expectClosed();

    // The first journal continues into the second.
    ASSERT_EQ(open(s, h().firstJournal), 0);
    readToEnd(s);
    ASSERT_EQ(s.openNextJournal(time), 0);
    ASSERT_EQ(s.getJournalNumber(number), 0);
    EXPECT_EQ(number, h().secondJournal);
    ASSERT_EQ(next(), 0);
    EXPECT_EQ(r.offset, 128u);
}

TEST_F(SessionTest, JournalFactsComeFromTheOpenJournal) {
    const journaltest::JournalWalk walk =
        journaltest::walkJournal(h().journals + journalName(h().firstJournal));
    ASSERT_FALSE(walk.records.empty());
    KJISession s;
    uint32_t position = 0;
    uint64_t time = 0;
    // A directory without its final separator is taken as well.
    std::string given = h().journals.substr(0, h().journals.size() - 1);
    ASSERT_EQ(s.openJournal(KelpTextString(given.c_str()), h().firstJournal, position, time), 0);
    EXPECT_EQ(position, 128u);
    const int bias = walk.header.getUtcBias();
    EXPECT_EQ(time, walk.header.getCreateTime() - uint64_t(int64_t(bias) * 600000000));
    KelpTextString text;
    ASSERT_EQ(s.getJournalName(text), 0);
    EXPECT_EQ(std::string(text.c_string()), journalName(h().firstJournal));
    ASSERT_EQ(s.getJournalPath(text), 0);
    EXPECT_EQ(std::string(text.c_string()), h().journals);
    uint32_t number = 0;
    ASSERT_EQ(s.getJournalNumber(number), 0);
    EXPECT_EQ(number, h().firstJournal);
    int minutes = 12345;
    ASSERT_EQ(s.getUTCBias(minutes), 0);
    EXPECT_EQ(minutes, bias);
    // Each record's identity is the journal's.
    s.setJournalAccessMode(4);
    std::vector<Read> reads = readToEnd(s);
    ASSERT_EQ(reads.size(), walk.records.size());
    for (size_t i = 0; i < reads.size(); ++i) {
        const AuditRecord* record = walk.records[i].record();
        EXPECT_EQ(reads[i].offset, walk.records[i].offset);
        EXPECT_EQ(reads[i].type, record->getType());
        EXPECT_EQ(reads[i].serial, record->getSerialNumber());
        EXPECT_EQ(reads[i].tranId, record->getTranId());
        EXPECT_EQ(reads[i].time, record->getTimestamp() - uint64_t(int64_t(bias) * 600000000));
    }
}

// ---- images ---------------------------------------------------------------------------

// The object data held by a stored object record image.
Bytes dataOf(const KJIImage& image) {
    constexpr uint32_t ObjectData = 39;
    return Bytes(image.data + ObjectData, image.data + image.length - 5);
}

TEST_F(SessionTest, ObjectImagesCarryTheirEditions) {
    KJISession s;
    s.registerFilterClass(ClsA);
    s.registerFilterClass(ClsB);
    ASSERT_EQ(open(s, h().firstJournal), 0);
    Read r;
    auto next = [&] { return nextRecord(s, r); };

    // A created: an after image only.
    ASSERT_EQ(next(), 0);
    ASSERT_EQ(nameOf(r), "A1");
    EXPECT_EQ(s.getBeforeImage(), KJISession::NoSuchData);
    EXPECT_EQ(s.getDeltaImage(), KJISession::NoSuchData);
    EXPECT_EQ(s.beforeImage().data, nullptr);
    ASSERT_EQ(s.getAfterImage(), 0);
    EXPECT_EQ(s.afterImage().edition, 1u);
    EXPECT_EQ(s.afterImage().length, ObjectLength + 39 + 5);
    EXPECT_EQ(dataOf(s.afterImage()), objectData(ClsA, 1));

    // A updated: before (edition 1), after (edition 2), the delta.
    ASSERT_EQ(next(), 0); // B created
    ASSERT_EQ(next(), 0);
    ASSERT_EQ(nameOf(r), "A1");
    ASSERT_EQ(s.getBeforeImage(), 0);
    ASSERT_EQ(s.getAfterImage(), 0);
    ASSERT_EQ(s.getDeltaImage(), 0);
    EXPECT_EQ(s.beforeImage().edition, 1u);
    EXPECT_EQ(dataOf(s.beforeImage()), objectData(ClsA, 1));
    EXPECT_EQ(s.afterImage().edition, 2u);
    EXPECT_EQ(dataOf(s.afterImage()), objectData(ClsA, 2));
    // The after image is the record as stored: its checksum trailer holds.
    EXPECT_EQ(verifyImageChecksum(s.afterImage().data), 0);
    Vector<KJIDeltaRange> ranges;
    ASSERT_EQ(KJISession::getDeltasFromImage(s.deltaImage().data, s.deltaImage().length, ranges),
              0);
    // Data byte i of the object lies at delta position 34 + i; the edition
    // at 30 changed too.
    std::vector<bool> covered(ObjectLength + 34 + 5, false);
    for (uint32_t i = 0; i < ranges.size(); ++i) {
        if (i) {
            EXPECT_LT(ranges[i - 1].position, ranges[i].position);
        }
        for (uint32_t p = ranges[i].position; p < ranges[i].position + ranges[i].length; ++p)
            if (p < covered.size()) covered[p] = true;
    }
    for (uint32_t i : {10u, 11u, 12u, 60u, 61u})
        EXPECT_TRUE(covered[34 + i]) << i;
    EXPECT_TRUE(covered[30]);
    for (uint32_t i : {0u, 30u, 50u, 80u, 99u})
        EXPECT_FALSE(covered[34 + i]) << i;
    // Moving on (here to the end of the journal) empties all three.
    ASSERT_EQ(next(), KJISession::EndOfJournal);
    EXPECT_EQ(s.afterImage().data, nullptr);
    EXPECT_EQ(s.deltaImage().data, nullptr);
    EXPECT_EQ(s.beforeImage().data, nullptr);
}

TEST_F(SessionTest, AnAbortedUpdateAndItsCompensation) {
    KJISession s;
    ASSERT_EQ(s.registerFilterClass(ClsA), 0);
    ASSERT_EQ(open(s, h().secondJournal), 0);
    Read r;
    auto next = [&] { return nextRecord(s, r); };
    ASSERT_EQ(next(), 0);
    EXPECT_EQ(r.type, LOG_UPDATE);
    const uint64_t tranId = r.tranId;
    ASSERT_EQ(s.getBeforeImage(), 0);
    ASSERT_EQ(s.getAfterImage(), 0);
    EXPECT_EQ(dataOf(s.beforeImage()), objectData(ClsA, 2));
    EXPECT_EQ(dataOf(s.afterImage()), objectData(ClsA, 3));
    EXPECT_EQ(s.afterImage().edition, 3u);
    // The compensation turns the change back: before it edition 3, after it 2.
    ASSERT_EQ(next(), 0);
    EXPECT_EQ(r.type, LOG_COMPENSATION);
    EXPECT_EQ(r.operation, 1);
    EXPECT_EQ(r.tranId, tranId);
    ASSERT_EQ(s.getBeforeImage(), 0);
    ASSERT_EQ(s.getAfterImage(), 0);
    ASSERT_EQ(s.getDeltaImage(), 0);
    EXPECT_EQ(s.beforeImage().edition, 3u);
    EXPECT_EQ(dataOf(s.beforeImage()), objectData(ClsA, 3));
    EXPECT_EQ(s.afterImage().edition, 2u);
    EXPECT_EQ(dataOf(s.afterImage()), objectData(ClsA, 2));
    EXPECT_EQ(next(), KJISession::EndOfJournal);
}

TEST_F(SessionTest, DeletedObjectsAndCollectionBlocks) {
    KJISession s;
    s.setJournalAccessMode(4);
    ASSERT_EQ(s.registerFilterClass(ClsB), 0);
    ASSERT_EQ(s.registerFilterCollection(ClsA, 0), 0);
    ASSERT_EQ(open(s, h().secondJournal), 0);
    Read r;
    auto next = [&] { return nextRecord(s, r); };
    // The collection block updated in place: a delta, no whole images.
    ASSERT_EQ(next(), 0);
    ASSERT_EQ(nameOf(r), "block1");
    EXPECT_EQ(r.operation, 3);
    EXPECT_EQ(s.getBeforeImage(), KJISession::NoSuchData);
    EXPECT_EQ(s.getAfterImage(), KJISession::NoSuchData);
    ASSERT_EQ(s.getDeltaImage(), 0);
    Vector<KJIDeltaRange> ranges;
    ASSERT_EQ(KJISession::getDeltasFromImage(s.deltaImage().data, s.deltaImage().length, ranges),
              0);
    // Collection block data starts at delta position 16; bytes 5 to 8 and
    // the edition (12) changed.
    bool data = false;
    for (uint32_t i = 0; i < ranges.size(); ++i) {
        if (i) {
            EXPECT_LT(ranges[i - 1].position, ranges[i].position);
        }
        if (ranges[i].position <= 16 + 5 && ranges[i].position + ranges[i].length >= 16 + 9)
            data = true;
        EXPECT_FALSE(ranges[i].position <= 16 + 100 &&
                     ranges[i].position + ranges[i].length > 16 + 100);
    }
    EXPECT_TRUE(data);
    // B deleted: its before image only.
    ASSERT_EQ(next(), 0);
    ASSERT_EQ(nameOf(r), "B1");
    ASSERT_EQ(s.getBeforeImage(), 0);
    EXPECT_EQ(s.beforeImage().edition, 1u);
    EXPECT_EQ(dataOf(s.beforeImage()), objectData(ClsB, 1));
    EXPECT_EQ(s.getAfterImage(), KJISession::NoSuchData);
    EXPECT_EQ(s.getDeltaImage(), KJISession::NoSuchData);
    EXPECT_EQ(next(), KJISession::EndOfJournal);
}

TEST_F(SessionTest, RecordsOfOtherKindsHaveNoImages) {
    KJISession s;
    ASSERT_EQ(open(s, h().firstJournal), 0);
    Read r;
    ASSERT_EQ(nextRecord(s, r), 0);
    EXPECT_EQ(r.operation, 0);
    EXPECT_EQ(s.getBeforeImage(), KJISession::NoSuchData);
    EXPECT_EQ(s.getAfterImage(), KJISession::NoSuchData);
    EXPECT_EQ(s.getDeltaImage(), KJISession::NoSuchData);
    BlobCells cells;
    EXPECT_EQ(s.getFullBlob(&cells.list, &cells.result), KJISession::NoSuchData);
}

// A delta image of hand-made entries (offset, count), each of count bytes.
Bytes deltaImage(std::vector<std::pair<uint32_t, uint32_t>> entries, uint32_t extraLength = 0) {
    Bytes out(16, 0);
    uint32_t length = 0;
    for (const auto& [offset, count] : entries) {
        Bytes e(8 + count, 0xCC);
        le::putU32(e.data(), offset);
        le::putU32(e.data() + 4, count);
        out.insert(out.end(), e.begin(), e.end());
        length += 8 + count;
    }
    le::putU32(out.data(), length + extraLength);
    le::putU32(out.data() + 4, uint32_t(entries.size()));
    return out;
}

TEST(SessionDeltas, RangesComeInIncreasingOrderAndOverrunsAre3098) {
    Vector<KJIDeltaRange> ranges;
    ranges.add({1, 1});
    ASSERT_EQ(KJISession::getDeltasFromImage(nullptr, 0, ranges), 0);
    EXPECT_EQ(ranges.size(), 0u);

    Bytes image = deltaImage({{40, 3}, {10, 2}, {25, 0}, {11, 5}});
    ASSERT_EQ(KJISession::getDeltasFromImage(image.data(), uint32_t(image.size()), ranges), 0);
    ASSERT_EQ(ranges.size(), 4u);
    const KJIDeltaRange expected[] = {{10, 2}, {11, 5}, {25, 0}, {40, 3}};
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(ranges[i], expected[i]) << i;

    struct Bad {
        const char* name;
        Bytes image;
    };
    Bytes countTooHigh = deltaImage({{1, 4}});
    le::putU32(countTooHigh.data() + 4, 2);
    Bytes entryTooLong = deltaImage({{1, 4}});
    le::putU32(entryTooLong.data() + 16 + 4, 5);
    Bytes huge = deltaImage({{1, 4}});
    le::putU32(huge.data() + 16 + 4, 0xFFFFFFF0u);
    const std::vector<Bad> bad = {
        {"shorter than the header", Bytes(15, 0)},
        {"length beyond the image", deltaImage({{1, 4}}, 1)},
        {"more entries than bytes", countTooHigh},
        {"an entry beyond the length", entryTooLong},
        {"an entry count that wraps", huge},
    };
    for (const Bad& b : bad)
        EXPECT_EQ(KJISession::getDeltasFromImage(b.image.data(), uint32_t(b.image.size()), ranges),
                  KJISession::Corrupt)
            << b.name;
}

// ---- the whole blob ----------------------------------------------------------------------

TEST_F(SessionTest, TheWholeBlobIsGatheredAcrossBothJournals) {
    struct Expected {
        uint32_t before; // edition before the transaction, 0: none
        uint32_t after;
    };
    // The transactions that change the blob, in order.
    const std::vector<Expected> transactions = {{0, 1}, {1, 2}, {2, 4}, {4, 5}};
    KJISession s;
    s.setJournalAccessMode(1);
    ASSERT_EQ(s.registerFilterClass(ClsA), 0);
    ASSERT_EQ(open(s, h().firstJournal), 0);
    std::map<uint64_t, int> seen; // blob records per transaction
    size_t transaction = 0;
    uint64_t lastTran = 0;
    int blobRecords = 0;
    for (;;) {
        Read r;
        int rc = nextRecord(s, r);
        if (rc == KJISession::EndOfJournal) {
            uint64_t time = 0;
            if (s.openNextJournal(time) != 0) break;
            continue;
        }
        ASSERT_EQ(rc, 0);
        if (r.operation != 2) continue;
        ++blobRecords;
        if (lastTran && r.tranId != lastTran) ++transaction;
        lastTran = r.tranId;
        ASSERT_LT(transaction, transactions.size());
        const Expected& e = transactions[transaction];
        SCOPED_TRACE("blob record " + std::to_string(blobRecords) + " of transaction " +
                     std::to_string(r.tranId));
        BlobCells cells;
        ASSERT_EQ(s.getFullBlob(&cells.list, &cells.result), 0);
        EXPECT_EQ(cells.binary(0), e.before ? blobData(e.before) : Bytes());
        EXPECT_EQ(cells.binary(1), blobData(e.after));
        const PFormat lengthFormat = cells.cells[2].header.format;
        EXPECT_EQ(lengthFormat, DSKINTEGER);
        const int32_t fullLength = cells.cells[2].body.integer;
        EXPECT_EQ(fullLength, int32_t(BlobLength));
        const PFormat flagFormat = cells.cells[3].header.format;
        EXPECT_EQ(flagFormat, DSKBOOLEAN);
        const int continuation = cells.cells[3].body.boolean;
        EXPECT_EQ(continuation, seen[r.tranId]++ ? 1 : 0);
        const PFormat resultFormat = cells.result.header.format;
        EXPECT_EQ(resultFormat, DSKBOOLEAN);
        const int complete = cells.result.body.boolean;
        EXPECT_EQ(complete, 1);
    }
    EXPECT_EQ(transaction, transactions.size() - 1);
    EXPECT_EQ(blobRecords, 15); // three records a change, one transaction changing twice
}

TEST_F(SessionTest, AFullBlobIsIncompleteWithoutTheEarlierJournal) {
    // A copy of the second journal alone in a directory of its own.
    kelptest::TempDir alone;
    const std::string name = journalName(h().secondJournal);
    {
        std::string bytes = kelptest::readFile(h().journals + name);
        std::FILE* f = std::fopen(alone.file(name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    KJISession s;
    s.setJournalAccessMode(1);
    uint32_t position = 0;
    uint64_t time = 0;
    ASSERT_EQ(s.openJournal(KelpTextString((alone.path() + "/").c_str()), h().secondJournal,
                            position, time),
              0);
    Read r;
    do {
        ASSERT_EQ(nextRecord(s, r),
                  0);
    } while (r.operation != 2);
    BlobCells cells;
    ASSERT_EQ(s.getFullBlob(&cells.list, &cells.result), 0);
    const int complete = cells.result.body.boolean;
    EXPECT_EQ(complete, 0);
    EXPECT_EQ(cells.binary(1), blobData(4)); // what the second journal holds
}

TEST_F(SessionTest, FullBlobParameterErrors) {
    KJISession s;
    s.setJournalAccessMode(1);
    ASSERT_EQ(s.registerFilterClass(ClsA), 0);
    ASSERT_EQ(open(s, h().firstJournal), 0);
    Read r;
    ASSERT_EQ(nextRecord(s, r), 0);
    ASSERT_EQ(r.operation, 1); // A's create
    {
        BlobCells cells;
        EXPECT_EQ(s.getFullBlob(&cells.list, &cells.result), KJISession::NoSuchData);
    }
    ASSERT_EQ(nextRecord(s, r), 0);
    ASSERT_EQ(r.operation, 2);
    BlobCells shortList(3);
    EXPECT_EQ(s.getFullBlob(&shortList.list, &shortList.result), KJISession::WrongFormat);
    BlobCells notAList;
    notAList.list.header.format = DSKBINARY;
    EXPECT_EQ(s.getFullBlob(&notAList.list, &notAList.result), KJISession::WrongFormat);
    BlobCells noResult;
    EXPECT_EQ(s.getFullBlob(&noResult.list, nullptr), KJISession::WrongFormat);
    BlobCells missingEntry;
    setEntry(missingEntry.list, 3, nullptr);
    EXPECT_EQ(s.getFullBlob(&missingEntry.list, &missingEntry.result), KJISession::WrongFormat);
    // An inline binary cell is too small for the blob: the copy's error.
    BlobCells inlineCells;
    paramDeleteKelpBinary(&inlineCells.cells[1]);
    inlineCells.cells[1].header.format = DSKBINARY;
    EXPECT_EQ(s.getFullBlob(&inlineCells.list, &inlineCells.result), 1091);
    inlineCells.cells[1] = DskParam{};
    paramCreateKelpBinary(&inlineCells.cells[1], nullptr, 0, 0);
}

// ---- user data ----------------------------------------------------------------------------

TEST_F(SessionTest, UserDataOfEventsSignOnsTransactionsAndUserChanges) {
    KJISession s;
    ASSERT_EQ(open(s, h().firstJournal), 0);
    std::vector<std::string> found;
    KelpTextString text, other;
    uint32_t number = 0, otherNumber = 0;
    for (;;) {
        Read r;
        int rc = nextRecord(s, r);
        if (rc == KJISession::EndOfJournal) break;
        ASSERT_EQ(rc, 0);
        const int user = s.getUserData(text, number);
        const int change = s.getChangeUserData(text, number, other, otherNumber);
        if (r.type == LOG_EVENT) {
            if (user == 0) {
                if (r.object.classId == ClsA) {
                    found.push_back("event " + std::to_string(number) + " " + text.c_string());
                    const uint32_t edition = r.object.edition;
                    EXPECT_EQ(edition, 2u);
                } else {
                    found.push_back("sign " + std::string(text.c_string()));
                    EXPECT_EQ(number, text.compare("tester") == 0 ? h().testerSlot : h().secondSlot);
                }
                EXPECT_EQ(change, KJISession::NoSuchData);
            } else {
                ASSERT_EQ(change, 0);
                EXPECT_EQ(user, KJISession::NoSuchData);
                found.push_back(std::string("change ") + text.c_string());
                EXPECT_EQ(number, h().secondSlot);
                EXPECT_EQ(otherNumber, h().testerSlot);
            }
        } else if (r.type == LOG_CONTROL && r.tranId != 0) {
            // Begin, begin commit and commit of the tester's transactions.
            ASSERT_EQ(user, 0);
            EXPECT_EQ(number, h().testerSlot);
            EXPECT_EQ(text.length(), 0u);
            EXPECT_EQ(change, KJISession::NoSuchData);
        } else {
            EXPECT_EQ(user, KJISession::NoSuchData);
            EXPECT_EQ(change, KJISession::NoSuchData);
        }
    }
    EXPECT_EQ(found, (std::vector<std::string>{"sign tester", "event 7 hello", "sign second",
                                               "change renamed", "sign renamed"}));
}

// ---- images the application supplies -----------------------------------------------------

TEST_F(SessionTest, SuppliedImagesAreTheSessionsOwnCopiesUntilItMovesOn) {
    KJISession s;
    s.setJournalAccessMode(4);
    ASSERT_EQ(s.registerFilterClass(ClsA), 0);
    ASSERT_EQ(open(s, h().firstJournal), 0);
    Read r;
    ASSERT_EQ(nextRecord(s, r), 0);
    ASSERT_EQ(s.getAfterImage(), 0);
    const Bytes recordImage(s.afterImage().data, s.afterImage().data + s.afterImage().length);

    // The application's bytes are freed right after the call.
    auto supply = [&](KJIImageKind kind, const Bytes& bytes) {
        std::vector<uint8_t>* source = new std::vector<uint8_t>(bytes);
        int rc = s.setSuppliedImage(kind, source->data(), uint32_t(source->size()));
        delete source;
        return rc;
    };
    ASSERT_EQ(supply(KJIImageKind::Before, recordImage), 0);
    ASSERT_EQ(supply(KJIImageKind::Delta, Bytes{1, 2, 3}), 0);
    ASSERT_EQ(supply(KJIImageKind::After, Bytes{9, 9}), 0);
    EXPECT_EQ(Bytes(s.beforeImage().data, s.beforeImage().data + s.beforeImage().length),
              recordImage);
    EXPECT_EQ(s.beforeImage().edition, 1u); // the record image's own
    EXPECT_EQ(s.afterImage().edition, 0u);
    EXPECT_EQ(Bytes(s.deltaImage().data, s.deltaImage().data + 3), (Bytes{1, 2, 3}));
    // Supplied again: the earlier copy is replaced.
    ASSERT_EQ(supply(KJIImageKind::After, Bytes{4, 5, 6, 7}), 0);
    EXPECT_EQ(Bytes(s.afterImage().data, s.afterImage().data + s.afterImage().length),
              (Bytes{4, 5, 6, 7}));
    // Loading replaces a supplied image with the record's.
    ASSERT_EQ(s.getAfterImage(), 0);
    EXPECT_EQ(Bytes(s.afterImage().data, s.afterImage().data + s.afterImage().length),
              recordImage);
    // Empty bytes empty the image.
    ASSERT_EQ(s.setSuppliedImage(KJIImageKind::Delta, nullptr, 5), 0);
    EXPECT_EQ(s.deltaImage().data, nullptr);
    EXPECT_EQ(s.deltaImage().length, 0u);
    // Moving on empties and frees them all.
    ASSERT_EQ(supply(KJIImageKind::Delta, Bytes{1}), 0);
    ASSERT_EQ(nextRecord(s, r), 0);
    EXPECT_EQ(s.beforeImage().data, nullptr);
    EXPECT_EQ(s.afterImage().data, nullptr);
    EXPECT_EQ(s.deltaImage().data, nullptr);

    // The descriptor table stays across records.
    ASSERT_EQ(s.setDescriptorTable(Bytes(104, 7).data(), 104), 0);
    ASSERT_EQ(nextRecord(s, r), 0);
    ASSERT_EQ(s.descriptorTable().length, 104u);
    EXPECT_EQ(s.descriptorTable().data[103], 7);
}

} // namespace
