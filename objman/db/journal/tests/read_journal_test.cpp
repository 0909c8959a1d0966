// The journal reader: forward, backward, single-record and block reads over
// records that cross read blocks (in order and at random), damaged and cut
// journals (corruption against a torn end), the header checks, the 6.0
// format, and compressed journals expanded into work files.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "compression.h"
#include "journal/read_journal.h"
#include "journal/tests/journal_write_support.h"
#include "journal/write_journal.h"
#include "kelp_test_ini.h"
#include "kelp_test_support.h"
#include "kos_direct_file.h"
#include "kos_services.h"
#include "tests/support/journal_test_image.h"

KELPTEST_OWN_INI_FILE();

namespace {

using namespace zev;
using namespace journaltest;

constexpr const char* LogName = "db0000000042.log";
constexpr const char* CompressedName = "db0000000042.lo_";

struct PoolShape {
    uint32_t blockSize;
    uint32_t buffers;
};

std::ostream& operator<<(std::ostream& out, const PoolShape& shape) {
    return out << shape.blockSize << "x" << shape.buffers;
}

// A reader open on a journal, with a pool for each mode.
struct OpenReader {
    explicit OpenReader(const std::string& dir, const char* name = LogName,
                        PoolShape shape = {BlockSize, 3}) {
        reader.setBlockSize(shape.blockSize);
        reader.setBuffers(shape.buffers);
        openResult = reader.open(dir.c_str(), name, 0);
        if (openResult != 0 && openResult != 3097) return;
        for (ReadBufferPool*& pool : pools) {
            EXPECT_EQ(0, reader.allocateReadPool(pool));
            EXPECT_EQ(0, reader.attachReadPool(pool));
        }
    }
    ~OpenReader() {
        for (ReadBufferPool*& pool : pools) {
            if (!pool) continue;
            EXPECT_EQ(0, reader.detachReadPool(pool));
            ReadBufferPool::deallocate(pool);
        }
        reader.close();
    }
    ReadBufferPool* forward() { return pools[0]; }
    ReadBufferPool* backward() { return pools[1]; }

    ReadJournal reader{nullptr};
    ReadBufferPool* pools[2] = {};
    int openResult = -1;
};

// A physical buffer of the caller's for readRecord.
struct CallerBuffer {
    CallerBuffer() { EXPECT_EQ(0, buffer.changeSize(4096)); }
    DirectBuffer buffer;
};

// Walks the stream from the first record, comparing each record with the
// image: how many records came, and the result that ended the walk (0 for
// the trailer) at which offset.
struct Walk {
    size_t records = 0;
    int end = -1;
    uint32_t endOffset = 0;
};

Walk walkForward(ReadJournal& reader, ReadBufferPool* pool, const JournalImage& image) {
    Walk walk;
    uint32_t offset = LogHeaderRecord::Size;
    while (walk.records <= image.records.size()) {
        AuditRecord* record = nullptr;
        int rc = reader.readForward(pool, record, offset);
        walk.endOffset = offset;
        if (rc != 0 || record->isTrailer()) {
            walk.end = rc;
            return walk;
        }
        if (walk.records >= image.records.size() ||
            !image.same(image.records[walk.records], record)) {
            ADD_FAILURE() << "record " << walk.records << " at " << offset << " differs";
            return walk;
        }
        ++walk.records;
        offset = record->getNextLSN().offset;
    }
    ADD_FAILURE() << "the walk did not end";
    return walk;
}

bool crossesBlock(const PlacedRecord& record) {
    return record.offset / BlockSize != (record.offset + record.length + 3) / BlockSize;
}

std::set<std::string> listDirectory(const std::string& path) {
    std::set<std::string> names;
    if (DIR* dir = opendir(path.c_str())) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') names.insert(entry->d_name);
        closedir(dir);
    }
    return names;
}

// ---- every mode over the standard journal ----------------------------------------

class ReaderModes : public ::testing::TestWithParam<PoolShape> {
protected:
    static void SetUpTestSuite() { image = new JournalImage(standardJournal()); }
    static void TearDownTestSuite() {
        delete image;
        image = nullptr;
    }
    void SetUp() override { image->write(dir.file(LogName)); }

