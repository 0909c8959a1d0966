// Named heaps: block rounding, zeroing, reallocation, fixed-size limits,
// discarding whole arenas, the flag checks of kosCreateHeap and the
// page-aligned buffers.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "kelp_test_ini.h"
#include "kelp_test_support.h"
#include "xheap.h"

#if defined(__SANITIZE_ADDRESS__)
// Lets an allocation of more than 1 GB fail instead of ending the test, so
// that a growable heap that cannot grow can be shown.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
    return "allocator_may_return_null=1:max_allocation_size_mb=1024";
}
constexpr bool CanFailLargeAllocations = true;
#else
constexpr bool CanFailLargeAllocations = false;
#endif

// Own ini file: a failed assertion leaves its crash log in a temporary folder.
KELPTEST_OWN_INI_FILE();

namespace {

constexpr size_t TooLargeToAllocate = 0xF0000000u; // above the 1 GB cap, below the heap's limit

// Collects what komLog writes while it lives: the process log file when the
// log writer has one (found at run time, so that this also works while the
// log writes to standard error only), and standard error.
class LogWatch {
public:
    LogWatch() {
        path_ = logFileName();
        if (!path_.empty()) start_ = kelptest::readFile(path_).size();
        testing::internal::CaptureStderr();
    }
    ~LogWatch() {
        if (!done_) testing::internal::GetCapturedStderr();
    }
    // The number of lines written since construction that contain needle.
    int count(const std::string& needle) {
        std::string text = testing::internal::GetCapturedStderr();
        done_ = true;
        if (!path_.empty()) {
            std::string file = kelptest::readFile(path_);
            if (file.size() > start_) text += file.substr(start_);
        }
        std::string now = logFileName();
        if (now != path_ && !now.empty()) text += kelptest::readFile(now); // rolled over
        int n = 0;
        for (size_t at = text.find(needle); at != std::string::npos;
             at = text.find(needle, at + needle.size()))
            ++n;
        return n;
    }

private:
    static std::string logFileName() {
        using FileNameFn = char* (*)(char*, uint32_t);
        auto fileName = reinterpret_cast<FileNameFn>(dlsym(RTLD_DEFAULT, "komLogFileName"));
        if (!fileName) return {};
        char buffer[4096] = {};
        fileName(buffer, sizeof buffer);
        return buffer;
    }

    std::string path_;
    size_t start_ = 0;
    bool done_ = false;
};

bool allBytes(const void* block, size_t size, unsigned char value) {
    const unsigned char* p = static_cast<const unsigned char*>(block);
    for (size_t i = 0; i < size; ++i)
        if (p[i] != value) return false;
    return true;
}

// Owns a heap made by kosCreateHeap for the length of a test.
struct HeapOwner {
    XHeap* heap;
    explicit HeapOwner(XHeap* h) : heap(h) {}
    ~HeapOwner() { kosDeleteHeap(heap); }
    XHeap* operator->() const { return heap; }
};

} // namespace

TEST(XHeap, RoundsBlocksToMultiplesOf16) {
    struct Case {
        size_t request;
        size_t size;
    };
    const Case cases[] = {{0, 16}, {1, 16}, {16, 16}, {17, 32}, {100, 112}, {4096, 4096}};
    XHeap heap("rnd", 0, 0, true, 768, 0);
    for (const Case& c : cases) {
        void* block = heap.alloc(c.request);
        ASSERT_NE(block, nullptr) << c.request;
        EXPECT_EQ(heap.size(block), c.size) << c.request;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u) << c.request;
        std::memset(block, 0x5A, c.size); // the whole usable size is writable
        heap.free(block);
    }
    EXPECT_EQ(heap.size(nullptr), 0u);
    EXPECT_EQ(heap.alloc(0xFFFFFFF1u), nullptr);
    heap.discard();
}

TEST(XHeap, ZeroesWhenAsked) {
    XHeap heap("zer", 0, 0, true, 768, 0);
    // Dirty a block first so that a reused one would show old content.
    void* dirty = heap.alloc(256);
    std::memset(dirty, 0xEE, 256);
    heap.free(dirty);

    void* zeroed = heap.alloc(256, true);
    EXPECT_TRUE(allBytes(zeroed, 256, 0));
    void* counted = heap.calloc(10, 30);
    ASSERT_NE(counted, nullptr);
    EXPECT_GE(heap.size(counted), 300u);
    EXPECT_TRUE(allBytes(counted, 300, 0));
    heap.discard();
}

