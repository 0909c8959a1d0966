// Diagnostic files: every operation reported before it runs, and failures
// injected at chosen calls fail exactly those calls, as OS errors would,
// without touching the file.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "file_services.h"
#include "kelp_test_log.h"
#include "kelp_test_support.h"
#include "kom_log.h"
#include "kos_diag_file.h"
#include "kos_services.h"

namespace {

using kelptest::processLogText;

std::string errorText(int error) {
    return kosGetSystemErrorText(error).c_string();
}

uint64_t sizeOf(const std::string& file) {
    struct stat st;
    return ::stat(file.c_str(), &st) == 0 ? uint64_t(st.st_size) : ~uint64_t(0);
}

// What the callbacks saw, and the failure they inject: the answer given on
// the nth report (1, 2, ...) of one operation code.
struct Recorder {
    struct Call {
        KOSFile::FileOp op;
        int userData;
        const KOSFile* file;
        uint64_t offset;
        const void* data;
        std::string name; // for open
        unsigned length;
        const DirectBuffer* buffer;
    };
    std::mutex lock;
    std::vector<Call> calls;
    KOSFile::FileOp failOp = KOSFile::FileOpReset;
    unsigned failAt = 0; // 0: never
    int answer = 0;
    unsigned seen = 0;

    static Recorder& instance() {
        static Recorder recorder;
        return recorder;
    }
    void clear() {
        std::lock_guard<std::mutex> hold(lock);
        calls.clear();
        failAt = 0;
        answer = 0;
        seen = 0;
    }
    void failNth(KOSFile::FileOp op, unsigned nth, int error) {
        std::lock_guard<std::mutex> hold(lock);
        failOp = op;
        failAt = nth;
        answer = error;
        seen = 0;
    }
    int record(const Call& call) {
        std::lock_guard<std::mutex> hold(lock);
        calls.push_back(call);
        if (failAt && call.op == failOp && ++seen == failAt) return answer;
        return 0;
    }
    std::vector<int> ops() {
        std::lock_guard<std::mutex> hold(lock);
        std::vector<int> codes;
        for (const Call& c : calls)
            codes.push_back(int(c.op));
        return codes;
    }
    std::vector<Call> callsOf(KOSFile::FileOp op) {
        std::lock_guard<std::mutex> hold(lock);
        std::vector<Call> found;
        for (const Call& c : calls)
            if (c.op == op) found.push_back(c);
        return found;
    }