    static JournalImage* image;
    kelptest::TempDir dir;
};
JournalImage* ReaderModes::image = nullptr;

TEST_P(ReaderModes, ForwardWalkReadsEveryRecordThenTheTrailer) {
    ASSERT_GE(std::count_if(image->records.begin(), image->records.end(), crossesBlock), 10);
    ASSERT_NE(image->trailerOffset / BlockSize, (image->trailerOffset + 8) / BlockSize);
    OpenReader open(dir.path(), LogName, GetParam());
    ASSERT_EQ(0, open.openResult);
    EXPECT_EQ(JournalNumber, open.reader.getNumber());

    for (int pass = 0; pass < 2; ++pass) {
        Walk walk = walkForward(open.reader, open.forward(), *image);
        EXPECT_EQ(image->records.size(), walk.records);
        EXPECT_EQ(0, walk.end);
        EXPECT_EQ(image->trailerOffset, walk.endOffset);
        AuditRecord* trailer = nullptr;
        ASSERT_EQ(0, open.reader.readForward(open.forward(), trailer, image->trailerOffset));
        ASSERT_TRUE(trailer->isTrailer());
        EXPECT_EQ(image->records.back().offset, trailer->getTrailerLastRecord());
        open.forward()->reset();
    }
}

TEST_P(ReaderModes, ReverseReadsEveryRecordNewestFirst) {
    OpenReader open(dir.path(), LogName, GetParam());
    ASSERT_EQ(0, open.openResult);
    AuditRecord* record = nullptr;
    ASSERT_EQ(0, open.reader.readReverse(open.backward(), record, image->trailerOffset));
    EXPECT_TRUE(record->isTrailer());
    for (size_t i = image->records.size(); i-- > 0;) {
        const PlacedRecord& placed = image->records[i];
        ASSERT_EQ(0, open.reader.readReverse(open.backward(), record, placed.offset)) << i;
        EXPECT_TRUE(image->same(placed, record)) << i;
    }
}

TEST_P(ReaderModes, RecordsInRandomOrderInEveryMode) {
    OpenReader open(dir.path(), LogName, GetParam());
    ASSERT_EQ(0, open.openResult);
    CallerBuffer caller;
    DirectBuffer* physical = nullptr;
    ASSERT_EQ(0, open.reader.allocatePhysicalBuffer(physical));
    std::vector<size_t> order(image->records.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(11));

    for (size_t i : order) {
        const PlacedRecord& placed = image->records[i];
        AuditRecord* record = nullptr;
        ASSERT_EQ(0, open.reader.readForward(open.forward(), record, placed.offset)) << i;
        EXPECT_TRUE(image->same(placed, record)) << "forward " << i;
        ASSERT_EQ(0, open.reader.readReverse(open.backward(), record, placed.offset)) << i;
        EXPECT_TRUE(image->same(placed, record)) << "reverse " << i;
        // Exact, too short by far more than the read-ahead (second attempt),
        // and far too long (bounded by the file).
        for (uint32_t expected : {placed.length, 0u, 1u << 26}) {
            ASSERT_EQ(0, open.reader.readRecord(&caller.buffer, record, placed.offset, expected))
                << i << " expecting " << expected;
            EXPECT_TRUE(image->same(placed, record)) << "record " << i;
        }
        ASSERT_EQ(0, open.reader.readRandom(physical, record, placed.offset)) << i;
        EXPECT_TRUE(image->same(placed, record)) << "random " << i;
    }
    open.reader.deallocatePhysicalBuffer(physical);
}

TEST_P(ReaderModes, ReadBlockReturnsTheFileBlockByBlock) {
    OpenReader open(dir.path(), LogName, GetParam());
    ASSERT_EQ(0, open.openResult);
    Bytes whole;
    for (;;) {
        int rc = open.reader.readBlock(open.forward());
        if (rc == 5009) break;
        ASSERT_EQ(0, rc);
        ReadBufferPool* pool = open.forward();
        ASSERT_EQ(whole.size(), pool->getBlockIoAddress());
        ASSERT_GT(pool->getBlockIoLength(), 0u);
        whole.insert(whole.end(), pool->getBlockPointer(),
                     pool->getBlockPointer() + pool->getBlockIoLength());
    }
    EXPECT_TRUE(whole == image->bytes);
    EXPECT_EQ(5009, open.reader.readBlock(open.forward()));
}

