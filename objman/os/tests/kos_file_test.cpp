// The file layer: open modes and errors, share modes within a process and
// across processes, buffered and random-access transfers, sizing, full
// disks, dialogs and file times.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "file_services.h"
#include "kelp_test_log.h"
#include "kelp_test_support.h"
#include "kom_log.h"
#include "kos_file.h"
#include "kos_services.h"
#include "xheap.h"

namespace {

// Records the message boxes shown and answers them through a handler.
struct BoxRecorder {
    struct Box {
        std::string caption, text;
        uint32_t flags;
    };
    std::mutex lock;
    std::vector<Box> boxes;
    std::function<int(const Box&)> answer;

    static BoxRecorder& instance() {
        static BoxRecorder recorder;
        return recorder;
    }
    static int callback(const char* caption, const char* text, uint32_t flags) {
        BoxRecorder& r = instance();
        std::lock_guard<std::mutex> guard(r.lock);
        r.boxes.push_back({caption ? caption : "", text ? text : "", flags});
        return r.answer ? r.answer(r.boxes.back()) : KOS_IDCANCEL;
    }
};

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

uint64_t pageSize() {
    return uint64_t(sysconf(_SC_PAGESIZE));
}

class FileTest : public ::testing::Test {
protected:
    void SetUp() override {
        BoxRecorder& r = BoxRecorder::instance();
        r.boxes.clear();
        r.answer = nullptr;
        previousBox = pKosMsgBoxCallBack;
        pKosMsgBoxCallBack = BoxRecorder::callback;
        KOSFile::enableDialogs();
    }
    void TearDown() override {
        pKosMsgBoxCallBack = previousBox;
        KOSFile::enableDialogs();
        KOSFile::setDiskFullWaitForTests(nullptr);
    }
    std::vector<BoxRecorder::Box>& boxes() { return BoxRecorder::instance().boxes; }
    void answerBoxes(std::function<int(const BoxRecorder::Box&)> answer) {
        BoxRecorder::instance().answer = std::move(answer);
    }
    std::string path(const std::string& name) { return dir.file(name); }
    static uint64_t sizeOf(const std::string& file) {
        struct stat st;
        return ::stat(file.c_str(), &st) == 0 ? uint64_t(st.st_size) : ~uint64_t(0);
    }