TEST(XHeap, CallocRefusesProductsBeyond32Bits) {
    struct Case {
        size_t count;
        size_t size;
    };
    const Case refused[] = {{0x10000, 0x10000}, {0x100000001ull, 1}, {SIZE_MAX, 2}, {2, SIZE_MAX}};
    XHeap heap("cal", 0, 0, true, 768, 0);
    for (const Case& c : refused)
        EXPECT_EQ(heap.calloc(c.count, c.size), nullptr) << c.count;
    void* empty = heap.calloc(0, 8);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(heap.size(empty), 16u);
    heap.discard();
}

TEST(XHeap, ReallocKeepsContentAndZeroesTheGrownPart) {
    XHeap heap("rea", 0, 0, true, 768, 0);
    unsigned char* block = static_cast<unsigned char*>(heap.realloc(nullptr, 100, true));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(heap.size(block), 112u);
    std::memset(block, 0xAA, 112);

    block = static_cast<unsigned char*>(heap.realloc(block, 5000, true));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(heap.size(block), 5008u);
    EXPECT_TRUE(allBytes(block, 112, 0xAA));
    EXPECT_TRUE(allBytes(block + 112, 5008 - 112, 0));

    block = static_cast<unsigned char*>(heap.realloc(block, 40));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(heap.size(block), 48u);
    EXPECT_TRUE(allBytes(block, 40, 0xAA));

    // Too large: null, and the block stays as it was.
    EXPECT_EQ(heap.realloc(block, 0xFFFFFFE1u), nullptr);
    EXPECT_TRUE(allBytes(block, 40, 0xAA));
    EXPECT_TRUE(heap.validate(0, block));

    // Size 0 frees the block (ASan reports a leak or double free otherwise).
    EXPECT_EQ(heap.realloc(block, 0), nullptr);
    EXPECT_TRUE(heap.validate(0, nullptr));
    heap.discard();
}

TEST(XHeap, RecordsItsSettings) {
    XHeap named("abcd", 0x20000, 0x1000, true, 1016, 0x4);
    EXPECT_STREQ(named.tag(), "abc");
    EXPECT_EQ(named.maximumSize(), 0x20000u);
    EXPECT_EQ(named.initialSize(), 0x1000u);
    EXPECT_EQ(named.threshold(), 1016u);
    EXPECT_FALSE(named.isValid()); // no arena before the first allocation

    XHeap plain;
    EXPECT_STREQ(plain.tag(), "");
    EXPECT_EQ(plain.maximumSize(), 0u);
    EXPECT_EQ(plain.initialSize(), 0xFFFFu);
    EXPECT_TRUE(plain.isSerialised());
    EXPECT_EQ(plain.threshold(), 768u);
    EXPECT_EQ(plain.osFlags(), 0u);

    struct Case {
        bool serialised;
        uint32_t flagsGiven;
        uint32_t flagsKept;
    };
    const Case cases[] = {{true, 0x1, 0x0}, {true, 0x8, 0x8}, {false, 0x0, 0x1}, {false, 0x8, 0x9}};
    for (const Case& c : cases) {
        XHeap heap("flg", 0, 0, c.serialised, 768, c.flagsGiven);
        EXPECT_EQ(heap.osFlags(), c.flagsKept) << c.flagsGiven;
        EXPECT_EQ(heap.isSerialised(), c.serialised);
    }
}

TEST(XHeap, FixedSizeHeapRunsFullSilently) {
    LogWatch log;
    XHeap heap("fx7", 0x10000, 0x1000, true, 768, 0);
    std::vector<void*> blocks;
    for (int i = 0; i < 100; ++i) {
        void* block = heap.alloc(4000);
        if (!block) break;
        blocks.push_back(block);
    }
    EXPECT_EQ(blocks.size(), 0x10000u / 4000); // 4000 rounds to 4000: 16 blocks fit
    EXPECT_EQ(heap.alloc(4000), nullptr);
    EXPECT_EQ(log.count("XHeap::doAlloc(fx7)"), 0);

    // Room made by a free is usable again.
    heap.free(blocks.back());
    blocks.pop_back();
    EXPECT_NE(heap.alloc(4000), nullptr);
    heap.discard();
}