INSTANTIATE_TEST_SUITE_P(Shapes, ReaderModes,
                         ::testing::Values(PoolShape{BlockSize, 3}, PoolShape{4096, 2},
                                           PoolShape{65536, 10}));

// ---- positions that hold no record -------------------------------------------------

TEST(ReadJournalOffsets, PositionsOutsideTheRecordStream) {
    kelptest::TempDir dir;
    JournalImage image;
    image.appendRandom(20);
    image.finish();
    image.write(dir.file(LogName));
    OpenReader open(dir.path());
    ASSERT_EQ(0, open.openResult);
    CallerBuffer caller;

    struct Case {
        const char* name;
        uint32_t offset;
        int forward, reverse, single;
    };
    const uint32_t inside = image.records[3].offset + 10;
    const std::vector<Case> cases = {
        {"inside the header", 100, 3106, 3106, 3106},
        {"beyond the file", image.size() + 1, 3060, 3060, 3060},
        {"inside a record", inside, 3065, 3130, 3065},
    };
    for (const Case& c : cases) {
        AuditRecord* record = nullptr;
        EXPECT_EQ(c.forward, open.reader.readForward(open.forward(), record, c.offset)) << c.name;
        EXPECT_EQ(nullptr, record);
        EXPECT_EQ(c.reverse, open.reader.readReverse(open.backward(), record, c.offset)) << c.name;
        EXPECT_EQ(c.single, open.reader.readRecord(&caller.buffer, record, c.offset, 100))
            << c.name;
    }
    // The trailer's offset gives the trailer in every mode.
    AuditRecord* record = nullptr;
    ASSERT_EQ(0, open.reader.readForward(open.forward(), record, image.trailerOffset));
    EXPECT_TRUE(record->isTrailer());
    ASSERT_EQ(0, open.reader.readReverse(open.backward(), record, image.trailerOffset));
    EXPECT_TRUE(record->isTrailer());
    ASSERT_EQ(0, open.reader.readRecord(&caller.buffer, record, image.trailerOffset, 9));
    EXPECT_TRUE(record->isTrailer());
}

// ---- damage: corruption in the stream, a torn or cut end ------------------------------

// Records 0-9 small (3, 6 and 9 control records), 10 larger than a block,
// 11-20 small, then the trailer.
JournalImage damageJournal() {
    JournalImage image;
    for (int i = 0; i < 10; ++i) {
        if (i % 3 == 0)
            image.appendControl('3');
        else
            image.appendUpdate(200 + 97 * i);
    }
    image.appendUpdate(200000);
    for (int i = 0; i < 10; ++i)
        image.appendUpdate(150 + 61 * i, i == 4 ? 300 : 0);
    image.finish();
    return image;
}

struct DamageCase {
    const char* name;
    size_t index; // the damaged record
    enum Kind { FlipBit, CutFile, ZeroFrom, NoTrailer } kind;
    uint32_t at; // within the record: the flipped byte, or where the cut begins
    int walk, reverse, single;
};

constexpr size_t Small = 5, Large = 10, Last = 20;

class ReadJournalDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(ReadJournalDamage, NoModeReturnsTheDamagedRecord) {
    const DamageCase& c = GetParam();
    JournalImage image = damageJournal();
    ASSERT_EQ(Last + 1, image.records.size());
    const PlacedRecord damaged = image.records[c.index];
    const uint32_t at = c.at == UINT32_MAX ? damaged.length + 1 : c.at; // the checksum word
    Bytes bytes = image.bytes;
    switch (c.kind) {
    case DamageCase::FlipBit:
        bytes[damaged.offset + at] ^= 0x10;
        break;
    case DamageCase::CutFile:
        bytes.resize(damaged.offset + at);
        break;
    case DamageCase::ZeroFrom:
        std::fill(bytes.begin() + damaged.offset + at, bytes.end(), 0);
        break;
    case DamageCase::NoTrailer:
        std::fill(bytes.begin() + image.trailerOffset, bytes.end(), 0);
        break;
    }
    kelptest::TempDir dir;
    image.bytes.swap(bytes);
    image.write(dir.file(LogName));
    image.bytes.swap(bytes);

