// Database files: the "A610" header (creation, validation, every field at
// its offset), the logical end of file and growth, record trailers and their
// checks, the dirty mark, retried transfers under injected failures, open
// modes and sharing, the update checks and the writer lock.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "file_services.h"
#include "files/db_file.h"
#include "kelp_test_ini.h"
#include "kelp_test_log.h"
#include "kelp_test_support.h"
#include "kom_log.h"
#include "kos_services.h"

KELPTEST_OWN_INI_FILE();

namespace {

using namespace zev;

using kelptest::processLogText;

size_t countOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Counts a log line's occurrences from construction on.
struct LogWatch {
    explicit LogWatch(std::string line) : line(std::move(line)), before(now()) {}
    size_t now() const { return countOf(processLogText(), line); }
    size_t added() const { return now() - before; }
    std::string line;
    size_t before;
};

// [PersistentDb] lines in the ini file for the life of the object.
struct FileSettings {
    explicit FileSettings(const std::string& lines) {
        kelptest::IniEnvironment::writeIni("[PersistentDb]\n" + lines);
        BaseFile::reloadSettings();
    }
    ~FileSettings() {
        kelptest::IniEnvironment::writeIni("");
        BaseFile::reloadSettings();
    }
};

// Failure injection through the diagnostic file: operations of one kind
// (optionally at one offset) are answered with an errno while failures
// remain (a negative count fails for ever); every operation is recorded.
struct Injection {
    int op = -1;
    uint64_t offset = ~uint64_t(0);
    int failures = 0;
    int answer = ENOMEM;
    int attempts = 0;
    std::vector<std::pair<int, uint64_t>> operations;
};
std::mutex injectionLock;
Injection* injection = nullptr;

int injectFailures(KOSFile::FileOp op, int, const KOSFile*, uint64_t offset, const void*,
                   unsigned) {
    std::lock_guard<std::mutex> guard(injectionLock);
    if (!injection) return 0;
    injection->operations.emplace_back(int(op), offset);
    if (op != injection->op) return 0;
    if (injection->offset != ~uint64_t(0) && offset != injection->offset) return 0;
    ++injection->attempts;
    if (injection->failures == 0) return 0;
    if (injection->failures > 0) --injection->failures;
    return injection->answer;
}

struct InjectionScope {
    explicit InjectionScope(Injection& i) {
        std::lock_guard<std::mutex> guard(injectionLock);
        injection = &i;
    }
    ~InjectionScope() {
        std::lock_guard<std::mutex> guard(injectionLock);
        injection = nullptr;
    }
};

constexpr uint32_t CreateFlags = 0x300; // read-write, created (replacing), no prompts
constexpr uint32_t OpenFlags = 0x100;   // read-write, existing, no prompts

class DbFileTest : public ::testing::Test {
protected:
    void SetUp() override { KOSFile::suppressDialogs(); }

    std::string path(const char* name = "data.dat") const { return dir.file(name); }

    // A DbFile opened and prepared (create) in the test directory.
    std::unique_ptr<DbFile> openFile(uint16_t number = 51, uint32_t flags = CreateFlags,
                                     const char* name = "data.dat",
                                     BaseFile::DiagnosticCallback callback = nullptr,
                                     uint64_t growth = 65536, uint64_t initial = 16384) {
        auto file = std::make_unique<DbFile>(nullptr, number);
        EXPECT_EQ(file->open(dir.path().c_str(), name, 0, flags, callback), 0);
        EXPECT_EQ(file->create(growth, initial, 95, true), 0);
        return file;
    }

    std::vector<uint8_t> raw(uint64_t offset, size_t length, const char* name = "data.dat") {
        std::ifstream in(path(name), std::ios::binary);
        in.seekg(std::streamoff(offset));
        std::vector<uint8_t> bytes(length);
        in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(length));
        bytes.resize(size_t(in.gcount()));
        return bytes;
    }