    kelptest::TempDir dir;
    KosMsgBoxCallBack previousBox = nullptr;
};

// Both concrete file kinds, for behaviour of the base class.
std::vector<std::pair<const char*, std::function<std::unique_ptr<KOSFile>()>>> fileKinds() {
    return {{"basic", [] { return std::unique_ptr<KOSFile>(new KOSBasicFile); }},
            {"random", [] { return std::unique_ptr<KOSFile>(new KOSRandomFile); }}};
}

TEST_F(FileTest, BasicFileReadsBackWhatItWrote) {
    std::string name = path("data");
    KOSBasicFile file;
    ASSERT_EQ(0, file.open(name.c_str(), KOSFile::ModeReadWrite, KOSFile::ShareAll,
                           KOSFile::AccessNormal, KOSFile::OpenCreate));
    EXPECT_TRUE(file.isOpen());
    EXPECT_TRUE(file.isWriteable());
    EXPECT_STREQ(name.c_str(), file.name());

    ASSERT_EQ(0, file.write("hello", 0, 5));
    ASSERT_EQ(0, file.write("world", 100, 5));
    EXPECT_EQ(105u, file.getFileOffset());

    char buffer[16] = {};
    unsigned count = 0;
    ASSERT_EQ(0, file.read(buffer, 100, 5, count));
    EXPECT_EQ(5u, count);
    EXPECT_EQ("world", std::string(buffer, 5));

    // Sequential transfers continue from a seek.
    ASSERT_EQ(0, file.seek(0));
    ASSERT_EQ(0, file.readSequential(buffer, 5));
    EXPECT_EQ("hello", std::string(buffer, 5));
    EXPECT_EQ(5u, file.getFileOffset());
    ASSERT_EQ(0, file.writeSequential("HE", 2));
    EXPECT_EQ(7u, file.getFileOffset());

    EXPECT_EQ(3u, file.getWrites());
    EXPECT_EQ(12u, file.getBytesWritten());
    EXPECT_EQ(2u, file.getReads());
    EXPECT_EQ(10u, file.getBytesRead());

    EXPECT_EQ(0, file.commit());
    EXPECT_EQ(105u, file.getFileLength());
    EXPECT_EQ(0, file.close());
    EXPECT_FALSE(file.isOpen());
    EXPECT_EQ(105u, file.getFileLength()); // from the directory entry
    EXPECT_EQ(KOS_FE_NOT_OPEN, file.close());

    std::string content = kelptest::readFile(name);
    ASSERT_EQ(105u, content.size());
    EXPECT_EQ("helloHE", content.substr(0, 7));
    EXPECT_EQ("world", content.substr(100));

    // Read-only: reading works, writing fails.
    ASSERT_EQ(
        0, file.open(name.c_str(), KOSFile::ModeRead, KOSFile::ShareAll, KOSFile::AccessNormal, 0));
    EXPECT_FALSE(file.isWriteable());
    ASSERT_EQ(0, file.read(buffer, 0, 7));
    EXPECT_EQ("helloHE", std::string(buffer, 7));
    EXPECT_EQ(KOS_FE_IO, file.write("x", 0, 1));
    EXPECT_EQ(0, file.close());

    // reset truncates.
    ASSERT_EQ(0, file.open(name.c_str(), KOSFile::ModeReadWrite, KOSFile::ShareAll,
                           KOSFile::AccessNormal, 0));
    EXPECT_EQ(105u, file.getFileSize());
    EXPECT_EQ(0, file.reset());
    EXPECT_EQ(0u, file.getFileLength());
    EXPECT_EQ(0, file.close());
}

TEST_F(FileTest, ModeThreeStartsAtTheEndAndAppends) {
    std::string name = path("log");
    kelptest::writeFile(name, "abc");
    KOSBasicFile file;
    ASSERT_EQ(0, file.open(name.c_str(), KOSFile::ModeWriteExisting, KOSFile::ShareAll,
                           KOSFile::AccessSequential, KOSFile::OpenAlways | 0x100));
    EXPECT_EQ(3u, file.getFileOffset());
    ASSERT_EQ(0, file.writeSequential("def", 3));
    ASSERT_EQ(0, file.writeSequential("g", 1));
    EXPECT_EQ(7u, file.getFileOffset());
    ASSERT_EQ(0, file.close());
    EXPECT_EQ("abcdefg", kelptest::readFile(name));

    // A missing file is created with OpenAlways, refused without it.
    std::string missing = path("new.log");
    EXPECT_EQ(KOS_FE_NOT_FOUND, file.open(missing.c_str(), KOSFile::ModeWriteExisting,
                                          KOSFile::ShareAll, KOSFile::AccessNormal, 0x80));
    ASSERT_EQ(0, file.open(missing.c_str(), KOSFile::ModeWriteExisting, KOSFile::ShareAll,
                           KOSFile::AccessNormal, KOSFile::OpenAlways));
    EXPECT_EQ(0u, file.getFileOffset());
    ASSERT_EQ(0, file.writeSequential("x", 1));
    ASSERT_EQ(0, file.close());
    EXPECT_EQ("x", kelptest::readFile(missing));
}

TEST_F(FileTest, ReadPastTheEndGivesTheCount) {
    std::string name = path("ten");
    kelptest::writeFile(name, "0123456789");
    char buffer[16] = {};

    KOSBasicFile basic;
    ASSERT_EQ(0, basic.open(name.c_str(), KOSFile::ModeRead, KOSFile::ShareAll,
                            KOSFile::AccessNormal, 0));
    unsigned count = 99;
    EXPECT_EQ(KOS_FE_EOF, basic.read(buffer, 6, 10, count));
    EXPECT_EQ(4u, count);
    EXPECT_EQ("6789", std::string(buffer, 4));
    EXPECT_EQ(10u, basic.getFileOffset());
    EXPECT_EQ(KOS_FE_EOF, basic.read(buffer, 20, 4, count));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(KOS_FE_EOF, basic.readSequential(buffer, 4));
    // Only transfers that moved bytes count; a read of nothing touches nothing.
    EXPECT_EQ(1u, basic.getReads());
    EXPECT_EQ(4u, basic.getBytesRead());
    EXPECT_EQ(0, basic.readSequential(buffer, 0));
    EXPECT_EQ(1u, basic.getReads());

    KOSRandomFile random;
    ASSERT_EQ(0, random.open(name.c_str(), KOSFile::ModeRead, KOSFile::ShareAll,
                             KOSFile::AccessNormal, 0));
    unsigned length = 10;
    EXPECT_EQ(KOS_FE_EOF, random.read(buffer, 6, &length));
    EXPECT_EQ(4u, length);
    EXPECT_EQ("6789", std::string(buffer, 4));
    EXPECT_EQ(1u, random.getReads());
    EXPECT_EQ(4u, random.getBytesRead());
}

TEST_F(FileTest, OpenModesAndTheirErrors) {
    struct Case {
        const char* what;
        bool exists;
        KOSFile::FileMode mode;
        unsigned flags;
        int expected;
        const char* contentAfter; // nullptr: the file must not exist
    };
    const Case cases[] = {
        {"read missing", false, KOSFile::ModeRead, 0, KOS_FE_NOT_FOUND, nullptr},
        {"read missing quietly", false, KOSFile::ModeRead, 0x80, KOS_FE_NOT_FOUND, nullptr},
        {"read-write missing", false, KOSFile::ModeReadWrite, 0, KOS_FE_NOT_FOUND, nullptr},
        {"read-write open always", false, KOSFile::ModeReadWrite, 0x02, 0, ""},
        {"read-write create new", false, KOSFile::ModeReadWrite, 0x01, 0, ""},
        {"read-write create new, exists", true, KOSFile::ModeReadWrite, 0x01, KOS_FE_EXISTS, "old"},
        {"read-write create always", true, KOSFile::ModeReadWrite, 0x05, 0, ""},
        {"read-write existing", true, KOSFile::ModeReadWrite, 0, 0, "old"},
        {"write new, exists", true, KOSFile::ModeWriteNew, 0, KOS_FE_EXISTS, "old"},
        {"write new, replace", true, KOSFile::ModeWriteNew, 0x04, 0, ""},
        {"write new, missing", false, KOSFile::ModeWriteNew, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = path("modes");
        ::unlink(name.c_str());
        if (c.exists) kelptest::writeFile(name, "old");
        KOSBasicFile file;
        EXPECT_EQ(c.expected, file.open(name.c_str(), c.mode, KOSFile::ShareAll,
                                        KOSFile::AccessNormal, c.flags));
        EXPECT_EQ(c.expected == 0, file.isOpen());
        if (c.expected != 0) {
            EXPECT_NE(0, file.getLastError());
        }
        if (file.isOpen()) {
            EXPECT_EQ(0, file.close());
        }
        if (c.contentAfter) {
            EXPECT_EQ(c.contentAfter, kelptest::readFile(name));
        } else {
            EXPECT_FALSE(kelptest::fileExists(name));
        }
    }

    KOSBasicFile file;
    EXPECT_EQ(KOS_FE_ACCESS_DENIED, file.open(dir.path().c_str(), KOSFile::ModeRead,
                                              KOSFile::ShareAll, KOSFile::AccessNormal, 0));
    EXPECT_FALSE(file.isOpen());
}

size_t countOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

TEST_F(FileTest, FailedOpenIsLoggedOnceUnlessQuiet) {
    std::string missing = path("missing"), quietMissing = path("quiet-missing");
    std::string held = path("held"), quietHeld = path("quiet-held");
    kelptest::writeFile(held, "");
    kelptest::writeFile(quietHeld, "");
    KOSBasicFile holder, other, file;
    ASSERT_EQ(0, holder.open(held.c_str(), KOSFile::ModeRead, KOSFile::ShareExclusive,
                             KOSFile::AccessNormal, 0));
    ASSERT_EQ(0, other.open(quietHeld.c_str(), KOSFile::ModeRead, KOSFile::ShareExclusive,
                            KOSFile::AccessNormal, 0));

    EXPECT_EQ(KOS_FE_NOT_FOUND, file.open(missing.c_str(), KOSFile::ModeRead, KOSFile::ShareAll,
                                          KOSFile::AccessNormal, 0));
    EXPECT_EQ(ENOENT, file.getLastError());
    EXPECT_EQ(KOS_FE_NOT_FOUND, file.open(quietMissing.c_str(), KOSFile::ModeRead,
                                          KOSFile::ShareAll, KOSFile::AccessNormal, 0x80));
    EXPECT_EQ(ENOENT, file.getLastError());
    EXPECT_EQ(KOS_FE_SHARING, file.open(held.c_str(), KOSFile::ModeRead, KOSFile::ShareAll,
                                        KOSFile::AccessNormal, 0));
    EXPECT_EQ(KOS_FE_SHARING, file.open(quietHeld.c_str(), KOSFile::ModeRead, KOSFile::ShareAll,
                                        KOSFile::AccessNormal, 0x80));

    ASSERT_FALSE(kelptest::processLogName().empty());
    std::string log = kelptest::processLogText();
    std::string notFound = kosGetSystemErrorText(ENOENT).c_string();
    EXPECT_EQ(1u, countOf(log, "[File open] error - " + notFound + ", file: " + missing + "\r\n"))
        << log;
    EXPECT_EQ(1u, countOf(log, ", file: " + held + "\r\n"));
    EXPECT_EQ(0u, countOf(log, quietMissing));
    EXPECT_EQ(0u, countOf(log, quietHeld));
}

TEST_F(FileTest, TemporaryFileIsReplacedAndDeletedAtClose) {
    std::string name = path("scratch");
    kelptest::writeFile(name, "old content");
    KOSRandomFile file;
    ASSERT_EQ(0, file.open(name.c_str(), KOSFile::ModeReadWrite, KOSFile::ShareExclusive,
                           KOSFile::AccessTemporary, 0));
    EXPECT_EQ(0u, file.getFileSize());
    EXPECT_FALSE(file.commitOnClose());
    ASSERT_EQ(0, file.write("tmp", 0, 3));
    EXPECT_TRUE(kelptest::fileExists(name));
    ASSERT_EQ(0, file.close());
    EXPECT_FALSE(kelptest::fileExists(name));
}

TEST_F(FileTest, ConfirmReplaceDialog) {
    struct Case {
        const char* what;
        bool suppressed;
        int answer;
        int expected;
        size_t boxCount;
        const char* contentAfter;
    };
    const Case cases[] = {
        {"confirmed", false, KOS_IDOK, 0, 1, ""},
        {"cancelled", false, KOS_IDCANCEL, KOS_FE_EXISTS, 1, "keep"},
        {"dialogs suppressed", true, KOS_IDOK, KOS_FE_EXISTS, 0, "keep"},
    };
    std::string name = path("replace");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kelptest::writeFile(name, "keep");
        boxes().clear();
        answerBoxes([&](const BoxRecorder::Box&) { return c.answer; });
        if (c.suppressed)
            KOSFile::suppressDialogs();
        else
            KOSFile::enableDialogs();
        KOSBasicFile file;
        EXPECT_EQ(c.expected, file.open(name.c_str(), KOSFile::ModeWriteNew, KOSFile::ShareAll,
                                        KOSFile::AccessNormal, KOSFile::OpenInteractive));
        file.close();
        EXPECT_EQ(c.contentAfter, kelptest::readFile(name));
        ASSERT_EQ(c.boxCount, boxes().size());
        if (c.boxCount) {
            EXPECT_TRUE(endsWith(boxes()[0].caption, "Confirm File Replace"));
            EXPECT_EQ("Overwrite file:\n\n" + name, boxes()[0].text);
            EXPECT_EQ(uint32_t(KOS_MB_OKCANCEL), boxes()[0].flags & 0xF);
        }
    }
}

TEST_F(FileTest, MissingFileDialogRetriesTheOpen) {
    std::string name = path("restored");
    // The first answer restores the file and retries; a second box would cancel.
    answerBoxes([&](const BoxRecorder::Box&) {
        if (boxes().size() > 1) return int(KOS_IDCANCEL);
        kelptest::writeFile(name, "back");
        return int(KOS_IDRETRY);
    });
    KOSBasicFile file;
    ASSERT_EQ(0, file.open(name.c_str(), KOSFile::ModeRead, KOSFile::ShareAll,
                           KOSFile::AccessNormal, KOSFile::OpenInteractive));
    ASSERT_EQ(1u, boxes().size());
    EXPECT_TRUE(endsWith(boxes()[0].caption, "File not available"));
    EXPECT_EQ("Restore " + name + " from backup and Retry (or Cancel)", boxes()[0].text);
    EXPECT_EQ(0, file.close());

    ::unlink(name.c_str());
    answerBoxes([](const BoxRecorder::Box&) { return int(KOS_IDCANCEL); });
    EXPECT_EQ(KOS_FE_NOT_FOUND, file.open(name.c_str(), KOSFile::ModeRead, KOSFile::ShareAll,
                                          KOSFile::AccessNormal, KOSFile::OpenInteractive));
    EXPECT_EQ(2u, boxes().size());
}

TEST_F(FileTest, ShareModesConflictBetweenOpensOfOneProcess) {
    using FM = KOSFile::FileMode;
    using SM = KOSFile::ShareMode;
    struct Case {
        FM firstMode;
        SM firstShare;
        FM secondMode;
        SM secondShare;
        int expected;
    };
    const Case cases[] = {
        {FM::ModeRead, SM::ShareAll, FM::ModeReadWrite, SM::ShareAll, 0},
        {FM::ModeRead, SM::ShareRead, FM::ModeRead, SM::ShareRead, 0},
        {FM::ModeRead, SM::ShareRead, FM::ModeWriteExisting, SM::ShareAll, KOS_FE_SHARING},
        {FM::ModeRead, SM::ShareWrite, FM::ModeRead, SM::ShareAll, KOS_FE_SHARING},
        {FM::ModeRead, SM::ShareWrite, FM::ModeWriteExisting, SM::ShareAll, 0},
        // The second open denies writing to a file the first one writes.
        {FM::ModeReadWrite, SM::ShareAll, FM::ModeRead, SM::ShareRead, KOS_FE_SHARING},
        // A write-only first open does not read, so denying reads is fine.
        {FM::ModeWriteExisting, SM::ShareAll, FM::ModeRead, SM::ShareWrite, 0},
        {FM::ModeRead, SM::ShareAll, FM::ModeRead, SM::ShareExclusive, KOS_FE_SHARING},
        {FM::ModeRead, SM::ShareExclusive, FM::ModeRead, SM::ShareAll, KOS_FE_SHARING},
    };
    std::string name = path("shared");
    kelptest::writeFile(name, "data");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.firstMode << "/" << c.firstShare << " then "
                                        << c.secondMode << "/" << c.secondShare);
        KOSBasicFile first, second;
        ASSERT_EQ(0, first.open(name.c_str(), c.firstMode, c.firstShare, KOSFile::AccessNormal, 0));
        EXPECT_EQ(c.expected, second.open(name.c_str(), c.secondMode, c.secondShare,
                                          KOSFile::AccessNormal, 0x80));
        EXPECT_EQ(c.expected == 0, second.isOpen());
        second.close();
        // Closing the first open releases its markers.
        ASSERT_EQ(0, first.close());
        EXPECT_EQ(0,
                  second.open(name.c_str(), c.secondMode, c.secondShare, KOSFile::AccessNormal, 0));
        second.close();
    }
    EXPECT_EQ("data", kelptest::readFile(name));
}