    OpenReader open(dir.path());
    ASSERT_EQ(0, open.openResult);
    Walk walk = walkForward(open.reader, open.forward(), image);
    const bool noTrailer = c.kind == DamageCase::NoTrailer;
    EXPECT_EQ(noTrailer ? image.records.size() : c.index, walk.records);
    EXPECT_EQ(c.walk, walk.end);
    EXPECT_EQ(noTrailer ? image.trailerOffset : damaged.offset, walk.endOffset);

    AuditRecord* record = nullptr;
    EXPECT_EQ(c.reverse, open.reader.readReverse(open.backward(), record, damaged.offset));
    CallerBuffer caller;
    EXPECT_EQ(c.single,
              open.reader.readRecord(&caller.buffer, record, damaged.offset, damaged.length));

    // The records around the damage still read, in every mode.
    for (size_t i : {c.index - 1, c.index + 1}) {
        if (i >= image.records.size() || (i > c.index && !noTrailer && c.walk == 3135)) continue;
        const PlacedRecord& placed = image.records[i];
        ReadBufferPool* fresh = nullptr;
        ASSERT_EQ(0, open.reader.allocateReadPool(fresh));
        ASSERT_EQ(0, open.reader.attachReadPool(fresh));
        EXPECT_EQ(0, open.reader.readForward(fresh, record, placed.offset)) << i;
        EXPECT_TRUE(image.same(placed, record)) << i;
        EXPECT_EQ(0, open.reader.readReverse(fresh, record, placed.offset)) << i;
        EXPECT_TRUE(image.same(placed, record)) << i;
        EXPECT_EQ(0, open.reader.readRecord(&caller.buffer, record, placed.offset, 0)) << i;
        EXPECT_TRUE(image.same(placed, record)) << i;
        ASSERT_EQ(0, open.reader.detachReadPool(fresh));
        ReadBufferPool::deallocate(fresh);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadJournalDamage,
    ::testing::Values(
        // Inside the stream: corruption, whatever the flipped bit.
        DamageCase{"BodyBit", Small, DamageCase::FlipBit, 100, 3098, 3098, 3098},
        DamageCase{"LargeRecordBodyBit", Large, DamageCase::FlipBit, 150000, 3098, 3098, 3098},
        DamageCase{"SyncWord", Small, DamageCase::FlipBit, 1, 3098, 3130, 3065},
        DamageCase{"Type", Small, DamageCase::FlipBit, AuditOffset::Type, 3098, 3098, 3098},
        DamageCase{"Length", Small, DamageCase::FlipBit, AuditOffset::Length + 1, 3098, 3098, 3098},
        DamageCase{"LargeLength", Large, DamageCase::FlipBit, AuditOffset::Length + 3, 3098, 3098,
                   3098},
        DamageCase{"Timestamp", Small, DamageCase::FlipBit, AuditOffset::Timestamp + 2, 3098, 3098,
                   3098},
        DamageCase{"Serial", Small, DamageCase::FlipBit, AuditOffset::Serial, 3098, 3098, 3098},
        DamageCase{"ThisLSN", Small, DamageCase::FlipBit, AuditOffset::ThisLSN + 4, 3098, 3098,
                   3098},
        DamageCase{"NextLSN", Small, DamageCase::FlipBit, AuditOffset::NextLSN + 4, 3098, 3098,
                   3098},
        DamageCase{"ChecksumWord", Large, DamageCase::FlipBit, UINT32_MAX, 3098, 3098, 3098},
        // At the end: a partial record.
        DamageCase{"LastRecordBodyBit", Last, DamageCase::FlipBit, 100, 3135, 3135, 3135},
        DamageCase{"LastRecordTorn", Last, DamageCase::ZeroFrom, 300, 3135, 3135, 3135},
        DamageCase{"LastRecordHeaderTorn", Last, DamageCase::ZeroFrom, 20, 3135, 3135, 3135},
        DamageCase{"FileCutInLastRecord", Last, DamageCase::CutFile, 301, 3135, 3135, 3065},
        DamageCase{"FileCutInLastHeader", Last, DamageCase::CutFile, 40, 3135, 3135, 3065},
        DamageCase{"NoTrailer", Last, DamageCase::NoTrailer, 0, 3135, 0, 0}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return info.param.name; });

// ---- the header ---------------------------------------------------------------------

TEST(ReadJournalHeader, InitialiseChecksLevelAndChecksum) {
    struct Case {
        const char* name;
        std::function<void(Bytes&)> change;
        int result;
    };
    auto flip = [](uint32_t offset) { return [offset](Bytes& b) { b[offset] ^= 0x01; }; };
    const std::vector<Case> cases = {
        {"current", [](Bytes&) {}, 0},
        {"flags (outside the checksum)", flip(LogHeaderRecord::Offset::Flags), 0},
        {"level (no longer a known level)", flip(LogHeaderRecord::Offset::Level), 3068},
        {"update time", flip(LogHeaderRecord::Offset::UpdateTime + 3), 3098},
        {"number", flip(LogHeaderRecord::Offset::Number), 3098},
        {"end of file", flip(LogHeaderRecord::Offset::EndOfFile), 3098},
        {"last byte", flip(LogHeaderRecord::Size - 1), 3098},
        {"unknown level",
         [](Bytes& b) {
             LogHeaderRecord header;
             std::memcpy(header.bytes, b.data(), LogHeaderRecord::Size);
             header.setLevel("07000");
             header.storeChecksum();
             std::memcpy(b.data(), header.bytes, LogHeaderRecord::Size);
         },
         3068},
    };
    for (const Case& c : cases) {
        kelptest::TempDir dir;
        JournalImage image;
        image.appendRandom(3);
        image.finish();
        c.change(image.bytes);
        image.write(dir.file(LogName));
        ReadJournal reader(nullptr);
        EXPECT_EQ(c.result, reader.open(dir.path().c_str(), LogName, 0)) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(JournalNumber, reader.getNumber()) << c.name;
        }
        EXPECT_EQ(0, reader.close());
    }
}