    void patch(uint64_t offset, const std::vector<uint8_t>& bytes, const char* name = "data.dat") {
        std::fstream out(path(name), std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(std::streamoff(offset));
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }

    kelptest::TempDir dir;
};

// A record of the type, framed with a closing tag, with a patterned body.
std::vector<uint8_t> makeRecord(uint8_t type, uint32_t length, uint8_t seed = 3) {
    std::vector<uint8_t> r(length);
    for (uint32_t i = 0; i < length; ++i) r[i] = uint8_t(seed + 7 * i);
    setRecordTag(r.data(), type, length);
    setClosingTag(r.data());
    return r;
}

uint64_t u64At(const std::vector<uint8_t>& b, size_t at) { return le::getU64(&b[at]); }

TEST_F(DbFileTest, NewFileGetsAFreshHeaderAndItsInitialSize) {
    uint64_t before = kosGetSystemTimeAsFileTime();
    auto file = openFile(51, CreateFlags, "data.dat", nullptr, 65536, 16384);
    uint64_t after = kosGetSystemTimeAsFileTime();
    EXPECT_EQ(file->getOpenState(), BaseFile::OpenStateReady);
    EXPECT_EQ(file->getFileLength(), 16384u);
    EXPECT_EQ(file->getEndOfFile(), 119u);
    EXPECT_EQ(file->getIndexBlockSize(), 2048u);
    EXPECT_EQ(file->getHeaderState(), IndexedFile::HeaderClean);
    EXPECT_EQ(std::string(file->name()), path());

    std::vector<uint8_t> h = raw(0, 119);
    ASSERT_EQ(h.size(), 119u);
    const uint8_t tag[] = {0x20, 119, 0, 0, 0};
    EXPECT_EQ(std::memcmp(&h[0], tag, 5), 0);
    EXPECT_EQ(std::memcmp(&h[0x72], tag, 5), 0);
    EXPECT_EQ(h[5], 0); // flags
    EXPECT_EQ(std::memcmp(&h[6], "A610\0\0", 6), 0);
    EXPECT_GE(u64At(h, 0x14), before);
    EXPECT_LE(u64At(h, 0x14), after);
    EXPECT_EQ(u64At(h, 0x1C), u64At(h, 0x14));
    EXPECT_EQ(u64At(h, 0x24), 119u);
    for (size_t at : {0x0C, 0x2C, 0x34, 0x40, 0x48, 0x50, 0x58}) EXPECT_EQ(u64At(h, at), 0u) << at;
    EXPECT_EQ(le::getU32(&h[0x3C]), 0u);
    for (size_t at = 0x5C; at < 0x72; ++at) EXPECT_EQ(h[at], 0) << at;

    // Opened again, the header is read back and checked, not rewritten.
    file.reset();
    auto again = openFile(51, OpenFlags);
    EXPECT_EQ(again->getEndOfFile(), 119u);
    EXPECT_EQ(again->getCreationTime(), u64At(h, 0x14));
    EXPECT_EQ(raw(0, 119), h);
}

TEST_F(DbFileTest, EveryHeaderFieldLandsAtItsOffset) {
    auto file = openFile();
    ASSERT_EQ(file->setPatchVersion(258), 0);
    ASSERT_EQ(file->setVolatility(3), 0);
    file->setIndexRoot(0, 0x1111);
    file->setIndexRoot(1, 0x2222);
    file->setIndexRoot(2, 0x3333);
    file->setAvailChain(0x4444, 0x5555);
    file->setFileLSN(KomLSN(7, 0x99));
    uint64_t offset = 0;
    ASSERT_EQ(file->allocateAtEndOfFile(100, offset), 0);
    EXPECT_EQ(offset, 119u);
    EXPECT_EQ(file->getHeaderState(), IndexedFile::HeaderChanged);
    ASSERT_EQ(file->commitHeader(), 0);
    EXPECT_EQ(file->getHeaderState(), IndexedFile::HeaderClean);
    ASSERT_EQ(file->enterDeletedTagging(), 0);
    ASSERT_EQ(file->setReorganising(), 0);

    std::vector<uint8_t> h = raw(0, 119);
    const uint8_t patch[] = {0, 0, 1, 2};
    EXPECT_EQ(std::memcmp(&h[0x58], patch, 4), 0);
    EXPECT_EQ(h[0x5C], 3);
    EXPECT_EQ(u64At(h, 0x40), 0x1111u);
    EXPECT_EQ(u64At(h, 0x48), 0x2222u);
    EXPECT_EQ(u64At(h, 0x50), 0x3333u);
    EXPECT_EQ(u64At(h, 0x2C), 0x4444u);
    EXPECT_EQ(u64At(h, 0x34), 0x5555u);
    const uint8_t lsn[] = {7, 0, 0, 0, 0x99, 0, 0, 0};
    EXPECT_EQ(std::memcmp(&h[0x0C], lsn, 8), 0);
    EXPECT_EQ(u64At(h, 0x24), 219u);
    EXPECT_EQ(h[5], FileHeader::FlagDeletedTagging | FileHeader::FlagReorganised);
    EXPECT_EQ(file->getPatchVersion(), 258u);

    // Leaving deleted tagging keeps the recorded flag; clearing the
    // reorganised mark writes the header.
    ASSERT_EQ(file->leaveDeletedTagging(), 0);
    EXPECT_FALSE(file->isDeletedTagging());
    ASSERT_EQ(file->clearReorganising(), 0);
    EXPECT_EQ(raw(5, 1)[0], FileHeader::FlagDeletedTagging);

    // The end of file is only ever raised by advanceEndOfFile.
    file->advanceEndOfFile(200);
    EXPECT_EQ(file->getEndOfFile(), 219u);
    file->advanceEndOfFile(300);
    EXPECT_EQ(file->getEndOfFile(), 300u);
    ASSERT_EQ(file->setEndOfFile(250), 0);
    EXPECT_EQ(u64At(raw(0, 119), 0x24), 250u);
}

TEST_F(DbFileTest, HeadersOfAnotherFormatOrFramingAreRefused) {
    struct Case {
        const char* what;
        uint64_t offset;
        std::vector<uint8_t> bytes;
        int expected;
        std::string logged;
    };
    const Case cases[] = {
        {"trailing length 118", 0x73, {118}, 3099, ""},
        {"leading type 0x21", 0, {0x21}, 3099, ""},
        {"both types 0x21", 0, {0x21}, 3099, ""},
        {"older format", 6, {'A', '5', '.', '0', '1', 0}, 3022,
         "has the older header format A5.01, which this engine does not convert"},
        {"other format", 6, {'B', '6', '1', '0', 0, 0}, 3022,
         " - expected A610, found B610"},
        {"long format text", 6, {'A', 'B', 'C', 'D', 'E', 'F'}, 3022,
         " - expected A610, found ABCDE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        openFile().reset();
        patch(c.offset, c.bytes);
        if (std::string(c.what) == "both types 0x21") patch(0x72, {0x21});
        LogWatch watch(c.logged.empty() ? "@@nothing@@" : c.logged);
        DbFile file(nullptr, 51);
        ASSERT_EQ(file.open(dir.path().c_str(), "data.dat", 0, OpenFlags), 0);
        EXPECT_EQ(file.create(65536, 16384, 95, true), c.expected);
        if (!c.logged.empty()) {
            EXPECT_EQ(watch.added(), 1u);
        }
    }
}

TEST_F(DbFileTest, ReadsUpToTheEndOfFileAndNotBeyond) {
    auto file = openFile();
    uint8_t buffer[16];
    EXPECT_EQ(file->readAt(buffer, 119, sizeof buffer), 0);
    LogWatch watch("*** Attempt to read beyond end of file: " + path() +
                   "[51], read offset=120, eof=119 ***");
    EXPECT_EQ(file->readAt(buffer, 120, sizeof buffer), 3106);
    EXPECT_EQ(file->readRecord(buffer, 120, sizeof buffer), 3106);
    EXPECT_EQ(watch.added(), 2u);
    DbRecordRequest request{{51, 119}, buffer};
    EXPECT_EQ(file->getRecordForEntry(request, 8), 0);
}

TEST_F(DbFileTest, RecordsAreWrittenWithTheirTrailersAndCheckedWhenRead) {
    auto file = openFile();
    struct Case {
        const char* what;
        uint8_t type;
        bool checksumBeforeWrite;
        uint8_t closingOnDisk; // 0xFF: checksum trailer
    };
    const Case cases[] = {
        {"object stamped by its operation", 1, true, 0xFF},
        {"object with a closing tag", 1, false, 1},
        {"index block", 16, false, 0xFF},
        {"last index block type", 31, false, 0xFF},
        {"free index space", 193, true, 193},
        {"free object space", 192, false, 192},
        {"deleted object", 209, true, 0xFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> r = makeRecord(c.type, 64, c.type);
        if (c.checksumBeforeWrite) setRecordChecksum(r.data());
        uint64_t at = 0;
        file->allocateAtEndOfFile(64, at);
        ASSERT_EQ(file->writeRecord(r.data(), at), 0);
        std::vector<uint8_t> disk = raw(at, 64);
        ASSERT_EQ(disk.size(), 64u);
        EXPECT_EQ(disk[59], c.closingOnDisk);
        if (c.closingOnDisk == 0xFF) {
            EXPECT_EQ(verifyImageChecksum(disk.data()), 0);
        } else {
            EXPECT_EQ(le::getU32(&disk[60]), 64u);
        }

        // Read back whole: checked, and every record but free space carries a
        // checksum trailer in memory.
        std::vector<uint8_t> back(64);
        ASSERT_EQ(file->readRecord(back.data(), at, 64), 0);
        EXPECT_EQ(back[59], isAvailType(c.type) ? c.type : 0xFF);
        EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 59),
                  std::vector<uint8_t>(r.begin(), r.begin() + 59));
    }
}

TEST_F(DbFileTest, DamagedRecordsAreRefusedWhenRead) {
    auto file = openFile();
    uint64_t at = 0;
    file->allocateAtEndOfFile(200, at);
    std::vector<uint8_t> good = makeRecord(1, 100);
    setRecordChecksum(good.data());
    ASSERT_EQ(file->writeRecord(good.data(), at), 0);
    std::vector<uint8_t> plain = makeRecord(1, 100, 9);
    ASSERT_EQ(file->writeRecord(plain.data(), at + 100), 0);

    patch(at + 50, {uint8_t(good[50] ^ 0x10)});
    patch(at + 100 + 95, {7}); // the closing tag no longer names the record's type
    std::vector<uint8_t> back(100);
    LogWatch watch("*** Checksum error reading file: " + path() + "[51] @ offset: " +
                   std::to_string(at) + " ***");
    EXPECT_EQ(file->readRecord(back.data(), at, 100), 3114);
    EXPECT_EQ(watch.added(), 1u);
    EXPECT_EQ(file->readRecord(back.data(), at + 100, 100), 3114);
    // A partial read is not checked; neither is readAt.
    EXPECT_EQ(file->readRecord(back.data(), at, 60), 0);
    EXPECT_EQ(file->readAt(back.data(), at, 100), 0);
}

TEST_F(DbFileTest, WithChecksumsDisabledRecordsCarryClosingTagsAndAreNotChecked) {
    FileSettings settings("DisableChecksums=true\n");
    auto file = openFile();
    uint64_t at = 0;
    file->allocateAtEndOfFile(128, at);
    std::vector<uint8_t> object = makeRecord(1, 64);
    setRecordChecksum(object.data());
    ASSERT_EQ(file->writeRecord(object.data(), at), 0);
    std::vector<uint8_t> block = makeRecord(16, 64);
    ASSERT_EQ(file->writeRecord(block.data(), at + 64), 0);
    EXPECT_EQ(raw(at + 59, 1)[0], 1);
    EXPECT_EQ(raw(at + 64 + 59, 1)[0], 16);

    patch(at + 30, {0xAB});
    std::vector<uint8_t> back(64);
    EXPECT_EQ(file->readRecord(back.data(), at, 64), 0);
    EXPECT_EQ(back[59], 1);
}

TEST_F(DbFileTest, DirtyFlagReachesTheDiskBeforeTheFirstRecord) {
    Injection recorder;
    InjectionScope scope(recorder);
    auto file = openFile(51, CreateFlags, "data.dat", injectFailures);
    uint64_t at = 0;
    file->allocateAtEndOfFile(64, at);
    std::vector<uint8_t> r = makeRecord(16, 64);
    auto writes = [&] {
        std::lock_guard<std::mutex> guard(injectionLock);
        std::vector<uint64_t> offsets;
        for (auto& [op, offset] : recorder.operations)
            if (op == KOSFile::FileOpWrite) offsets.push_back(offset);
        recorder.operations.clear();
        return offsets;
    };
    writes();
    ASSERT_EQ(file->writeRecord(r.data(), at), 0);
    EXPECT_EQ(writes(), (std::vector<uint64_t>{0, at}));
    EXPECT_EQ(raw(5, 1)[0], FileHeader::FlagDirty);
    EXPECT_TRUE(file->isDirty());

    ASSERT_EQ(file->writeRecord(r.data(), at), 0);
    EXPECT_EQ(writes(), (std::vector<uint64_t>{at}));

    ASSERT_EQ(file->clearDirty(), 0);
    EXPECT_EQ(writes(), (std::vector<uint64_t>{0}));
    EXPECT_EQ(raw(5, 1)[0], 0);
    ASSERT_EQ(file->clearDirty(), 0); // nothing to clear: nothing written
    EXPECT_EQ(writes(), (std::vector<uint64_t>{}));
    ASSERT_EQ(file->writeRecord(r.data(), at), 0);
    EXPECT_EQ(writes(), (std::vector<uint64_t>{0, at}));
    EXPECT_EQ(raw(5, 1)[0], FileHeader::FlagDirty);

    // A file found dirty at open was not closed cleanly.
    file.reset();
    EXPECT_TRUE(openFile(51, OpenFlags)->isDirty());
}

TEST_F(DbFileTest, FileGrowsInWholeIncrementsToCoverTheEndOfFile) {
    auto file = openFile(51, CreateFlags, "data.dat", nullptr, 65536, 16384);
    uint64_t at = 0;
    ASSERT_EQ(file->allocateAtEndOfFile(70000 - 119, at), 0);
    file->allocateAtEndOfFile(64, at);
    std::vector<uint8_t> r = makeRecord(16, 64);
    ASSERT_EQ(file->writeRecord(r.data(), at), 0);
    EXPECT_EQ(file->getFileLength(), 131072u);

    // A reset file holds the header only; the next record write brings it
    // back to its initial size first.
    ASSERT_EQ(file->reset(), 0);
    EXPECT_EQ(file->getEndOfFile(), 119u);
    EXPECT_EQ(file->getFileLength(), 119u);
    std::vector<uint8_t> h = raw(0, 119);
    EXPECT_EQ(h[5], 0);
    for (size_t at2 : {0x2C, 0x34, 0x40, 0x48, 0x50}) EXPECT_EQ(u64At(h, at2), 0u) << at2;
    file->allocateAtEndOfFile(64, at);
    ASSERT_EQ(file->writeRecord(r.data(), at), 0);
    EXPECT_EQ(file->getFileLength(), 16384u);
}

TEST_F(DbFileTest, OutOfResourceErrorsAreRetriedAsConfigured) {
    struct Case {
        const char* what;
        const char* settings;
        int op;
        int failures;
        int answer;
        int expected;
        int attempts;
        const char* retryLine;   // or null: none logged
        const char* successLine; // or null: none logged
    };
    const Case cases[] = {
        {"read recovers", "ResourceErrorRetryLimit=3\nResourceErrorRetryDelay=10\n",
         KOSFile::FileOpRead, 2, ENOMEM, 0, 3, ">>> retrying file read operation, retry limit=3",
         ">>> read operation successful, retry count=2"},
        {"read gives up after the limit",
         "ResourceErrorRetryLimit=3\nResourceErrorRetryDelay=10\n", KOSFile::FileOpRead, -1,
         ENOMEM, 3111, 4, ">>> retrying file read operation, retry limit=3", nullptr},
        {"write recovers", "ResourceErrorRetryLimit=3\nResourceErrorRetryDelay=10\n",
         KOSFile::FileOpWrite, 1, ENFILE, 0, 2, ">>> retrying file write operation, retry limit=3",
         ">>> write operation successful, retry count=1"},
        {"write gives up after the limit",
         "ResourceErrorRetryLimit=3\nResourceErrorRetryDelay=10\n", KOSFile::FileOpWrite, -1,
         ENOMEM, 3111, 4, ">>> retrying file write operation, retry limit=3", nullptr},
        {"unlimited retries are not counted",
         "ResourceErrorRetryLimit=0\nResourceErrorRetryDelay=10\n", KOSFile::FileOpRead, 5,
         ENOMEM, 0, 6, nullptr, nullptr},
        {"retries off", "RetryResourceErrors=false\n", KOSFile::FileOpRead, 1, ENOMEM, 3111, 1,
         nullptr, nullptr},
        {"other errors are not retried",
         "ResourceErrorRetryLimit=3\nResourceErrorRetryDelay=10\n", KOSFile::FileOpWrite, 1, EIO,
         3062, 1, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FileSettings settings(c.settings);
        auto file = openFile(51, CreateFlags, "data.dat", injectFailures);
        uint64_t at = 0;
        file->allocateAtEndOfFile(64, at);
        std::vector<uint8_t> r = makeRecord(16, 64);
        ASSERT_EQ(file->writeRecord(r.data(), at), 0); // the file is dirty: one write per record

        LogWatch retries(c.retryLine ? c.retryLine : ">>> retrying file");
        LogWatch successes(c.successLine ? c.successLine : "operation successful, retry count");
        Injection inject;
        inject.op = c.op;
        inject.offset = at;
        inject.failures = c.failures;
        inject.answer = c.answer;
        int result;
        {
            InjectionScope scope(inject);
            std::vector<uint8_t> back(64);
            result = c.op == KOSFile::FileOpRead ? file->readRecord(back.data(), at, 64)
                                                 : file->writeRecord(r.data(), at);
        }
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(inject.attempts, c.attempts);
        EXPECT_EQ(retries.added(), c.retryLine ? 1u : 0u);
        EXPECT_EQ(successes.added(), c.successLine ? 1u : 0u);
    }
}

TEST_F(DbFileTest, FailedHeaderWritesKeepTheHeaderAsItWas) {
    Injection inject;
    inject.op = KOSFile::FileOpWrite;
    inject.offset = 0;
    inject.answer = EIO;
    auto file = openFile(51, CreateFlags, "data.dat", injectFailures);
    ASSERT_EQ(file->setPatchVersion(7), 0);
    {
        inject.failures = -1;
        InjectionScope scope(inject);
        LogWatch watch("unexpected error: (3062) - writing file " + path() + " header");
        EXPECT_EQ(file->setPatchVersion(9), 3062);
        EXPECT_EQ(file->getPatchVersion(), 7u);
        EXPECT_EQ(file->getHeaderState(), IndexedFile::HeaderChanged);

        EXPECT_EQ(file->enterDeletedTagging(), 3062);
        EXPECT_FALSE(file->isDeletedTagging());
        EXPECT_EQ(file->getHeader().flags() & FileHeader::FlagDeletedTagging, 0);

        LogWatch dirty("Failed to mark " + path() + " dirty");
        uint64_t at = 0;
        file->allocateAtEndOfFile(64, at);
        std::vector<uint8_t> r = makeRecord(16, 64);
        EXPECT_EQ(file->writeRecord(r.data(), at), 3062);
        EXPECT_EQ(dirty.added(), 1u);
        EXPECT_EQ(watch.added(), 3u);
        EXPECT_EQ(raw(at, 64), std::vector<uint8_t>(64, 0)); // the record was not written
        EXPECT_FALSE(file->isDirty());
    }
    // The next commit writes what is there.
    EXPECT_EQ(file->commitHeader(), 0);
    EXPECT_EQ(file->getHeaderState(), IndexedFile::HeaderClean);
    EXPECT_EQ(u64At(raw(0, 119), 0x24), file->getEndOfFile());
}

TEST_F(DbFileTest, AFailedFlushIsNeverReportedAsDoneLater) {
    Injection inject;
    inject.op = KOSFile::FileOpCommit;
    inject.answer = EIO;
    inject.failures = 1;
    auto file = openFile(51, CreateFlags, "data.dat", injectFailures);
    uint64_t at = 0;
    file->allocateAtEndOfFile(64, at);
    std::vector<uint8_t> r = makeRecord(16, 64);
    ASSERT_EQ(file->writeRecord(r.data(), at), 0);
    {
        InjectionScope scope(inject);
        EXPECT_EQ(file->commit(), 3062);
        // The OS would now accept a flush, but the pages written before may
        // be gone: every later commit fails without asking it again.
        EXPECT_EQ(file->commit(), 3062);
        EXPECT_EQ(file->touchUpdateTime(), 3062);
        ASSERT_EQ(file->writeRecord(r.data(), at), 0);
        EXPECT_EQ(file->commit(), 3062);
        EXPECT_EQ(inject.attempts, 1);
    }
    // Opened again, the file flushes normally.
    file.reset();
    auto again = openFile(51, OpenFlags, "data.dat", injectFailures);
    {
        InjectionScope scope(inject);
        ASSERT_EQ(again->writeRecord(r.data(), at), 0);
        EXPECT_EQ(again->commit(), 0);
        EXPECT_EQ(inject.attempts, 2);
    }
}

TEST_F(DbFileTest, OpenModesAndSharing) {
    openFile().reset(); // the file exists
    struct Case {
        const char* what;
        uint32_t first;
        uint32_t second;
        int expected;
    };
    const Case cases[] = {
        {"two readers", 0x101, 0x101, 0},
        {"reader and shared writer", 0x101, 0x110, 0},
        {"exclusive, then a reader", 0x102, 0x101, 3028},
        {"reader, then exclusive", 0x101, 0x102, 3028},
        {"writer letting others read, then a writer", 0x100, 0x100, 3028},
        {"writer letting others read, then a reader", 0x100, 0x101, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DbFile a(nullptr, 51), b(nullptr, 51);
        ASSERT_EQ(a.open(dir.path().c_str(), "data.dat", 0, c.first), 0);
        EXPECT_EQ(b.open(dir.path().c_str(), "data.dat", 0, c.second), c.expected);
        EXPECT_EQ(b.getOpenState(),
                  c.expected ? BaseFile::OpenStateFailed : BaseFile::OpenStateReady);
        EXPECT_EQ(b.getOSFile() == nullptr, c.expected != 0);
    }
    // Read-only opens; a file without write permission is opened for
    // reading by flag 16 and marked read-only.
    DbFile reader(nullptr, 51);
    ASSERT_EQ(reader.open(dir.path().c_str(), "data.dat", 0, 0x101), 0);
    EXPECT_TRUE(reader.isReadOnly());
    reader.close();
    EXPECT_EQ(reader.getOpenState(), BaseFile::OpenStateClosed);
    // Opened again for writing, the same object takes updates.
    ASSERT_EQ(reader.open(dir.path().c_str(), "data.dat", 0, 0x100), 0);
    EXPECT_FALSE(reader.isReadOnly());
    EXPECT_EQ(reader.checkUpdateAllowed(false, true), 0);
    reader.close();
    kosSetFileAttribute(path().c_str(), FileAttributeReadOnly, true);
    DbFile marked(nullptr, 51);
    EXPECT_EQ(marked.open(dir.path().c_str(), "data.dat", 0, 0x110), 0);
    EXPECT_TRUE(marked.isReadOnly());
    marked.close();
    kosSetFileAttribute(path().c_str(), FileAttributeReadOnly, false);
    DbFile missing(nullptr, 52);
    EXPECT_EQ(missing.open(dir.path().c_str(), "none.dat", 0, 0x100), 3036);
    // remove closes and deletes.
    DbFile gone(nullptr, 51);
    ASSERT_EQ(gone.open(dir.path().c_str(), "data.dat", 0, 0x100), 0);
    EXPECT_EQ(gone.remove(), 0);
    EXPECT_EQ(gone.getOpenState(), BaseFile::OpenStateRemoved);
    EXPECT_FALSE(kelptest::fileExists(path()));
}

TEST_F(DbFileTest, UpdateChecks) {
    struct Case {
        const char* what;
        uint16_t number;
        uint32_t flags;
        bool disallowed;
        bool reorganised;
        bool schemaRequired;
        bool reorgUser;
        bool inTransaction;
        int expected;
        const char* logged;
    };
    const Case cases[] = {
        {"writable", 51, 0x100, false, false, false, false, false, 0, nullptr},
        {"updates disallowed", 51, 0x100, true, false, false, false, true, 3116,
         "Attempt to update reorging file: %s and updates are disallowed"},
        {"the reorganisation's own user", 51, 0x100, true, false, false, true, true, 0, nullptr},
        {"reorganised file", 51, 0x100, false, true, false, false, true, 3116,
         "Attempt to update reorging file: %s and updates are disallowed"},
        {"read-only system file", 25, 0x101, false, false, false, false, true, 3083,
         "Attempt to update read-only file: %s"},
        {"read-only file", 51, 0x101, false, false, false, false, true, 3037,
         "Attempt to update read-only file: %s"},
        {"always read-only", 51, 0x120, false, false, false, false, true, 3037,
         "Attempt to update read-only file: %s"},
        {"ordinary updates refused", 51, 0x110, false, false, false, false, true, 3037, nullptr},
        {"schema file outside a transaction", 35, 0x100, false, false, true, false, false, 3012,
         "Attempt to update schema file: %s and not in tran state"},
        {"schema file in a transaction", 35, 0x100, false, false, true, false, true, 0, nullptr},
        {"schema rule on a data file", 51, 0x100, false, false, true, false, false, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            auto setup = openFile(c.number);
            if (c.reorganised) {
                ASSERT_EQ(setup->setReorganising(), 0);
            }
        }
        DbFile file(nullptr, c.number);
        ASSERT_EQ(file.open(dir.path().c_str(), "data.dat", 0, c.flags), 0);
        ASSERT_EQ(file.create(65536, 16384, 95, true), 0);
        file.setUpdatesDisallowed(c.disallowed);
        file.setSchemaTransactionRequired(c.schemaRequired);
        std::string line;
        if (c.logged) {
            char text[400];
            std::snprintf(text, sizeof text, c.logged, path().c_str());
            line = text;
        }
        LogWatch watch(c.logged ? line : "@@nothing@@");
        EXPECT_EQ(file.checkUpdateAllowed(c.reorgUser, c.inTransaction), c.expected);
        if (c.logged) {
            EXPECT_EQ(watch.added(), 1u);
        }
    }
}

TEST_F(DbFileTest, ClassNumbersOfTheSystemAndSchemaFiles) {
    const std::tuple<uint16_t, uint16_t, bool> cases[] = {
        {21, 0x8000, true},  {21, 0xBFFF, true}, {21, 0x7FFF, false}, {21, 0xC000, false},
        {31, 0xA123, true},  {22, 0x8000, false}, {51, 0x8000, false},
    };
    for (const auto& [number, classNumber, matches] : cases)
        EXPECT_EQ(DbFile(nullptr, number).matchesClassNumber(classNumber), matches)
            << number << " " << classNumber;
}

TEST_F(DbFileTest, SystemFileReportsTheFileConfiguration) {
    FileSettings settings("ResourceErrorRetryDelay=250\nResourceErrorRetryLimit=4\n"
                          "DbFileAsyncIO=false\n");
    KOSFile::setFileCacheHint(KOSFile::CacheHintRandom);
    LogWatch retrying("<<INFO>> Retrying out of resource errors is enabled");
    LogWatch delay("<<INFO>> Retry delay = 250ms, retry limit = 4");
    LogWatch async("<<INFO>> DbFile asynchronous I/O is disabled");
    LogWatch hint("<<INFO>> DbFileCacheHint=Random has been specified");
    openFile(22).reset();
    EXPECT_EQ(retrying.added(), 0u);
    auto file = openFile(21);
    KOSFile::setFileCacheHint(KOSFile::CacheHintNone);
    EXPECT_FALSE(file->getOSFile()->isAsyncIO());
    EXPECT_EQ(retrying.added(), 1u);
    EXPECT_EQ(delay.added(), 1u);
    EXPECT_EQ(async.added(), 1u);
    EXPECT_EQ(hint.added(), 1u);
}

TEST_F(DbFileTest, WriterLockRecordsItsOwner) {
    auto file = openFile();
    file->acquireWriteLock();
    EXPECT_EQ(file->getWriteLockThreadId(), kosGetCurrentThreadId());
    bool otherGotIt = true;
    std::thread([&] { otherGotIt = file->getWriterLock().tryAcquireReadLock(); }).join();
    EXPECT_FALSE(otherGotIt);
    file->releaseWriteLock();
    EXPECT_EQ(file->getWriteLockThreadId(), 0u);

    // A reorganisation target keeps the lock until it is released.
    DbFile target(nullptr, 52);
    file->attachReorgTarget(&target);
    EXPECT_EQ(file->getReorgTarget(), &target);
    EXPECT_EQ(file->getWriteLockThreadId(), kosGetCurrentThreadId());
    file->detachReorgTarget();
    EXPECT_EQ(file->getReorgTarget(), nullptr);
    file->releaseWriteLock();
}

TEST_F(DbFileTest, WriterLockMisuseEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto file = openFile();
    EXPECT_EXIT(
        {
            file->acquireWriteLock();
            file->acquireWriteLock();
        },
        ::testing::ExitedWithCode(255), "");
    EXPECT_EXIT(
        {
            file->acquireWriteLock();
            std::thread([&] { file->releaseWriteLock(); }).join();
        },
        ::testing::ExitedWithCode(255), "");
    EXPECT_EXIT(file->releaseWriteLock(), ::testing::ExitedWithCode(255), "");
}

} // namespace
