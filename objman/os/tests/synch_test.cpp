// ctest-label: concurrency
// The in-process locks and counters: mutual exclusion and recursion of each
// lock, the reader/writer protocol of the group lock (a waiting writer
// keeps new readers out), contention counts and the lock log, registration
// numbers, the interlocked counters, and misuse caught by assertions.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "kelp_test_log.h"
#include "kelp_test_support.h"
#include "kom_log.h"
#include "kos_config.h"
#include "synch.h"

namespace {

// The log reads its settings once per process; the lock log's trace mask
// is on, so its frame lines appear. A death test's re-executed child finds
// the same directory through the environment.
class SynchEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        const char* inherited = std::getenv("KELP_SYNCH_TEST_DIR");
        if (inherited) {
            path = inherited;
        } else {
            dir = std::make_unique<kelptest::TempDir>();
            path = dir->path();
            setenv("KELP_SYNCH_TEST_DIR", path.c_str(), 1);
            kelptest::writeFile(path + "/Kelp.ini", "[KelpLog]\nLogDirectory=" + path +
                                                        "/logs\nLockInfo=1\n"
                                                        "[FaultHandling]\nShowMessageBox=false\n"
                                                        "SuppressProcessDump=true\n"
                                                        "CrashLogDirectory=" +
                                                        path + "/crash\n");
        }
        setIniFileName((path + "/Kelp.ini").c_str(), true);
    }
    void TearDown() override { dir.reset(); }

    static std::string path;

private:
    std::unique_ptr<kelptest::TempDir> dir;
};
std::string SynchEnvironment::path;
[[maybe_unused]] const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new SynchEnvironment);

std::string lockLogText() {
    return kelptest::readFile(SynchEnvironment::path + "/logs/lockinfo.log");
}

using kelptest::processLogText;