TEST(ReadJournalHeader, AHeaderNotWrittenYetIsWaitedForThenRefused) {
    ReadJournal::setHeaderWaitForTests(3, 1);
    kelptest::TempDir dir;
    kelptest::writeFile(dir.file("db0000000001.log"), "");
    kelptest::writeFile(dir.file("db0000000002.log"), std::string(4096, '\0'));
    ReadJournal reader(nullptr);
    EXPECT_EQ(3060, reader.open(dir.path().c_str(), "db0000000001.log", 0));
    reader.close();
    EXPECT_EQ(3068, reader.open(dir.path().c_str(), "db0000000002.log", 0));
    reader.close();
    ReadJournal::setHeaderWaitForTests(60, 500);
}

TEST(ReadJournalHeader, JournalOfThePreviousFormat) {
    kelptest::TempDir dir;
    JournalImage image(true);
    image.appendRandom(30);
    image.finish();
    image.write(dir.file(LogName));
    {
        OpenReader open(dir.path());
        ASSERT_EQ(3097, open.openResult);
        EXPECT_EQ(JournalNumber, open.reader.getNumber());
        EXPECT_EQ(1000ull * 10000000ull + 116444736000000000ull, open.reader.getCreateTime());
        EXPECT_FALSE(open.reader.hasRecordChecksums());
        Walk walk = walkForward(open.reader, open.forward(), image);
        EXPECT_EQ(image.records.size(), walk.records);
        EXPECT_EQ(0, walk.end);
        AuditRecord* record = nullptr;
        const PlacedRecord& middle = image.records[15];
        ASSERT_EQ(0, open.reader.readReverse(open.backward(), record, middle.offset));
        EXPECT_TRUE(image.same(middle, record));
        CallerBuffer caller;
        ASSERT_EQ(0, open.reader.readRecord(&caller.buffer, record, middle.offset, 0));
        EXPECT_TRUE(image.same(middle, record));
    }
    // Without checksums a record is only known whole by what follows it.
    std::fill(image.bytes.begin() + image.trailerOffset, image.bytes.end(), 0);
    image.write(dir.file(LogName));
    OpenReader open(dir.path());
    ASSERT_EQ(3097, open.openResult);
    Walk walk = walkForward(open.reader, open.forward(), image);
    EXPECT_EQ(image.records.size() - 1, walk.records);
    EXPECT_EQ(3135, walk.end);
}

// ---- a journal written by the journal writer ------------------------------------------