TEST(XHeap, FailedReallocLogsAndKeepsTheBlock) {
    LogWatch log;
    XHeap heap("fr8", 0x2000, 0x1000, true, 768, 0);
    void* block = heap.alloc(64);
    std::memset(block, 0x11, 64);
    EXPECT_EQ(heap.realloc(block, 0x4000), nullptr);
    EXPECT_EQ(log.count("XHeap::doRealloc(fr8) failed"), 1);
    EXPECT_TRUE(allBytes(block, 64, 0x11));
    EXPECT_EQ(heap.size(block), 64u);
    heap.free(block);
    heap.discard();
}

TEST(XHeap, GrowableHeapThatCannotGrowLogsOneLine) {
    if (!CanFailLargeAllocations) GTEST_SKIP() << "needs the sanitizer's allocation cap";
    LogWatch log;
    XHeap heap("gq9", 0, 0, true, 768, 0);
    EXPECT_EQ(heap.alloc(TooLargeToAllocate), nullptr);
    EXPECT_EQ(log.count("XHeap::doAlloc(gq9) failed"), 1);
    EXPECT_NE(heap.alloc(64), nullptr); // the heap itself still works
    heap.discard();
}

TEST(XHeap, DiscardThrowsAwayEveryBlockAndTheHeapWorksAgain) {
    XHeap unused("unu", 0, 0, true, 768, 0);
    EXPECT_TRUE(unused.discard());
    EXPECT_FALSE(unused.isValid());
    ASSERT_NE(unused.alloc(10), nullptr);
    EXPECT_TRUE(unused.isValid());
    EXPECT_TRUE(unused.discard());

    // Live blocks are freed with the arena: LeakSanitizer stays quiet.
    XHeap heap("liv", 0, 0, true, 768, 0);
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 500; ++i)
            ASSERT_NE(heap.alloc(size_t(i) * 7, i % 2 == 0), nullptr);
        EXPECT_TRUE(heap.validate(0, nullptr));
        EXPECT_TRUE(heap.discard());
        EXPECT_FALSE(heap.isValid());
        EXPECT_TRUE(heap.validate(0, nullptr)); // no arena: nothing to check
    }
    heap.free(nullptr);
}

TEST(XHeap, ValidateKnowsItsOwnBlocks) {
    XHeap first("va1", 0, 0, true, 768, 0);
    XHeap second("va2", 0, 0, true, 768, 0);
    void* mine = first.alloc(32);
    void* theirs = second.alloc(32);
    EXPECT_TRUE(first.validate(0, mine));
    EXPECT_FALSE(first.validate(0, theirs));
    EXPECT_TRUE(first.validate(0, nullptr));
    first.discard();
    second.discard();
}

TEST(XHeap, CreateMakesTheArenaNow) {
    XHeap heap("crt", 0, 0, true, 768, 0);
    EXPECT_TRUE(heap.create(0x1000, 0x800));
    EXPECT_TRUE(heap.isValid());
    EXPECT_EQ(heap.maximumSize(), 0x1000u);
    EXPECT_EQ(heap.initialSize(), 0x800u);
    EXPECT_NE(heap.alloc(0x1000), nullptr);
    EXPECT_EQ(heap.alloc(16), nullptr); // the new maximum holds
    heap.discard();
}

TEST(XHeap, ProgrammingErrorsEndTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(XHeap("thr", 0, 0, true, 1017, 0), "");
    EXPECT_DEATH(
        {
            XHeap original("cpy", 0, 0, true, 768, 0);
            XHeap copy(original);
        },
        "");
    EXPECT_DEATH(
        {
            XHeap a("as1", 0, 0, true, 768, 0);
            XHeap b("as2", 0, 0, true, 768, 0);
            b = a;
        },
        "");
    EXPECT_DEATH(
        {
            XHeap made("twi", 0, 0, true, 768, 0);
            made.create(0, 0);
            made.create(0, 0);
        },
        "");
}