TEST_F(FileTest, RefusedReplaceLeavesTheDataAlone) {
    std::string name = path("held");
    kelptest::writeFile(name, "precious");
    KOSRandomFile holder;
    ASSERT_EQ(0, holder.open(name.c_str(), KOSFile::ModeReadWrite, KOSFile::ShareExclusive,
                             KOSFile::AccessNormal, 0));
    KOSBasicFile replacer;
    EXPECT_EQ(KOS_FE_SHARING, replacer.open(name.c_str(), KOSFile::ModeWriteNew, KOSFile::ShareAll,
                                            KOSFile::AccessNormal, KOSFile::OpenReplace));
    EXPECT_EQ(KOS_FE_SHARING, replacer.open(name.c_str(), KOSFile::ModeReadWrite, KOSFile::ShareAll,
                                            KOSFile::AccessTemporary, 0));
    EXPECT_EQ("precious", kelptest::readFile(name));
    EXPECT_EQ(0, holder.close());
}

TEST_F(FileTest, ShareModesConflictAcrossProcesses) {
    std::string name = path("cross");
    kelptest::writeFile(name, "data");
    struct Case {
        KOSFile::ShareMode childShare;
        int readResult;
        int writeResult;
    };
    const Case cases[] = {
        {KOSFile::ShareExclusive, KOS_FE_SHARING, KOS_FE_SHARING},
        {KOSFile::ShareRead, 0, KOS_FE_SHARING},
        {KOSFile::ShareAll, 0, 0},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.childShare);
        std::string ready = path("ready" + std::to_string(round++));
        kelptest::Child child = kelptest::Child::spawn({kelptest::program("kos_file_share_holder"),
                                                        name, std::to_string(c.childShare), ready});
        ASSERT_TRUE(
            kelptest::waitFor([&] { return kelptest::fileExists(ready) || !child.running(); }));
        ASSERT_TRUE(child.running());

        KOSBasicFile reader, writer;
        EXPECT_EQ(c.readResult, reader.open(name.c_str(), KOSFile::ModeRead, KOSFile::ShareAll,
                                            KOSFile::AccessNormal, 0x80));
        EXPECT_EQ(c.writeResult, writer.open(name.c_str(), KOSFile::ModeWriteExisting,
                                             KOSFile::ShareAll, KOSFile::AccessNormal, 0x80));
        reader.close();
        writer.close();

        // The markers go with the process.
        child.kill();
        EXPECT_EQ(0, writer.open(name.c_str(), KOSFile::ModeReadWrite, KOSFile::ShareExclusive,
                                 KOSFile::AccessNormal, 0));
        writer.close();
    }
}