    static int basic(KOSFile::FileOp op, int userData, const KOSFile* file, uint64_t offset,
                     const void* data, unsigned length) {
        std::string name = op == KOSFile::FileOpOpen ? static_cast<const char*>(data) : "";
        return instance().record({op, userData, file, offset, data, name, length, nullptr});
    }
    static int direct(KOSFile::FileOp op, int userData, const KOSFile* file, uint64_t offset,
                      const void* data, unsigned length, const DirectBuffer* buffer) {
        std::string name = op == KOSFile::FileOpOpen ? static_cast<const char*>(data) : "";
        return instance().record({op, userData, file, offset, data, name, length, buffer});
    }
};

std::atomic<unsigned> diskFullWaits{0};
bool countDiskFullWait(unsigned) {
    ++diskFullWaits;
    return false;
}

class DiagFileTest : public ::testing::Test {
protected:
    void SetUp() override { Recorder::instance().clear(); }
    void TearDown() override {
        Recorder::instance().clear();
        KOSFile::setDiskFullWaitForTests(nullptr);
        KOSFile::enableDialogs();
    }
    Recorder& recorder() { return Recorder::instance(); }
    kelptest::TempDir dir;
};

// Writes of a random-access file or of a direct file through a buffer, so
// that one test covers both diagnostic variants.
class Writer {
public:
    virtual ~Writer() = default;
    virtual int open(const std::string& name) = 0;
    // Writes block i (4096 bytes of fill) at offset i * 4096.
    virtual int writeBlock(unsigned i, char fill) = 0;
    virtual int close() = 0;
    virtual const KOSFile* file() const = 0;
    virtual const DirectBuffer* buffer() const { return nullptr; }
};

class RandomWriter : public Writer {
public:
    int open(const std::string& name) override {
        return diag.open(name.c_str(), KOSFile::ModeReadWrite, KOSFile::ShareAll,
                         KOSFile::AccessNormal, KOSFile::OpenAlways);
    }
    int writeBlock(unsigned i, char fill) override {
        std::string block(4096, fill);
        return diag.write(block.data(), uint64_t(i) * 4096, 4096);
    }
    int close() override { return diag.close(); }
    const KOSFile* file() const override { return &diag; }

private:
    KOSDiagFile diag{Recorder::basic, 11};
};

class DirectWriter : public Writer {
public:
    int open(const std::string& name) override {
        int result = diag.open(name.c_str(), KOSFile::ModeReadWrite, KOSFile::ShareAll,
                               KOSFile::AccessNormal, KOSFile::OpenAlways | 0x40 | 0x200);
        if (result == 0 && !buf.getFile()) {
            result = buf.changeSize(4096);
            if (result == 0) result = diag.attachBuffer(&buf);
        }
        return result;
    }
    int writeBlock(unsigned i, char fill) override {
        std::memset(buf.getData(), fill, 4096);
        int result = buf.startWrite(&diag, uint64_t(i) * 4096, 4096);
        if (result != 0) return result;
        buf.waitForIo();
        return buf.getIoResult();
    }
    int close() override { return diag.close(); }
    const KOSFile* file() const override { return &diag; }
    const DirectBuffer* buffer() const override { return &buf; }

private:
    DirectBuffer buf;
    KOSDiagDirectFile diag{Recorder::direct, 12};
};

std::vector<std::pair<const char*, std::function<std::unique_ptr<Writer>()>>> writers() {
    return {{"random", [] { return std::unique_ptr<Writer>(new RandomWriter); }},
            {"direct", [] { return std::unique_ptr<Writer>(new DirectWriter); }}};
}

TEST_F(DiagFileTest, InjectedFailureFailsExactlyThatWrite) {
    struct Case {
        int error;
        int expected;
        bool logged;
    };
    // EIO has no mapping of its own (the write's default); ENOSPC is a full
    // disk, which fails at once here even though the file waits for space.
    const std::vector<Case> cases = {{EIO, KOS_FE_IO, true}, {ENOSPC, KOS_FE_DISK_FULL, false}};
    KOSFile::suppressDialogs();
    KOSFile::setDiskFullWaitForTests(countDiskFullWait);
    for (auto& [kind, make] : writers()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(kind) + " " + std::to_string(c.error));
            std::string name = dir.file(std::string(kind) + std::to_string(c.error));
            kelptest::writeFile(name, std::string(3 * 4096, 'o'));
            std::unique_ptr<Writer> writer = make();
            ASSERT_EQ(0, writer->open(name));
            recorder().clear();
            recorder().failNth(KOSFile::FileOpWrite, 2, c.error);
            diskFullWaits = 0;

            EXPECT_EQ(0, writer->writeBlock(0, 'a'));
            EXPECT_EQ(c.expected, writer->writeBlock(1, 'b'));
            EXPECT_EQ(c.error, kosGetLastError());
            EXPECT_EQ(0, writer->writeBlock(2, 'c'));
            EXPECT_EQ(0u, diskFullWaits.load());
            if (const DirectBuffer* buffer = writer->buffer()) {
                EXPECT_FALSE(buffer->isIoInProgress());
            }
            EXPECT_EQ(2u, writer->file()->getWrites());
            EXPECT_EQ(0, writer->close());

            std::string content = kelptest::readFile(name);
            EXPECT_EQ(std::string(4096, 'a') + std::string(4096, 'o') + std::string(4096, 'c'),
                      content);
            std::string line =
                "[Diag File write] error - " + errorText(c.error) + ", file: " + name;
            EXPECT_EQ(c.logged, processLogText().find(line) != std::string::npos);

            // The failed call was reported like the others.
            std::vector<Recorder::Call> writes = recorder().callsOf(KOSFile::FileOpWrite);
            ASSERT_EQ(3u, writes.size());
            for (unsigned i = 0; i < 3; ++i) {
                EXPECT_EQ(uint64_t(i) * 4096, writes[i].offset);
                EXPECT_EQ(4096u, writes[i].length);
                EXPECT_EQ(writer->file(), writes[i].file);
                EXPECT_EQ(writer->buffer(), writes[i].buffer);
                if (writer->buffer()) {
                    EXPECT_EQ(writer->buffer()->getData(), writes[i].data);
                }
            }
        }
    }
}