// Reads records written by the writer, while it still has the journal open
// (every synced record, nothing beyond the durable stream) and after it
// closed it (every record, then its trailer), in every mode.
TEST(ReadJournalWriter, RecordsTheWriterWroteReadBackInEveryMode) {
    kelptest::TempDir dir;
    WriteJournal writer(nullptr);
    writer.setNumber(JournalNumber);
    writer.setBlockSize(65536);
    writer.setBuffers(4);
    writer.setBuffersLimit(10);
    ASSERT_EQ(0, writer.open(dir.path().c_str(), LogName,
                             WriteJournal::OpenCreate | WriteJournal::OpenReplace));
    struct Written {
        KomLSN lsn;
        uint32_t length;
    };
    std::vector<Written> written;
    std::mt19937 rng(5);
    for (uint32_t i = 0; i < 60; ++i) {
        uint32_t length = i % 9 == 4 ? 130000 + rng() % 150000 : 71 + rng() % 5000;
        KomLSN lsn;
        ASSERT_EQ(0, writePattern(writer, length, i, lsn));
        written.push_back({lsn, length});
    }
    ASSERT_GE(std::count_if(written.begin(), written.end(),
                            [](const Written& w) {
                                return w.lsn.offset / BlockSize !=
                                       (w.lsn.offset + w.length + 3) / BlockSize;
                            }),
              5);
    KomLSN end = lastByteOf(written.back().lsn, written.back().length);
    ASSERT_EQ(0, writer.sync(&end, true));

    auto readAll = [&](bool closed) {
        OpenReader open(dir.path());
        ASSERT_EQ(0, open.openResult);
        CallerBuffer caller;
        uint32_t offset = LogHeaderRecord::Size;
        AuditRecord* record = nullptr;
        for (uint32_t i = 0; i < written.size(); ++i) {
            ASSERT_EQ(written[i].lsn.offset, offset) << i;
            ASSERT_EQ(0, open.reader.readForward(open.forward(), record, offset)) << i;
            ASSERT_FALSE(record->isTrailer()) << i;
            EXPECT_EQ(i, recordSeed(record));
            EXPECT_TRUE(bodyMatches(record, i)) << i;
            offset = record->getNextLSN().offset;
        }
        // Past the synced stream: the trailer once closed; while the writer
        // is open no record, whatever else the file holds there.
        int rc = open.reader.readForward(open.forward(), record, offset);
        if (closed) {
            ASSERT_EQ(0, rc);
            EXPECT_TRUE(record->isTrailer());
            EXPECT_EQ(written.back().lsn.offset, record->getTrailerLastRecord());
        } else {
            EXPECT_TRUE(rc != 0 || record->isTrailer()) << rc;
        }
        for (uint32_t i = uint32_t(written.size()); i-- > 0;) {
            ASSERT_EQ(0, open.reader.readReverse(open.backward(), record, written[i].lsn.offset))
                << i;
            EXPECT_TRUE(bodyMatches(record, i)) << i;
            ASSERT_EQ(0, open.reader.readRecord(&caller.buffer, record, written[i].lsn.offset, 100))
                << i;
            EXPECT_EQ(i, recordSeed(record));
        }
    };
    readAll(false);
    ASSERT_EQ(0, writer.close());
    readAll(true);
}

// ---- opening, pools, compressed journals --------------------------------------------

TEST(ReadJournalOpen, AJournalFoundNeitherPlainNorCompressed) {
    kelptest::TempDir dir;
    ReadJournal reader(nullptr);
    EXPECT_EQ(3036, reader.open(dir.path().c_str(), LogName, 0));
    EXPECT_FALSE(reader.isOpen());
    EXPECT_EQ(3036, reader.open(dir.path().c_str(), CompressedName, 0));
    EXPECT_TRUE(listDirectory(dir.path()).empty());
}