TEST_F(FileTest, ChangeSizeGrowsByPagesAndShrinksOnlyWhenAsked) {
    const uint64_t page = pageSize();
    for (auto& [kind, make] : fileKinds()) {
        SCOPED_TRACE(kind);
        std::string name = path(std::string("size-") + kind);
        std::unique_ptr<KOSFile> file = make();
        ASSERT_EQ(0, file->open(name.c_str(), KOSFile::ModeReadWrite, KOSFile::ShareAll,
                                KOSFile::AccessNormal, KOSFile::OpenCreate));
        ASSERT_EQ(0, file->changeSize(1));
        EXPECT_EQ(page, file->getFileLength());
        EXPECT_EQ(page, file->getFileSize());
        ASSERT_EQ(0, file->write("x", 0, 1));

        ASSERT_EQ(0, file->changeSize(3 * page + 1));
        EXPECT_EQ(4 * page, file->getFileLength());

        // Smaller without setResizing: nothing changes.
        ASSERT_EQ(0, file->changeSize(10));
        EXPECT_EQ(4 * page, file->getFileLength());

        file->setResizing();
        ASSERT_EQ(0, file->changeSize(page + 1));
        EXPECT_EQ(2 * page, file->getFileLength());
        EXPECT_EQ(2 * page, file->getFileSize());
        // setResizing lasts for one change.
        ASSERT_EQ(0, file->changeSize(1));
        EXPECT_EQ(2 * page, file->getFileLength());

        char c = 0;
        ASSERT_EQ(0, file->read(&c, 0, 1));
        EXPECT_EQ('x', c);
        ASSERT_EQ(0, file->close());
        EXPECT_EQ(2 * page, sizeOf(name));
    }
}