TEST_F(DiagFileTest, PassingCallbackReportsEveryOperationAndChangesNothing) {
    std::string diagName = dir.file("diag"), plainName = dir.file("plain");
    KOSDiagFile diag(Recorder::basic, 42);
    KOSRandomFile plain;
    // The same steps on both files give the same results.
    auto steps = [](KOSRandomFile& f, const std::string& name) {
        std::vector<int> results;
        char buffer[64] = {};
        unsigned length = 20;
        results.push_back(f.open(name.c_str(), KOSFile::ModeReadWrite, KOSFile::ShareAll,
                                 KOSFile::AccessNormal, KOSFile::OpenCreate));
        results.push_back(f.write("diagnostic files", 10, 16));
        results.push_back(f.read(buffer, 10, 16));
        results.push_back(f.read(buffer, 10, &length)); // past the end: 5009
        results.push_back(int(length));
        results.push_back(f.changeSize(5000));
        results.push_back(int(f.getFileLength()));
        results.push_back(f.commit());
        results.push_back(f.reset());
        results.push_back(int(f.getFileLength()));
        results.push_back(f.close());
        results.push_back(f.remove());
        results.push_back(f.remove()); // gone: 5003
        return results;
    };
    std::vector<int> expected = steps(plain, plainName);
    EXPECT_EQ(expected, steps(diag, diagName));
    EXPECT_EQ(KOS_FE_EOF, expected[3]);
    EXPECT_EQ(KOS_FE_NOT_FOUND, expected.back());

    // close commits first; both reads reported as reads.
    EXPECT_EQ((std::vector<int>{3, 7, 6, 6, 2, 5, 0, 4, 5, 1, 1}), recorder().ops());
    std::vector<Recorder::Call> calls = recorder().calls;
    for (const Recorder::Call& c : calls) {
        EXPECT_EQ(42, c.userData);
        EXPECT_EQ(&diag, c.file);
    }
    EXPECT_EQ(diagName, calls[0].name);
    EXPECT_EQ(10u, calls[1].offset);
    EXPECT_EQ(16u, calls[1].length);
    EXPECT_EQ(0, std::memcmp(calls[1].data, "diagnostic files", 16));
    EXPECT_EQ(20u, calls[3].length);
    EXPECT_EQ(5000u, calls[4].offset);
    EXPECT_EQ(nullptr, calls[6].data);
}