// A thread that runs a body and reports when it has finished.
class Worker {
public:
    template <class Body>
    explicit Worker(Body body)
        : thread_([this, body] {
              body();
              done_ = true;
          }) {}
    ~Worker() {
        if (thread_.joinable()) thread_.join();
    }
    bool done() const { return done_.load(); }
    void join() { thread_.join(); }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// ---------------------------------------------------------------------------
// Mutual exclusion, for every lock with acquire and relinquish

template <class Lock> struct MakeLock {
    static std::unique_ptr<Lock> make() { return std::make_unique<Lock>("excl"); }
};
template <> struct MakeLock<RecursiveMutex__> {
    static std::unique_ptr<RecursiveMutex__> make() {
        auto lock = std::make_unique<RecursiveMutex__>("excl");
        lock->setSpinCount(4);
        return lock;
    }
};

template <class Lock> class Exclusion : public ::testing::Test {};
using ExclusiveLocks = ::testing::Types<ThreadMutex__, SpinLock__, RecursiveMutex__, GroupLock2__>;
TYPED_TEST_SUITE(Exclusion, ExclusiveLocks);

TYPED_TEST(Exclusion, ThreadsUpdatingUnderTheLockLoseNothing) {
    auto lock = MakeLock<TypeParam>::make();
    constexpr int Threads = 4, Rounds = 2000;
    long total = 0; // plain: only the lock guards it
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < Rounds; ++i) {
                if (i % 2)
                    ASSERT_TRUE(lock->acquire());
                else
                    while (!lock->tryAcquire()) {
                    }
                long seen = total;
                total = seen + 1;
                ASSERT_TRUE(lock->relinquish());
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(total, long(Threads) * Rounds);
}

// ---------------------------------------------------------------------------
// Recursion

TEST(ThreadMutex, IsRecursiveForItsOwnerAndCountsWaits) {
    ThreadMutex__ mutex("recursive");
    ASSERT_TRUE(mutex.acquire());
    ASSERT_TRUE(mutex.acquire());
    ASSERT_TRUE(mutex.tryAcquire());
    EXPECT_EQ(mutex.getContentionCount(), 0u) << "the owner never waits for itself";

    std::atomic<bool> got{false};
    Worker other([&] {
        mutex.acquire();
        got = true;
        mutex.relinquish();
    });
    // The other thread found it held: its wait is counted before it blocks.
    ASSERT_TRUE(kelptest::waitFor([&] { return mutex.getContentionCount() == 1; }));
    EXPECT_TRUE(mutex.relinquish());
    EXPECT_TRUE(mutex.relinquish());
    EXPECT_FALSE(got) << "still held once";
    EXPECT_TRUE(mutex.relinquish());
    other.join();
    EXPECT_TRUE(got);
    EXPECT_EQ(mutex.getContentionCount(), 1u);
}

TEST(SpinLock, IsNotRecursive) {
    SpinLock__ lock("ignored");
    ASSERT_TRUE(lock.acquire());
    EXPECT_FALSE(lock.tryAcquire()) << "the holder cannot take it again";
    std::atomic<int> other{-1};
    std::thread([&] { other = lock.tryAcquire(); }).join();
    EXPECT_EQ(other, 0);
    EXPECT_TRUE(lock.relinquish());
    EXPECT_TRUE(lock.tryAcquire());
    EXPECT_TRUE(lock.relinquish());
}

TEST(RecursiveMutex, OwnerReleasesAsOftenAsItAcquiredAndStatisticsAreLogged) {
    auto mutex = std::make_unique<RecursiveMutex__>("rmutex-stats");
    ASSERT_TRUE(mutex->acquire());
    ASSERT_TRUE(mutex->tryAcquire());
    std::atomic<int> tried{-1};
    std::thread([&] { tried = mutex->tryAcquire(); }).join();
    EXPECT_EQ(tried, 0);

    std::atomic<bool> got{false};
    Worker waiter([&] {
        mutex->acquire();
        got = true;
        mutex->relinquish();
    });
    EXPECT_TRUE(mutex->relinquish());
    EXPECT_FALSE(got) << "one hold left";
    EXPECT_TRUE(mutex->relinquish());
    waiter.join();
    EXPECT_TRUE(got);
    ASSERT_TRUE(mutex->tryAcquire()) << "free again";
    EXPECT_TRUE(mutex->relinquish());

    mutex.reset();
    EXPECT_NE(processLogText().find("RMutex [rmutex-stats] stats: contended="), std::string::npos);
    EXPECT_NE(processLogText().find("acquired=4, spin count="), std::string::npos)
        << "two holds of the owner, the waiter's and the last try";
}

// ---------------------------------------------------------------------------
// The group lock

// Whether a new reader would be kept out now (a writer holds or waits in
// the writers' section). A reader that gets in leaves again at once.
bool readersKeptOut(GroupLock2__& lock) {
    if (!lock.tryAcquireReadLock()) return true;
    lock.relinquishReadLock();
    return false;
}

TEST(GroupLock, WaitingWriterKeepsNewReadersOut) {
    GroupLock2__ lock("rw");
    std::atomic<int> readersIn{0};
    std::atomic<bool> releaseReaders{false}, writerIn{false}, releaseWriter{false}, thirdIn{false},
        writerSawNoReaders{false};

    std::vector<std::unique_ptr<Worker>> readers;
    for (int i = 0; i < 2; ++i)
        readers.push_back(std::make_unique<Worker>([&] {
            lock.acquireReadLock();
            ++readersIn;
            kelptest::waitFor([&] { return releaseReaders.load(); });
            lock.relinquishReadLock();
        }));
    ASSERT_TRUE(kelptest::waitFor([&] { return readersIn == 2; }));
    EXPECT_FALSE(lock.tryAcquireWriteLock()) << "readers hold it";

    Worker writer([&] {
        lock.acquireWriteLock();
        writerIn = true;
        // Recursive try: succeeds only when no reader is counted.
        writerSawNoReaders = lock.tryAcquireWriteLock();
        if (writerSawNoReaders) lock.relinquishWriteLock();
        kelptest::waitFor([&] { return releaseWriter.load(); });
        lock.relinquishWriteLock();
    });
    ASSERT_TRUE(kelptest::waitFor([&] { return readersKeptOut(lock); }))
        << "the writer waits for the readers inside the writers' section";
    EXPECT_FALSE(writerIn);

    uint32_t contended = lock.getContentionCount();
    Worker third([&] {
        lock.acquireReadLock();
        thirdIn = true;
        lock.relinquishReadLock();
    });
    ASSERT_TRUE(kelptest::waitFor([&] { return lock.getContentionCount() > contended; }))
        << "the third reader waits";
    EXPECT_FALSE(thirdIn);

    releaseReaders = true;
    ASSERT_TRUE(kelptest::waitFor([&] { return writerIn.load(); }));
    EXPECT_TRUE(writerSawNoReaders);
    EXPECT_FALSE(thirdIn) << "the writer goes first";
    releaseWriter = true;
    ASSERT_TRUE(kelptest::waitFor([&] { return thirdIn.load(); }));
}

TEST(GroupLock, TriesFailWhileTheOtherSideHoldsIt) {
    GroupLock2__ lock("tries");
    ASSERT_TRUE(lock.tryAcquireWriteLock()) << "free";
    ASSERT_TRUE(lock.relinquishWriteLock());

    ASSERT_TRUE(lock.acquireReadLock());
    EXPECT_FALSE(lock.tryAcquireWriteLock()) << "a reader holds it";
    EXPECT_TRUE(lock.tryAcquireReadLock()) << "readers share it";
    EXPECT_TRUE(lock.relinquishReadLock());
    EXPECT_TRUE(lock.relinquishReadLock());

    ASSERT_TRUE(lock.acquireWriteLock());
    ASSERT_TRUE(lock.acquire()) << "the writer takes it again";
    std::atomic<int> read{-1}, write{-1};
    std::thread([&] {
        read = lock.tryAcquireReadLock();
        write = lock.tryAcquireWriteLock();
    }).join();
    EXPECT_EQ(read, 0);
    EXPECT_EQ(write, 0);
    // A writer may read inside its own hold.
    EXPECT_TRUE(lock.acquireReadLock());
    EXPECT_TRUE(lock.relinquishReadLock());
    EXPECT_TRUE(lock.relinquish());
    EXPECT_TRUE(lock.relinquishWriteLock());
    EXPECT_TRUE(lock.tryAcquire());
    EXPECT_TRUE(lock.relinquish());
}

TEST(GroupLock, WriteToReadLetsNoWaitingWriterInAndReadToWriteTakesItExclusive) {
    GroupLock2__ lock("convert");
    ASSERT_TRUE(lock.acquireWriteLock());
    std::atomic<bool> writerIn{false};
    uint32_t contended = lock.getContentionCount();
    Worker writer([&] {
        lock.acquireWriteLock();
        writerIn = true;
        lock.relinquishWriteLock();
    });
    ASSERT_TRUE(kelptest::waitFor([&] { return lock.getContentionCount() > contended; }));

    ASSERT_TRUE(lock.writeToReadLock());
    // The writer now holds the section and waits for this reader.
    ASSERT_TRUE(kelptest::waitFor([&] { return readersKeptOut(lock); }));
    EXPECT_FALSE(writerIn);
    ASSERT_TRUE(lock.relinquishReadLock());
    ASSERT_TRUE(kelptest::waitFor([&] { return writerIn.load(); }));
    writer.join();

    ASSERT_TRUE(lock.acquireReadLock());
    ASSERT_TRUE(lock.readToWriteLock());
    std::atomic<int> read{-1};
    std::thread([&] { read = lock.tryAcquireReadLock(); }).join();
    EXPECT_EQ(read, 0) << "held exclusive";
    EXPECT_TRUE(lock.relinquishWriteLock());
}

// ---------------------------------------------------------------------------
// Names, registration and the lock log

TEST(SynchRegistry, NamesAreCutAndDestroyedLocksAreMarked) {
    alignas(ThreadMutex__) unsigned char storage[sizeof(ThreadMutex__)];
    auto* mutex = ::new (storage) ThreadMutex__("abcdefghijklmnopqrst");
    EXPECT_STREQ(mutex->name(), "abcdefghijklmno");
    mutex->~ThreadMutex__();
    EXPECT_EQ(reinterpret_cast<const SynchObject*>(storage)->name()[0], '#');

    EXPECT_STREQ(ThreadMutex__().name(), "anon thread mut") << "the default name, cut";
    EXPECT_STREQ(GroupLock2__("abcdefghijklmnopqrst").name(), "abcdefghijklmno");
}

TEST(SynchRegistry, LocksOfAKindAreNumberedInOrder) {
    ThreadMutex__ first("first");
    ThreadMutex__ second("second");
    EXPECT_GT(int(first), 0);
    EXPECT_EQ(int(second), int(first) + 1);
    GroupLock2__ one("one");
    GroupLock2__ two("two");
    EXPECT_GT(int(one), 0);
    EXPECT_EQ(int(two), int(one) + 1);
    EXPECT_TRUE(one.isValid());
}

// The lines between the begin and end lines of one kind, by their text.
std::vector<std::string> section(const std::string& log, const std::string& kind) {
    const std::string begin = ">>>>>>>>>>  <BEGIN> logging " + kind + " contention counts";
    const std::string end = ">>>>>>>>>>  <END> logging " + kind + " contention counts";
    size_t from = log.rfind(begin);
    size_t to = log.find(end, from);
    std::vector<std::string> lines;
    if (from == std::string::npos || to == std::string::npos) return lines;
    size_t at = log.find("\r\n", from) + 2;
    // Up to the line that holds the end text.
    for (size_t next = log.find("\r\n", at); next < to; next = log.find("\r\n", at)) {
        lines.push_back(log.substr(at, next - at));
        at = next + 2;
    }
    return lines;
}

bool endsWith(const std::string& line, const std::string& tail) {
    return line.size() >= tail.size() &&
           line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(SynchRegistry, ContentionCountsGoToTheLockLog) {
    ThreadMutex__ quiet("quiet");
    GroupLock2__ quietGroup("quietGroup");
    kosLogSyncContentionCounts();
    std::string log = lockLogText();
    for (const char* kind : {"thread mutex", "group lock"}) {
        SCOPED_TRACE(kind);
        std::vector<std::string> lines = section(log, kind);
        ASSERT_EQ(lines.size(), 1u) << "only the count line";
        EXPECT_NE(lines[0].find(">>>>>>>>>>  "), std::string::npos);
        EXPECT_TRUE(endsWith(lines[0], std::string(" registered ") +
                                           (kind[0] == 't' ? "thread mutexes" : "group locks")));
    }

    // One wait on each kind.
    auto contended = std::make_unique<ThreadMutex__>("busyMutex");
    GroupLock2__ group("busyGroup");
    contended->acquire();
    group.acquireWriteLock();
    Worker onMutex([&] {
        contended->acquire();
        contended->relinquish();
    });
    Worker onGroup([&] {
        group.acquireReadLock();
        group.relinquishReadLock();
    });
    ASSERT_TRUE(kelptest::waitFor(
        [&] { return contended->getContentionCount() == 1 && group.getContentionCount() == 1; }));
    contended->relinquish();
    group.relinquishWriteLock();
    onMutex.join();
    onGroup.join();

    kosLogSyncContentionCounts();
    log = lockLogText();
    std::vector<std::string> mutexes = section(log, "thread mutex");
    ASSERT_EQ(mutexes.size(), 2u);
    EXPECT_TRUE(endsWith(mutexes[1], "[TM:busyMutex      ] contended=1")) << mutexes[1];
    std::vector<std::string> groups = section(log, "group lock");
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_TRUE(endsWith(groups[1], "[GL:busyGroup] contended=1")) << groups[1];

    group.logContentionCount();
    quiet.logContentionCount();
    log = lockLogText();
    EXPECT_TRUE(endsWith(log, "[GL:busyGroup] contended=1\r\n")) << "the quiet lock writes nothing";

    // Destroying a contended lock writes the count as a trace line.
    contended.reset();
    EXPECT_TRUE(endsWith(lockLogText(), "[TM:busyMutex      ] contended=1\r\n"));
}

// ---------------------------------------------------------------------------
// Counters

TEST(AtomicCounter, OperatorsAnswerTheOldOrTheNewValue) {
    AtomicCounter counter(5);
    EXPECT_EQ(counter++, 5);
    EXPECT_EQ(counter.getValue(), 6);
    EXPECT_EQ(++counter, 7);
    EXPECT_EQ(counter--, 7);
    EXPECT_EQ(--counter, 5);
    EXPECT_EQ(counter += 10, 15);
    EXPECT_EQ(counter -= 20, -5);
    EXPECT_EQ(counter = 2147483647, 2147483647);
    EXPECT_EQ(++counter, -2147483647 - 1) << "wraps like the word";
    EXPECT_EQ(int(counter), -2147483647 - 1);

    AtomicCounter64 wide(3);
    EXPECT_EQ(wide = 7, 3u) << "assignment answers the previous value";
    EXPECT_EQ(wide.getValue(), 7u);
    AtomicCounter64 other(11);
    EXPECT_EQ(wide = other, 7u);
    EXPECT_EQ(uint64_t(wide), 11u);
    EXPECT_EQ(wide++, 11u);
    EXPECT_EQ(++wide, 13u);
    EXPECT_EQ(wide--, 13u);
    EXPECT_EQ(--wide, 11u);
    EXPECT_EQ(wide += 0x100000000ull, 0x10000000Bull);
    EXPECT_EQ(wide -= 0x10000000Cull, ~uint64_t(0));
    wide.setValue(0);
    EXPECT_EQ(wide.getValue(), 0u);
    EXPECT_EQ(AtomicCounter().getValue(), 0);
}

TEST(AtomicCounter, ConcurrentUpdatesAreNotLost) {
    AtomicCounter counter;
    AtomicCounter64 wide;
    constexpr int Threads = 4, Rounds = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < Rounds; ++i) {
                ++counter;
                counter += 2;
                counter--;
                wide += 3;
                --wide;
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(counter.getValue(), 2 * Threads * Rounds);
    EXPECT_EQ(wide.getValue(), uint64_t(2) * Threads * Rounds);
}

// ---------------------------------------------------------------------------
// Misuse

TEST(SynchDeathTest, MisuseEndsTheProcessWithTheAssertion) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        void (*misuse)();
        const char* logged;
    };
    const Case cases[] = {
        {"nested write hold turned into a read hold",
         [] {
             GroupLock2__ lock("nested");
             lock.acquireWriteLock();
             lock.acquireWriteLock();
             lock.writeToReadLock();
         },
         "Precondition contract violated: (_writeRecursions == 1) in komos, File synch"},
        {"write hold released without a hold",
         [] {
             GroupLock2__ lock("unheld");
             lock.relinquishWriteLock();
         },
         "Assertion failed: (_writeRecursions > 0) in komos, File synch"},
        {"recursive mutex released by another thread",
         [] {
             RecursiveMutex__ mutex("foreign");
             mutex.acquire();
             std::thread([&] { mutex.relinquish(); }).join();
         },
         "Assertion failed: (_owner == threadId) in komos, File synch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(c.misuse(), ::testing::ExitedWithCode(255), "");
        EXPECT_NE(processLogText().find(c.logged), std::string::npos) << c.logged;
    }
}

} // namespace