TEST_F(FileTest, ExtendToRoundsUpToTheExtent) {
    for (auto& [kind, make] : fileKinds()) {
        SCOPED_TRACE(kind);
        std::string name = path(std::string("extend-") + kind);
        kelptest::writeFile(name, "0123456789");
        std::unique_ptr<KOSFile> file = make();
        ASSERT_EQ(0, file->open(name.c_str(), KOSFile::ModeReadWrite, KOSFile::ShareAll,
                                KOSFile::AccessNormal, 0));
        ASSERT_EQ(0, file->extendTo(100000, 65536));
        EXPECT_EQ(131072u, file->getFileLength());
        EXPECT_EQ(131072u, file->getFileSize());
        // Already long enough: nothing to do.
        ASSERT_EQ(0, file->extendTo(50000, 4096));
        EXPECT_EQ(131072u, file->getFileLength());
        ASSERT_EQ(0, file->close());
        std::string content = kelptest::readFile(name);
        ASSERT_EQ(131072u, content.size());
        EXPECT_EQ("0123456789", content.substr(0, 10));
        EXPECT_EQ(std::string(131062, '\0'), content.substr(10));
    }
}

TEST(FileCacheHint, NamesAndValues) {
    const std::pair<const char*, KOSFile::CacheHint> names[] = {
        {"random", KOSFile::CacheHintRandom},
        {"Random", KOSFile::CacheHintRandom},
        {"SEQUENTIAL", KOSFile::CacheHintSequential},
        {"None", KOSFile::CacheHintNone},
        {"rand", KOSFile::CacheHintNone},
        {"", KOSFile::CacheHintNone},
    };
    for (auto& [name, value] : names)
        EXPECT_EQ(value, KOSFile::cacheHintNameToValue(name)) << name;
    EXPECT_EQ(KOSFile::CacheHintNone, KOSFile::cacheHintNameToValue(nullptr));

    EXPECT_STREQ("None", KOSFile::cacheHintValueToName(KOSFile::CacheHintNone));
    EXPECT_STREQ("Sequential", KOSFile::cacheHintValueToName(KOSFile::CacheHintSequential));
    EXPECT_STREQ("Random", KOSFile::cacheHintValueToName(KOSFile::CacheHintRandom));
    EXPECT_STREQ("<unknown>", KOSFile::cacheHintValueToName(KOSFile::CacheHint(7)));
}