TEST_F(DiagFileTest, RefusedOperationsFailWithTheirOwnErrorAndDoNothing) {
    struct Case {
        KOSFile::FileOp op;
        const char* text;
        int expected;
        std::function<int(KOSDiagFile&)> run;
        std::function<void(KOSDiagFile&, const std::string&)> unchanged;
    };
    auto sameLength = [](KOSDiagFile&, const std::string& name) { EXPECT_EQ(100u, sizeOf(name)); };
    const std::vector<Case> cases = {
        {KOSFile::FileOpReset, "[Diag File reset]", KOS_FE_CLOSE,
         [](KOSDiagFile& f) { return f.reset(); }, sameLength},
        {KOSFile::FileOpDelete, "[Diag File delete]", KOS_FE_DELETE,
         [](KOSDiagFile& f) { return f.remove(); }, sameLength},
        {KOSFile::FileOpChangeSize, "[Diag File changeSize]", KOS_FE_IO,
         [](KOSDiagFile& f) { return f.changeSize(100000); }, sameLength},
        {KOSFile::FileOpClose, "[Diag File close]", KOS_FE_CLOSE,
         [](KOSDiagFile& f) { return f.close(); },
         [](KOSDiagFile& f, const std::string&) { EXPECT_TRUE(f.isOpen()); }},
        {KOSFile::FileOpCommit, "[Diag File commit]", KOS_FE_IO,
         [](KOSDiagFile& f) { return f.commit(); }, sameLength},
        {KOSFile::FileOpRead, "[Diag File read]", KOS_FE_IO,
         [](KOSDiagFile& f) {
             char buffer[8] = {};
             unsigned length = 8;
             int result = f.read(buffer, 0, &length);
             EXPECT_EQ(0u, length);
             EXPECT_EQ(0u, f.getReads());
             return result;
         },
         sameLength},
        {KOSFile::FileOpWrite, "[Diag File write]", KOS_FE_IO,
         [](KOSDiagFile& f) { return f.write("x", 200, 1); }, sameLength},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string name = dir.file("refused" + std::to_string(index++));
        kelptest::writeFile(name, std::string(100, 'r'));
        KOSDiagFile file(Recorder::basic, 0);
        ASSERT_EQ(0, file.open(name.c_str(), KOSFile::ModeReadWrite, KOSFile::ShareAll,
                               KOSFile::AccessNormal, 0));
        recorder().failNth(c.op, 1, EIO);
        EXPECT_EQ(c.expected, c.run(file));
        EXPECT_EQ(EIO, kosGetLastError());
        c.unchanged(file, name);
        EXPECT_NE(std::string::npos, processLogText().find(std::string(c.text) + " error - " +
                                                           errorText(EIO) + ", file: " + name));
        recorder().clear();
        if (file.isOpen()) {
            EXPECT_EQ(0, file.close());
        }
    }

    // A refused open leaves the file closed; the answer is mapped like an OS error.
    for (bool direct : {false, true}) {
        SCOPED_TRACE(direct ? "direct" : "random");
        std::string name = dir.file(direct ? "unopened-direct" : "unopened");
        std::unique_ptr<KOSFile> file;
        if (direct)
            file.reset(new KOSDiagDirectFile(Recorder::direct, 0));
        else
            file.reset(new KOSDiagFile(Recorder::basic, 0));
        for (auto [error, expected] : {std::pair{EIO, int(KOS_FE_ACCESS_DENIED)},
                                       std::pair{ENOENT, int(KOS_FE_NOT_FOUND)}}) {
            recorder().failNth(KOSFile::FileOpOpen, 1, error);
            EXPECT_EQ(expected, file->open(name.c_str(), KOSFile::ModeReadWrite, KOSFile::ShareAll,
                                           KOSFile::AccessNormal, KOSFile::OpenCreate));
            EXPECT_FALSE(file->isOpen());
            EXPECT_EQ(error, file->getLastError());
            EXPECT_FALSE(kelptest::fileExists(name));
        }
        EXPECT_NE(std::string::npos, processLogText().find("[Diag File open] error - " +
                                                           errorText(EIO) + ", file: " + name));
    }
}

TEST_F(DiagFileTest, DirectFileReportsItsOwnOperations) {
    std::string name = dir.file("direct");
    KOSDiagDirectFile file(Recorder::direct, 7);
    ASSERT_EQ(0, file.open(name.c_str(), KOSFile::ModeReadWrite, KOSFile::ShareAll,
                           KOSFile::AccessNormal, KOSFile::OpenCreate | 0x40));
    DirectBuffer buffer;
    ASSERT_EQ(0, buffer.changeSize(8192));
    ASSERT_EQ(0, file.attachBuffer(&buffer));
    ASSERT_EQ(0, buffer.startDirectWrite(&file, 4096, 4096, 4096));
    buffer.waitForIo();
    ASSERT_EQ(0, buffer.startRead(8192, 8192));
    buffer.waitForIo();
    EXPECT_EQ(KOS_FE_EOF, buffer.getIoResult());

    // Refused: commit, allocate, read, close; each with its text and default.
    struct Refusal {
        KOSFile::FileOp op;
        const char* text;
        int expected;
        std::function<int()> run;
    };
    const std::vector<Refusal> refusals = {
        {KOSFile::FileOpCommit, "[Diag File commit]", KOS_FE_IO, [&] { return file.commit(); }},
        {KOSFile::FileOpAllocate, "[Diag File allocate]", KOS_FE_IO,
         [&] {
             file.setInitialSize(1 << 20);
             return file.allocate();
         }},
        {KOSFile::FileOpRead, "[Diag File read]", KOS_FE_IO,
         [&] {
             int result = buffer.startRead(0, 4096);
             EXPECT_FALSE(buffer.isIoInProgress());
             EXPECT_EQ(result, buffer.getIoResult());
             EXPECT_EQ(0u, buffer.getIoLength());
             return result;
         }},
        {KOSFile::FileOpClose, "[Diag File close]", KOS_FE_CLOSE, [&] { return file.close(); }},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.text);
        recorder().failNth(r.op, 1, EIO);
        EXPECT_EQ(r.expected, r.run());
        EXPECT_NE(std::string::npos, processLogText().find(std::string(r.text) + " error - " +
                                                           errorText(EIO) + ", file: " + name));
    }
    EXPECT_TRUE(file.isOpen());
    EXPECT_EQ(12288u, sizeOf(name)); // the refused allocate did nothing
    recorder().failNth(KOSFile::FileOpReset, 0, 0);
    ASSERT_EQ(0, file.detachBuffer(&buffer));
    EXPECT_EQ(0, file.close());

    // open, write, read, read (3 refusals between), close with its commit.
    std::vector<int> ops = recorder().ops();
    EXPECT_EQ((std::vector<int>{3, 7, 6, 5, 9, 6, 4, 4, 5}), ops);
    std::vector<Recorder::Call> writes = recorder().callsOf(KOSFile::FileOpWrite);
    ASSERT_EQ(1u, writes.size());
    EXPECT_EQ(8192u, writes[0].offset);
    EXPECT_EQ(4096u, writes[0].length);
    EXPECT_EQ(static_cast<char*>(buffer.getData()) + 4096, writes[0].data);
    EXPECT_EQ(&buffer, writes[0].buffer);
    EXPECT_EQ(7, writes[0].userData);
    for (const Recorder::Call& c : recorder().calls) {
        if (c.op != KOSFile::FileOpRead && c.op != KOSFile::FileOpWrite) {
            EXPECT_EQ(nullptr, c.buffer);
        }
    }
}