TEST(ReadJournalOpen, CloseDetachesPoolsAndTheReaderOpensAgain) {
    kelptest::TempDir dir;
    JournalImage image = damageJournal();
    image.write(dir.file(LogName));
    ReadJournal reader(nullptr);
    ReadBufferPool* pools[2] = {};
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(0, reader.open(dir.path().c_str(), LogName, 0));
        for (ReadBufferPool*& pool : pools) {
            if (!pool) {
                ASSERT_EQ(0, reader.allocateReadPool(pool));
            }
            ASSERT_EQ(0, reader.attachReadPool(pool));
            EXPECT_EQ(&reader, pool->getFile());
        }
        Walk walk = walkForward(reader, pools[round], image);
        EXPECT_EQ(image.records.size(), walk.records);
        EXPECT_EQ(0, reader.close());
        for (ReadBufferPool* pool : pools)
            EXPECT_EQ(nullptr, pool->getFile());
    }
    // A pool still attached is detached by deallocate.
    ASSERT_EQ(0, reader.open(dir.path().c_str(), LogName, 0));
    ASSERT_EQ(0, reader.attachReadPool(pools[0]));
    ReadBufferPool::deallocate(pools[0]);
    EXPECT_EQ(nullptr, pools[0]);
    ReadBufferPool::deallocate(pools[1]);
    EXPECT_EQ(0, reader.close());
}

// The zlib stream of the compression layer, fed in 64 KB chunks.
Bytes compress(const Bytes& input) {
    struct Feed {
        const Bytes* input;
        size_t position = 0;
        DirectBuffer buffer;
        Bytes output;
    } feed;
    feed.input = &input;
    auto read = [](DirectBuffer** buffer, void* user, bool* end) -> unsigned {
        Feed& f = *static_cast<Feed*>(user);
        if (*end) return 0;
        size_t n = std::min<size_t>(65536, f.input->size() - f.position);
        f.buffer.changeSize(65536);
        f.buffer.putData(f.input->data() + f.position, 0, unsigned(n));
        f.position += n;
        *end = f.position == f.input->size();
        *buffer = &f.buffer;
        return unsigned(n);
    };
    auto write = [](char* data, unsigned* length, void* user) -> unsigned {
        Feed& f = *static_cast<Feed*>(user);
        f.output.insert(f.output.end(), data, data + *length);
        return 0;
    };
    EXPECT_EQ(0, cmpCompressBinary(read, write, CompressionLevel::Fast, &feed));
    return feed.output;
}

void writeBytes(const std::string& path, const Bytes& bytes) {
    kelptest::writeFile(path, std::string(bytes.begin(), bytes.end()));
}

TEST(ReadJournalCompressed, ExpandedIntoAWorkFileReadAndRemoved) {
    kelptest::TempDir dir;
    JournalImage image = standardJournal(3);
    writeBytes(dir.file(CompressedName), compress(image.bytes));
    const std::string workName =
        std::string(LogName) + "[" + std::to_string(kosGetCurrentThreadId()) + "]";
    {
        OpenReader open(dir.path());
        ASSERT_EQ(0, open.openResult);
        EXPECT_EQ(dir.file(workName), open.reader.getWorkFilePath());
        EXPECT_EQ(dir.file(workName), open.reader.getPathName());
        EXPECT_EQ((std::set<std::string>{CompressedName, workName}), listDirectory(dir.path()));
        EXPECT_EQ(image.bytes.size(), open.reader.getFileLength());
        Walk walk = walkForward(open.reader, open.forward(), image);
        EXPECT_EQ(image.records.size(), walk.records);
        EXPECT_EQ(0, walk.end);
        AuditRecord* record = nullptr;
        const PlacedRecord& placed = image.records[image.records.size() / 2];
        ASSERT_EQ(0, open.reader.readReverse(open.backward(), record, placed.offset));
        EXPECT_TRUE(image.same(placed, record));
    }
    EXPECT_EQ(std::set<std::string>{CompressedName}, listDirectory(dir.path()));
}

TEST(ReadJournalCompressed, ADamagedStreamLeavesNoWorkFile) {
    kelptest::TempDir dir;
    JournalImage image = damageJournal();
    Bytes packed = compress(image.bytes);
    packed.resize(packed.size() / 2);
    writeBytes(dir.file(CompressedName), packed);
    ReadJournal reader(nullptr);
    EXPECT_EQ(KOM_ERR_EXPAND_FAILED, reader.open(dir.path().c_str(), LogName, 0));
    EXPECT_FALSE(reader.isOpen());
    EXPECT_EQ(std::set<std::string>{CompressedName}, listDirectory(dir.path()));
}

} // namespace