TEST_F(FileTest, RandomFileThreadsReadTheirOwnData) {
    constexpr unsigned Region = 64 * 1024;
    constexpr int Rounds = 300;
    std::string name = path("db");
    KOSRandomFile file;
    ASSERT_EQ(0, file.open(name.c_str(), KOSFile::ModeReadWrite, KOSFile::ShareAll,
                           KOSFile::AccessNormal, KOSFile::OpenCreate | 0x10));
    std::vector<char> pattern(2 * Region);
    for (unsigned i = 0; i < 2 * Region; ++i)
        pattern[i] = char((i / Region) * 100 + i % 97);
    ASSERT_EQ(0, file.write(pattern.data(), 0, Region));
    ASSERT_EQ(0, file.write(pattern.data() + Region, Region, Region));

    std::atomic<int> mismatches{0};
    auto reader = [&](unsigned region) {
        std::vector<char> buffer(4096);
        for (int r = 0; r < Rounds; ++r) {
            unsigned offset = (r * 4099u) % (Region - 4096);
            unsigned length = 4096;
            if (file.read(buffer.data(), uint64_t(region) * Region + offset, &length) != 0 ||
                length != 4096 ||
                std::memcmp(buffer.data(), pattern.data() + region * Region + offset, 4096) != 0)
                ++mismatches;
        }
    };
    std::thread a(reader, 0u), b(reader, 1u);
    a.join();
    b.join();
    EXPECT_EQ(0, mismatches.load());
    EXPECT_EQ(uint32_t(2 * Rounds), file.getReads());
    EXPECT_EQ(uint64_t(2 * Rounds) * 4096, file.getBytesRead());
    EXPECT_EQ(2u, file.getWrites());
    EXPECT_EQ(uint64_t(2 * Region), file.getBytesWritten());
    EXPECT_EQ(0, file.close());
}

