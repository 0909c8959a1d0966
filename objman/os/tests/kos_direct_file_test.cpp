// ctest-label: concurrency
// Direct files and their buffers: aligned transfers on a disk, on tmpfs and
// through the buffered fallback, with and without overlapped I/O; pending
// transfers, cancellation, close and commit waiting for transfers; full
// disks; pre-allocation; the buffer lists and the hand-over queue.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <linux/magic.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "file_services.h"
#include "kelp_test_ini.h"
#include "kelp_test_log.h"
#include "kelp_test_support.h"
#include "kom_log.h"
#include "kos_direct_file.h"
#include "kos_services.h"

// Own ini file: a failed assertion leaves its crash log in a temporary folder.
KELPTEST_OWN_INI_FILE();

namespace {

using kelptest::processLogText;

bool logHas(const std::string& text) {
    return processLogText().find(text) != std::string::npos;
}

std::string errorText(int error) {
    return kosGetSystemErrorText(error).c_string();
}

uint64_t sizeOf(const std::string& file) {
    struct stat st;
    return ::stat(file.c_str(), &st) == 0 ? uint64_t(st.st_size) : ~uint64_t(0);
}

bool isTmpfs(const std::string& dir) {
    struct statfs fs;
    return ::statfs(dir.c_str(), &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

// Whether the file system of dir takes O_DIRECT.
bool allowsDirectIO(const std::string& dir) {
    std::string probe = dir + "/.direct-probe-" + std::to_string(getpid());
    int fd = ::open(probe.c_str(), O_CREAT | O_RDWR | O_DIRECT, 0600);
    if (fd >= 0) ::close(fd);
    ::unlink(probe.c_str());
    return fd >= 0;
}

// A directory on a disk-backed file system: the test's temporary directory,
// or (when that is tmpfs) a fresh directory beside the built programs.
class DiskDir {
public:
    explicit DiskDir(const kelptest::TempDir& temp) {
        if (!isTmpfs(temp.path())) {
            path_ = temp.path();
            return;
        }
        path_ = kelptest::binDir() + "/direct-test-" + std::to_string(getpid());
        ::mkdir(path_.c_str(), 0700);
        own_ = true;
    }
    ~DiskDir() {
        if (own_) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    bool own_ = false;
};

// The I/O-thread side of a full disk: counts the waits, gives up after some.
std::atomic<unsigned> diskFullWaits{0};
std::atomic<unsigned> giveUpAfter{0};
bool countingDiskFullWait(unsigned attempt) {
    ++diskFullWaits;
    return attempt < giveUpAfter.load();
}

class DirectFileTest : public ::testing::Test {
protected:
    void TearDown() override {
        KOSDirectFile::pauseTransfersForTests(false);
        KOSFile::refuseDirectIOForTests(false);
        KOSFile::setDiskFullWaitForTests(nullptr);
        KOSFile::enableDialogs();
    }

    // Opens name read-write, created when missing, unbuffered and write-through.
    static void openFile(KOSDirectFile& file, const std::string& name, bool async = true,
                         unsigned flags = KOSFile::OpenUnbuffered | KOSFile::OpenWriteThrough) {
        if (!async) file.disableAsyncIO();
        ASSERT_EQ(0, file.open(name.c_str(), KOSFile::ModeReadWrite, KOSFile::ShareAll,
                               KOSFile::AccessNormal, KOSFile::OpenAlways | flags));
    }
    static void fill(DirectBuffer& buffer, char seed) {
        auto* p = static_cast<char*>(buffer.getData());
        for (unsigned i = 0; i < buffer.getLength(); ++i)
            p[i] = char(seed + i % 251);
    }

    kelptest::TempDir dir;
};

TEST_F(DirectFileTest, AlignedTransfersOnEveryKindOfFileSystem) {
    DiskDir disk(dir);
    std::string shmName = "/dev/shm/kos-direct-" + std::to_string(getpid());
    struct Case {
        const char* what;
        std::string name;
        bool refuseDirect;
        bool expectDirect;
    };
    const std::vector<Case> cases = {
        {"disk", disk.path() + "/data", false, allowsDirectIO(disk.path())},
        {"tmpfs", shmName, false, allowsDirectIO("/dev/shm")},
        {"buffered fallback", dir.file("fallback"), true, false},
    };
    for (const Case& c : cases) {
        for (bool async : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (async ? ", overlapped" : ", synchronous"));
            ::unlink(c.name.c_str());
            KOSFile::refuseDirectIOForTests(c.refuseDirect);
            KOSDirectFile file;
            openFile(file, c.name, async);
            EXPECT_EQ(c.expectDirect, file.isDirectIO());
            EXPECT_FALSE(file.isBuffered());
            EXPECT_EQ(async, file.isAsyncIO());
            const unsigned sector = file.getSectorBytes();
            EXPECT_EQ(uint32_t(sysconf(_SC_PAGESIZE)), file.getBuffAlignment());

            DirectBuffer out, in;
            ASSERT_EQ(0, out.changeSize(2 * sector));
            ASSERT_EQ(0, in.changeSize(2 * sector));
            EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(out.getData()) % file.getBuffAlignment());
            ASSERT_EQ(0, file.attachBuffer(&out));
            ASSERT_EQ(0, file.attachBuffer(&in));
            fill(out, 'a');
            ASSERT_EQ(0, out.putData("HEAD", 0, 4));
            EXPECT_TRUE(out.isDirty());

            // Written past a hole at sector 3.
            ASSERT_EQ(0, out.startWrite(&file, 3 * sector, 2 * sector));
            out.waitForIo();
            EXPECT_FALSE(out.isIoInProgress());
            EXPECT_EQ(0, out.getIoResult());
            EXPECT_EQ(2 * sector, out.getIoLength());
            EXPECT_EQ(3u * sector, out.getIoAddress());
            EXPECT_FALSE(out.isDirty());
            EXPECT_EQ(0u, out.getDataLength());
            EXPECT_EQ(1u, file.getWrites());
            EXPECT_EQ(2u * sector, file.getBytesWritten());
            EXPECT_EQ(0, file.commit());

            ASSERT_EQ(0, in.startRead(3 * sector, 2 * sector));
            in.waitForIo();
            EXPECT_EQ(0, in.getIoResult());
            EXPECT_TRUE(in.getIoIsRead());
            EXPECT_EQ(0, std::memcmp(in.getData(), out.getData(), 2 * sector));
            EXPECT_EQ(1u, file.getReads());

            // The read/write pair of the base class is not for direct files.
            char byte = 0;
            EXPECT_EQ(1068, file.read(&byte, 0, 1));
            EXPECT_EQ(1068, file.write(&byte, 0, 1));

            // Sizing sets the end directly (no single-byte writes).
            EXPECT_EQ(0, file.changeSize(10 * sector + 1));
            uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
            EXPECT_EQ((10 * sector + page) / page * page, file.getFileLength());
            EXPECT_EQ(0, file.close());

            std::string content = kelptest::readFile(c.name);
            ASSERT_GE(content.size(), 5u * sector);
            EXPECT_EQ(std::string(3 * sector, '\0'), content.substr(0, 3 * sector));
            EXPECT_EQ(0, std::memcmp(content.data() + 3 * sector, out.getData(), 2 * sector));
            EXPECT_EQ("HEAD", content.substr(3 * sector, 4));
        }
    }
    ::unlink(shmName.c_str());
}

TEST_F(DirectFileTest, ReadReachingTheEndOfTheFile) {
    std::string name = dir.file("short");
    kelptest::writeFile(name, std::string(512, 'z'));
    for (bool async : {true, false}) {
        SCOPED_TRACE(async ? "overlapped" : "synchronous");
        KOSDirectFile file;
        openFile(file, name, async, 0);
        DirectBuffer buffer;
        ASSERT_EQ(0, buffer.changeSize(1024));
        ASSERT_EQ(0, file.attachBuffer(&buffer));
        ASSERT_EQ(0, buffer.putData("x", 100, 1));
        ASSERT_EQ(0, buffer.startRead(0, 1024));
        buffer.waitForIo();
        EXPECT_EQ(KOS_FE_EOF, buffer.getIoResult());
        EXPECT_EQ(512u, buffer.getIoLength());
        EXPECT_FALSE(buffer.isDirty());
        EXPECT_EQ(0u, buffer.getDataStartOffset());
        EXPECT_EQ(0u, buffer.getDataEndOffset());
        EXPECT_EQ(std::string(512, 'z'), std::string(static_cast<char*>(buffer.getData()), 512));
        EXPECT_EQ(0, file.close());
    }
}

TEST_F(DirectFileTest, BufferChecksItsOwnState) {
    std::string name = dir.file("state");
    KOSDirectFile file, other;
    openFile(file, name);
    openFile(other, dir.file("other"));
    DirectBuffer buffer;

    // Not attached: no transfer.
    ASSERT_EQ(0, buffer.changeSize(4096));
    EXPECT_EQ(EINVAL, buffer.startRead(0, 512));
    EXPECT_EQ(EINVAL, buffer.getError());
    EXPECT_FALSE(buffer.isIoInProgress());
    EXPECT_TRUE(logHas("DirectBuffer::startRead [unattached buffer] error - "));
    EXPECT_EQ(0u, file.getReads());

    // Attached twice, detached from the wrong file.
    ASSERT_EQ(0, file.attachBuffer(&buffer));
    EXPECT_EQ(file.getAttachedBuffers(), &buffer);
    EXPECT_EQ(EINVAL, other.attachBuffer(&buffer));
    EXPECT_EQ(&file, buffer.getFile());
    EXPECT_TRUE(logHas("[DirectBuffer::setFile] file buffer mismatch: attached file name " + name));
    EXPECT_EQ(EINVAL, other.detachBuffer(&buffer));
    EXPECT_TRUE(
        logHas("[KOSDirectFile::detachBuffer] file buffer mismatch: buffer file name " + name));

    // A transfer outside the data area is refused.
    EXPECT_EQ(EINVAL, buffer.startDirectWrite(&file, 0, 3584, 1024));
    EXPECT_EQ(EINVAL, buffer.startRead(0, 8192));
    EXPECT_FALSE(buffer.isIoInProgress());
    EXPECT_EQ(0u, file.getWrites() + file.getReads());

    // putData widens the dirty range from 0 on a clean buffer.
    ASSERT_EQ(0, buffer.putData("0123456789", 100, 10));
    ASSERT_EQ(0, buffer.putData(std::string(50, 'p').data(), 100, 50));
    EXPECT_EQ(0u, buffer.getDataStartOffset());
    EXPECT_EQ(150u, buffer.getDataEndOffset());
    EXPECT_EQ(150u, buffer.getDataLength());
    ASSERT_EQ(0, buffer.putData("q", 3000, 1));
    EXPECT_EQ(3001u, buffer.getDataLength());

    // startDirectWrite moves only its range, to the same place in the file.
    ASSERT_EQ(0, buffer.startDirectWrite(&file, 8192, 1024, 512));
    buffer.waitForIo();
    EXPECT_EQ(0, buffer.getIoResult());
    EXPECT_EQ(1024u, buffer.getIoDataOffset());
    EXPECT_EQ(0, file.commit());
    EXPECT_EQ(8192u + 1024 + 512, sizeOf(name));

    // changeSize clears the ranges.
    buffer.setStartAddress(10);
    buffer.setEndAddress(20);
    ASSERT_EQ(0, buffer.changeSize(8192));
    EXPECT_EQ(8192u, buffer.getLength());
    EXPECT_EQ(0u, buffer.getStartAddress());
    EXPECT_EQ(0u, buffer.getEndAddress());

    // Unattached buffers detach with "<null>"; the file's list follows.
    DirectBuffer loose;
    EXPECT_EQ(EINVAL, file.detachBuffer(&loose));
    EXPECT_TRUE(logHas("[KOSDirectFile::detachBuffer] file buffer mismatch: buffer file name "
                       "<null>"));
    {
        DirectBuffer transient;
        ASSERT_EQ(0, file.attachBuffer(&transient));
        EXPECT_EQ(&transient, file.getAttachedBuffers());
    }
    EXPECT_EQ(&buffer, file.getAttachedBuffers()); // a destroyed buffer leaves the list
    ASSERT_EQ(0, file.detachBuffer(&buffer));
    EXPECT_EQ(nullptr, buffer.getFile());
    EXPECT_EQ(nullptr, file.getAttachedBuffers());

    // Destroying a file detaches its buffers.
    {
        KOSDirectFile scoped;
        openFile(scoped, dir.file("scoped"));
        ASSERT_EQ(0, scoped.attachBuffer(&buffer));
    }
    EXPECT_EQ(nullptr, buffer.getFile());
}

TEST_F(DirectFileTest, PendingTransferRefusesOtherOperations) {
    struct Case {
        bool pendingRead;
        const char* what;
        std::function<int(DirectBuffer&, KOSDirectFile&)> op;
        int expected;
        const char* logText;
    };
    const std::vector<Case> cases = {
        {false, "second write",
         [](DirectBuffer& b, KOSDirectFile& f) { return b.startWrite(&f, 0, 512); },
         KOS_FE_WRITE_ABORTED, "[DirectBuffer::startWrite] inuse buffer error"},
        {false, "aligned write",
         [](DirectBuffer& b, KOSDirectFile& f) { return b.startDirectWrite(&f, 0, 0, 512); },
         KOS_FE_WRITE_ABORTED, "[DirectBuffer:startAlignedWrite] inuse buffer error"},
        {true, "aligned write",
         [](DirectBuffer& b, KOSDirectFile& f) { return b.startDirectWrite(&f, 0, 0, 512); },
         KOS_FE_READ_ABORTED, "[DirectBuffer::startAlignedWrite] inuse buffer error"},
        {false, "read", [](DirectBuffer& b, KOSDirectFile&) { return b.startRead(0, 512); },
         KOS_FE_WRITE_ABORTED, "[DirectBuffer::startRead] inuse buffer error"},
        {false, "putData", [](DirectBuffer& b, KOSDirectFile&) { return b.putData("x", 0, 1); },
         KOS_FE_WRITE_ABORTED, "[DirectBuffer:putData] inuse buffer error"},
        {true, "putData", [](DirectBuffer& b, KOSDirectFile&) { return b.putData("x", 0, 1); },
         KOS_FE_READ_ABORTED, "[DirectBuffer::putData] inuse buffer error"},
        {false, "changeSize", [](DirectBuffer& b, KOSDirectFile&) { return b.changeSize(512); },
         KOS_FE_WRITE_ABORTED, "[DirectBuffer::changeSize] waiting on I/O error"},
        {false, "detach", [](DirectBuffer& b, KOSDirectFile& f) { return f.detachBuffer(&b); },
         KOS_FE_WRITE_ABORTED, "[DirectBuffer:setFile] inuse buffer error"},
        {true, "detach", [](DirectBuffer& b, KOSDirectFile& f) { return f.detachBuffer(&b); },
         KOS_FE_READ_ABORTED, "[DirectBuffer::setFile] inuse buffer error"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + (c.pendingRead ? " while reading" : " while writing"));
        std::string name = dir.file("pending" + std::to_string(index++));
        kelptest::writeFile(name, std::string(4096, 'o'));
        KOSDirectFile file;
        openFile(file, name);
        DirectBuffer buffer;
        ASSERT_EQ(0, buffer.changeSize(4096));
        ASSERT_EQ(0, file.attachBuffer(&buffer));
        std::memset(buffer.getData(), 'n', 4096);

        KOSDirectFile::pauseTransfersForTests(true);
        ASSERT_EQ(0, c.pendingRead ? buffer.startRead(0, 1024) : buffer.startWrite(&file, 0, 1024));
        EXPECT_FALSE(buffer.isIoComplete());
        EXPECT_FALSE(buffer.ioCompleteEventWait(0));
        EXPECT_EQ(c.expected, c.op(buffer, file));
        EXPECT_EQ(c.expected, buffer.getError());
        EXPECT_TRUE(
            logHas(std::string(c.logText) + " - " + errorText(EINPROGRESS) + ", file: " + name));
        EXPECT_TRUE(buffer.isIoInProgress());
        EXPECT_EQ(&file, buffer.getFile());

        // The first transfer goes on untouched.
        KOSDirectFile::pauseTransfersForTests(false);
        buffer.waitOnlyForIoComplete();
        EXPECT_TRUE(buffer.isIoInProgress()); // done, but not yet taken
        EXPECT_TRUE(buffer.ioCompleteEventWait(0));
        EXPECT_FALSE(buffer.waitForIo()); // complete already: taken without waiting
        buffer.ioCompleteEventReset();
        EXPECT_FALSE(buffer.ioCompleteEventWait(0));
        EXPECT_EQ(0, buffer.getIoResult());
        EXPECT_EQ(1024u, buffer.getIoLength());
        EXPECT_EQ(0, file.close());
        std::string content = kelptest::readFile(name);
        EXPECT_EQ(std::string(1024, c.pendingRead ? 'o' : 'n'), content.substr(0, 1024));
        EXPECT_EQ(std::string(3072, 'o'), content.substr(1024));
        if (c.pendingRead) {
            EXPECT_EQ(std::string(1024, 'o'),
                      std::string(static_cast<char*>(buffer.getData()), 1024));
        }
    }
}

TEST_F(DirectFileTest, CancelAbortsQueuedTransfers) {
    std::string name = dir.file("cancel");
    kelptest::writeFile(name, std::string(4096, 'o'));
    KOSDirectFile file;
    openFile(file, name);
    DirectBuffer writer, reader;
    ASSERT_EQ(0, writer.changeSize(4096));
    ASSERT_EQ(0, reader.changeSize(4096));
    ASSERT_EQ(0, file.attachBuffer(&writer));
    ASSERT_EQ(0, file.attachBuffer(&reader));
    ASSERT_EQ(0, writer.putData(std::string(4096, 'w').data(), 0, 4096));

    KOSDirectFile::pauseTransfersForTests(true);
    ASSERT_EQ(0, writer.startWrite(&file, 0, 4096));
    ASSERT_EQ(0, reader.startRead(0, 4096));
    EXPECT_EQ(0, writer.ioCancel());
    // Both are complete now, as aborted (bounded: a lost cancel must not hang).
    EXPECT_TRUE(kelptest::waitFor([&] { return writer.isIoComplete(); }));
    EXPECT_TRUE(kelptest::waitFor([&] { return reader.isIoComplete(); }));
    EXPECT_EQ(KOS_FE_WRITE_ABORTED, writer.getIoResult());
    EXPECT_EQ(KOS_FE_READ_ABORTED, reader.getIoResult());
    EXPECT_TRUE(writer.isDirty()); // to be written again
    EXPECT_EQ(4096u, writer.getDataLength());
    KOSDirectFile::pauseTransfersForTests(false);

    EXPECT_EQ(0, file.close());
    EXPECT_EQ(std::string(4096, 'o'), kelptest::readFile(name));

    // Cancelling with nothing queued does nothing.
    openFile(file, name);
    ASSERT_EQ(0, writer.startWrite(&file, 0, 4096));
    writer.waitForIo();
    EXPECT_EQ(0, writer.ioCancel());
    EXPECT_EQ(0, writer.getIoResult());
    EXPECT_EQ(0, file.close());
    EXPECT_EQ(std::string(4096, 'w'), kelptest::readFile(name));
}

TEST_F(DirectFileTest, CloseWaitsForTransfersInFlight) {
    std::string name = dir.file("close");
    KOSDirectFile file;
    openFile(file, name);
    DirectBuffer buffer;
    ASSERT_EQ(0, buffer.changeSize(4096));
    ASSERT_EQ(0, file.attachBuffer(&buffer));
    std::memset(buffer.getData(), 'c', 4096);

    KOSDirectFile::pauseTransfersForTests(true);
    ASSERT_EQ(0, buffer.startWrite(&file, 0, 4096));
    std::atomic<int> closed{-1};
    std::thread closer([&] { closed = file.close(); });
    std::string waiting = "[KOSDirectFile::close] wait on inuse buffer error - " +
                          errorText(EINPROGRESS) + ", file: " + name;
    EXPECT_TRUE(kelptest::waitFor([&] { return logHas(waiting); }));
    EXPECT_EQ(-1, closed.load());
    KOSDirectFile::pauseTransfersForTests(false);
    closer.join();
    EXPECT_EQ(0, closed.load());
    EXPECT_FALSE(file.isOpen());
    EXPECT_FALSE(buffer.isIoInProgress());
    EXPECT_EQ(0, buffer.getIoResult());
    EXPECT_EQ(std::string(4096, 'c'), kelptest::readFile(name));
}

TEST_F(DirectFileTest, FullDiskWaitsForSpaceOrFailsAtOnce) {
    KOSFile::suppressDialogs();
    KOSFile::setDiskFullWaitForTests(countingDiskFullWait);
    for (bool async : {true, false}) {
        for (bool noWait : {false, true}) {
            SCOPED_TRACE(std::string(async ? "overlapped" : "synchronous") +
                         (noWait ? ", no wait" : ", wait"));
            KOSDirectFile file;
            if (!async) file.disableAsyncIO();
            ASSERT_EQ(0, file.open("/dev/full", KOSFile::ModeWriteExisting, KOSFile::ShareAll,
                                   KOSFile::AccessNormal, noWait ? 0x100u : 0u));
            DirectBuffer buffer;
            ASSERT_EQ(0, buffer.changeSize(4096));
            ASSERT_EQ(0, file.attachBuffer(&buffer));
            diskFullWaits = 0;
            giveUpAfter = 3;
            int started = buffer.startWrite(&file, 0, 4096);
            if (async) {
                ASSERT_EQ(0, started);
                // A failed write fails the commit.
                EXPECT_EQ(KOS_FE_DISK_FULL, file.commit());
                EXPECT_FALSE(buffer.isIoInProgress());
            } else {
                EXPECT_EQ(KOS_FE_DISK_FULL, started);
            }
            EXPECT_EQ(KOS_FE_DISK_FULL, buffer.getIoResult());
            EXPECT_EQ(noWait ? 0u : 3u, diskFullWaits.load());
            EXPECT_EQ(0u, file.getWrites());
            EXPECT_EQ(0, file.close());
        }
    }
}

// Switches the platform's zero-filled extents off for a test.
class NoNullExtents : public KOSDirectFile {
public:
    explicit NoNullExtents(bool off) : previous(supportsNullExtents) {
        if (off) supportsNullExtents = false;
    }
    ~NoNullExtents() override { supportsNullExtents = previous; }

private:
    bool previous;
};

TEST_F(DirectFileTest, AllocatePreparesTheInitialSize) {
    const uint64_t size = 1048576;
    for (bool withoutNullExtents : {false, true}) {
        SCOPED_TRACE(withoutNullExtents ? "zeros written" : "last sector written");
        std::string name = dir.file(withoutNullExtents ? "zeros" : "sparse");
        kelptest::writeFile(name, "existing");
        NoNullExtents file(withoutNullExtents);
        openFile(file, name);
        file.setInitialSize(size);
        EXPECT_EQ(size, file.getInitialSize());
        ASSERT_EQ(0, file.allocate());
        EXPECT_EQ(size, file.getFileSize());
        EXPECT_EQ(size, file.getFileLength());
        EXPECT_EQ(withoutNullExtents ? 8u : 1u, file.getWrites());
        EXPECT_EQ(withoutNullExtents ? size : file.getSectorBytes(), file.getBytesWritten());
        EXPECT_EQ(nullptr, file.getAttachedBuffers());
        EXPECT_EQ(0, file.close());
        std::string content = kelptest::readFile(name);
        ASSERT_EQ(size, content.size());
        EXPECT_EQ(withoutNullExtents ? std::string(8, '\0') : std::string("existing"),
                  content.substr(0, 8));
        EXPECT_EQ(std::string(size - 8, '\0'), content.substr(8));
    }
}

TEST(DirectBufferDeathTest, MisuseStopsTheProcess) {
    kelptest::TempDir dir;
    KOSDirectFile file, other;
    ASSERT_EQ(0, file.open(dir.file("a").c_str(), KOSFile::ModeReadWrite, KOSFile::ShareAll,
                           KOSFile::AccessNormal, KOSFile::OpenAlways));
    ASSERT_EQ(0, other.open(dir.file("b").c_str(), KOSFile::ModeReadWrite, KOSFile::ShareAll,
                            KOSFile::AccessNormal, KOSFile::OpenAlways));
    DirectBuffer buffer, loose;
    ASSERT_EQ(0, buffer.changeSize(4096));
    ASSERT_EQ(0, loose.changeSize(4096));
    ASSERT_EQ(0, file.attachBuffer(&buffer));
    struct Case {
        const char* expression;
        std::function<void()> misuse;
    };
    const std::vector<Case> cases = {
        {"_file != 0 && pTargetFile == _file", [&] { buffer.startWrite(&other, 0, 512); }},
        {"_file != 0 && pTargetFile == _file", [&] { loose.startDirectWrite(&file, 0, 0, 512); }},
        {"destOffset + length <= _length", [&] { buffer.putData("xy", 4095, 2); }},
        {"_pinCount > 0", [&] { buffer.unPin(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        EXPECT_EXIT(c.misuse(), ::testing::ExitedWithCode(255), "");
        EXPECT_TRUE(logHas(std::string("Assertion failed: (") + c.expression + ") in komos"));
    }
    EXPECT_EQ(0u, file.getWrites());
}

TEST(DirectBufferPins, CountAcrossThreads) {
    DirectBuffer buffer;
    EXPECT_FALSE(buffer.isPinned());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                buffer.pin();
                buffer.unPin();
                buffer.pin();
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(4000, buffer.getPinCount());
    EXPECT_TRUE(buffer.isPinned());
}

TEST(BufferLists, FifoAndPool) {
    DirectBuffer a, b, c;
    BufferFifo fifo;
    DirectBuffer* got = &a;
    EXPECT_FALSE(fifo.get(got));
    EXPECT_EQ(nullptr, got);
    fifo.put(&a);
    EXPECT_TRUE(fifo.hasOneEntry());
    fifo.put(&b);
    fifo.put(&c);
    EXPECT_EQ(3u, fifo.getDepth());
    for (DirectBuffer* expected : {&a, &b, &c}) {
        ASSERT_TRUE(fifo.get(got));
        EXPECT_EQ(expected, got);
    }
    EXPECT_TRUE(fifo.hasNoEntries());
    fifo.put(&b); // the tail was cleared with the last entry
    EXPECT_EQ(&b, fifo.getHeadPtr());
    ASSERT_TRUE(fifo.get(got));

    // Ranges: a 0-99, b 100-199, c 150-299 (overlaps b).
    a.setStartAddress(0);
    a.setEndAddress(99);
    b.setStartAddress(100);
    b.setEndAddress(199);
    c.setStartAddress(150);
    c.setEndAddress(299);
    BufferPool pool;
    EXPECT_TRUE(pool.isEmpty());
    pool.add(&a);
    pool.add(&c);
    pool.addAfter(&a, &b);
    EXPECT_EQ(3u, pool.getCount());
    EXPECT_EQ(&a, pool.getHeadPtr());
    EXPECT_EQ(&c, pool.getTailPtr());
    EXPECT_EQ(&b, a.getNext());
    EXPECT_EQ(&a, b.getPrior());
    struct Lookup {
        uint64_t offset;
        DirectBuffer* expected;
    };
    for (const Lookup& l :
         {Lookup{0, &a}, Lookup{99, &a}, Lookup{100, &b}, Lookup{199, &b}, Lookup{160, &b},
          Lookup{200, &c}, Lookup{299, &c}, Lookup{300, nullptr}}) {
        SCOPED_TRACE(l.offset);
        EXPECT_EQ(l.expected, pool.getBuffer(l.offset));
    }
    pool.remove(&b);
    EXPECT_EQ(nullptr, b.getNext());
    EXPECT_EQ(nullptr, b.getPrior());
    EXPECT_EQ(&c, pool.getBuffer(160));
    pool.remove(&c);
    EXPECT_EQ(&a, pool.getTailPtr());
    pool.addAfter(&a, &c);
    EXPECT_EQ(&c, pool.getTailPtr());
    pool.remove(&a);
    pool.remove(&c);
    EXPECT_TRUE(pool.isEmpty());
    EXPECT_EQ(nullptr, pool.getHeadPtr());
    EXPECT_EQ(nullptr, pool.getTailPtr());
}

TEST(BufferLists, QueueHandsBuffersToAConsumer) {
    BufferQueue queue;
    EXPECT_FALSE(queue.qInsertEvent().wait(0u));
    EXPECT_EQ(nullptr, queue.qRemove());

    constexpr int count = 200;
    std::vector<std::unique_ptr<DirectBuffer>> buffers;
    for (int i = 0; i < count; ++i) {
        buffers.push_back(std::make_unique<DirectBuffer>());
        buffers.back()->setStartAddress(uint64_t(i));
    }
    std::vector<uint64_t> received;
    std::thread consumer([&] {
        while (received.size() < size_t(count)) {
            ASSERT_TRUE(queue.qWait());
            while (DirectBuffer* b = queue.qRemove())
                received.push_back(b->getStartAddress());
        }
    });
    for (auto& b : buffers)
        queue.qInsert(b.get());
    consumer.join();
    ASSERT_EQ(size_t(count), received.size());
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(uint64_t(i), received[i]);

    // The event follows the depth.
    EXPECT_EQ(0u, queue.qDepth());
    EXPECT_FALSE(queue.qInsertEvent().wait(0u));
    queue.qInsert(buffers[0].get());
    queue.qInsert(buffers[1].get());
    EXPECT_EQ(2u, queue.qDepth());
    EXPECT_TRUE(queue.qInsertEvent().wait(0u));
    EXPECT_EQ(buffers[0].get(), queue.qRemove());
    EXPECT_TRUE(queue.qInsertEvent().wait(0u));
    EXPECT_EQ(buffers[1].get(), queue.qRemove());
    EXPECT_FALSE(queue.qInsertEvent().wait(0u));
}

TEST_F(DirectFileTest, ManyBuffersInFlightFromSeveralThreads) {
    std::string name = dir.file("many");
    KOSDirectFile file;
    openFile(file, name);
    constexpr unsigned blocks = 32, blockSize = 4096;
    std::vector<std::unique_ptr<DirectBuffer>> buffers;
    for (unsigned i = 0; i < blocks; ++i) {
        buffers.push_back(std::make_unique<DirectBuffer>());
        ASSERT_EQ(0, buffers.back()->changeSize(blockSize));
        std::memset(buffers.back()->getData(), 'A' + int(i % 26), blockSize);
        ASSERT_EQ(0, file.attachBuffer(buffers.back().get()));
    }
    // Each thread starts its own buffers, then waits for them.
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (unsigned i = t; i < blocks; i += 4)
                EXPECT_EQ(0, buffers[i]->startWrite(&file, uint64_t(i) * blockSize, blockSize));
            for (unsigned i = t; i < blocks; i += 4) {
                buffers[i]->waitForIo();
                EXPECT_EQ(0, buffers[i]->getIoResult());
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(0, file.commit());
    EXPECT_EQ(blocks, file.getWrites());
    std::string content = kelptest::readFile(name);
    ASSERT_EQ(size_t(blocks) * blockSize, content.size());
    for (unsigned i = 0; i < blocks; ++i)
        EXPECT_EQ(std::string(blockSize, char('A' + i % 26)),
                  content.substr(size_t(i) * blockSize, blockSize));
    for (auto& b : buffers)
        ASSERT_EQ(0, file.detachBuffer(b.get()));
    EXPECT_EQ(0, file.close());
}

} // namespace