TEST(XHeap, SerialisedHeapServesManyThreads) {
    XHeap heap("thd", 0, 0, true, 768, 0); // the first allocations race to make the arena
    std::atomic<bool> go{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            while (!go.load())
                std::this_thread::yield();
            std::vector<unsigned char*> mine;
            for (int i = 0; i < 2000; ++i) {
                auto* block = static_cast<unsigned char*>(heap.alloc(size_t(16 + (i % 50) * 8)));
                if (!block) {
                    ++failures;
                    continue;
                }
                block[0] = static_cast<unsigned char>(t);
                mine.push_back(block);
                if (i % 3 == 0) {
                    heap.free(mine.back());
                    mine.pop_back();
                }
            }
            for (unsigned char* block : mine) {
                if (block[0] != t) ++failures;
                heap.free(block);
            }
        });
    go = true;
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(heap.validate(0, nullptr));
    heap.discard();
}

TEST(KosCreateHeap, ChecksItsFlags) {
    struct Case {
        uint32_t flags;
        bool made;
        bool serialised;
        uint32_t osFlags;
    };
    const Case cases[] = {
        {0x0, true, true, 0x0},         {0x1, true, false, 0x1},
        {0x10000000, true, true, 0x0},  {0x2 | 0x8 | 0x10 | 0x20 | 0x40 | 0x80, true, true, 0xFA},
        {0x4, false, false, 0},         {0x100, false, false, 0},
        {0x80000000u, false, false, 0}, {0x10000000 | 0x4, false, false, 0},
    };
    for (const Case& c : cases) {
        errno = 0;
        HeapOwner heap(kosCreateHeap(0, 0x1000, "odbc", c.flags));
        if (!c.made) {
            EXPECT_EQ(heap.heap, nullptr) << std::hex << c.flags;
            EXPECT_EQ(errno, EINVAL) << std::hex << c.flags;
            continue;
        }
        ASSERT_NE(heap.heap, nullptr) << std::hex << c.flags;
        EXPECT_STREQ(heap->tag(), "odb");
        EXPECT_EQ(heap->isSerialised(), c.serialised) << std::hex << c.flags;
        EXPECT_EQ(heap->osFlags(), c.osFlags) << std::hex << c.flags;
        EXPECT_EQ(heap->threshold(), 768u);
        EXPECT_FALSE(heap->isValid()); // the arena comes with the first allocation
    }
}

TEST(KosCreateHeap, DeleteTakesLiveBlocksWithIt) {
    XHeap* heap = kosCreateHeap(0, 0x1000, "del", 0);
    ASSERT_NE(heap, nullptr);
    for (int i = 0; i < 100; ++i)
        ASSERT_NE(heap->alloc(100), nullptr);
    kosDeleteHeap(heap); // LeakSanitizer checks that the blocks went
    kosDeleteHeap(nullptr);
}

TEST(KosCreateHeap, HeapsLeftAtExitAreDiscarded) {
    // The program leaves a heap with live blocks; unloading discards it and
    // the process ends normally.
    kelptest::Child child = kelptest::Child::spawn({kelptest::program("heap_left_at_exit")});
    ASSERT_TRUE(child.wait(std::chrono::seconds(60)));
    EXPECT_EQ(child.status(), 0);
}

TEST(KosHeapOperators, ClassesAllocateFromTheirHeap) {
    static XHeap heap("cls", 0, 0, true, 768, 0);
    struct Routed {
        KOS_HEAP_OPERATORS(heap)
        char payload[40];
    };
    Routed* one = new Routed;
    Routed* many = new Routed[3];
    EXPECT_TRUE(heap.validate(0, one));
    EXPECT_GE(heap.size(one), sizeof(Routed));
    delete one;
    delete[] many;
}

TEST(PageAlignedBuffer, IsAlignedWritableAndProtectable) {
    const uint32_t page = kosGetSystemPageSize();
    EXPECT_EQ(page, uint32_t(sysconf(_SC_PAGESIZE)));
    auto* buffer = static_cast<unsigned char*>(kosAllocatePageAlignedBuffer(page + 1));
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer) % page, 0u);
    EXPECT_TRUE(allBytes(buffer, 2 * page, 0)); // committed, both pages
    std::memset(buffer, 0x42, 2 * page);

    EXPECT_TRUE(kosProtectBuffer(buffer, page, true));
    EXPECT_EQ(buffer[0], 0x42); // still readable
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(buffer[1] = 0, "");
    buffer[page] = 0x43; // the second page was not protected
    EXPECT_TRUE(kosProtectBuffer(buffer, page, false));
    buffer[1] = 0x44;
    EXPECT_EQ(buffer[1], 0x44);
    kosFreePageAlignedBuffer(buffer);
    kosFreePageAlignedBuffer(nullptr);
}