// Full disks: /dev/full refuses every write with ENOSPC.
TEST_F(FileTest, FullDiskWaitsAndRetries) {
    static std::atomic<unsigned> waits;
    static unsigned giveUpAfter;
    auto hook = [](unsigned attempt) {
        ++waits;
        return attempt < giveUpAfter;
    };
    const char data[10] = {};
    for (auto& [kind, make] : fileKinds()) {
        SCOPED_TRACE(kind);
        std::unique_ptr<KOSFile> file = make();
        ASSERT_EQ(0, file->open("/dev/full", KOSFile::ModeWriteExisting, KOSFile::ShareAll,
                                KOSFile::AccessNormal, 0));

        // Dialogs suppressed: wait and retry until the hook gives up.
        KOSFile::suppressDialogs();
        KOSFile::setDiskFullWaitForTests(hook);
        waits = 0;
        giveUpAfter = 3;
        EXPECT_EQ(KOS_FE_DISK_FULL, file->write(data, 0, sizeof data));
        EXPECT_EQ(3u, waits.load());
        EXPECT_TRUE(boxes().empty());

        // Dialogs enabled: the box decides.
        KOSFile::enableDialogs();
        boxes().clear();
        answerBoxes([&](const BoxRecorder::Box&) {
            return boxes().size() < 2 ? int(KOS_IDRETRY) : int(KOS_IDCANCEL);
        });
        waits = 0;
        EXPECT_EQ(KOS_FE_DISK_FULL, file->write(data, 0, sizeof data));
        EXPECT_EQ(0u, waits.load());
        ASSERT_EQ(2u, boxes().size());
        EXPECT_TRUE(endsWith(boxes()[0].caption, "Out of Disk Space"));
        EXPECT_EQ(0u,
                  boxes()[0].text.rfind("10 bytes required for write to file:\n/dev/full\n\n", 0))
            << boxes()[0].text;
        EXPECT_EQ(uint32_t(KOS_MB_RETRYCANCEL), boxes()[0].flags & 0xF);
        EXPECT_EQ(0u, file->getWrites());
        EXPECT_EQ(0, file->close());

        // Flag 0x100: fail at once.
        boxes().clear();
        ASSERT_EQ(0, file->open("/dev/full", KOSFile::ModeWriteExisting, KOSFile::ShareAll,
                                KOSFile::AccessNormal, KOSFile::OpenNoDiskSpaceWait));
        EXPECT_EQ(KOS_FE_DISK_FULL, file->write(data, 0, sizeof data));
        EXPECT_TRUE(boxes().empty());
        EXPECT_EQ(0, file->close());
    }

    // Sequential writes never wait.
    KOSBasicFile basic;
    ASSERT_EQ(0, basic.open("/dev/full", KOSFile::ModeWriteExisting, KOSFile::ShareAll,
                            KOSFile::AccessNormal, 0));
    boxes().clear();
    EXPECT_EQ(KOS_FE_DISK_FULL, basic.writeSequential(data, sizeof data));
    EXPECT_TRUE(boxes().empty());
    EXPECT_EQ(0, basic.close());
}

TEST_F(FileTest, FileTimesInLocalTime) {
    // File times convert with the bias in force now; a zone without daylight
    // saving keeps the expected local times independent of today's date.
    setenv("TZ", "CET-1", 1);
    tzset();
    std::string name = path("times");
    kelptest::writeFile(name, "t");
    // 2000-01-01 12:34:56.789 and 2000-01-02 00:00:00.000, local time.
    DskTimeStamp written = {2451545, ((12 * 60 + 34) * 60 + 56) * 1000 + 789};
    DskTimeStamp accessed = {2451546, 0};
    for (bool open : {true, false}) {
        SCOPED_TRACE(open ? "open file" : "closed file");
        KOSBasicFile file;
        file.setFileName(name.c_str());
        if (open) {
            ASSERT_EQ(0, file.open(name.c_str(), KOSFile::ModeReadWrite, KOSFile::ShareAll,
                                   KOSFile::AccessNormal, 0));
        }
        ASSERT_EQ(0, file.setFileTimes(nullptr, &accessed, &written));

        struct stat st;
        ASSERT_EQ(0, ::stat(name.c_str(), &st));
        struct tm local;
        ASSERT_TRUE(localtime_r(&st.st_mtim.tv_sec, &local));
        EXPECT_EQ(100, local.tm_year);
        EXPECT_EQ(0, local.tm_mon);
        EXPECT_EQ(1, local.tm_mday);
        EXPECT_EQ(12, local.tm_hour);
        EXPECT_EQ(34, local.tm_min);
        EXPECT_EQ(56, local.tm_sec);
        EXPECT_EQ(789000000, st.st_mtim.tv_nsec);
        ASSERT_TRUE(localtime_r(&st.st_atim.tv_sec, &local));
        EXPECT_EQ(2, local.tm_mday);
        EXPECT_EQ(0, local.tm_hour);

        DskTimeStamp creation = {0, 0}, access = {0, 0}, write = {0, 0};
        ASSERT_EQ(0, file.getFileTimes(&creation, &access, &write));
        EXPECT_EQ(written.date, write.date);
        EXPECT_EQ(written.time, write.time);
        EXPECT_EQ(accessed.date, access.date);
        EXPECT_EQ(accessed.time, access.time);
        EXPECT_NE(0u, creation.date);
        EXPECT_LT(creation.time, 86400000u);

        // Only the given times change.
        DskTimeStamp later = {2451547, 1000};
        ASSERT_EQ(0, file.setFileTimes(nullptr, nullptr, &later));
        ASSERT_EQ(0, file.getFileTimes(nullptr, &access, &write));
        EXPECT_EQ(later.date, write.date);
        EXPECT_EQ(accessed.date, access.date);

        DskTimeStamp invalid = {~0u, 0};
        EXPECT_EQ(1002, file.setFileTimes(nullptr, nullptr, &invalid));
        if (open) {
            EXPECT_EQ(0, file.close());
        }
    }

    KOSBasicFile missing;
    missing.setFileName(path("none").c_str());
    DskTimeStamp stamp;
    EXPECT_EQ(KOS_FE_NOT_FOUND, missing.getFileTimes(nullptr, nullptr, &stamp));
}