// Switches the platform's zero-filled extents off for a test.
class DiagWithoutNullExtents : public KOSDiagDirectFile {
public:
    DiagWithoutNullExtents(bool off)
        : KOSDiagDirectFile(Recorder::direct, 0), previous(supportsNullExtents) {
        if (off) supportsNullExtents = false;
    }
    ~DiagWithoutNullExtents() override { supportsNullExtents = previous; }

private:
    bool previous;
};

TEST_F(DiagFileTest, AllocateWritesOneSectorOrEveryChunk) {
    const uint64_t size = 1048576;
    for (bool off : {false, true}) {
        SCOPED_TRACE(off ? "without null extents" : "with null extents");
        recorder().clear();
        std::string name = dir.file(off ? "full" : "sparse");
        DiagWithoutNullExtents file(off);
        ASSERT_EQ(0, file.open(name.c_str(), KOSFile::ModeReadWrite, KOSFile::ShareAll,
                               KOSFile::AccessNormal, KOSFile::OpenCreate | 0x40));
        file.setInitialSize(size);
        ASSERT_EQ(0, file.allocate());
        EXPECT_EQ(size, sizeOf(name));
        std::vector<Recorder::Call> writes = recorder().callsOf(KOSFile::FileOpWrite);
        if (off) {
            ASSERT_EQ(8u, writes.size());
            for (unsigned i = 0; i < 8; ++i) {
                EXPECT_EQ(uint64_t(i) * 131072, writes[i].offset);
                EXPECT_EQ(131072u, writes[i].length);
            }
        } else {
            ASSERT_EQ(1u, writes.size());
            EXPECT_EQ(size - file.getSectorBytes(), writes[0].offset);
            EXPECT_EQ(file.getSectorBytes(), writes[0].length);
        }
        ASSERT_FALSE(writes.empty());
        EXPECT_NE(nullptr, writes[0].buffer);
        std::vector<int> ops = recorder().ops();
        EXPECT_EQ(3, ops.front());
        EXPECT_EQ(9, ops[1]);
        EXPECT_EQ(5, ops.back()); // committed at the end

        // A write refused half-way ends the allocation with that error.
        if (off) {
            recorder().failNth(KOSFile::FileOpWrite, 3, EIO);
            file.setInitialSize(2 * size);
            EXPECT_EQ(KOS_FE_IO, file.allocate());
            EXPECT_EQ(nullptr, file.getAttachedBuffers());
            EXPECT_NE(std::string::npos,
                      processLogText().find("[KOSDirectFile::allocate] i/o error = 5033"));
        }
        EXPECT_EQ(0, file.close());
    }
}

} // namespace