TEST_F(FileTest, UnbufferedFileTransfersAlignedBlocks) {
    std::string name = path("direct");
    KOSRandomFile file;
    ASSERT_EQ(0, file.open(name.c_str(), KOSFile::ModeReadWrite, KOSFile::ShareAll,
                           KOSFile::AccessNormal, KOSFile::OpenCreate | 0x40 | 0x200));
    EXPECT_FALSE(file.isBuffered());
    EXPECT_EQ(pageSize(), file.getBufferAlignment());
    uint32_t sector = file.getSectorBytes();
    EXPECT_GE(sector, 512u);
    EXPECT_EQ(0u, sector & (sector - 1));

    const size_t size = pageSize();
    char* out = static_cast<char*>(kosAllocatePageAlignedBuffer(size));
    char* in = static_cast<char*>(kosAllocatePageAlignedBuffer(size));
    ASSERT_TRUE(out && in);
    for (size_t i = 0; i < size; ++i)
        out[i] = char(i * 7);
    EXPECT_EQ(0, file.write(out, size, unsigned(size)));
    EXPECT_EQ(0, file.read(in, size, unsigned(size)));
    EXPECT_EQ(0, std::memcmp(in, out, size));
    EXPECT_EQ(0, file.changeSize(3 * size));
    EXPECT_EQ(3 * size, file.getFileLength());
    EXPECT_EQ(0, file.close());
    kosFreePageAlignedBuffer(out);
    kosFreePageAlignedBuffer(in);
}

// The file layer reads [PersistentDb] AsyncIO once, by itself, when the first
// file that can transfer asynchronously is made. Each case runs in a fresh
// child process, whose threads make their first files at the same moment.
TEST(FileLayerStartUp, AsyncIOSettingReachesEveryFileOnce) {
    const std::string warning = "KOSFile::initialise <<WARNING>> asynchronous IO is disabled";
    struct Case {
        const char* what;
        const char* lines;
        bool async;
    } cases[] = {
        {"not set", "", true},
        {"true", "[PersistentDb]\nAsyncIO=true\n", true},
        {"false", "[PersistentDb]\nAsyncIO=false\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kelptest::TempDir dir;
        kelptest::writeFile(dir.file("Kelp.ini"),
                            "[KelpLog]\nLogDirectory=" + dir.file("logs") + "\n" + c.lines);
        kelptest::Child child =
            kelptest::Child::spawn({kelptest::program("kos_file_async_probe"),
                                    "ini=" + dir.file("Kelp.ini"), "file=" + dir.file("data")},
                                   {}, dir.file("out"), dir.file("err"));
        ASSERT_TRUE(child.wait());
        const std::string out = kelptest::readFile(dir.file("out"));
        ASSERT_EQ(child.status(), 0) << out << kelptest::readFile(dir.file("err"));

        const std::string expected = c.async ? "async=1\n" : "async=0\n";
        std::string files;
        for (int i = 0; i < 8; ++i)
            files += expected;
        EXPECT_EQ(out.substr(0, files.size()), files);
        EXPECT_NE(out.find(c.async ? "supports=1\n" : "supports=0\n"), std::string::npos) << out;
        // Without overlapped I/O the write ran on the calling thread, while
        // the I/O threads were held.
        EXPECT_NE(out.find(c.async ? "completedAtOnce=0\n" : "completedAtOnce=1\n"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("result=0\n"), std::string::npos) << out;

        std::string logs;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dir.file("logs"), ec))
            logs += kelptest::readFile(entry.path().string());
        size_t count = 0;
        for (size_t at = logs.find(warning); at != std::string::npos;
             at = logs.find(warning, at + 1))
            ++count;
        EXPECT_EQ(count, c.async ? 0u : 1u);
    }
}

} // namespace
